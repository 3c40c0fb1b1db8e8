#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/component.h"
#include "runtime/thread.h"
#include "runtime/thread_safe.h"

namespace kiv {

class TKvSchedulerOfThread;

// A yarn bound to one worker thread. The thread owns the yarn (its AssignedYarn)
// and frees it during its clean-up; freeing the yarn takes it off its scheduler's
// live list.
class TKvYarnOfThread : public TKvYarn {
 public:
  // Makes the yarn AThread's AssignedYarn.
  TKvYarnOfThread(TKvSchedulerOfThread* AScheduler, TKvThreadWithTask* AThread);
  ~TKvYarnOfThread() override;

  TKvSchedulerOfThread* OwnerScheduler() const { return OwnerScheduler_; }
  TKvThreadWithTask* WorkerThread() const { return WorkerThread_; }
  void ClearWorkerThread() { WorkerThread_ = nullptr; }

 private:
  TKvSchedulerOfThread* OwnerScheduler_;  // not owned
  TKvThreadWithTask* WorkerThread_;       // not owned: it owns this yarn
};

// Decides where the work of an accepted connection runs: hands out a yarn before
// each accept, runs a task on it, and at deactivation ends every yarn and waits.
class TKvScheduler : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;
  ~TKvScheduler() override;

  virtual TKvYarn* ProvideYarn() = 0;
  virtual void PrepareScheduler() {}
  virtual void ForgetYarn(TKvYarn* AYarn);
  // Runs the task on the yarn; from here the yarn's thread owns the task. When the
  // launch fails, the task is owned by the yarn's thread, which EndYarn frees.
  virtual void LaunchOnYarn(TKvYarn* AYarn, std::unique_ptr<TKvTask> ATask) = 0;
  virtual void EndYarn(TKvYarn* AYarn) = 0;
  // Ends every live yarn and returns once none is left. Each pass stops every
  // live yarn's thread and then waits up to 500 ms, or until a yarn leaves.
  virtual void EndAllYarns();

  TKvThreadSafeList<TKvYarn>* LiveYarns() const { return LiveYarns_.get(); }

 protected:
  void SetupComponent() override;

 private:
  std::unique_ptr<TKvThreadSafeList<TKvYarn>> LiveYarns_;
  std::mutex ForgetMutex_;
  std::condition_variable YarnForgotten_;
  std::uint64_t Forgotten_ = 0;  // yarns forgotten so far, under ForgetMutex_
};

// Creates a worker thread: a suspended, looping TKvThreadWithTask (or a class
// derived from it) named AName.
using TKvWorkerThreadClass = std::unique_ptr<TKvThreadWithTask> (*)(const std::string& AName);

// A scheduler that gives every yarn a thread of its own.
class TKvSchedulerOfThread : public TKvScheduler {
 public:
  using TKvScheduler::TKvScheduler;
  ~TKvSchedulerOfThread() override;

  std::int32_t MaxThreads() const { return MaxThreads_; }
  void SetMaxThreads(std::int32_t AValue) { MaxThreads_ = AValue; }
  TThreadPriority ThreadPriority() const { return ThreadPriority_; }
  void SetThreadPriority(TThreadPriority AValue) { ThreadPriority_ = AValue; }
  TKvWorkerThreadClass WorkerThreadType() const { return WorkerThreadType_; }
  void SetWorkerThreadType(TKvWorkerThreadClass AValue) { WorkerThreadType_ = AValue; }

  // A new suspended worker thread named "<scheduler name> User". Raises
  // EKvSchedulerMaxThreadsExceeded when MaxThreads is not 0 and MaxThreads + 1
  // yarns are live (the new thread's yarn is not counted yet).
  virtual std::unique_ptr<TKvThreadWithTask> CreateWorkerThread();

  void LaunchOnYarn(TKvYarn* AYarn, std::unique_ptr<TKvTask> ATask) override;
  void EndYarn(TKvYarn* AYarn) override;

 protected:
  void SetupComponent() override;
  // Wraps the thread in a new yarn that the thread then owns; answers the yarn.
  // Raises EKvException "Thread must be specified for the scheduler." without one.
  TKvYarnOfThread* NewYarn(TKvThreadWithTask* AThread);

 private:
  std::int32_t MaxThreads_ = 0;
  TThreadPriority ThreadPriority_ = TThreadPriority::tpNormal;
  TKvWorkerThreadClass WorkerThreadType_ = nullptr;
};

// The server's default scheduler: a new thread per connection, which frees itself
// when the connection ends. No pool; a thread never serves a second connection.
class TKvSchedulerOfThreadDefault : public TKvSchedulerOfThread {
 public:
  using TKvSchedulerOfThread::TKvSchedulerOfThread;

  std::unique_ptr<TKvThreadWithTask> CreateWorkerThread() override;
  TKvYarn* ProvideYarn() override;
};

}  // namespace kiv
