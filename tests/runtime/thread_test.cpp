/*
 * Tests the thread classes. TKvThreadWithTask runs a TKvTask's TaskBegin, then TaskStep until it
 * answers false, then TaskEnd, and afterwards frees its assigned yarn. Any exception ends the
 * thread, is recorded as FailureClass and FailureMessage, and is passed to OnThreadFailure.
 * ProbeThread overrides the TKvThread phase hooks to check start and stop idempotence, the OS
 * thread name and TerminateAndJoin. Journal is written from worker threads and read from the test
 * thread, so a mutex guards it.
 */
#include "runtime/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "support/wait.h"

namespace kiv {
namespace {

// Records the phases it runs through, from whichever thread runs them.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answers a copy, so the caller reads it after the lock is released.
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class ScriptedTask : public TKvTask {
 public:
  // A step runs fail_step when it is set: it throws whatever the case needs.
  ScriptedTask(Journal& journal, int steps, bool fail_begin = false,
               std::function<void()> fail_step = {})
      : TKvTask(nullptr),
        journal_(journal),
        steps_(steps),
        fail_begin_(fail_begin),
        fail_step_(std::move(fail_step)) {}
  // The "freed" entry shows when the thread deletes its task.
  ~ScriptedTask() override { journal_.Add("freed"); }

  void TaskBegin() override {
    journal_.Add("begin");
    // Throwing here skips the steps and TaskEnd, as the second failure case shows.
    if (fail_begin_) throw EKvException("begin failed");
  }
  bool TaskStep() override {
    journal_.Add("step");
    if (fail_step_) fail_step_();
    // Answers true while steps remain: with 3 steps there are three calls, and the third answers
    // false.
    return --steps_ > 0;
  }
  void TaskEnd() override { journal_.Add("end"); }

 private:
  Journal& journal_;
  int steps_;
  bool fail_begin_;
  std::function<void()> fail_step_;
};

class RecordingYarn : public TKvYarn {
 public:
  explicit RecordingYarn(Journal& journal) : journal_(journal) {}
  ~RecordingYarn() override { journal_.Add("yarn freed"); }

 private:
  Journal& journal_;
};

TEST(Thread, TaskRunsBeginStepsAndEndThenReleasesItsYarn) {
  Journal journal;
  TKvThreadWithTask thread(new ScriptedTask(journal, 3), "worker");
  thread.SetAssignedYarn(std::make_unique<RecordingYarn>(journal));
  thread.StartThread();
  thread.WaitFor();
  // There is no "freed" entry, so the task was not freed when the run ended.
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"begin", "step", "step", "step", "end", "yarn freed"}));
  // The yarn was released after the run, so none is assigned now.
  EXPECT_EQ(thread.AssignedYarn(), nullptr);
  // A clean run records no failure.
  EXPECT_EQ(thread.FailureClass(), nullptr);
  EXPECT_TRUE(thread.IsStopped());
}

TEST(Thread, FailuresEndTheThreadAndAreRecorded) {
  // Each case gives what begin or a step throws, the phases expected, and the type and message
  // recorded. TaskEnd still runs after a failing step but not after a failing begin.
  struct Case {
    bool fail_begin;
    std::function<void()> fail_step;
    std::vector<std::string> phases;
    const std::type_info* failure;
    std::string message;
  } cases[] = {
      {false,
       [] { throw EKvConnClosedGracefully("step failed"); },
       {"begin", "step", "end"},
       &typeid(EKvConnClosedGracefully),
       "step failed"},
      {true, {}, {"begin"}, &typeid(EKvException), "begin failed"},
      // Whatever else a step throws ends only this thread, recorded the same way.
      {false,
       [] { throw std::bad_alloc(); },
       {"begin", "step", "end"},
       &typeid(std::bad_alloc),
       "std::bad_alloc"},
      {false,
       [] { throw std::runtime_error("no luck"); },
       {"begin", "step", "end"},
       &typeid(std::runtime_error),
       "no luck"},
      {false,
       [] { throw 42; },
       {"begin", "step", "end"},
       &typeid(int),
       "Unknown exception of class int"},
  };
  for (const auto& c : cases) {
    Journal journal;
    std::string reported;
    // Five steps, so the throw on the first step is what ends the run, not the step count.
    TKvThreadWithTask thread(new ScriptedTask(journal, 5, c.fail_begin, c.fail_step));
    thread.OnThreadFailure = [&](TKvThread&, const rtl::Exception& e) { reported = e.Message(); };
    thread.StartThread();
    thread.WaitFor();
    EXPECT_EQ(journal.Entries(), c.phases) << c.message;
    ASSERT_NE(thread.FailureClass(), nullptr);
    // Compares the dynamic type that was thrown, even when it is not an exception class.
    EXPECT_EQ(*thread.FailureClass(), *c.failure);
    // Exception classes give their what() text, and a thrown int gets a message naming its type.
    EXPECT_EQ(thread.FailureMessage(), c.message);
    EXPECT_EQ(reported, c.message);
  }
}

// A thread that counts termination requests and records its own OS name.
class ProbeThread : public TKvThread {
 public:
  explicit ProbeThread(std::string name = {}) : TKvThread(true, true, std::move(name)) {}
  void RequestTermination() override {
    // Each call is counted before it passes to the base.
    ++terminations;
    TKvThread::RequestTermination();
  }

  std::atomic<int> terminations{0};
  std::atomic<int> steps{0};
  std::atomic<bool> prepared{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> began{false};
  std::string os_name;

 protected:
  void PrepareThread() override {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    // This runs on the new thread, so pthread_self gives that thread's OS name.
    os_name = name;
    prepared = true;
  }
  void BeforeLoop() override { began = true; }
  void LoopStep() override {
    ++steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, not synchronisation
  }
  void FinishThread() override { finished = true; }
};

TEST(Thread, StopAndStartAreIdempotent) {
  ProbeThread thread("probe");
  thread.StartThread();
  // Waits for a step, so the thread is surely running before the second start.
  ASSERT_TRUE(test::WaitFor([&] { return thread.steps > 0; }));
  thread.StartThread();  // running: nothing changes
  EXPECT_EQ(thread.terminations, 0);
  thread.StopThread();
  thread.StopThread();
  // The second StopThread requests nothing more.
  EXPECT_EQ(thread.terminations, 1);
  thread.WaitFor();
  EXPECT_TRUE(thread.finished);
  // The name given to the constructor is set as the OS thread name before PrepareThread runs.
  EXPECT_EQ(thread.os_name, "probe");
}

TEST(Thread, TerminateAndJoinOnANeverStartedThreadRunsTheEmptyBody) {
  ProbeThread thread;
  // The thread runs PrepareThread and FinishThread but never reaches BeforeLoop.
  thread.TerminateAndJoin();
  EXPECT_TRUE(thread.prepared);
  EXPECT_TRUE(thread.finished);
  EXPECT_FALSE(thread.began);
  // Without a name, the thread uses this default.
  EXPECT_EQ(thread.ThreadName(), "KvThread (unknown)");
  EXPECT_EQ(thread.os_name, "KvThread (unkno") << "the OS keeps 15 bytes of a name";
}

TEST(Thread, TerminateAndJoinRefusesAThreadThatFreesItself) {
  ProbeThread thread;
  thread.SetFreeOnTerminate(true);
  try {
    thread.TerminateAndJoin();
    FAIL() << "no exception";
  } catch (const EKvThreadTerminateAndWaitFor& e) {
    EXPECT_EQ(e.Message(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  // TerminateAndJoin threw before requesting termination.
  EXPECT_EQ(thread.terminations, 0) << "the thread is left untouched";
  thread.SetFreeOnTerminate(false);
}

TEST(Thread, DestroyingANeverStartedThreadFreesItsYarn) {
  Journal journal;
  {
    // The thread is default-constructed and never started.
    TKvThreadWithTask thread;
    thread.SetAssignedYarn(std::make_unique<RecordingYarn>(journal));
  }
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"yarn freed"}));
}

TEST(Thread, AThreadThatFreesItselfFreesItsTask) {
  Journal journal;
  auto thread = NewThread<TKvThreadWithTask>(new ScriptedTask(journal, 1));
  thread->SetFreeOnTerminate(true);
  // After release, the unique_ptr no longer owns the thread, and the thread frees itself when it
  // ends.
  thread.release()->StartThread();
  // The test polls the journal rather than the thread object, which may already be gone; the
  // fourth entry comes when the thread frees its task.
  ASSERT_TRUE(test::WaitFor([&] { return journal.Entries().size() == 4; }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"begin", "step", "end", "freed"}));
}

}  // namespace
}  // namespace kiv
