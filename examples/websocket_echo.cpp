// Echoes every WebSocket message received on /echo back to its sender, text as
// text and binary as binary, on 127.0.0.1; / answers a short text. Compressed
// messages (permessage-deflate) are agreed when the client offers them.
// Usage: websocket_echo [PORT]   (8080 when not given; 0 lets the system choose)
#include <kiv/http/http_server.h>
#include <kiv/server/event_scheduler.h>
#include <kiv/websocket/websocket.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Connections wait for their next bytes without a thread: a worker per
  // processor serves them all.
  auto scheduler = kiv::NewComponent<kiv::TKvSchedulerOfEvents>();
  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  server->SetScheduler(scheduler.get());
  server->OnCommandGet = [](kiv::TKvContext&, kiv::TKvHTTPRequestInfo& ARequest,
                            kiv::TKvHTTPResponseInfo& AResponse) {
    if (ARequest.DocumentPath() != "/echo") {
      AResponse.SetContentType("text/plain");
      AResponse.SetReplyText("WebSocket echo: connect to /echo\n");
      return;
    }
    // The request cycle keeps the object alive while the connection is open.
    auto socket = std::make_shared<kiv::TKvWebSocket>();
    socket->OnMessage = [](kiv::TKvWebSocket& ASocket, kiv::TKvWebSocketMessage& AMessage) {
      ASocket.Send(AMessage);
    };
    // A refused handshake (400 or 426) is answered through AResponse as well.
    socket->Accept(ARequest, AResponse);
  };
  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(argc > 1 ? std::atoi(argv[1]) : 8080);
  try {
    server->SetActive(true);
  } catch (const std::exception& AError) {
    std::cerr << "Cannot listen: " << AError.what() << '\n';
    return 1;
  }
  std::cout << "Listening on http://127.0.0.1:" << binding.Port() << "/" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  server->SetActive(false);
  return 0;
}
