#include "server/tcp_server.h"

#include <sys/socket.h>

#include <exception>
#include <fstream>
#include <vector>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "net/socket_stack.h"

namespace kiv {

std::int32_t SystemListenQueue() {
  std::ifstream limit("/proc/sys/net/core/somaxconn");
  std::int32_t value = 0;
  if (limit >> value && value > 0) return value;
  return SOMAXCONN;
}

TKvListenerThread::TKvListenerThread(TKvCustomTCPServer* AServer, TKvSocketHandle* ABinding)
    : TKvThread(true, true), ListenBinding_(ABinding), OwnerServer_(AServer) {}

void TKvListenerThread::BeforeLoop() {
  TKvThread::BeforeLoop();
  if (OnBeforeLoop) OnBeforeLoop(*this);
}

void TKvListenerThread::AfterLoop() {
  TKvThread::AfterLoop();
  ListenBinding_->CloseOSSocket();
}

namespace {

// The yarn a listener holds for the connection it accepts: until the scheduler
// takes it over with the connection's task, whatever ends the accept ends the
// yarn too.
class TYarnClaim {
 public:
  explicit TYarnClaim(TKvScheduler& AScheduler) : Scheduler_(AScheduler) {}
  ~TYarnClaim() {
    if (Yarn_ != nullptr) Scheduler_.EndYarn(Yarn_);
  }
  TYarnClaim(const TYarnClaim&) = delete;
  TYarnClaim& operator=(const TYarnClaim&) = delete;

  TKvYarn* Yarn() const { return Yarn_; }
  void Claim(TKvYarn* AYarn) { Yarn_ = AYarn; }
  // The scheduler has the yarn now.
  void HandOver() { Yarn_ = nullptr; }

 private:
  TKvScheduler& Scheduler_;
  TKvYarn* Yarn_ = nullptr;
};

}  // namespace

void TKvListenerThread::LoopStep() {
  try {
    AcceptOne();
  } catch (const EKvSchedulerMaxThreadsExceeded& e) {
    ReportOnce(e);
  } catch (const EKvSocketError& e) {
    if (TKvStack::IsResourceShortage(e.ErrorNumber())) {
      // No retry at once can mend it: back off, and say so once.
      ReportOnce(e);
      PauseUnlessStopped(KvResourceBackOff);
    } else {
      OwnerServer_->NotifyListenException(*this, e);
    }
  } catch (const rtl::Exception& e) {
    OwnerServer_->NotifyListenException(*this, e);
  } catch (...) {
    OwnerServer_->NotifyListenException(*this, rtl::CatchCurrent().Failure);
  }
}

void TKvListenerThread::AcceptOne() {
  TKvCustomTCPServer& server = *OwnerServer_;
  TKvScheduler& scheduler = *server.Scheduler();
  // Declared first, so it ends the yarn after the connection below is freed.
  TYarnClaim yarn(scheduler);
  // While the scheduler refuses (MaxThreads), the listener still waits for the
  // next client rather than asking again at once, then asks once more: a
  // connection may have ended meanwhile. A client it still cannot take is
  // closed at once instead of being left in the queue.
  try {
    yarn.Claim(scheduler.ProvideYarn());
  } catch (const EKvSchedulerMaxThreadsExceeded& e) {
    ReportOnce(e);
  }
  std::unique_ptr<TKvIOHandler> handler =
      server.IOHandler()->AcceptClient(ListenBinding_, this, yarn.Yarn());
  if (!handler) {
    StopThread();
    return;
  }
  if (yarn.Yarn() == nullptr) {
    try {
      yarn.Claim(scheduler.ProvideYarn());
    } catch (const EKvSchedulerMaxThreadsExceeded& e) {
      // Refused like a connection past the cap: the client learns why.
      ReportOnce(e);
      server.ConnectionLimitReached(*handler);
      auto connection = NewComponent<TKvTCPConnection>();
      connection->AdoptIOHandler(std::move(handler));
      connection->CloseConnection(true);
      return;
    }
  }
  std::unique_ptr<TKvContext> context = server.AdmitConnection(std::move(handler), yarn.Yarn());
  if (context == nullptr) return;
  // From here the yarn's thread owns the context, also when the launch fails:
  // the claim then ends the yarn, which frees the never-started thread and the
  // context with it.
  scheduler.LaunchOnYarn(yarn.Yarn(), std::move(context));
  yarn.HandOver();
  Reported_.clear();
}

void TKvListenerThread::ReportOnce(const rtl::Exception& AException) {
  if (Reported_ == AException.Message()) return;
  Reported_ = AException.Message();
  OwnerServer_->NotifyListenException(*this, AException);
}

std::unique_ptr<TKvContext> TKvCustomTCPServer::AdmitConnection(
    std::unique_ptr<TKvIOHandler> AHandler, TKvYarn* AYarn) {
  std::unique_ptr<TKvTCPConnection> connection = NewComponent<TKvTCPConnection>();
  TKvIOHandler& accepted = *AHandler;
  connection->AdoptIOHandler(std::move(AHandler));
  if (MaxConnections_ > 0 && !HasFewerThan<TKvContext>(LiveContexts(), MaxConnections_) &&
      !MakeRoom()) {
    ConnectionLimitReached(accepted);
    connection->CloseConnection(true);
    return nullptr;
  }
  std::unique_ptr<TKvContext> context = ContextType_(std::move(connection), AYarn, LiveContexts());
  context->OnTaskBegin = [this](TKvContext& AContext) { BeginConnection(AContext); };
  context->OnTaskStep = [this](TKvContext& AContext) { return ServeConnection(AContext); };
  context->OnTaskEnd = [this](TKvContext& AContext) { EndConnection(AContext); };
  AfterContextCreate(*context);
  return context;
}

bool TKvCustomTCPServer::MakeRoom() {
  // The longest-lived first: the list keeps the order connections came in.
  rtl::ThreadList<TKvContext>::Locked contexts(*LiveContexts_);
  for (TKvContext* context : *contexts) {
    TKvTCPConnection& connection = *context->Connection();
    if (connection.IdleAfterAnswer() && connection.CloseIfIdle()) {
      if (Scheduler_ != nullptr) Scheduler_->IdleConnectionClosed(*context);
      return true;
    }
  }
  return false;
}

void TKvCustomTCPServer::SetupComponent() {
  TKvComponent::SetupComponent();
  Bindings_ = std::make_unique<TKvSocketHandles>(this);
  LiveContexts_ = std::make_unique<TKvContextList>();
  ContextType_ = &MakeContextOf<TKvContext>;
  TerminateWaitTime_ = 5000;
  ListenQueue_ = SystemListenQueue();
}

void TKvCustomTCPServer::BeforeDestruction() {
  SetActive(false);
  TKvComponent::BeforeDestruction();
}

TKvCustomTCPServer::~TKvCustomTCPServer() {
  SetIOHandler(nullptr);
  Bindings_.reset();
  // A connection thread releases its yarn before it frees its context: wait until
  // the last context has left before the list goes away.
  if (LiveContexts_ != nullptr) LiveContexts_->WaitUntilEmpty();
  LiveContexts_.reset();
}

void TKvCustomTCPServer::Loaded() {
  TKvComponent::Loaded();
  if (Active_) {
    Active_ = false;
    SetActive(true);
  }
}

void TKvCustomTCPServer::SetActive(bool AValue) {
  if (BeingLoaded() || AtDesignTime()) {
    Active_ = AValue;
    return;
  }
  if (AValue == Active_) return;
  if (AValue) {
    BeforeActivate();
    StartServing();
  } else {
    StopServing();
  }
}

void TKvCustomTCPServer::Drain(std::int32_t ATimeout) {
  BeginDrain();
  WaitDrained(ATimeout);
  SetActive(false);
}

void TKvCustomTCPServer::BeginDrain(bool ACloseIdle) {
  if (!Active_ || Draining_) return;
  // Set before the idle connections are looked at: one that starts to wait
  // after that sees it and ends by itself.
  DrainClosesIdle_ = ACloseIdle;
  Draining_ = true;
  StopListeners();
  if (!ACloseIdle) return;
  {
    rtl::ThreadList<TKvContext>::Locked contexts(*LiveContexts_);
    for (TKvContext* context : *contexts) {
      if (context->Connection()->CloseIfIdle() && Scheduler_ != nullptr) {
        Scheduler_->IdleConnectionClosed(*context);
      }
    }
  }
}

bool TKvCustomTCPServer::WaitDrained(std::int32_t ATimeout) {
  return LiveContexts_->WaitUntilEmptyFor(ATimeout);
}

void TKvCustomTCPServer::SetBindings(const TKvSocketHandles& AValue) {
  Bindings_->Clear();
  for (int i = 0; i < AValue.Count(); ++i) Bindings_->Add().Assign(AValue.Items(i));
}

void TKvCustomTCPServer::SetIntercept(TKvServerIntercept* AValue) {
  if (Intercept_ != nullptr) RemoveFreeNotification(Intercept_);
  Intercept_ = AValue;
  if (Intercept_ != nullptr) FreeNotification(Intercept_);
}

void TKvCustomTCPServer::SetIOHandler(TKvServerIOHandler* AValue) {
  if (IOHandler_ != nullptr) RemoveFreeNotification(IOHandler_);
  if (OwnedIOHandler_ != nullptr && IOHandler_ == OwnedIOHandler_.get()) {
    IOHandler_ = nullptr;
    OwnedIOHandler_.reset();
  }
  IOHandler_ = AValue;
  if (IOHandler_ != nullptr) {
    FreeNotification(IOHandler_);
    IOHandler_->AttachScheduler(Scheduler_);
  }
}

void TKvCustomTCPServer::SetScheduler(TKvScheduler* AValue) {
  EKvException::RaiseIfTrue(Active_, rs::CannotChangeSchedulerWhileActive);
  if (Scheduler_ != nullptr) RemoveFreeNotification(Scheduler_);
  if (OwnedScheduler_ != nullptr && Scheduler_ == OwnedScheduler_.get()) {
    Scheduler_ = nullptr;
    if (IOHandler_ != nullptr) IOHandler_->AttachScheduler(nullptr);
    OwnedScheduler_.reset();
  }
  Scheduler_ = AValue;
  if (Scheduler_ != nullptr) FreeNotification(Scheduler_);
  if (IOHandler_ != nullptr) IOHandler_->AttachScheduler(Scheduler_);
}

void TKvCustomTCPServer::Notification(rtl::Component* AComponent, rtl::Operation AOperation) {
  TKvComponent::Notification(AComponent, AOperation);
  if (AOperation != rtl::Operation::opRemove) return;
  if (AComponent == Scheduler_) {
    SetScheduler(nullptr);
  } else if (AComponent == Intercept_) {
    Intercept_ = nullptr;
  } else if (AComponent == IOHandler_) {
    IOHandler_ = nullptr;
  }
}

void TKvCustomTCPServer::BeginConnection(TKvContext& AContext) {
  if (Intercept_ != nullptr) {
    AContext.Connection()->AdoptIntercept(Intercept_->InterceptFor(AContext.Connection()));
  }
  NotifyConnect(AContext);
}

void TKvCustomTCPServer::EndConnection(TKvContext& AContext) {
  // The connection is closed (and says so) before OnDisconnect tells that it has
  // ended, whether the peer, the protocol or a deactivation ended it.
  TKvTCPConnection& connection = *AContext.Connection();
  connection.CloseConnection(true);
  connection.ReleaseIntercept();
  NotifyDisconnect(AContext);
}

void TKvCustomTCPServer::NotifyAfterBind() {
  if (OnAfterBind) OnAfterBind(*this);
}

void TKvCustomTCPServer::NotifyBeforeConnect(TKvContext& AContext) {
  if (OnBeforeConnect) OnBeforeConnect(AContext);
}

void TKvCustomTCPServer::NotifyConnect(TKvContext& AContext) {
  if (OnConnect) OnConnect(AContext);
}

void TKvCustomTCPServer::NotifyDisconnect(TKvContext& AContext) {
  if (OnDisconnect) OnDisconnect(AContext);
}

void TKvCustomTCPServer::NotifyListenException(TKvListenerThread& AThread,
                                               const rtl::Exception& AException) {
  if (OnListenException) OnListenException(AThread, AException);
}

bool TKvCustomTCPServer::ServeConnection(TKvContext& AContext) {
  if (OnServeConnection) OnServeConnection(AContext);
  return AContext.Connection() != nullptr && AContext.Connection()->StillConnected();
}

void TKvCustomTCPServer::AddDefaultBindings() {
  Bindings_->AddBinding().SetIPVersion(TKvIPVersion::Kv_IPv4);
  if (ActiveStack()->IPv6Supported()) Bindings_->AddBinding().SetIPVersion(TKvIPVersion::Kv_IPv6);
}

void TKvCustomTCPServer::StartServing() {
  TKvSocketHandles& bindings = *Bindings_;
  if (bindings.Count() == 0) AddDefaultBindings();
  std::vector<bool> inherited;
  for (int i = 0; i < bindings.Count(); ++i) inherited.push_back(bindings.Items(i).IsListening());
  if (IOHandler_ == nullptr) {
    std::unique_ptr<TKvServerIOHandler> handler = NewComponent<TKvServerIOHandlerStack>();
    TKvServerIOHandler* raw = handler.get();
    SetIOHandler(raw);
    OwnedIOHandler_ = std::move(handler);
  }
  IOHandler_->PrepareListening();
  if (Scheduler_ == nullptr) {
    std::unique_ptr<TKvScheduler> scheduler = NewComponent<TKvSchedulerOfThreadDefault>();
    TKvScheduler* raw = scheduler.get();
    SetScheduler(raw);
    raw->SetName(Name() + "Scheduler");
    OwnedScheduler_ = std::move(scheduler);
  }
  Scheduler_->PrepareScheduler();

  for (int i = 0; i < bindings.Count(); ++i) {
    if (inherited[static_cast<std::size_t>(i)]) continue;
    try {
      TKvSocketHandle& binding = bindings.Items(i);
      binding.AllocateOSSocket(SOCK_STREAM, 0);
      // On this system reusing an address only lets a restarted server bind a
      // port whose old connections linger in TIME_WAIT; it never shares a port
      // another socket listens on. So the system's usual choice is to reuse.
      if (ReuseSocket_ != TKvReuseSocket::rsFalse) {
        binding.SetSocketOptionValue(SOL_SOCKET, SO_REUSEADDR, 1);
      }
      binding.BindToAddress();
    } catch (...) {
      for (int j = i - 1; j >= 0; --j) bindings.Items(j).CloseOSSocket();
      Active_ = true;
      SetActive(false);
      throw;
    }
  }
  NotifyAfterBind();

  // Nothing may keep running when listening fails: every binding is closed and
  // every listener started so far is stopped before the failure goes on.
  try {
    for (int i = 0; i < bindings.Count(); ++i) {
      TKvSocketHandle& binding = bindings.Items(i);
      if (!inherited[static_cast<std::size_t>(i)]) binding.ListenWithQueue(ListenQueue_);
      // Accepts never wait: a connection that a wait reported may be taken by
      // another thread, or by another process the socket is shared with.
      binding.SetBlocking(false);
    }
    if (Scheduler_->AcceptsConnections()) {
      Accepting_ = true;
      Scheduler_->StartAccepting(*this);
      Active_ = true;
      return;
    }
    Listeners_ = std::make_unique<TKvThreadSafeObjectList<TKvListenerThread>>();
    for (int i = 0; i < bindings.Count(); ++i) {
      TKvSocketHandle& binding = bindings.Items(i);
      auto listener = std::make_unique<TKvListenerThread>(this, &binding);
      listener->SetThreadName(Name() + " Listener #" + std::to_string(i + 1));
      listener->OnBeforeLoop = OnBeforeListenerRun;
      listener->SetPriority(TThreadPriority::tpHighest);
      TKvListenerThread& started = *listener;
      Listeners_->Add(std::move(listener));
      started.StartThread();
    }
  } catch (...) {
    Active_ = true;
    SetActive(false);
    for (int i = 0; i < bindings.Count(); ++i) bindings.Items(i).CloseOSSocket();
    throw;
  }
  Active_ = true;
}

void TKvCustomTCPServer::StopListeners() {
  if (Accepting_) {
    Accepting_ = false;
    Scheduler_->StopAccepting();
    for (int i = 0; i < Bindings_->Count(); ++i) Bindings_->Items(i).CloseOSSocket();
  }
  if (Listeners_ == nullptr) return;
  {
    rtl::ThreadList<TKvListenerThread>::Locked listeners(*Listeners_);
    // All told first: a listener on a shared socket, which closing does not
    // wake, ends within its poll slice, and they all wait out the same one.
    for (TKvListenerThread* listener : *listeners) listener->RequestTermination();
    for (TKvListenerThread* listener : *listeners) {
      listener->ListenBinding()->CloseOSSocket();
      listener->TerminateAndJoin();
    }
  }
  Listeners_.reset();
}

void TKvCustomTCPServer::EndAllConnections() {
  {
    rtl::ThreadList<TKvContext>::Locked contexts(*LiveContexts_);
    for (TKvContext* context : *contexts) context->Connection()->CloseConnection(false);
  }
  if (Scheduler_ != nullptr) Scheduler_->EndAllYarns();
  // Every connection thread has let go of its yarn; wait until each has also freed
  // its context, so that no connection outlives the deactivation.
  LiveContexts_->WaitUntilEmpty();
}

void TKvCustomTCPServer::StopServing() {
  Active_ = false;
  std::exception_ptr failure;
  try {
    StopListeners();
    EndAllConnections();
  } catch (...) {
    failure = std::current_exception();
  }
  Draining_ = false;
  if (OwnedScheduler_ != nullptr) SetScheduler(nullptr);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv
