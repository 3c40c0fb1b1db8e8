#include "server/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/exceptions.h"
#include "support/wait.h"

namespace kiv {
namespace {

// Steps until released, then ends; counts how many are alive.
class GateTask : public TKvTask {
 public:
  GateTask(std::atomic<bool>& open, std::atomic<int>& alive)
      : TKvTask(nullptr), open_(open), alive_(alive) {
    ++alive_;
  }
  ~GateTask() override { --alive_; }
  bool TaskStep() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only
    return !open_;
  }

 private:
  std::atomic<bool>& open_;
  std::atomic<int>& alive_;
};

std::unique_ptr<TKvSchedulerOfThreadDefault> NewScheduler() {
  auto scheduler = NewComponent<TKvSchedulerOfThreadDefault>();
  scheduler->SetName("TestScheduler");
  return scheduler;
}

TEST(Scheduler, MaxThreadsAdmitsOneYarnMoreThanItsValue) {
  auto scheduler = NewScheduler();
  scheduler->SetMaxThreads(1);
  scheduler->ProvideYarn();
  scheduler->ProvideYarn();
  try {
    scheduler->ProvideYarn();
    FAIL() << "no exception";
  } catch (const EKvSchedulerException& e) {
    EXPECT_EQ(e.Message(), "The maximum number of threads for this scheduler is exceeded.");
  }
  EXPECT_EQ(scheduler->LiveYarns()->Count(), 2);
  scheduler->SetMaxThreads(-1);
  EXPECT_THROW(scheduler->ProvideYarn(), EKvSchedulerMaxThreadsExceeded);
  scheduler->SetMaxThreads(0);
  for (int i = 0; i < 5; ++i) scheduler->ProvideYarn();
  EXPECT_EQ(scheduler->LiveYarns()->Count(), 7);
  // Never-started threads are freed in the first pass, without waiting.
  const auto start = std::chrono::steady_clock::now();
  scheduler->EndAllYarns();
  EXPECT_EQ(scheduler->LiveYarns()->Count(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST(Scheduler, WorkerThreadsAreNamedAfterTheScheduler) {
  auto scheduler = NewScheduler();
  auto thread = scheduler->CreateWorkerThread();
  EXPECT_EQ(thread->ThreadName(), "TestScheduler User");
  EXPECT_TRUE(thread->FreeOnTerminate());
  EXPECT_TRUE(thread->Suspended());
  thread->SetFreeOnTerminate(false);
}

TEST(Scheduler, LaunchedYarnRunsItsTaskAndLeavesWhenDone) {
  auto scheduler = NewScheduler();
  std::atomic<bool> open{false};
  std::atomic<int> alive{0};
  TKvYarn* yarn = scheduler->ProvideYarn();
  scheduler->LaunchOnYarn(yarn, std::make_unique<GateTask>(open, alive));
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(scheduler->LiveYarns()->Count(), 1);
  open = true;
  ASSERT_TRUE(test::WaitFor([&] { return scheduler->LiveYarns()->Count() == 0; }));
  ASSERT_TRUE(test::WaitFor([&] { return alive == 0; })) << "the thread freed its task";
}

TEST(Scheduler, EndAllYarnsStopsRunningThreadsAndWaitsForThem) {
  auto scheduler = NewScheduler();
  std::atomic<bool> never{false};
  std::atomic<int> alive{0};
  for (int i = 0; i < 3; ++i) {
    scheduler->LaunchOnYarn(scheduler->ProvideYarn(), std::make_unique<GateTask>(never, alive));
  }
  scheduler->ProvideYarn();  // provided but never launched
  const auto start = std::chrono::steady_clock::now();
  scheduler->EndAllYarns();
  EXPECT_EQ(scheduler->LiveYarns()->Count(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_TRUE(test::WaitFor([&] { return alive == 0; }));
}

TEST(Scheduler, WrappingNoThreadIsRefused) {
  struct Exposed : TKvSchedulerOfThreadDefault {
    using TKvSchedulerOfThreadDefault::NewYarn;
    using TKvSchedulerOfThreadDefault::TKvSchedulerOfThreadDefault;
  };
  auto scheduler = NewComponent<Exposed>();
  try {
    scheduler->NewYarn(nullptr);
    FAIL() << "no exception";
  } catch (const EKvException& e) {
    EXPECT_EQ(e.Message(), "Thread must be specified for the scheduler.");
  }
}

}  // namespace
}  // namespace kiv
