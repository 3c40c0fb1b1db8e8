#include "rtl/recycled.h"

#include <gtest/gtest.h>

#include <thread>

namespace kiv::rtl {
namespace {

// What a thread keeps is bounded: one small array, handed out empty, and never
// one that grew large (a big upload's chunk would stay with the thread).
TEST(RecycledBytesTest, AThreadKeepsOneSmallArrayAndHandsItOutEmpty) {
  std::thread([] {
    TBytes small(100, 'x');
    [[maybe_unused]] const std::size_t kept = small.capacity();
    RecycleBytes(small);
    EXPECT_EQ(small.capacity(), 0u) << "let go of";
    TBytes large(64 * 1024, 'y');
    RecycleBytes(large);
    EXPECT_EQ(large.capacity(), 0u);
    const TBytes taken = TakeRecycledBytes();
    EXPECT_TRUE(taken.empty());
#ifdef KIV_RECYCLING_OFF
    EXPECT_EQ(taken.capacity(), 0u) << "the sanitizers see every array's memory as its own";
#else
    EXPECT_EQ(taken.capacity(), kept) << "the small one, not the large one";
#endif
    EXPECT_EQ(TakeRecycledBytes().capacity(), 0u) << "handed out once";
  }).join();
}

}  // namespace
}  // namespace kiv::rtl
