#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

class TKvContext;
class TKvCustomTCPServer;

// Decides where the work of an accepted connection runs: hands out a yarn before
// each accept, runs a task on it, and at deactivation ends every yarn and waits.
class TKvScheduler : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;
  ~TKvScheduler() override;

  // A scheduler that accepts on the server's listening sockets itself, so the
  // server starts no listener threads: it calls StartAccepting once they
  // listen and StopAccepting before it ends the connections.
  virtual bool AcceptsConnections() const { return false; }
  virtual void StartAccepting(TKvCustomTCPServer& /*AServer*/) {}
  virtual void StopAccepting() {}
  // A connection waiting for its next request was closed (to make room under
  // the cap, or by a drain): one parked without a thread, or about to park,
  // must run its step now.
  virtual void IdleConnectionClosed(TKvContext& /*AContext*/) {}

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
  // A new yarn over CreateWorkerThread's thread, added to LiveYarns. Until the
  // thread starts, the yarn is its only handle, and EndYarn frees a thread that
  // never started.
  TKvYarnOfThread* NewLiveYarn();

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

class TKvSchedulerOfThreadPool;

// The worker thread of a TKvSchedulerOfThreadPool: one pass of its loop serves
// one task after another. It waits for a task to be handed over, runs its begin,
// steps and end, frees it, and offers itself back to its pool; when the pool does
// not keep it, it stops. Like every worker it frees itself: the pool only refers
// to it while it waits there.
//
// No task leaves anything behind for the next one. What a task raises ends that
// task only (its end phase runs when it had begun, as on any worker) and goes to
// OnThreadFailure; the thread's failure record stays empty. Every task after the
// first starts with the thread's name as it was at the first, for the thread and
// for debuggers. Linux does not let an unprivileged process raise a thread's
// priority again, so a thread whose priority was changed is not kept at all.
class TKvThreadOfPool : public TKvThreadWithTask {
 public:
  explicit TKvThreadOfPool(std::string AName = {});

  // Gives the thread its next task, which it owns from here; the thread begins
  // it once started (a new thread) or at once (a thread waiting in the pool).
  void HandOver(std::unique_ptr<TKvTask> ATask);
  // Whether no task was handed over since the last one ended.
  bool AwaitingTask();
  // Also wakes the thread while it waits for a task.
  void RequestTermination() override;

 protected:
  // Only the base's: the task begins in the loop, once it is there.
  void BeforeLoop() override;
  void LoopStep() override;
  void AfterLoop() override;

 private:
  // Waits for the next task and makes it current; false once stopped instead.
  bool TakeHandedTask();
  // Runs one phase of the current task: answers whether it completed, and
  // reports what it raised.
  template <class TPhase>
  bool Attempt(const TPhase& APhase);
  // Frees the current task and goes back to the pool, or stops.
  void ReleaseTask();
  TKvYarnOfThread* PoolYarn() const;
  TKvSchedulerOfThreadPool* Pool() const;

  std::mutex HandOverLock_;
  std::condition_variable TaskHandedOver_;
  std::unique_ptr<TKvTask> HandedOver_;  // under HandOverLock_
  bool Assigned_ = false;  // under HandOverLock_: from HandOver until the task is freed
  // The thread's own, never read by others:
  bool Reused_ = false;  // a task has begun on this thread before
  std::string FreshName_;
  TThreadPriority FreshPriority_ = TThreadPriority::tpNormal;
};

// A scheduler that keeps the threads of finished connections for the next ones.
// Up to PoolSize threads wait idle in the pool; ProvideYarn hands out an idle
// one before it makes a new thread. Idle threads keep their yarns in LiveYarns,
// so MaxThreads bounds all threads, idle ones included, and ending every yarn
// (deactivation) ends the idle threads too. Each listener of a server also holds
// one yarn ready for its next connection, which is not counted as idle.
//
// ProvideYarn, LaunchOnYarn and EndYarn run on listener threads, TakeBack on
// pool threads, EndAllYarns and the property writers on any thread; the pool is
// guarded by its own lock.
class TKvSchedulerOfThreadPool : public TKvSchedulerOfThread {
 public:
  static constexpr std::int32_t KvDefaultPoolSize = 32;

  using TKvSchedulerOfThread::TKvSchedulerOfThread;

  // The most idle threads kept; 0 or less keeps none.
  std::int32_t PoolSize() const;
  // Lowering it ends the idle threads beyond the new bound at once.
  void SetPoolSize(std::int32_t AValue);
  // The threads waiting in the pool now.
  std::int32_t IdleCount() const;

  // The inherited thread, which must be a TKvThreadOfPool, free-on-terminate.
  std::unique_ptr<TKvThreadWithTask> CreateWorkerThread() override;
  TKvYarn* ProvideYarn() override;
  void LaunchOnYarn(TKvYarn* AYarn, std::unique_ptr<TKvTask> ATask) override;
  // A yarn that was provided and never launched (a failed accept) goes back to
  // the pool while the pool keeps threads; any other yarn ends as usual.
  void EndYarn(TKvYarn* AYarn) override;
  // Empties the pool and refuses threads back until every yarn has ended.
  void EndAllYarns() override;

 protected:
  friend class TKvThreadOfPool;

  void SetupComponent() override;
  // Ends every thread while this class's operations still run.
  void BeforeDestruction() override;
  // Keeps the yarn's thread idle when the pool is open and has room (or holds
  // it already); answers whether it does.
  bool TakeBack(TKvYarnOfThread* AYarn);
  // Takes the yarn out of the pool, if it is there.
  void Withdraw(TKvYarnOfThread* AYarn);

 private:
  mutable std::mutex PoolLock_;
  std::vector<TKvYarnOfThread*> Idle_;         // under PoolLock_: not owned
  std::int32_t PoolSize_ = KvDefaultPoolSize;  // under PoolLock_
  bool Closing_ = false;                       // under PoolLock_: EndAllYarns runs
};

}  // namespace kiv
