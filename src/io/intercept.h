#pragma once

#include <functional>

#include "rtl/bytes.h"
#include "runtime/component.h"

namespace kiv {

class TKvConnectionIntercept;

using TKvInterceptNotifyEvent = std::function<void(TKvConnectionIntercept& ASender)>;
using TKvInterceptStreamEvent =
    std::function<void(TKvConnectionIntercept& ASender, TBytes& VBuffer)>;

// Sees every chunk an I/O handler receives or sends, and may change or replace it.
// Intercepts chain: outgoing bytes pass this one, then the chained one (nearer the
// socket); incoming bytes pass the chained one first. Runs on the thread of the
// connection it is attached to.
class TKvConnectionIntercept : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;

  TKvConnectionIntercept* Intercept() const { return Intercept_; }
  // Raises EKvInterceptCircularLink "<class>: Circular links are not allowed" when
  // the chain from AValue leads back here; the chain is then unchanged.
  void SetIntercept(TKvConnectionIntercept* AValue);

  rtl::Component* InterceptedConnection() const { return InterceptedConnection_; }
  bool ClientSide() const { return ClientSide_; }
  void SetClientSide(bool AValue) { ClientSide_ = AValue; }

  virtual void AttachConnection(rtl::Component* AConnection);
  virtual void DetachConnection();
  virtual void FilterReceived(TBytes& VBuffer);
  virtual void FilterOutgoing(TBytes& VBuffer);

  TKvInterceptNotifyEvent OnConnect;
  TKvInterceptNotifyEvent OnDisconnect;
  TKvInterceptStreamEvent OnReceive;
  TKvInterceptStreamEvent OnSend;

 protected:
  void SetupComponent() override;
  void Notification(rtl::Component* AComponent, rtl::Operation AOperation) override;

 private:
  TKvConnectionIntercept* Intercept_ = nullptr;      // not owned; cleared when it is freed
  rtl::Component* InterceptedConnection_ = nullptr;  // not owned
  bool ClientSide_ = false;
};

// Makes one connection intercept per accepted connection of a server.
class TKvServerIntercept : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;

  virtual void PrepareIntercept() = 0;
  // A fresh intercept for the connection; the caller owns it.
  virtual std::unique_ptr<TKvConnectionIntercept> InterceptFor(rtl::Component* AConnection) = 0;
};

}  // namespace kiv
