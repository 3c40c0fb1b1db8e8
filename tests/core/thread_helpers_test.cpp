/*
 * Tests the thread helpers: TickSpan over 32-bit millisecond tick counts that wrap, TickCount
 * together with PauseFor, and NameCurrentThread.
 */
#include "core/thread_helpers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <string>
#include <thread>

namespace kiv {
namespace {

TEST(ThreadHelpersTest, TickSpanCountsAcrossTheWrap) {
  // TickSpan answers new minus old modulo 2^32, so a wrap still counts forward. From 0xFFFFFFF0 to
  // 5 is 16 + 5 = 21, and going from 1 back to 0 reads as nearly a full wrap.
  struct Case {
    std::uint32_t old_ticks, new_ticks, span;
  } const cases[] = {
      {10, 25, 15}, {7, 7, 0}, {0xFFFFFFF0u, 5, 21}, {0xFFFFFFFFu, 0, 1}, {1, 0, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TickSpan(c.old_ticks, c.new_ticks), c.span) << c.old_ticks << " -> " << c.new_ticks;
  }
}

TEST(ThreadHelpersTest, TicksAdvanceInMilliseconds) {
  const std::uint32_t start = TickCount();
  PauseFor(20);
  const std::uint32_t span = TickSpan(start, TickCount());
  EXPECT_GE(span, 20u);
  // The upper bound leaves room for a slow machine but would catch ticks counted in a finer unit
  // than milliseconds.
  EXPECT_LT(span, 5000u);
}

// The zeroed buffer makes a failed read answer an empty name.
std::string ThreadName() {
  char name[64] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadHelpersTest, NameCurrentThreadNamesOnlyTheCaller) {
  const std::string mine = ThreadName();
  std::string short_name, long_name;
  // Naming happens on a separate thread, so the test's own thread keeps its name, which the last
  // check confirms.
  std::thread([&] {
    NameCurrentThread("Main");
    short_name = ThreadName();
    NameCurrentThread("a-very-long-thread-name");  // more than the system keeps
    long_name = ThreadName();
  }).join();
  EXPECT_EQ(short_name, "Main");
  // Linux keeps 15 bytes plus the NUL, so the name is cut rather than refused.
  EXPECT_EQ(long_name, "a-very-long-thr");
  EXPECT_EQ(ThreadName(), mine);
}

}  // namespace
}  // namespace kiv
