/*
 * Tests the two lock types: CriticalSection, which the holding thread may enter again and must
 * leave as often as it entered, and MultiReadExclusiveWrite, which lets readers share and lets a
 * writer exclude everyone. Each exclusion check tries the lock from a second thread started with
 * std::async. Calling get() on that result waits for its answer, so the check runs while this
 * thread still holds the lock.
 */
#include "rtl/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace kiv::rtl {
namespace {

TEST(LocksTest, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  CriticalSection lock;
  {
    CriticalSection::Guard outer(lock);
    CriticalSection::Guard inner(lock);  // the holder may enter again
    // The lock is held twice by this thread here, so TryEnter from another thread must answer
    // false.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.TryEnter(); }).get());
  }
  // Left as often as entered: another thread gets it now.
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool got = lock.TryEnter();
                // The helper leaves only when it got the lock, so the lock is not still held when
                // that thread ends.
                if (got) lock.Leave();
                return got;
              }).get());
  // This compiles only because CriticalSection offers the lock() and unlock() members that
  // std::scoped_lock calls.
  std::scoped_lock standard(lock);  // usable as a standard lockable too
}

TEST(LocksTest, CriticalSectionSerialisesIncrements) {
  CriticalSection lock;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      CriticalSection::Guard guard(lock);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads of 20000 guarded increments each give 40000; if the increments overlapped, some
  // would be lost and the total would be lower.
  EXPECT_EQ(counter, 40000);
}

TEST(LocksTest, ReadersShareAndAWriterExcludes) {
  MultiReadExclusiveWrite lock;
  {
    MultiReadExclusiveWrite::ReadGuard reader(lock);
    // A second reader gets in while the first holds it.
    std::async(std::launch::async, [&] { MultiReadExclusiveWrite::ReadGuard other(lock); }).get();
  }
  std::atomic<bool> writing{false};
  std::atomic<bool> overlap{false};
  auto writer = [&] {
    for (int i = 0; i < 2000; ++i) {
      MultiReadExclusiveWrite::WriteGuard guard(lock);
      // exchange answers true only if another writer had set the flag and not yet cleared it,
      // which means two writers were inside at once.
      if (writing.exchange(true)) overlap = true;
      writing = false;
    }
  };
  auto reader = [&] {
    for (int i = 0; i < 2000; ++i) {
      MultiReadExclusiveWrite::ReadGuard guard(lock);
      // A reader that sees the flag set held its read lock while a writer held the write lock.
      if (writing) overlap = true;
    }
  };
  std::thread w1(writer), w2(writer), r(reader);
  w1.join();
  w2.join();
  r.join();
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace kiv::rtl
