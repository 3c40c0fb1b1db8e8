#include "server/scheduler.h"

#include <chrono>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"

namespace kiv {

namespace {

std::unique_ptr<TKvThreadWithTask> NewWorkerThread(const std::string& AName) {
  return std::make_unique<TKvThreadWithTask>(nullptr, AName);
}

}  // namespace

TKvYarnOfThread::TKvYarnOfThread(TKvSchedulerOfThread* AScheduler, TKvThreadWithTask* AThread)
    : OwnerScheduler_(AScheduler), WorkerThread_(AThread) {}

TKvYarnOfThread::~TKvYarnOfThread() {
  if (OwnerScheduler_ != nullptr) OwnerScheduler_->ForgetYarn(this);
}

void TKvScheduler::SetupComponent() {
  TKvBaseComponent::SetupComponent();
  LiveYarns_ = std::make_unique<TKvThreadSafeList<TKvYarn>>();
}

TKvScheduler::~TKvScheduler() = default;

void TKvScheduler::ForgetYarn(TKvYarn* AYarn) {
  // All under the list's lock: once EndAllYarns finds the list empty, no thread
  // is still inside this scheduler, so the scheduler may be freed.
  rtl::ThreadList<TKvYarn>::Locked yarns(*LiveYarns_);
  std::erase(*yarns, AYarn);
  std::lock_guard<std::mutex> lock(ForgetMutex_);
  ++Forgotten_;
  YarnForgotten_.notify_all();
}

void TKvScheduler::EndAllYarns() {
  KV_CHECK(LiveYarns_ != nullptr);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(ForgetMutex_);
      seen = Forgotten_;
    }
    {
      rtl::ThreadList<TKvYarn>::Locked yarns(*LiveYarns_);
      if (yarns->empty()) return;
      // EndYarn may free a yarn at once, which takes it off this list on this
      // thread (the lock is re-entrant): walk a copy, from the last to the first.
      const std::vector<TKvYarn*> snapshot(yarns->rbegin(), yarns->rend());
      for (TKvYarn* yarn : snapshot) EndYarn(yarn);
    }
    // A pass waits up to 500 ms, but wakes as soon as a yarn leaves, so the last
    // connection to end does not cost a full pass. The list's lock is never taken
    // while ForgetMutex_ is held.
    std::unique_lock<std::mutex> lock(ForgetMutex_);
    YarnForgotten_.wait_for(lock, std::chrono::milliseconds(500),
                            [&] { return Forgotten_ != seen; });
  }
}

void TKvSchedulerOfThread::SetupComponent() {
  TKvScheduler::SetupComponent();
  ThreadPriority_ = TThreadPriority::tpNormal;
  MaxThreads_ = 0;
  WorkerThreadType_ = &NewWorkerThread;
}

TKvSchedulerOfThread::~TKvSchedulerOfThread() {
  EndAllYarns();
}

std::unique_ptr<TKvThreadWithTask> TKvSchedulerOfThread::CreateWorkerThread() {
  KV_CHECK(WorkerThreadType_ != nullptr);
  EKvSchedulerMaxThreadsExceeded::RaiseIfTrue(
      MaxThreads_ != 0 && !HasFewerThan<TKvYarn>(LiveYarns(), MaxThreads_ + 1),
      rs::SchedulerMaxThreadsExceeded);
  auto thread = WorkerThreadType_(TKvSysLinux::FormatEnglish("%s User", Name()));
  if (ThreadPriority_ != TThreadPriority::tpNormal) thread->SetPriority(ThreadPriority_);
  return thread;
}

TKvYarnOfThread* TKvSchedulerOfThread::NewYarn(TKvThreadWithTask* AThread) {
  EKvException::RaiseIfUnset(AThread, rs::ThreadMustBeSpecified);
  auto yarn = std::make_unique<TKvYarnOfThread>(this, AThread);
  TKvYarnOfThread* result = yarn.get();
  AThread->SetAssignedYarn(std::move(yarn));
  return result;
}

void TKvSchedulerOfThread::LaunchOnYarn(TKvYarn* AYarn, std::unique_ptr<TKvTask> ATask) {
  TKvThreadWithTask* thread = static_cast<TKvYarnOfThread*>(AYarn)->WorkerThread();
  thread->SetCurrentTask(std::move(ATask));
  thread->StartThread();
}

void TKvSchedulerOfThread::EndYarn(TKvYarn* AYarn) {
  KV_CHECK(AYarn != nullptr);
  auto* yarn = static_cast<TKvYarnOfThread*>(AYarn);
  TKvThreadWithTask* thread = yarn->WorkerThread();
  if (thread == nullptr) return;
  if (thread->Suspended()) {
    // Never started: free it now. Freeing it frees the yarn, which leaves the list.
    yarn->ClearWorkerThread();
    delete thread;
  } else {
    thread->StopThread();
  }
}

std::unique_ptr<TKvThreadWithTask> TKvSchedulerOfThreadDefault::CreateWorkerThread() {
  auto thread = TKvSchedulerOfThread::CreateWorkerThread();
  thread->SetFreeOnTerminate(true);
  return thread;
}

TKvYarn* TKvSchedulerOfThreadDefault::ProvideYarn() {
  // The thread frees itself once started; until then its yarn is its only handle,
  // and EndYarn frees a thread that was never started.
  TKvThreadWithTask* thread = CreateWorkerThread().release();
  TKvYarnOfThread* yarn = NewYarn(thread);
  LiveYarns()->Add(yarn);
  return yarn;
}

}  // namespace kiv
