#include "io/server_io_handler.h"

#include "rtl/exception.h"

namespace kiv {

std::unique_ptr<TKvIOHandler> TKvServerIOHandler::AcceptClient(TKvSocketHandle* /*AListening*/,
                                                               TKvThread* /*AListenerThread*/,
                                                               TKvYarn* /*AYarn*/) {
  return nullptr;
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
    if (!handler->SocketBinding()->AcceptFrom(*AListening)) continue;
    handler->AcceptedHook();
    return handler;
  }
}

void TKvServerIOHandlerStack::SetupComponent() {
  TKvServerIOHandlerSocket::SetupComponent();
  SetHandlerClass(&MakeSocketHandlerOf<TKvIOHandlerStack>);
}

std::unique_ptr<TKvIOHandler> TKvServerIOHandlerStack::MakeClientHandler() {
  return HandlerClass()(nullptr);
}

}  // namespace kiv
