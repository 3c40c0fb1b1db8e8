#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/intercept.h"
#include "io/server_io_handler.h"
#include "net/socket_handle.h"
#include "runtime/component.h"
#include "runtime/thread.h"
#include "server/connection.h"
#include "server/scheduler.h"

namespace kiv {

class TKvCustomTCPServer;
class TKvListenerThread;

// rsFalse leaves SO_REUSEADDR off; rsTrue and rsOSDependent set it (see StartServing).
enum class TKvReuseSocket { rsOSDependent, rsTrue, rsFalse };

// The largest listen queue the system grants (its somaxconn), the default
// ListenQueue: a shorter queue drops the connection requests of a burst, and
// every dropped client waits a full SYN retry, a second, before it gets in.
std::int32_t SystemListenQueue();

using TKvServerThreadEvent = std::function<void(TKvContext& AContext)>;
using TKvServerThreadExceptionEvent =
    std::function<void(TKvContext& AContext, const rtl::Exception& AException)>;
using TKvListenExceptionEvent =
    std::function<void(TKvListenerThread& AThread, const rtl::Exception& AException)>;
using TKvNotifyThreadEvent = std::function<void(TKvThread& AThread)>;
using TKvServerNotifyEvent = std::function<void(TKvCustomTCPServer& ASender)>;

// Accepts on one binding of a server: each loop step takes one connection and
// hands it, as a context, to the server's scheduler. Never lets an exception out
// of a step: failures go to the server's OnListenException.
//
// At a limit it neither spins nor floods the event: while the scheduler refuses
// threads (MaxThreads) or the process is out of descriptors, the condition is
// reported once, when it begins, and again only after a connection has been
// served since. Out of descriptors it pauses KvResourceBackOff ms between tries;
// refused clients are closed at once rather than left waiting in the queue.
class TKvListenerThread : public TKvThread {
 public:
  static constexpr std::int32_t KvResourceBackOff = 100;

  TKvListenerThread(TKvCustomTCPServer* AServer, TKvSocketHandle* ABinding);

  TKvSocketHandle* ListenBinding() const { return ListenBinding_; }
  TKvCustomTCPServer* OwnerServer() const { return OwnerServer_; }

  TKvNotifyThreadEvent OnBeforeLoop;

 protected:
  void BeforeLoop() override;
  void LoopStep() override;
  void AfterLoop() override;

 private:
  // Takes one connection and launches its task, or closes it when the server
  // cannot take it; failures leave as exceptions for LoopStep to report.
  void AcceptOne();
  void ReportOnce(const rtl::Exception& AException);

  TKvSocketHandle* ListenBinding_;   // not owned: one of the server's bindings
  TKvCustomTCPServer* OwnerServer_;  // not owned
  std::string Reported_;             // the condition reported and not ended since
};

// A TCP server that knows no protocol: it listens on every binding with one
// listener thread each and serves every connection on a thread of its own,
// calling ServeConnection until it answers false or the connection ends.
// Activation and deactivation run on the thread that sets Active; events run on
// listener and connection threads and must be safe to run at once. A server is
// deactivated before it is destroyed (BeforeDestruction), while every class
// derived from it is still whole for the threads that call its overrides.
class TKvCustomTCPServer : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  ~TKvCustomTCPServer() override;

  bool Active() const { return Active_; }
  // Starts or stops serving; while loading or at design time the value is only
  // stored. A failed start leaves the server inactive with nothing running and
  // lets the exception reach the caller.
  virtual void SetActive(bool AValue);
  // Stops as a service should: listening ends at once, connections waiting for
  // their next request (EnterIdle) close at once, the work in progress goes on
  // for up to ATimeout ms, and then the rest ends as SetActive(false) ends it.
  // Run by the thread that activates the server. The same in steps, for a
  // caller that watches something else meanwhile: BeginDrain, WaitDrained
  // until it answers true or the caller gives up, SetActive(false).
  //
  // BeginDrain(false) leaves the waiting connections open instead: each is
  // answered once more (its next request, and then it ends) or ends at its
  // protocol's idle limit. That is the drain of a server whose listening
  // sockets another process serves on: a client may have sent its next
  // request already, and a connection closed under it would fail it.
  void Drain(std::int32_t ATimeout);
  void BeginDrain(bool ACloseIdle = true);
  // Whether every connection has ended, waiting up to ATimeout ms for it.
  bool WaitDrained(std::int32_t ATimeout);
  // A drain runs: protocols end each connection after its current request.
  bool Draining() const { return Draining_.load(); }
  // Whether the drain closes connections that wait for their next request;
  // false: they are served that request first.
  bool DrainClosesIdle() const { return DrainClosesIdle_.load(); }
  // A binding that holds a listening socket when the server starts (one it
  // inherited, AdoptInheritedSocket) is served as it is.
  TKvSocketHandles& Bindings() { return *Bindings_; }
  // What an activation without bindings listens on: every IPv4 address on
  // DefaultPort, and every IPv6 address too when the system has IPv6.
  void AddDefaultBindings();
  // Copies the items of the given collection.
  virtual void SetBindings(const TKvSocketHandles& AValue);
  std::int32_t DefaultPort() const { return Bindings_->DefaultPort(); }
  virtual void SetDefaultPort(std::int32_t AValue) { Bindings_->SetDefaultPort(AValue); }
  TKvServerIntercept* Intercept() const { return Intercept_; }
  virtual void SetIntercept(TKvServerIntercept* AValue);
  TKvServerIOHandler* IOHandler() const { return IOHandler_; }
  virtual void SetIOHandler(TKvServerIOHandler* AValue);
  TKvScheduler* Scheduler() const { return Scheduler_; }
  // Raises EKvException "Cannot change the scheduler while the server is Active."
  virtual void SetScheduler(TKvScheduler* AValue);
  std::int32_t ListenQueue() const { return ListenQueue_; }
  void SetListenQueue(std::int32_t AValue) { ListenQueue_ = AValue; }
  // Connections served at once; 0 or less: no limit. At it, a kept-alive
  // connection idle after an answer is closed to make room; past it (and when
  // the scheduler refuses a thread, MaxThreads), a new connection goes to
  // ConnectionLimitReached on the listener's thread and is then closed.
  std::int32_t MaxConnections() const { return MaxConnections_; }
  void SetMaxConnections(std::int32_t AValue) { MaxConnections_ = AValue; }
  TKvReuseSocket ReuseSocket() const { return ReuseSocket_; }
  void SetReuseSocket(TKvReuseSocket AValue) { ReuseSocket_ = AValue; }
  // Stored only: deactivation waits for every connection without a limit.
  std::int32_t TerminateWaitTime() const { return TerminateWaitTime_; }
  void SetTerminateWaitTime(std::int32_t AValue) { TerminateWaitTime_ = AValue; }
  TKvContextClass ContextType() const { return ContextType_; }
  void SetContextType(TKvContextClass AValue) { ContextType_ = AValue; }

  TKvContextList* LiveContexts() const { return LiveContexts_.get(); }
  bool OwnsScheduler() const { return OwnedScheduler_ != nullptr; }
  bool OwnsIOHandler() const { return OwnedIOHandler_ != nullptr; }

  // Wraps a handler just accepted on AYarn into the context of its connection,
  // with the server's phases as its events; answers none when the server
  // cannot take it (the connection cap), after ConnectionLimitReached has
  // answered it and it is closed.
  std::unique_ptr<TKvContext> AdmitConnection(std::unique_ptr<TKvIOHandler> AHandler,
                                              TKvYarn* AYarn);

  TKvServerNotifyEvent OnAfterBind;
  TKvNotifyThreadEvent OnBeforeListenerRun;
  TKvServerThreadEvent OnBeforeConnect;  // stored; never raised
  TKvServerThreadEvent OnConnect;
  TKvServerThreadEvent OnDisconnect;
  TKvServerThreadExceptionEvent OnException;  // stored; never raised
  TKvListenExceptionEvent OnListenException;
  TKvServerThreadEvent OnServeConnection;

  void Loaded() override;

 protected:
  friend class TKvListenerThread;
  friend class TKvSchedulerOfEvents;

  void SetupComponent() override;
  void BeforeDestruction() override;
  void Notification(rtl::Component* AComponent, rtl::Operation AOperation) override;

  virtual void BeforeActivate() {}
  virtual void AfterContextCreate(TKvContext& /*AContext*/) {}
  virtual void BeginConnection(TKvContext& AContext);
  virtual void EndConnection(TKvContext& AContext);
  virtual void NotifyAfterBind();
  virtual void NotifyBeforeConnect(TKvContext& AContext);
  virtual void NotifyConnect(TKvContext& AContext);
  virtual void NotifyDisconnect(TKvContext& AContext);
  virtual void NotifyListenException(TKvListenerThread& AThread, const rtl::Exception& AException);
  // One step of a connection; answers whether to go on. The default raises
  // OnServeConnection and goes on while the connection is connected.
  virtual bool ServeConnection(TKvContext& AContext);
  // A connection the server cannot take, just accepted, before it is closed:
  // on the listener's thread, so whatever it does must not wait for the peer.
  virtual void ConnectionLimitReached(TKvIOHandler& /*AIOHandler*/) {}
  virtual void StartServing();
  virtual void StopServing();

 private:
  // At the cap: closes the longest-waiting connection that idles after an
  // answer, and answers whether one made room.
  bool MakeRoom();
  void StopListeners();
  void EndAllConnections();

  bool Active_ = false;
  std::atomic<bool> Draining_{false};
  std::atomic<bool> DrainClosesIdle_{true};
  // The scheduler accepts on the bindings (no listener threads).
  bool Accepting_ = false;
  std::unique_ptr<TKvSocketHandles> Bindings_;
  TKvServerIntercept* Intercept_ = nullptr;  // not owned
  TKvServerIOHandler* IOHandler_ = nullptr;  // not owned unless it is OwnedIOHandler_
  TKvScheduler* Scheduler_ = nullptr;        // not owned unless it is OwnedScheduler_
  std::unique_ptr<TKvServerIOHandler> OwnedIOHandler_;
  std::unique_ptr<TKvScheduler> OwnedScheduler_;
  std::int32_t ListenQueue_ = 0;
  std::int32_t MaxConnections_ = 0;
  TKvReuseSocket ReuseSocket_ = TKvReuseSocket::rsOSDependent;
  std::int32_t TerminateWaitTime_ = 5000;
  TKvContextClass ContextType_ = &MakeContextOf<TKvContext>;
  std::unique_ptr<TKvContextList> LiveContexts_;
  // Exists only while active.
  std::unique_ptr<TKvThreadSafeObjectList<TKvListenerThread>> Listeners_;
};

}  // namespace kiv
