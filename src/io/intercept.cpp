/*
 * Chains connection intercepts through an unowned link that SetIntercept keeps free of cycles and
 * that Notification clears when the linked intercept is freed. Attach runs this intercept's
 * OnConnect before passing down the chain, while detach passes down first. Received bytes go
 * through the chained intercept before this one's OnReceive, and outgoing bytes through OnSend
 * before the chained one, so each link wraps the one nearer the socket.
 */
#include "io/intercept.h"

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "rtl/class_name.h"

namespace kiv {

void TKvConnectionIntercept::SetupComponent() {
  TKvBaseComponent::SetupComponent();
  // Intercepts count as client side unless SetClientSide changes it afterwards.
  ClientSide_ = true;
}

void TKvConnectionIntercept::SetIntercept(TKvConnectionIntercept* AValue) {
  // Walks the chain from AValue and raises before anything changes if it reaches this intercept; a
  // null AValue always passes.
  for (auto* next = AValue; next != nullptr; next = next->Intercept_) {
    if (next == this) {
      EKvInterceptCircularLink::RaiseNew(TKvSysLinux::FormatEnglish(
          rs::InterceptCircularLink, rtl::ClassNameOf(ComponentClass())));
    }
  }
  // Moves the free notification to the new link, so Notification can null Intercept_ when that
  // intercept is freed.
  if (Intercept_ != nullptr) RemoveFreeNotification(Intercept_);
  Intercept_ = AValue;
  if (Intercept_ != nullptr) FreeNotification(Intercept_);
}

void TKvConnectionIntercept::Notification(rtl::Component* AComponent, rtl::Operation AOperation) {
  TKvBaseComponent::Notification(AComponent, AOperation);
  if (AOperation == rtl::Operation::opRemove && AComponent == Intercept_) Intercept_ = nullptr;
}

void TKvConnectionIntercept::AttachConnection(rtl::Component* AConnection) {
  InterceptedConnection_ = AConnection;
  if (OnConnect) OnConnect(*this);
  if (Intercept_ != nullptr) Intercept_->AttachConnection(AConnection);
}

void TKvConnectionIntercept::DetachConnection() {
  if (Intercept_ != nullptr) Intercept_->DetachConnection();
  if (OnDisconnect) OnDisconnect(*this);
  InterceptedConnection_ = nullptr;
}

void TKvConnectionIntercept::FilterReceived(TBytes& VBuffer) {
  if (Intercept_ != nullptr) Intercept_->FilterReceived(VBuffer);
  if (OnReceive) OnReceive(*this, VBuffer);
}

void TKvConnectionIntercept::FilterOutgoing(TBytes& VBuffer) {
  if (OnSend) OnSend(*this, VBuffer);
  if (Intercept_ != nullptr) Intercept_->FilterOutgoing(VBuffer);
}

}  // namespace kiv
