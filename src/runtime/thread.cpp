/*
 * Builds a restartable worker on rtl::Thread. Execute prepares once, then repeatedly runs a pass
 * (BeforeLoop, LoopStep while looping and not stopped, AfterLoop, ReleaseRunState), waits on Wake_
 * while stopped, and finishes once. Any exception that escapes is recorded and requests
 * termination. The re-entrant StateLock_ guards Stopped_ and pairs with Wake_ for the timed and
 * untimed waits. TKvThreadWithTask drives one task through TKvTaskRun, which allows the begin
 * once, the steps after it, and the end only after a completed begin.
 */
#include "runtime/thread.h"

#include <chrono>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/thread_helpers.h"

namespace kiv {

// The base is always created suspended; StartCreated honours ACreateSuspended only once
// construction is complete.
TKvThread::TKvThread(bool ACreateSuspended, bool ALoop, std::string AName)
    : rtl::Thread(true),
      StateLock_(std::make_unique<TKvCriticalSection>()),
      Looping_(ALoop),
      CreateSuspended_(ACreateSuspended),
      ThreadName_(std::move(AName)),
      Stopped_(ACreateSuspended) {}

TKvThread::~TKvThread() {
  // Cleared so that Run, on reaching its end after this point, does not delete the object again.
  SetFreeOnTerminate(false);
  RequestTermination();
  // A thread never started has no OS thread, and one that ran has been joined or
  // is this one freeing itself: no pass can be running.
  if (NeedsCleanUp_) ReleaseRunState();
  AssignedYarn_.reset();
  { rtl::CriticalSection::Guard guard(*StateLock_); }
  StateLock_.reset();
}

void TKvThread::StartCreated() {
  if (!CreateSuspended_) Resume();
}

bool TKvThread::IsStopped() {
  if (!StateLock_) return true;
  rtl::CriticalSection::Guard guard(*StateLock_);
  // Suspended() covers a thread whose OS thread was never started.
  return Terminated() || Stopped_ || Suspended();
}

void TKvThread::StartThread() {
  rtl::CriticalSection::Guard guard(*StateLock_);
  if (!IsStopped()) return;
  // Stays true once termination is requested, so a terminated thread resumed here runs no further
  // pass; otherwise it clears, and notify_all releases WaitUntilStarted.
  Stopped_ = Terminated();
  Resume();
  Wake_.notify_all();
}

void TKvThread::StopThread() {
  rtl::CriticalSection::Guard guard(*StateLock_);
  if (IsStopped()) return;
  RequestTermination();
  Stopped_ = true;
}

void TKvThread::RequestTermination() {
  KV_CHECK(StateLock_ != nullptr);
  rtl::CriticalSection::Guard guard(*StateLock_);
  Stopped_ = true;
  Terminate();
  Wake_.notify_all();
}

void TKvThread::TerminateAndJoin() {
  // A free-on-terminate thread is refused, because it detaches and deletes itself.
  EKvThreadTerminateAndWaitFor::RaiseIfTrue(FreeOnTerminate(), rs::ThreadTerminateAndWaitFor);
  RequestTermination();
  // After the request, StartThread only resumes a thread never started; its Execute then sees
  // Terminated and returns, so the join below ends.
  StartThread();
  WaitFor();
}

void TKvThread::ReleaseRunState() {
  NeedsCleanUp_ = false;
  AssignedYarn_.reset();
}

void TKvThread::NotifyThreadFailure(const rtl::Exception& AException) {
  if (OnThreadFailure) OnThreadFailure(*this, AException);
}

void TKvThread::NotifyStopped() {
  if (OnThreadStopped) OnThreadStopped(*this);
}

bool TKvThread::AbsorbStepException(const rtl::Exception& /*AException*/) {
  return false;
}

void TKvThread::PauseUnlessStopped(std::int32_t AMilliseconds) {
  std::unique_lock<TKvCriticalSection> lock(*StateLock_);
  Wake_.wait_for(lock, std::chrono::milliseconds(AMilliseconds),
                 [this] { return Stopped_ || Terminated(); });
}

void TKvThread::WaitUntilStarted() {
  std::unique_lock<TKvCriticalSection> lock(*StateLock_);
  Wake_.wait(lock, [this] { return !Stopped_ || Terminated(); });
}

void TKvThread::RunPass() {
  // Marks that a pass owns run state; ReleaseRunState clears it, and the destructor releases
  // whatever a pass left.
  NeedsCleanUp_ = true;
  // A step's exception ends the pass unless the thread absorbs it.
  const auto step = [this] {
    try {
      LoopStep();
    } catch (const rtl::Exception& e) {
      // An absorbed exception counts as a finished step; otherwise termination is requested before
      // the rethrow, so Execute starts no further pass.
      if (!AbsorbStepException(e)) {
        RequestTermination();
        throw;
      }
    }
  };
  try {
    BeforeLoop();
    try {
      if (Looping_) {
        while (!IsStopped()) step();
      } else {
        step();
      }
    } catch (...) {
      // AfterLoop also runs when a step or BeforeLoop's successors fail, before the exception
      // moves on.
      AfterLoop();
      throw;
    }
    AfterLoop();
  } catch (...) {
    RequestTermination();
    ReleaseRunState();
    throw;
  }
  ReleaseRunState();
}

void TKvThread::Execute() {
  if (ThreadName_.empty()) ThreadName_ = "KvThread (unknown)";
  NameCurrentThread(ThreadName_);
  try {
    PrepareThread();
    try {
      while (!Terminated()) {
        // NotifyStopped's handler may call StartThread, hence the second IsStopped check.
        if (IsStopped()) {
          NotifyStopped();
          if (IsStopped()) {
            if (Terminated()) break;
            WaitUntilStarted();
            if (Terminated()) break;
          }
        }
        RunPass();
      }
    } catch (...) {
      FinishThread();
      throw;
    }
    FinishThread();
  } catch (const rtl::Exception& e) {
    RecordFailure(e, &typeid(e));
  } catch (...) {
    // Everything, not just the library's own family: a std::bad_alloc or a
    // handler's `throw 42` ends this thread's work and is recorded, and every
    // other thread goes on.
    const rtl::CaughtException caught = rtl::CatchCurrent();
    // CatchCurrent turns a non-library exception into an rtl::Exception together with its class.
    RecordFailure(caught.Failure, caught.Class);
  }
}

void TKvThread::RecordFailure(const rtl::Exception& AException, const std::type_info* AClass) {
  // Recorded before the handler runs, so OnThreadFailure can read FailureMessage and FailureClass.
  FailureClass_ = AClass;
  FailureMessage_ = AException.Message();
  RequestTermination();
  NotifyThreadFailure(AException);
}

TKvThreadWithTask::TKvThreadWithTask(TKvTask* ATask, std::string AName)
    : TKvThread(true, true, std::move(AName)), CurrentTask_(ATask) {}

TKvThreadWithTask::~TKvThreadWithTask() {
  CurrentTask_.reset();
}

bool TKvTaskRun::Next() {
  switch (State_) {
    case TState::tsFresh:
      // State_ changes only after TaskBegin returns, so a throwing begin stays tsFresh and Finish
      // never ends it.
      Task_.TaskBegin();
      State_ = TState::tsBegun;
      return true;
    case TState::tsBegun:
      if (Task_.TaskStep()) return true;
      State_ = TState::tsStepped;
      return false;
    case TState::tsStepped:
    case TState::tsEnded:
      break;
  }
  return false;
}

void TKvTaskRun::Finish() {
  // State_ is set before TaskEnd, so an end that throws is not run a second time.
  if (State_ != TState::tsBegun && State_ != TState::tsStepped) return;
  State_ = TState::tsEnded;
  Task_.TaskEnd();
}

void TKvThreadWithTask::BeforeLoop() {
  TKvThread::BeforeLoop();
  // Each pass makes a fresh run for the current task, and Next here runs its begin.
  Run_.emplace(*CurrentTask_);
  Run_->Next();
}

void TKvThreadWithTask::LoopStep() {
  // The first step answering false stops the thread, and RunPass's loop then exits.
  if (!Run_->Next()) StopThread();
}

void TKvThreadWithTask::AfterLoop() {
  Run_->Finish();
  Run_.reset();
  TKvThread::AfterLoop();
}

}  // namespace kiv
