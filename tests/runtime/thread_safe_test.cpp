/*
 * Tests TKvThreadSafeInteger, a guarded counter whose AddOne and SubtractOne answer the value
 * before the change and raise EIntOverflow at the int32 limits. It also tests the thread-safe
 * pointer lists. TKvThreadSafeList holds pointers it does not own and ignores duplicates.
 * TKvThreadSafeObjectList owns its items as unique_ptr and frees them on Remove and on its own
 * destruction.
 */
#include "runtime/thread_safe.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "rtl/exception.h"

namespace kiv {
namespace {

TEST(ThreadSafeInteger, AnswersTheValueBeforeTheChange) {
  TKvThreadSafeInteger counter;
  EXPECT_EQ(counter.AddOne(), 0);
  EXPECT_EQ(counter.Value(), 1);
  EXPECT_EQ(counter.SubtractOne(), 1);
  EXPECT_EQ(counter.Value(), 0);
}

TEST(ThreadSafeInteger, OverflowRaisesAndKeepsTheValueAndTheLockFree) {
  TKvThreadSafeInteger counter;
  counter.SetValue(std::numeric_limits<std::int32_t>::max());
  EXPECT_THROW(counter.AddOne(), rtl::EIntOverflow);
  // The failed AddOne leaves the value where it was.
  EXPECT_EQ(counter.Value(), std::numeric_limits<std::int32_t>::max());
  counter.SetValue(std::numeric_limits<std::int32_t>::min());
  EXPECT_THROW(counter.SubtractOne(), rtl::EIntOverflow);
  // Another thread can still take the lock: the failed change released it.
  std::thread other([&] { counter.SetValue(7); });
  other.join();
  EXPECT_EQ(counter.Value(), 7);
}

TEST(ThreadSafeInteger, ConcurrentChangesAreNotLost) {
  TKvThreadSafeInteger counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counter.AddOne();
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads of 10000 increments each give 40000.
  EXPECT_EQ(counter.Value(), 40000);
}

TEST(ThreadSafeList, HasFewerThan) {
  TKvThreadSafeList<int> list;
  // A null list counts as having fewer than any count, even 0.
  struct Case {
    rtl::ThreadList<int>* list;
    std::int32_t count;
    bool expected;
  } cases[] = {{&list, 1, true}, {&list, 0, false}, {nullptr, 0, true}, {nullptr, 5, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(HasFewerThan(c.list, c.count), c.expected) << c.count;
  }
  int a = 1;
  list.Add(&a);
  list.Add(&a);  // already there: nothing changes
  EXPECT_EQ(list.Count(), 1);
  // One item is not fewer than 1.
  EXPECT_FALSE(HasFewerThan<int>(&list, 1));
  EXPECT_TRUE(HasFewerThan<int>(&list, 2));
}

TEST(ThreadSafeList, HolderOfTheLockCanAddAndRemoveWithoutBlocking) {
  TKvThreadSafeList<int> list;
  int a = 1;
  int b = 2;
  {
    // Locked holds the list's lock for this scope, and Add and Remove from the same thread still
    // get through.
    rtl::ThreadList<int>::Locked items(list);
    list.Add(&a);
    list.Add(&b);
    list.Remove(&a);
    EXPECT_EQ(items->size(), 1u);
  }
  EXPECT_EQ(list.Count(), 1);
}

TEST(ThreadSafeList, OnlyTheObjectListFreesItsItems) {
  struct Probe {
    explicit Probe(int& freed) : freed_(freed) {}
    ~Probe() { ++freed_; }
    int& freed_;
  };
  int freed = 0;
  {
    TKvThreadSafeList<Probe> keeps;
    Probe kept(freed);
    keeps.Add(&kept);
  }
  EXPECT_EQ(freed, 1);  // only `kept` itself, at the end of its scope
  static_assert(!TKvThreadSafeList<Probe>::FreesItems());
  static_assert(TKvThreadSafeObjectList<Probe>::FreesItems());
  {
    TKvThreadSafeObjectList<Probe> frees;
    frees.Add(std::make_unique<Probe>(freed));
    auto second = std::make_unique<Probe>(freed);
    Probe* removed = second.get();
    frees.Add(std::move(second));
    frees.Add(std::make_unique<Probe>(freed));
    // Remove frees the removed object, so the count goes from 1 (kept) to 2.
    frees.Remove(removed);
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(frees.Count(), 2);
  }
  // Destroying the list frees the two objects left: 2 + 2 = 4.
  EXPECT_EQ(freed, 4);
}

}  // namespace
}  // namespace kiv
