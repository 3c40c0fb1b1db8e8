#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "io/intercept.h"
#include "io/io_handler.h"
#include "io/socket_io_handler.h"
#include "rtl/locks.h"
#include "rtl/owned_or_borrowed.h"
#include "runtime/component.h"
#include "runtime/thread.h"
#include "runtime/thread_safe.h"

namespace kiv {

class TKvTCPConnection;
using TKvNotifyEvent = std::function<void(TKvTCPConnection& ASender)>;

// The object through which protocol code reads and writes one connection. It
// holds the connection's I/O handler (owned or borrowed), reports status
// changes, and receives the handler's work events as its WorkRelay. It owns the
// intercept a server made for it.
// Used by the connection's thread; CloseConnection may also come from the
// thread that deactivates the server while the connection thread is reading.
//
// The handler's state says what the socket can still do: PeerClosed once the
// peer has sent its last byte, StillConnected while something is left to read,
// IsOpen while an answer can still be sent (a peer that only half-closed still
// reads it). Closing ends IsOpen and is reported once, in this order:
// "Disconnecting.", OnDisconnected, "Disconnected.".
class TKvTCPConnection : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  ~TKvTCPConnection() override;

  TKvIOHandler* IOHandler() const { return IOHandler_.get(); }
  // Assigning the current handler changes nothing. Otherwise a handler this
  // connection owns is freed, OwnsHandler cleared and the new one attached. A
  // caller that wants the connection to own the new handler uses AdoptIOHandler.
  virtual void SetIOHandler(TKvIOHandler* AValue);
  // Attaches the handler, which the connection then owns.
  void AdoptIOHandler(std::unique_ptr<TKvIOHandler> AValue);
  // The handler as a socket handler, or none.
  TKvIOHandlerSocket* SocketHandler() const { return SocketHandler_; }
  bool OwnsHandler() const { return IOHandler_.Owned(); }
  void SetOwnsHandler(bool AValue) { IOHandler_.SetOwned(AValue); }

  // Makes the intercept the handler's and attaches it to this connection; the
  // connection owns it until ReleaseIntercept or its own end.
  void AdoptIntercept(std::unique_ptr<TKvConnectionIntercept> AIntercept);
  // Detaches the intercept (unless closing did already) and frees it. Serialised
  // with CloseConnection, which another thread may run at the same time.
  void ReleaseIntercept();

  virtual bool StillConnected();

  // The protocol marks the waits for its next request, where nothing of one has
  // been read: a drain closes a connection at such a wait at once, and only
  // there. EnterIdle starts such a wait; LeaveIdle ends it when a request begins
  // and answers false when a drain has closed the connection first; CloseIfIdle
  // (any thread) closes it when it is waiting with nothing come to read, and
  // answers whether it did.
  void EnterIdle();
  bool LeaveIdle();
  bool CloseIfIdle();
  // A protocol that must say goodbye before an idle close (HTTP/2's GOAWAY)
  // is asked instead (any thread) and ends the connection itself, soon. Set
  // once, before the first EnterIdle.
  void SetIdleCloseNotice(std::function<void()> AValue) {
    IdleCloseNotice_ = std::make_unique<std::function<void()>>(std::move(AValue));
  }
  // Whether it waits idle after an answer (not for its first request, which
  // may be on its way): a connection that may make room for a new one.
  bool IdleAfterAnswer() const { return IdleState_.load() == isIdle && IdleEntries_.load() > 1; }
  // Tells the peer (when asked and still connected), then closes an open handler
  // with "Disconnecting." / "Disconnected." status reports and OnDisconnected.
  // Closing a closed handler reports nothing, also when two threads close at
  // once, and a close from within those reports (OnDisconnected closing again)
  // does nothing.
  virtual void CloseConnection(bool ANotifyPeer = true);
  virtual void CheckClosedGracefully(bool ARaiseIfDisconnected);
  // Raises EKvNotConnected "Not connected." without an I/O handler.
  void RequireHandler();

  TKvNotifyEvent OnDisconnected;

 protected:
  virtual void NotifyDisconnected();
  virtual void NotifyPeerOfClose() {}
  void Notification(rtl::Component* AComponent, rtl::Operation AOperation) override;
  // A connection freed while open is closed with its reports like any other.
  void BeforeDestruction() override;

 private:
  rtl::OwnedOrBorrowed<TKvIOHandler> IOHandler_;
  TKvIOHandlerSocket* SocketHandler_ = nullptr;  // IOHandler_, when it is one
  std::unique_ptr<TKvConnectionIntercept> Intercept_;
  // Re-entrant, so a report raised while closing may close again (and find the
  // close under way); Closing_ is read and written under it.
  rtl::CriticalSection CloseLock_;
  bool Closing_ = false;
  enum TIdleState : int { isBusy, isIdle, isClosed };
  std::atomic<int> IdleState_{isBusy};
  std::atomic<int> IdleEntries_{0};  // waits begun so far
  // Behind a pointer: most connections have none, and every parked one
  // carries this member.
  std::unique_ptr<std::function<void()>> IdleCloseNotice_;
};

class TKvContext;

// The server's live contexts. Contexts add and remove themselves; the server waits
// on it until the last connection thread has let go of its context.
class TKvContextList : public TKvThreadSafeList<TKvContext> {
 public:
  void Remove(TKvContext* AContext) override;
  void WaitUntilEmpty();
  // Waits until the list is empty or AMilliseconds pass; answers whether it is.
  bool WaitUntilEmptyFor(std::int32_t AMilliseconds);
  rtl::CriticalSection& Lock() { return ListLock(); }

 private:
  std::condition_variable_any Emptied_;
};

using TKvContextEvent = std::function<void(TKvContext& AContext)>;
using TKvContextStepEvent = std::function<bool(TKvContext& AContext)>;

// What a protocol keeps about one connection between the steps of its task:
// owned by the context, freed with it.
class TKvContextState {
 public:
  virtual ~TKvContextState() = default;
};

// The task of one accepted connection: owns its connection, belongs to the
// server's live list while it exists, and forwards its phases to three events.
//
// A scheduler that lets connections wait without a thread says so with
// MayPark. A protocol step that would wait for its peer with nothing to read
// may then ask to park (RequestPark) and answer true: the scheduler runs the
// next step once bytes arrive or the deadline passes (ParkTimedOut), on any of
// its threads. Other schedulers never let a step park; their steps wait.
class TKvContext : public TKvTask {
 public:
  // Joins AList when one is given.
  TKvContext(std::unique_ptr<TKvTCPConnection> AConnection, TKvYarn* AYarn, TKvContextList* AList);
  // Leaves the list and frees the connection (when owned) under the list's lock.
  ~TKvContext() override;

  TKvTCPConnection* Connection() const { return Connection_.get(); }
  bool ConnectionOwned() const { return Connection_.Owned(); }
  void SetConnectionOwned(bool AValue) { Connection_.SetOwned(AValue); }
  TKvContextList* OwnerList() const { return OwnerList_; }

  void TaskBegin() override;
  bool TaskStep() override;
  void TaskEnd() override;

  // The protocol's state of this connection; none until the protocol sets it.
  TKvContextState* State() const { return State_.get(); }
  void SetState(std::unique_ptr<TKvContextState> AState) { State_ = std::move(AState); }

  bool MayPark() const { return MayPark_; }
  void SetMayPark(bool AValue) { MayPark_ = AValue; }
  // ADeadline on the I/O handler's clock (ClockMilliseconds); 0: none. With
  // AForOutput the step also waits for the peer to take queued output: room
  // for it wakes the connection as bytes do.
  void RequestPark(std::int64_t ADeadline, bool AForOutput = false) {
    ParkRequested_ = true;
    ParkDeadline_ = ADeadline;
    ParkForOutput_ = AForOutput;
    ParkYields_ = false;
  }
  // A step that stopped with work left (bytes still to read or send), so one
  // busy connection does not keep a shared thread from the others: it parks
  // as RequestPark does and runs again after what else is ready.
  void RequestYield(std::int64_t ADeadline, bool AForOutput) {
    RequestPark(ADeadline, AForOutput);
    ParkYields_ = true;
  }
  bool ParkYields() const { return ParkYields_; }
  bool ParkRequested() const { return ParkRequested_; }
  std::int64_t ParkDeadline() const { return ParkDeadline_; }
  bool ParkForOutput() const { return ParkForOutput_; }
  // The last park ended at its deadline, with nothing to read.
  bool ParkTimedOut() const { return ParkTimedOut_; }
  // The scheduler, before each step: the park that just ended, and how.
  void ResumeFromPark(bool ATimedOut) {
    ParkRequested_ = false;
    ParkTimedOut_ = ATimedOut;
  }
  // From any thread: a step should run soon even though no byte came (work
  // handed over from elsewhere). The scheduler that parks sets how
  // (SetWakeRequest); elsewhere nothing happens.
  void RequestWake() const {
    if (WakeRequest_) WakeRequest_();
  }
  void SetWakeRequest(std::function<void()> AValue) { WakeRequest_ = std::move(AValue); }

  TKvContextStepEvent OnTaskStep;
  TKvContextEvent OnTaskBegin;
  TKvContextEvent OnTaskEnd;

 private:
  TKvContextList* OwnerList_;  // not owned: the server's
  rtl::OwnedOrBorrowed<TKvTCPConnection> Connection_;
  std::unique_ptr<TKvContextState> State_;
  std::function<void()> WakeRequest_;  // set before the first step, then only read
  bool MayPark_ = false;
  bool ParkRequested_ = false;
  bool ParkTimedOut_ = false;
  bool ParkForOutput_ = false;
  bool ParkYields_ = false;
  std::int64_t ParkDeadline_ = 0;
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
