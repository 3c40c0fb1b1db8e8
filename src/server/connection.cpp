#include "server/connection.h"

#include <exception>

#include "core/exceptions.h"
#include "core/messages.h"

namespace kiv {

TKvTCPConnection::~TKvTCPConnection() {
  if (IOHandler_ != nullptr) {
    IOHandler_->CloseIO();
    SetIOHandler(nullptr);
  }
}

void TKvTCPConnection::SetIOHandler(TKvIOHandler* AValue) {
  if (AValue == IOHandler_) return;
  TKvIOHandler* old = IOHandler_;
  IOHandler_ = nullptr;
  SocketHandler_ = nullptr;
  if (old != nullptr) {
    RemoveFreeNotification(old);
    old->SetWorkRelay(nullptr);
    if (OwnsHandler_) delete old;
  }
  OwnsHandler_ = false;
  if (AValue != nullptr) {
    AValue->SetWorkRelay(this);
    SocketHandler_ = dynamic_cast<TKvIOHandlerSocket*>(AValue);
    FreeNotification(AValue);
  }
  IOHandler_ = AValue;
}

void TKvTCPConnection::Notification(rtl::Component* AComponent, rtl::Operation AOperation) {
  TKvComponent::Notification(AComponent, AOperation);
  if (AOperation == rtl::Operation::opRemove && AComponent == IOHandler_) {
    IOHandler_ = nullptr;
    SocketHandler_ = nullptr;
    OwnsHandler_ = false;
  }
}

bool TKvTCPConnection::StillConnected() {
  return IOHandler_ != nullptr && IOHandler_->IsConnected();
}

void TKvTCPConnection::CloseConnection(bool ANotifyPeer) {
  // The handler is closed also when telling the peer fails; the failure then
  // goes on to the caller.
  std::exception_ptr failure;
  if (ANotifyPeer && StillConnected()) {
    try {
      NotifyPeerOfClose();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  {
    std::lock_guard<std::mutex> lock(CloseLock_);
    if (IOHandler_ != nullptr && IOHandler_->IsOpen()) {
      ReportStatus(TKvStatus::hsDisconnecting);
      IOHandler_->CloseIO();
      NotifyDisconnected();
      ReportStatus(TKvStatus::hsDisconnected);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TKvTCPConnection::CheckClosedGracefully(bool ARaiseIfDisconnected) {
  if (IOHandler_ != nullptr) {
    IOHandler_->ProbeDisconnect(ARaiseIfDisconnected, false);
  } else if (ARaiseIfDisconnected) {
    EKvException::RaiseNew(rs::NotConnected);
  }
}

void TKvTCPConnection::RequireHandler() {
  EKvNotConnected::RaiseIfUnset(IOHandler_, rs::NotConnectedLiteral);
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

TKvContext::TKvContext(std::unique_ptr<TKvTCPConnection> AConnection, TKvYarn* AYarn,
                       TKvContextList* AList)
    : TKvTask(AYarn), OwnerList_(AList), Connection_(AConnection.release()) {
  if (OwnerList_ != nullptr) OwnerList_->Add(this);
}

TKvContext::~TKvContext() {
  if (OwnerList_ == nullptr) {
    if (ConnectionOwned_) delete Connection_;
    return;
  }
  // Leaves the list and frees the connection under the list's lock: whoever
  // reaches a connection through the list under that lock never reaches a freed
  // one, and a server waiting for the list to empty knows every connection is gone.
  rtl::CriticalSection::Guard guard(OwnerList_->Lock());
  OwnerList_->Remove(this);
  if (ConnectionOwned_) delete Connection_;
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
