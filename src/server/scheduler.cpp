#include "server/scheduler.h"

#include <algorithm>
#include <chrono>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "core/thread_helpers.h"

namespace kiv {

namespace {

std::unique_ptr<TKvThreadWithTask> NewWorkerThread(const std::string& AName) {
  return std::make_unique<TKvThreadWithTask>(nullptr, AName);
}

std::unique_ptr<TKvThreadWithTask> NewPoolThread(const std::string& AName) {
  return std::make_unique<TKvThreadOfPool>(AName);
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

TKvYarnOfThread* TKvSchedulerOfThread::NewLiveYarn() {
  TKvYarnOfThread* yarn = NewYarn(CreateWorkerThread().release());
  LiveYarns()->Add(yarn);
  return yarn;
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
  return NewLiveYarn();
}

TKvThreadOfPool::TKvThreadOfPool(std::string AName)
    : TKvThreadWithTask(nullptr, std::move(AName)) {}

void TKvThreadOfPool::HandOver(std::unique_ptr<TKvTask> ATask) {
  {
    std::lock_guard<std::mutex> lock(HandOverLock_);
    KV_CHECK(!Assigned_);
    HandedOver_ = std::move(ATask);
    Assigned_ = true;
  }
  TaskHandedOver_.notify_one();
}

bool TKvThreadOfPool::AwaitingTask() {
  std::lock_guard<std::mutex> lock(HandOverLock_);
  return !Assigned_;
}

void TKvThreadOfPool::RequestTermination() {
  TKvThreadWithTask::RequestTermination();
  // Taking the lock orders this wake-up after a waiter's look at Terminated.
  { std::lock_guard<std::mutex> lock(HandOverLock_); }
  TaskHandedOver_.notify_one();
}

void TKvThreadOfPool::BeforeLoop() {
  TKvThread::BeforeLoop();
}

void TKvThreadOfPool::LoopStep() {
  if (!Run_) {
    if (!TakeHandedTask()) return;
    Run_.emplace(*CurrentTask());
  }
  bool more = false;
  if (Attempt([this, &more] { more = Run_->Next(); }) && more) return;
  Attempt([this] { Run_->Finish(); });
  Run_.reset();
  ReleaseTask();
}

void TKvThreadOfPool::AfterLoop() {
  // Whatever ends the thread, the pool must not hand it out again.
  Pool()->Withdraw(PoolYarn());
  // A run ends once, also when its end raises.
  if (Run_) Run_->Finish();
  TKvThread::AfterLoop();
}

template <class TPhase>
bool TKvThreadOfPool::Attempt(const TPhase& APhase) {
  try {
    APhase();
    return true;
  } catch (const rtl::Exception& e) {
    NotifyThreadFailure(e);
  } catch (...) {
    NotifyThreadFailure(rtl::CatchCurrent().Failure);
  }
  return false;
}

bool TKvThreadOfPool::TakeHandedTask() {
  {
    std::unique_lock<std::mutex> lock(HandOverLock_);
    TaskHandedOver_.wait(lock, [this] { return HandedOver_ != nullptr || Terminated(); });
    // Like a worker stopped before its first pass, a stopped thread begins nothing;
    // a task handed over meanwhile is freed with the thread.
    if (Terminated()) return false;
    SetCurrentTask(std::move(HandedOver_));
  }
  if (Reused_) {
    // The previous task may have renamed the thread, here or for debuggers.
    if (ThreadName() != FreshName_) SetThreadName(FreshName_);
    NameCurrentThread(FreshName_);
  } else {
    Reused_ = true;
    FreshName_ = ThreadName();
    FreshPriority_ = Priority();
  }
  return true;
}

void TKvThreadOfPool::ReleaseTask() {
  SetCurrentTask(nullptr);
  {
    std::lock_guard<std::mutex> lock(HandOverLock_);
    Assigned_ = false;
  }
  if (IsStopped() || Priority() != FreshPriority_ || !Pool()->TakeBack(PoolYarn())) StopThread();
}

TKvYarnOfThread* TKvThreadOfPool::PoolYarn() const {
  return static_cast<TKvYarnOfThread*>(AssignedYarn());
}

TKvSchedulerOfThreadPool* TKvThreadOfPool::Pool() const {
  // Only a pool makes these threads (its CreateWorkerThread checks).
  return static_cast<TKvSchedulerOfThreadPool*>(PoolYarn()->OwnerScheduler());
}

void TKvSchedulerOfThreadPool::SetupComponent() {
  TKvSchedulerOfThread::SetupComponent();
  SetWorkerThreadType(&NewPoolThread);
  PoolSize_ = KvDefaultPoolSize;
}

void TKvSchedulerOfThreadPool::BeforeDestruction() {
  EndAllYarns();
  TKvSchedulerOfThread::BeforeDestruction();
}

std::int32_t TKvSchedulerOfThreadPool::PoolSize() const {
  std::lock_guard<std::mutex> lock(PoolLock_);
  return PoolSize_;
}

void TKvSchedulerOfThreadPool::SetPoolSize(std::int32_t AValue) {
  std::lock_guard<std::mutex> lock(PoolLock_);
  PoolSize_ = AValue;
  // Under the lock: a thread in the pool ends only when told here or by
  // EndAllYarns, which empties the pool under the same lock first.
  while (static_cast<std::int32_t>(Idle_.size()) > std::max(AValue, 0)) {
    Idle_.back()->WorkerThread()->StopThread();
    Idle_.pop_back();
  }
}

std::int32_t TKvSchedulerOfThreadPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(PoolLock_);
  return static_cast<std::int32_t>(Idle_.size());
}

std::unique_ptr<TKvThreadWithTask> TKvSchedulerOfThreadPool::CreateWorkerThread() {
  auto thread = TKvSchedulerOfThread::CreateWorkerThread();
  KV_CHECK(dynamic_cast<TKvThreadOfPool*>(thread.get()) != nullptr);
  thread->SetFreeOnTerminate(true);
  return thread;
}

TKvYarn* TKvSchedulerOfThreadPool::ProvideYarn() {
  {
    std::lock_guard<std::mutex> lock(PoolLock_);
    if (!Idle_.empty()) {
      // The thread that finished last: its stack is the most likely still cached.
      TKvYarnOfThread* yarn = Idle_.back();
      Idle_.pop_back();
      return yarn;
    }
  }
  return NewLiveYarn();
}

void TKvSchedulerOfThreadPool::LaunchOnYarn(TKvYarn* AYarn, std::unique_ptr<TKvTask> ATask) {
  auto* thread =
      static_cast<TKvThreadOfPool*>(static_cast<TKvYarnOfThread*>(AYarn)->WorkerThread());
  // A thread from the pool runs already and wakes on the task; it may end and free
  // itself as soon as it has served it, so it is not touched after the hand-over.
  const bool fresh = thread->Suspended();
  thread->HandOver(std::move(ATask));
  if (fresh) thread->StartThread();
}

void TKvSchedulerOfThreadPool::EndYarn(TKvYarn* AYarn) {
  KV_CHECK(AYarn != nullptr);
  auto* yarn = static_cast<TKvYarnOfThread*>(AYarn);
  auto* thread = static_cast<TKvThreadOfPool*>(yarn->WorkerThread());
  if (thread != nullptr && !thread->Suspended() && thread->AwaitingTask() && TakeBack(yarn)) {
    return;
  }
  TKvSchedulerOfThread::EndYarn(AYarn);
}

void TKvSchedulerOfThreadPool::EndAllYarns() {
  {
    std::lock_guard<std::mutex> lock(PoolLock_);
    Closing_ = true;
    Idle_.clear();
  }
  TKvSchedulerOfThread::EndAllYarns();
  std::lock_guard<std::mutex> lock(PoolLock_);
  Closing_ = false;
}

bool TKvSchedulerOfThreadPool::TakeBack(TKvYarnOfThread* AYarn) {
  std::lock_guard<std::mutex> lock(PoolLock_);
  if (Closing_) return false;
  if (std::find(Idle_.begin(), Idle_.end(), AYarn) != Idle_.end()) return true;
  if (static_cast<std::int32_t>(Idle_.size()) >= PoolSize_) return false;
  Idle_.push_back(AYarn);
  return true;
}

void TKvSchedulerOfThreadPool::Withdraw(TKvYarnOfThread* AYarn) {
  std::lock_guard<std::mutex> lock(PoolLock_);
  std::erase(Idle_, AYarn);
}

}  // namespace kiv
