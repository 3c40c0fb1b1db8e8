/*
 * Tests the two thread schedulers: how many yarns each hands out under MaxThreads, how a task
 * launched on a yarn runs on its worker thread and leaves, and how EndAllYarns ends idle, busy and
 * never-started threads within a time bound. GateTask keeps its thread stepping until a shared
 * flag opens and counts the tasks not yet freed, so a test can hold threads busy and later see
 * every task destroyed. ProbeTask records what a task sees of its thread at its begin, which lets
 * the pool tests check what a reused thread carries over from the task before. Threads end on
 * their own time, so results are awaited through test::WaitFor on counts rather than read once.
 */
#include "server/scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/exceptions.h"
#include "core/thread_helpers.h"
#include "support/loopback_client.h"
#include "support/wait.h"

namespace kiv {
namespace {

// Steps until released, then ends; counts how many are alive.
class GateTask : public TKvTask {
 public:
  // The constructor raises alive_ and the destructor lowers it, so alive_ counts tasks built but
  // not yet freed; the yarn is null here because LaunchOnYarn receives the yarn separately.
  GateTask(std::atomic<bool>& open, std::atomic<int>& alive)
      : TKvTask(nullptr), open_(open), alive_(alive) {
    ++alive_;
  }
  ~GateTask() override { --alive_; }
  // Returning true asks for another step, so the task keeps its thread while open_ is false and
  // ends at the first step after it turns true.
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

// Two live yarns pass under a limit of 1 and the third call throws; with -1 the next call throws
// while two are live; with 0 five more calls all succeed, giving 2 + 5 = 7.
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
  // The task is built before LaunchOnYarn returns, so alive is 1 at once, and the launched yarn
  // stays live while its task steps.
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(scheduler->LiveYarns()->Count(), 1);
  open = true;
  // The yarn leaves LiveYarns when its task ends, and its thread frees the task after that, so the
  // two counts are awaited one after the other.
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
  // All three tasks step forever, since never stays false, so this bound holds only if EndAllYarns
  // stops running tasks rather than waiting for them to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_TRUE(test::WaitFor([&] { return alive == 0; }));
}

TEST(Scheduler, WrappingNoThreadIsRefused) {
  // The using-declarations make the protected NewYarn and the base constructors public, so the
  // test can pass a null thread directly.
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

// The OS threads of the pools that NewPool makes.
int PoolThreads() {
  // Pool workers take the name of the pool from NewPool followed by " User", so this counts only
  // the OS threads of such pools.
  return test::ThreadsNamed("TestPool User");
}

std::unique_ptr<TKvSchedulerOfThreadPool> NewPool(std::int32_t pool_size) {
  auto pool = NewComponent<TKvSchedulerOfThreadPool>();
  pool->SetName("TestPool");
  pool->SetPoolSize(pool_size);
  return pool;
}

// Runs gated tasks on a pool: each steps until the gate opens.
struct GatedRun {
  std::atomic<bool> open{false};
  std::atomic<int> alive{0};

  // Every task shares the run's open flag, so a single store releases all the tasks launched
  // through this run.
  void Launch(TKvScheduler& scheduler, int count) {
    for (int i = 0; i < count; ++i) {
      scheduler.LaunchOnYarn(scheduler.ProvideYarn(), std::make_unique<GateTask>(open, alive));
    }
  }
};

// What a task saw of its thread when it began, and whether its end ran.
struct SeenThread {
  pid_t tid = 0;
  std::string name;     // ThreadName
  std::string os_name;  // the name debuggers see
  std::string failure;  // FailureMessage
  bool ended = false;
};

// Does one thing to its thread, at its begin or at its one step.
class ProbeTask : public TKvTask {
 public:
  using Act = std::function<void(TKvThread&)>;
  ProbeTask(TKvYarn* yarn, SeenThread& seen, Act at_begin, Act at_step)
      : TKvTask(yarn), seen_(seen), at_begin_(std::move(at_begin)), at_step_(std::move(at_step)) {}
  void TaskBegin() override {
    seen_.tid = ::gettid();
    seen_.name = Thread().ThreadName();
    char os_name[32] = {};
    ::pthread_getname_np(::pthread_self(), os_name, sizeof os_name);
    seen_.os_name = os_name;
    seen_.failure = Thread().FailureMessage();
    if (at_begin_) at_begin_(Thread());
  }
  bool TaskStep() override {
    if (at_step_) at_step_(Thread());
    return false;
  }
  void TaskEnd() override { seen_.ended = true; }

 private:
  // The cast relies on the yarn coming from a thread scheduler's ProvideYarn, which holds for
  // every ProbeTask made in these tests.
  TKvThread& Thread() const { return *static_cast<TKvYarnOfThread*>(TaskYarn())->WorkerThread(); }

  SeenThread& seen_;
  Act at_begin_, at_step_;
};

// Waits until every thread of the pool has either ended or gone back to the
// pool (a pool thread holds its yarn while it lives).
void WaitUntilSettled(TKvSchedulerOfThreadPool& pool) {
  // A thread that ended has left LiveYarns, and an idle one keeps its yarn, so the counts match
  // once no task is running.
  ASSERT_TRUE(test::WaitFor([&] { return pool.LiveYarns()->Count() == pool.IdleCount(); }));
}

TEST(ThreadPool, ReusesAFinishedThreadAndNothingOfTheTaskBeforeLeaks) {
  std::string reported;
  const auto raise = [&reported](TKvThread& thread) {
    thread.OnThreadFailure = [&reported](TKvThread&, const rtl::Exception& e) {
      reported = e.Message();
    };
    throw EKvException("boom");
  };
  const auto rename = [](TKvThread& thread) {
    thread.SetThreadName("Renamed");
    NameCurrentThread("Renamed");
  };
  // Each case runs one task on a pool of size 1 and then a plain second task. The second task
  // shows whether the first task's thread was kept (same tid) and whether that thread lost the
  // first task's name, failure message and failure handler.
  const struct Case {
    const char* what;
    ProbeTask::Act at_begin, at_step;
    bool ended;   // the first task's end phase ran
    bool reused;  // the second task ran on the first one's thread
    const char* reported;
  } cases[] = {
      {"does nothing", nullptr, nullptr, true, true, ""},
      {"renames the thread", nullptr, rename, true, true, ""},
      {"raises in its step", nullptr, raise, true, true, "boom"},
      {"raises in its begin", raise, nullptr, false, true, "boom"},
      // Linux does not let it be raised again.
      {"lowers the priority", nullptr,
       [](TKvThread& thread) { thread.SetPriority(TThreadPriority::tpLowest); }, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The failure handler installed by raise writes to this shared string, so it is cleared to
    // keep one case from passing on the one before it.
    reported.clear();
    auto pool = NewPool(1);
    SeenThread first, second;
    TKvYarn* yarn = pool->ProvideYarn();
    pool->LaunchOnYarn(yarn, std::make_unique<ProbeTask>(yarn, first, c.at_begin, c.at_step));
    WaitUntilSettled(*pool);
    EXPECT_EQ(first.ended, c.ended);
    // A thread that went back to the pool is the single idle one; a thread that was not kept
    // leaves the count at 0.
    EXPECT_EQ(pool->IdleCount(), c.reused ? 1 : 0);
    yarn = pool->ProvideYarn();
    pool->LaunchOnYarn(yarn, std::make_unique<ProbeTask>(yarn, second, nullptr, nullptr));
    WaitUntilSettled(*pool);
    EXPECT_EQ(second.tid == first.tid, c.reused);
    EXPECT_EQ(second.name, "TestPool User");
    EXPECT_EQ(second.os_name, "TestPool User");
    EXPECT_EQ(second.failure, "");
    EXPECT_EQ(reported, c.reported);
  }
}

// Four gated tasks need four threads on a pool of size 2. Once released, two threads stay idle
// holding their yarns and the other two end.
TEST(ThreadPool, KeepsAtMostPoolSizeIdleThreads) {
  ASSERT_TRUE(test::WaitFor([] { return PoolThreads() == 0; })) << "left by an earlier test";
  auto pool = NewPool(2);
  GatedRun run;
  run.Launch(*pool, 4);
  EXPECT_TRUE(test::WaitFor([] { return PoolThreads() == 4; }));  // each names itself first
  run.open = true;
  ASSERT_TRUE(test::WaitFor([&] { return pool->LiveYarns()->Count() == 2; }));
  EXPECT_EQ(pool->IdleCount(), 2);
  EXPECT_TRUE(test::WaitFor([] { return PoolThreads() == 2; }));
  EXPECT_EQ(run.alive, 0) << "a kept thread holds no task";

  // A yarn provided for an accept that then failed goes back as it was.
  TKvYarn* yarn = pool->ProvideYarn();
  // ProvideYarn takes one of the two idle threads, and EndYarn on that unlaunched yarn puts it
  // back.
  EXPECT_EQ(pool->IdleCount(), 1);
  pool->EndYarn(yarn);
  EXPECT_EQ(pool->IdleCount(), 2);

  // Shrinking the pool drops an idle thread from IdleCount at once, while its OS thread ends
  // later, which is why the next two checks wait.
  pool->SetPoolSize(1);
  EXPECT_EQ(pool->IdleCount(), 1);
  EXPECT_TRUE(test::WaitFor([&] { return pool->LiveYarns()->Count() == 1; }));
  EXPECT_TRUE(test::WaitFor([] { return PoolThreads() == 1; }));
  pool.reset();
  EXPECT_TRUE(test::WaitFor([] { return PoolThreads() == 0; }))
      << "destroying the scheduler ends the threads it keeps";
}

// As with the default scheduler, a limit of 1 admits two yarns. Idle threads count toward the
// limit, so with two idle threads the third ProvideYarn is refused.
TEST(ThreadPool, MaxThreadsCountsIdleThreads) {
  auto pool = NewPool(4);
  pool->SetMaxThreads(1);
  GatedRun run;
  run.Launch(*pool, 2);
  EXPECT_THROW(pool->ProvideYarn(), EKvSchedulerMaxThreadsExceeded);
  run.open = true;
  ASSERT_TRUE(test::WaitFor([&] { return pool->IdleCount() == 2; }));
  // Both come from the pool; a third would be a new thread.
  pool->ProvideYarn();
  pool->ProvideYarn();
  EXPECT_THROW(pool->ProvideYarn(), EKvSchedulerMaxThreadsExceeded);
  EXPECT_EQ(pool->LiveYarns()->Count(), 2);
}

// Before the end there are two busy threads reusing idle ones, one idle thread taken out by
// ProvideYarn, and one new thread that never started, so LiveYarns is 2 + 1 + 1 = 4.
TEST(ThreadPool, EndAllYarnsEndsIdleBusyAndProvidedThreadsPromptlyAndThePoolServesOnAfter) {
  ASSERT_TRUE(test::WaitFor([] { return PoolThreads() == 0; })) << "left by an earlier test";
  auto pool = NewPool(4);
  GatedRun finished;
  finished.Launch(*pool, 2);
  finished.open = true;
  ASSERT_TRUE(test::WaitFor([&] { return pool->IdleCount() == 2; }));
  GatedRun busy;
  busy.Launch(*pool, 2);  // on the two idle threads
  EXPECT_EQ(pool->IdleCount(), 0);
  finished.Launch(*pool, 1);  // a new thread, which ends and waits idle
  ASSERT_TRUE(test::WaitFor([&] { return pool->IdleCount() == 1; }));
  pool->ProvideYarn();  // taken from the pool, never launched
  pool->ProvideYarn();  // a new thread, never started
  EXPECT_EQ(pool->LiveYarns()->Count(), 4);

  const auto start = std::chrono::steady_clock::now();
  pool->EndAllYarns();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(pool->LiveYarns()->Count(), 0);
  EXPECT_EQ(pool->IdleCount(), 0);
  EXPECT_TRUE(test::WaitFor([] { return PoolThreads() == 0; })) << PoolThreads() << " left";
  EXPECT_TRUE(test::WaitFor([&] { return busy.alive == 0; }));

  // The gate opens before launch, so this task ends after its first step and its thread has to go
  // back to the pool after EndAllYarns.
  GatedRun again;
  again.open = true;
  again.Launch(*pool, 1);
  EXPECT_TRUE(test::WaitFor([&] { return pool->IdleCount() == 1; }))
      << "the pool keeps threads again once all have ended";
}

}  // namespace
}  // namespace kiv
