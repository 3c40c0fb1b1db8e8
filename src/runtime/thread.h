#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "rtl/exception.h"
#include "rtl/thread.h"
#include "runtime/thread_safe.h"

namespace kiv {

using rtl::TThreadPriority;

// The scheduler's handle for one unit of execution. The thread it stands for owns it.
class TKvYarn {
 public:
  virtual ~TKvYarn() = default;
};

// A unit of work that a thread runs in three phases: begin once, step while the
// step answers true, end once.
class TKvTask {
 public:
  explicit TKvTask(TKvYarn* AYarn) : TaskYarn_(AYarn) {}
  virtual ~TKvTask() = default;

  TKvYarn* TaskYarn() const { return TaskYarn_; }

  virtual void TaskEnd() {}
  virtual void TaskBegin() {}
  virtual bool TaskStep() = 0;

 private:
  TKvYarn* TaskYarn_;  // not owned: the yarn's thread owns it
};

// The rule of a task's phases, in one place for every thread that runs tasks:
// the begin once, then a step per call while steps answer true, and the end once,
// only after a begin that completed. A phase that raises leaves the run where it
// was: a failed begin never ends, a failed step ends at Finish.
class TKvTaskRun {
 public:
  explicit TKvTaskRun(TKvTask& ATask) : Task_(ATask) {}

  // Runs the next phase, the begin or a step; answers whether another step is
  // wanted.
  bool Next();
  // Runs the end, when the task has begun and not ended yet.
  void Finish();

 private:
  enum class TState { tsFresh, tsBegun, tsStepped, tsEnded };

  TKvTask& Task_;  // not owned: the thread's
  TState State_ = TState::tsFresh;
};

class TKvThread;
using TKvThreadFailureEvent =
    std::function<void(TKvThread& AThread, const rtl::Exception& AException)>;
using TKvThreadStoppedEvent = std::function<void(TKvThread& AThread)>;

// The thread of every worker the library starts. Its body has a fixed life:
// prepare once; then, until terminated, a pass of begin, steps (repeated while
// Looping and not stopped), end and clean-up; finish once. A thread found stopped
// but not terminated waits until StartThread. An exception of any kind that escapes a pass ends
// the thread and is recorded (FailureMessage, FailureClass, OnThreadFailure), never
// propagated. StartThread and StopThread may be called from any thread and never
// wait; StateLock makes their test-and-act atomic.
//
// Threads are created through NewThread, which starts one created not suspended
// once its construction is complete (a constructor cannot safely start a thread
// that runs the derived class's virtual operations).
class TKvThread : public rtl::Thread {
 public:
  explicit TKvThread(bool ACreateSuspended = true, bool ALoop = true, std::string AName = {});
  ~TKvThread() override;

  bool IsStopped();
  virtual void StartThread();
  virtual void StopThread();
  virtual void RequestTermination();
  // Terminates the thread, lets a suspended one run to its end and waits for it.
  // Raises EKvThreadTerminateAndWaitFor for a thread that frees itself.
  virtual void TerminateAndJoin();

  bool Looping() const { return Looping_; }
  const std::string& ThreadName() const { return ThreadName_; }
  void SetThreadName(std::string AName) { ThreadName_ = std::move(AName); }
  const std::string& FailureMessage() const { return FailureMessage_; }
  // The class of the exception that ended the body, or nullptr.
  const std::type_info* FailureClass() const { return FailureClass_; }
  TKvYarn* AssignedYarn() const { return AssignedYarn_.get(); }
  // Takes ownership of the yarn, freeing the one it had.
  void SetAssignedYarn(std::unique_ptr<TKvYarn> AYarn) { AssignedYarn_ = std::move(AYarn); }
  // Gives the yarn up without freeing it (the yarn is being freed elsewhere).
  TKvYarn* ReleaseAssignedYarn() { return AssignedYarn_.release(); }

  // Starts the OS thread of a thread created not suspended; NewThread calls it.
  void StartCreated();

  TKvThreadFailureEvent OnThreadFailure;
  TKvThreadStoppedEvent OnThreadStopped;

 protected:
  void Execute() override;

  virtual void AfterLoop() {}
  virtual void FinishThread() {}
  virtual void PrepareThread() {}
  virtual void BeforeLoop() {}
  virtual void ReleaseRunState();
  virtual void NotifyThreadFailure(const rtl::Exception& AException);
  virtual void NotifyStopped();
  virtual bool AbsorbStepException(const rtl::Exception& AException);
  virtual void LoopStep() = 0;

  TKvCriticalSection* StateLock() { return StateLock_.get(); }
  // Waits up to AMilliseconds, or less once the thread is stopped: a back-off
  // that never delays a stop.
  void PauseUnlessStopped(std::int32_t AMilliseconds);

 private:
  void RunPass();
  void WaitUntilStarted();
  void RecordFailure(const rtl::Exception& AException, const std::type_info* AClass);

  std::unique_ptr<TKvCriticalSection> StateLock_;
  // Signalled whenever the stopped flag clears or termination is requested, for a
  // thread waiting to be started again.
  std::condition_variable_any Wake_;
  bool Looping_;
  bool CreateSuspended_;
  std::string ThreadName_;
  bool Stopped_;
  bool NeedsCleanUp_ = false;
  std::string FailureMessage_;
  const std::type_info* FailureClass_ = nullptr;
  std::unique_ptr<TKvYarn> AssignedYarn_;
};

// A thread that runs one task: its begin, its steps until one answers false, its end.
class TKvThreadWithTask : public TKvThread {
 public:
  explicit TKvThreadWithTask(TKvTask* ATask = nullptr, std::string AName = {});
  ~TKvThreadWithTask() override;

  TKvTask* CurrentTask() const { return CurrentTask_.get(); }
  // Takes ownership of the task, freeing the one it had.
  void SetCurrentTask(std::unique_ptr<TKvTask> ATask) { CurrentTask_ = std::move(ATask); }

 protected:
  void BeforeLoop() override;
  void LoopStep() override;
  void AfterLoop() override;

  // The current task's run, from its begin until it is let go.
  std::optional<TKvTaskRun> Run_;

 private:
  std::unique_ptr<TKvTask> CurrentTask_;
};

// Constructs a thread and, when it was created not suspended, starts it. The
// caller owns the result unless it is made free-on-terminate and started.
template <class T, class... TArgs>
std::unique_ptr<T> NewThread(TArgs&&... AArgs) {
  auto thread = std::make_unique<T>(std::forward<TArgs>(AArgs)...);
  thread->StartCreated();
  return thread;
}

}  // namespace kiv
