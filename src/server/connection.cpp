#include "server/connection.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/exceptions.h"
#include "core/messages.h"

namespace kiv {

TKvTCPConnection::~TKvTCPConnection() {
  // Normally closed by BeforeDestruction already; this only lets go of a handler
  // that is somehow still open, without reports.
  if (IOHandler_) {
    IOHandler_->CloseIO();
    SetIOHandler(nullptr);
  }
}

void TKvTCPConnection::BeforeDestruction() {
  CloseConnection(false);
  TKvComponent::BeforeDestruction();
}

void TKvTCPConnection::SetIOHandler(TKvIOHandler* AValue) {
  if (AValue == IOHandler_.get()) return;
  if (IOHandler_) {
    RemoveFreeNotification(IOHandler_.get());
    IOHandler_->SetWorkRelay(nullptr);
  }
  SocketHandler_ = nullptr;
  IOHandler_.Borrow(AValue);
  if (AValue != nullptr) {
    AValue->SetWorkRelay(this);
    SocketHandler_ = dynamic_cast<TKvIOHandlerSocket*>(AValue);
    FreeNotification(AValue);
  }
}

void TKvTCPConnection::AdoptIOHandler(std::unique_ptr<TKvIOHandler> AValue) {
  SetIOHandler(AValue.get());
  if (AValue != nullptr) IOHandler_.Own(std::move(AValue));
}

void TKvTCPConnection::AdoptIntercept(std::unique_ptr<TKvConnectionIntercept> AIntercept) {
  ReleaseIntercept();
  if (AIntercept == nullptr || !IOHandler_) return;
  rtl::CriticalSection::Guard guard(CloseLock_);
  Intercept_ = std::move(AIntercept);
  IOHandler_->SetIntercept(Intercept_.get());
  Intercept_->AttachConnection(this);
}

void TKvTCPConnection::ReleaseIntercept() {
  rtl::CriticalSection::Guard guard(CloseLock_);
  if (Intercept_ == nullptr) return;
  // Closing the handler has already detached it.
  if (IOHandler_ && IOHandler_->IsOpen()) Intercept_->DetachConnection();
  if (IOHandler_) IOHandler_->SetIntercept(nullptr);
  Intercept_.reset();
}

void TKvTCPConnection::Notification(rtl::Component* AComponent, rtl::Operation AOperation) {
  TKvComponent::Notification(AComponent, AOperation);
  if (AOperation == rtl::Operation::opRemove && AComponent == IOHandler_.get()) {
    // Freed by someone else: a handler this connection owned is never freed
    // elsewhere, so this one was borrowed.
    IOHandler_.SetOwned(false);
    IOHandler_.Reset();
    SocketHandler_ = nullptr;
  }
}

bool TKvTCPConnection::StillConnected() {
  return IOHandler_ && IOHandler_->IsConnected();
}

void TKvTCPConnection::CloseConnection(bool ANotifyPeer) {
  // The handler is closed also when telling the peer fails; the failure then
  // goes on to the caller. Telling the peer does I/O, so it runs outside the
  // lock: a deactivating thread must never wait for a peer.
  std::exception_ptr failure;
  if (ANotifyPeer && StillConnected()) {
    try {
      NotifyPeerOfClose();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  {
    rtl::CriticalSection::Guard guard(CloseLock_);
    if (!Closing_ && IOHandler_ && IOHandler_->IsOpen()) {
      Closing_ = true;
      struct TEndClosing {
        bool& Flag;
        ~TEndClosing() { Flag = false; }
      } end_closing{Closing_};
      ReportStatus(TKvStatus::hsDisconnecting);
      IOHandler_->CloseIO();
      NotifyDisconnected();
      ReportStatus(TKvStatus::hsDisconnected);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TKvTCPConnection::EnterIdle() {
  int busy = isBusy;
  if (IdleState_.compare_exchange_strong(busy, isIdle)) ++IdleEntries_;
}

bool TKvTCPConnection::LeaveIdle() {
  int idle = isIdle;
  return IdleState_.compare_exchange_strong(idle, isBusy) || idle == isBusy;
}

bool TKvTCPConnection::CloseIfIdle() {
  // Bytes of a request may have come and not been read yet: that request is
  // served, not cut off.
  try {
    if (IOHandler_ && IOHandler_->WaitReadable(0)) return false;
  } catch (...) {
    // Nothing to wait on: the connection is closed already.
  }
  // Seen idle, the notice (set before the first wait) is there to read.
  if (IdleState_.load() != isIdle) return false;
  if (IdleCloseNotice_ != nullptr && *IdleCloseNotice_) {
    (*IdleCloseNotice_)();
    return false;
  }
  int idle = isIdle;
  if (!IdleState_.compare_exchange_strong(idle, isClosed)) return false;
  CloseConnection(false);
  return true;
}

void TKvTCPConnection::CheckClosedGracefully(bool ARaiseIfDisconnected) {
  if (IOHandler_) {
    IOHandler_->ProbeDisconnect(ARaiseIfDisconnected, false);
  } else if (ARaiseIfDisconnected) {
    EKvException::RaiseNew(rs::NotConnected);
  }
}

void TKvTCPConnection::RequireHandler() {
  EKvNotConnected::RaiseIfUnset(IOHandler_.get(), rs::NotConnectedLiteral);
}

void TKvTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) OnDisconnected(*this);
}

void TKvContextList::Remove(TKvContext* AContext) {
  rtl::CriticalSection::Guard guard(ListLock());
  std::erase(Items(), AContext);
  if (Items().empty()) Emptied_.notify_all();
}

void TKvContextList::WaitUntilEmpty() {
  std::unique_lock<rtl::CriticalSection> lock(ListLock());
  Emptied_.wait(lock, [this] { return Items().empty(); });
}

bool TKvContextList::WaitUntilEmptyFor(std::int32_t AMilliseconds) {
  std::unique_lock<rtl::CriticalSection> lock(ListLock());
  return Emptied_.wait_for(lock, std::chrono::milliseconds(std::max(AMilliseconds, 0)),
                           [this] { return Items().empty(); });
}

TKvContext::TKvContext(std::unique_ptr<TKvTCPConnection> AConnection, TKvYarn* AYarn,
                       TKvContextList* AList)
    : TKvTask(AYarn), OwnerList_(AList) {
  Connection_.Own(std::move(AConnection));
  if (OwnerList_ != nullptr) OwnerList_->Add(this);
}

TKvContext::~TKvContext() {
  // The protocol's state may point into the connection: it goes first.
  State_.reset();
  if (OwnerList_ == nullptr) {
    Connection_.Reset();
    return;
  }
  // Leaves the list and frees the connection under the list's lock: whoever
  // reaches a connection through the list under that lock never reaches a freed
  // one, and a server waiting for the list to empty knows every connection is gone.
  rtl::CriticalSection::Guard guard(OwnerList_->Lock());
  OwnerList_->Remove(this);
  Connection_.Reset();
}

void TKvContext::TaskBegin() {
  if (OnTaskBegin) OnTaskBegin(*this);
}

bool TKvContext::TaskStep() {
  return OnTaskStep ? OnTaskStep(*this) : true;
}

void TKvContext::TaskEnd() {
  if (OnTaskEnd) OnTaskEnd(*this);
}

}  // namespace kiv
