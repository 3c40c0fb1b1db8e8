#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "io/io_handler.h"
#include "io/socket_io_handler.h"
#include "runtime/component.h"
#include "runtime/thread.h"
#include "runtime/thread_safe.h"

namespace kiv {

class TKvTCPConnection;
using TKvNotifyEvent = std::function<void(TKvTCPConnection& ASender)>;

// The object through which protocol code reads and writes one connection. It
// holds the connection's I/O handler (and frees it when OwnsHandler), reports
// status changes, and receives the handler's work events as its WorkRelay.
// Used by the connection's thread; CloseConnection may also come from the
// thread that deactivates the server while the connection thread is reading.
class TKvTCPConnection : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  ~TKvTCPConnection() override;

  TKvIOHandler* IOHandler() const { return IOHandler_; }
  // Assigning the current handler changes nothing. Otherwise a handler this
  // connection owns is freed, OwnsHandler cleared and the new one attached. A
  // caller that wants the connection to own the new handler sets OwnsHandler after.
  virtual void SetIOHandler(TKvIOHandler* AValue);
  // The handler as a socket handler, or none.
  TKvIOHandlerSocket* SocketHandler() const { return SocketHandler_; }
  bool OwnsHandler() const { return OwnsHandler_; }
  void SetOwnsHandler(bool AValue) { OwnsHandler_ = AValue; }

  virtual bool StillConnected();
  // Tells the peer (when asked and still connected), then closes an open handler
  // with "Disconnecting." / "Disconnected." status reports and OnDisconnected.
  // Closing a closed handler reports nothing, also when two threads close at once.
  virtual void CloseConnection(bool ANotifyPeer = true);
  virtual void CheckClosedGracefully(bool ARaiseIfDisconnected);
  // Raises EKvNotConnected "Not connected." without an I/O handler.
  void RequireHandler();

  TKvNotifyEvent OnDisconnected;

 protected:
  virtual void NotifyDisconnected();
  virtual void NotifyPeerOfClose() {}
  void Notification(rtl::Component* AComponent, rtl::Operation AOperation) override;

 private:
  TKvIOHandler* IOHandler_ = nullptr;  // owned when OwnsHandler_
  TKvIOHandlerSocket* SocketHandler_ = nullptr;
  bool OwnsHandler_ = false;
  std::mutex CloseLock_;
};

class TKvContext;

// The server's live contexts. Contexts add and remove themselves; the server waits
// on it until the last connection thread has let go of its context.
class TKvContextList : public TKvThreadSafeList<TKvContext> {
 public:
  void Remove(TKvContext* AContext) override;
  void WaitUntilEmpty();
  rtl::CriticalSection& Lock() { return ListLock(); }

 private:
  std::condition_variable_any Emptied_;
};

using TKvContextEvent = std::function<void(TKvContext& AContext)>;
using TKvContextStepEvent = std::function<bool(TKvContext& AContext)>;

// The task of one accepted connection: owns its connection, belongs to the
// server's live list while it exists, and forwards its phases to three events.
class TKvContext : public TKvTask {
 public:
  // Joins AList when one is given.
  TKvContext(std::unique_ptr<TKvTCPConnection> AConnection, TKvYarn* AYarn, TKvContextList* AList);
  // Leaves the list and frees the connection (when owned) under the list's lock.
  ~TKvContext() override;

  TKvTCPConnection* Connection() const { return Connection_; }
  bool ConnectionOwned() const { return ConnectionOwned_; }
  void SetConnectionOwned(bool AValue) { ConnectionOwned_ = AValue; }
  TKvContextList* OwnerList() const { return OwnerList_; }

  void TaskBegin() override;
  bool TaskStep() override;
  void TaskEnd() override;

  TKvContextStepEvent OnTaskStep;
  TKvContextEvent OnTaskBegin;
  TKvContextEvent OnTaskEnd;

 private:
  TKvContextList* OwnerList_;     // not owned: the server's
  TKvTCPConnection* Connection_;  // owned when ConnectionOwned_
  bool ConnectionOwned_ = true;
};

// Makes a context of a class derived from TKvContext.
using TKvContextClass = std::unique_ptr<TKvContext> (*)(
    std::unique_ptr<TKvTCPConnection> AConnection, TKvYarn* AYarn, TKvContextList* AList);

template <class T>
std::unique_ptr<TKvContext> MakeContextOf(std::unique_ptr<TKvTCPConnection> AConnection,
                                          TKvYarn* AYarn, TKvContextList* AList) {
  return std::make_unique<T>(std::move(AConnection), AYarn, AList);
}

}  // namespace kiv
