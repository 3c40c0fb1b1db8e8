#include "io/server_io_handler.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "core/exceptions.h"

#include "rtl/exception.h"

namespace kiv {

std::unique_ptr<TKvIOHandler> TKvServerIOHandler::AcceptClient(TKvSocketHandle* /*AListening*/,
                                                               TKvThread* /*AListenerThread*/,
                                                               TKvYarn* /*AYarn*/) {
  return nullptr;
}

std::unique_ptr<TKvIOHandler> TKvServerIOHandler::AcceptPending(TKvSocketHandle* /*AListening*/) {
  return nullptr;
}

std::unique_ptr<TKvIOHandler> TKvServerIOHandlerSocket::AcceptPending(TKvSocketHandle* AListening) {
  KV_CHECK(AListening != nullptr);
  KV_CHECK(HandlerClass_ != nullptr);
  std::unique_ptr<TKvIOHandlerSocket> handler = HandlerClass_(nullptr);
  handler->OpenIO();
  try {
    if (!handler->SocketBinding()->AcceptFrom(*AListening, false)) return nullptr;
  } catch (const EKvSocketError& e) {
    if (TKvStack::IsResourceShortage(e.ErrorNumber())) RefusePending(*AListening);
    throw;
  }
  Accepted(*handler);
  return handler;
}

std::unique_ptr<TKvIOHandler> TKvServerIOHandlerSocket::AcceptClient(TKvSocketHandle* AListening,
                                                                     TKvThread* AListenerThread,
                                                                     TKvYarn* /*AYarn*/) {
  KV_CHECK(AListening != nullptr);
  KV_CHECK(AListenerThread != nullptr);
  KV_CHECK(HandlerClass_ != nullptr);
  std::unique_ptr<TKvIOHandlerSocket> handler = HandlerClass_(nullptr);
  handler->OpenIO();
  for (;;) {
    if (AListenerThread->IsStopped()) return nullptr;
    if (!AListening->SelectReadable(KvAcceptPollInterval)) continue;
    try {
      if (!handler->SocketBinding()->AcceptFrom(*AListening)) continue;
    } catch (const EKvSocketError& e) {
      if (TKvStack::IsResourceShortage(e.ErrorNumber())) RefusePending(*AListening);
      throw;
    }
    Accepted(*handler);
    return handler;
  }
}

void TKvServerIOHandlerSocket::Accepted(TKvIOHandlerSocket& AHandler) {
  // A reply leaves in one write where it can, and where it cannot (a head and
  // then a file, or a stream's parts) its last small segment must not wait for
  // the client's delayed acknowledgement of the one before: no Nagle delay.
  try {
    AHandler.SocketBinding()->SetSocketOptionValue(IPPROTO_TCP, TCP_NODELAY, 1);
  } catch (const EKvSocketError&) {
    // Already reset by the peer: its first read will tell.
  }
  PrepareAccepted(AHandler);
}

TKvServerIOHandlerSocket::~TKvServerIOHandlerSocket() {
  if (ReserveDescriptor_ >= 0) ::close(ReserveDescriptor_);
}

void TKvServerIOHandlerSocket::PrepareListening() {
  TKvServerIOHandler::PrepareListening();
  std::lock_guard<std::mutex> lock(ReserveLock_);
  if (ReserveDescriptor_ < 0) ReserveDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TKvServerIOHandlerSocket::RefusePending(TKvSocketHandle& AListening) {
  std::lock_guard<std::mutex> lock(ReserveLock_);
  if (ReserveDescriptor_ < 0) return;
  ::close(ReserveDescriptor_);
  try {
    // Freed at once: the client sees its connection closed before any byte.
    TKvSocketHandle refused;
    refused.AcceptFrom(AListening);
  } catch (const EKvSocketError&) {
    // Another thread took the descriptor first; the client waits for the next try.
  }
  ReserveDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TKvServerIOHandlerStack::SetupComponent() {
  TKvServerIOHandlerSocket::SetupComponent();
  SetHandlerClass(&MakeSocketHandlerOf<TKvIOHandlerStack>);
}

std::unique_ptr<TKvIOHandler> TKvServerIOHandlerStack::MakeClientHandler() {
  return HandlerClass()(nullptr);
}

}  // namespace kiv
