// A chat room on 127.0.0.1: every text message sent to /chat goes to every
// connected client, the sender included. / serves a page that joins the room
// with the browser's WebSocket API.
// Usage: chat [PORT]   (8080 when not given; 0 lets the system choose)
#include <kiv/http/http_server.h>
#include <kiv/server/event_scheduler.h>
#include <kiv/websocket/websocket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Kiv chat</title>
<style>body{font-family:sans-serif;margin:2em}#log{border:1px solid #999;height:12em;overflow:auto;padding:.5em}</style>
</head>
<body>
<h1>Kiv chat</h1>
<div id="log"></div>
<form id="form"><input id="text" autocomplete="off" size="40"> <button>Send</button></form>
<p id="state">connecting...</p>
<script>
const log = document.getElementById('log');
const socket = new WebSocket('ws://' + location.host + '/chat');
function show(text) {
  const line = document.createElement('div');
  line.textContent = text;
  log.appendChild(line);
  log.scrollTop = log.scrollHeight;
}
socket.onopen = () => { document.getElementById('state').textContent = 'connected'; };
socket.onclose = () => { document.getElementById('state').textContent = 'disconnected'; };
socket.onmessage = (event) => show(event.data);
document.getElementById('form').onsubmit = (event) => {
  event.preventDefault();
  const input = document.getElementById('text');
  if (input.value) socket.send(input.value);
  input.value = '';
};
</script>
</body>
</html>
)";

// The connected clients. Sends go out after the list is copied, so a slow
// client holds up nobody who joins or leaves meanwhile.
class Room {
 public:
  void Join(const std::shared_ptr<kiv::TKvWebSocket>& AMember) {
    std::lock_guard<std::mutex> guard(Lock_);
    Members_.push_back(AMember);
  }
  void Leave(const kiv::TKvWebSocket* AMember) {
    std::lock_guard<std::mutex> guard(Lock_);
    std::erase_if(Members_, [&](const auto& AEach) { return AEach.get() == AMember; });
  }
  void Broadcast(std::string_view AText) {
    std::vector<std::shared_ptr<kiv::TKvWebSocket>> members;
    {
      std::lock_guard<std::mutex> guard(Lock_);
      members = Members_;
    }
    for (const auto& member : members) member->SendText(AText);
  }

 private:
  std::mutex Lock_;
  std::vector<std::shared_ptr<kiv::TKvWebSocket>> Members_;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Room room;
  // Connections wait for their next bytes without a thread: a worker per
  // processor serves them all.
  auto scheduler = kiv::NewComponent<kiv::TKvSchedulerOfEvents>();
  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  server->SetScheduler(scheduler.get());
  server->OnCommandGet = [&room](kiv::TKvContext&, kiv::TKvHTTPRequestInfo& ARequest,
                                 kiv::TKvHTTPResponseInfo& AResponse) {
    if (ARequest.DocumentPath() != "/chat") {
      AResponse.SetContentType("text/html; charset=utf-8");
      AResponse.SetReplyText(kPage);
      return;
    }
    auto socket = std::make_shared<kiv::TKvWebSocket>();
    // Chat lines are short: a larger message is refused with 1009.
    socket->SetMaximumMessageSize(64 * 1024);
    // Browsers and proxies drop connections that stay silent; a ping every 30 s
    // keeps them, and tells a vanished client from a quiet one.
    socket->SetPingInterval(30000);
    socket->OnOpen = [&room](kiv::TKvWebSocket& ASocket) { room.Join(ASocket.shared_from_this()); };
    socket->OnMessage = [&room](kiv::TKvWebSocket&, kiv::TKvWebSocketMessage& AMessage) {
      if (AMessage.IsText()) room.Broadcast(AMessage.Text());
    };
    socket->OnClose = [&room](kiv::TKvWebSocket& ASocket, std::uint16_t, const std::string&) {
      room.Leave(&ASocket);
    };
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
