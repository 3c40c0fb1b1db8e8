#pragma once

#include <memory>
#include <mutex>

#include "io/io_handler.h"
#include "io/socket_io_handler.h"
#include "net/socket_handle.h"
#include "runtime/component.h"
#include "runtime/thread.h"

namespace kiv {

// A socket handler class: makes a new instance (hook run) with the given owner.
using TKvIOHandlerSocketClass = std::unique_ptr<TKvIOHandlerSocket> (*)(rtl::Component* AOwner);

template <class T>
std::unique_ptr<TKvIOHandlerSocket> MakeSocketHandlerOf(rtl::Component* AOwner) {
  return NewComponent<T>(AOwner);
}

// A TCP server's factory of connection handlers. The scheduler is borrowed from
// the server, which attaches it again whenever it changes.
class TKvServerIOHandler : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;

  // Waits on the listening binding and answers an open handler for the next
  // connection (owned by the caller), or none. The base answers none.
  virtual std::unique_ptr<TKvIOHandler> AcceptClient(TKvSocketHandle* AListening,
                                                     TKvThread* AListenerThread, TKvYarn* AYarn);
  // Without waiting: an open handler for a connection already pending on the
  // listening binding (which must not block), or none when no connection is
  // pending. The connection's socket does not block either. The base answers
  // none.
  virtual std::unique_ptr<TKvIOHandler> AcceptPending(TKvSocketHandle* AListening);
  // A new handler for an outgoing connection, or none.
  virtual std::unique_ptr<TKvIOHandler> MakeClientHandler() { return nullptr; }
  // Called by the server at every activation.
  virtual void PrepareListening() {}
  virtual void AttachScheduler(TKvBaseComponent* AScheduler) { Scheduler_ = AScheduler; }
  TKvBaseComponent* Scheduler() const { return Scheduler_; }

 private:
  TKvBaseComponent* Scheduler_ = nullptr;  // not owned: the server's
};

// Accepts on a listening socket into a fresh handler of HandlerClass. Runs on a
// listener thread, one per binding.
//
// While the process has no descriptor left, a pending client would wait in the
// listen queue until it gives up. The handler keeps one descriptor in reserve
// from PrepareListening on: when an accept fails for lack of descriptors, the
// reserve is let go for a moment to accept that client and close it at once,
// so it learns promptly that it cannot be served.
class TKvServerIOHandlerSocket : public TKvServerIOHandler {
 public:
  using TKvServerIOHandler::TKvServerIOHandler;
  ~TKvServerIOHandlerSocket() override;

  // The listener waits in slices of this many ms, so a stop request is seen
  // within one slice.
  static constexpr std::int32_t KvAcceptPollInterval = 250;

  // Never a blocking accept: polls the listening socket until a connection is
  // pending, and answers none once the listener thread is told to stop. The
  // prepared handler is freed when none is answered or a failure is raised. Out
  // of descriptors or memory, the pending client is refused (with the reserve)
  // and the accept's EKvSocketError goes on to the caller, who backs off.
  std::unique_ptr<TKvIOHandler> AcceptClient(TKvSocketHandle* AListening,
                                             TKvThread* AListenerThread, TKvYarn* AYarn) override;
  // Out of descriptors or memory, as AcceptClient.
  std::unique_ptr<TKvIOHandler> AcceptPending(TKvSocketHandle* AListening) override;
  void PrepareListening() override;

 protected:
  // Readies a handler just accepted, before it is handed over.
  virtual void PrepareAccepted(TKvIOHandler& AHandler) { AHandler.AcceptedHook(); }

  // None here: the socket handler itself leaves the primitives open.
  TKvIOHandlerSocketClass HandlerClass() const { return HandlerClass_; }
  void SetHandlerClass(TKvIOHandlerSocketClass AValue) { HandlerClass_ = AValue; }

 private:
  // Sets what every accepted connection gets (no Nagle delay), then PrepareAccepted.
  void Accepted(TKvIOHandlerSocket& AHandler);
  void RefusePending(TKvSocketHandle& AListening);

  TKvIOHandlerSocketClass HandlerClass_ = nullptr;
  // Every listener thread of the server shares this handler and its reserve.
  std::mutex ReserveLock_;
  int ReserveDescriptor_ = -1;  // owned
};

// The server I/O handler a TCP server makes for itself: TKvIOHandlerStack connections.
class TKvServerIOHandlerStack : public TKvServerIOHandlerSocket {
 public:
  using TKvServerIOHandlerSocket::TKvServerIOHandlerSocket;

  std::unique_ptr<TKvIOHandler> MakeClientHandler() override;

 protected:
  void SetupComponent() override;
};

}  // namespace kiv
