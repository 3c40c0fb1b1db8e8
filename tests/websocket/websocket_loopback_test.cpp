// WebSocket over real connections: plain and TLS on loopback, with senders on
// other threads, closes started elsewhere, time limits and a stopping server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "server/event_scheduler.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/tls/test_certificates.h"
#include "support/tls/tls_test_client.h"
#include "support/wait.h"
#include "tls/tls_server_io_handler.h"
#include "websocket/client_frames.h"
#include "websocket/websocket.h"

namespace kiv {
namespace {

using test::ServerFrame;
using namespace std::chrono_literals;

// One frame read off a client connection (plain or TLS), or an empty head
// when none came in time.
template <class TClient>
ServerFrame ReadFrame(TClient& AClient) {
  const std::string head = AClient.Receive(2, 5s);
  if (head.size() < 2) return {};
  std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
  if (length >= 126) {
    const std::string extended = AClient.Receive(length == 126 ? 2 : 8, 5s);
    length = 0;
    for (const char byte : extended) length = (length << 8) | static_cast<std::uint8_t>(byte);
  }
  return {static_cast<std::uint8_t>(head[0]), AClient.Receive(length, 5s)};
}

// Reads the answer to the handshake up to its empty line.
template <class TClient>
std::string ReadHead(TClient& AClient) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string byte = AClient.Receive(1, 5s);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

// What a server's WebSockets saw, from the threads that drive them.
struct Record {
  std::mutex Lock;
  std::vector<std::shared_ptr<TKvWebSocket>> Sockets;
  std::vector<std::string> Messages;
  std::vector<int> Closes;
  int Opens = 0;

  std::shared_ptr<TKvWebSocket> First() {
    std::lock_guard<std::mutex> guard(Lock);
    return Sockets.empty() ? nullptr : Sockets.front();
  }
  // The first WebSocket once its connection is open (the client may read the
  // 101 before the server's side has taken the connection over).
  std::shared_ptr<TKvWebSocket> Opened() {
    std::shared_ptr<TKvWebSocket> socket;
    test::WaitFor([&] {
      socket = First();
      return socket != nullptr && socket->State() == TKvWebSocketState::wsOpen;
    });
    return socket;
  }
  std::size_t CloseCount() {
    std::lock_guard<std::mutex> guard(Lock);
    return Closes.size();
  }
  int OpenCount() {
    std::lock_guard<std::mutex> guard(Lock);
    return Opens;
  }
  int LastClose() {
    std::lock_guard<std::mutex> guard(Lock);
    return Closes.empty() ? 0 : Closes.back();
  }
};

class WebSocketLoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = new test::TestCertificates(); }
  static void TearDownTestSuite() {
    delete Certificates;
    Certificates = nullptr;
  }

  void TearDown() override {
    if (server) server->SetActive(false);
  }

  // Starts a server whose WebSockets echo and record; AConfigure adjusts each
  // before it accepts. With AScheduler, it serves through that scheduler.
  int Start(bool ATLS, std::function<void(TKvWebSocket&)> AConfigure = {},
            TKvScheduler* AScheduler = nullptr) {
    server = NewComponent<TKvHTTPServer>();
    if (AScheduler != nullptr) server->SetScheduler(AScheduler);
    if (ATLS) {
      tls = NewComponent<TKvServerIOHandlerTLS>();
      tls->SetCertificateFile(Certificates->CertificateFile());
      tls->SetPrivateKeyFile(Certificates->KeyFile());
      server->SetIOHandler(tls.get());
    }
    server->OnCommandGet = [this, AConfigure](TKvContext&, TKvHTTPRequestInfo& ARequest,
                                              TKvHTTPResponseInfo& AResponse) {
      auto socket = std::make_shared<TKvWebSocket>();
      if (AConfigure) AConfigure(*socket);
      socket->OnMessage = [this](TKvWebSocket& ASocket, TKvWebSocketMessage& AMessage) {
        {
          std::lock_guard<std::mutex> guard(record.Lock);
          record.Messages.emplace_back(AMessage.Text());
        }
        ASocket.Send(AMessage);
      };
      socket->OnOpen = [this](TKvWebSocket&) {
        std::lock_guard<std::mutex> guard(record.Lock);
        ++record.Opens;
      };
      socket->OnClose = [this](TKvWebSocket&, std::uint16_t ACode, const std::string&) {
        std::lock_guard<std::mutex> guard(record.Lock);
        record.Closes.push_back(ACode);
      };
      if (socket->Accept(ARequest, AResponse)) {
        std::lock_guard<std::mutex> guard(record.Lock);
        record.Sockets.push_back(socket);
      }
    };
    return test::ListenOnLoopback(*server);
  }

  void BroadcastBesideAStalledPeer(TKvScheduler* AScheduler);

  static test::TestCertificates* Certificates;
  Record record;
  // Declared before the server, which must stop before its handler and its
  // scheduler go.
  std::unique_ptr<TKvServerIOHandlerTLS> tls;
  std::unique_ptr<TKvSchedulerOfEvents> events;
  std::unique_ptr<TKvHTTPServer> server;
};

test::TestCertificates* WebSocketLoopbackTest::Certificates = nullptr;

// Messages from four threads at once and the echo of the client's own, over
// the same connection: every frame arrives whole (none cut into another), and
// the close handshake started by the server ends the connection.
template <class TClient>
void BroadcastWhileEchoing(TClient& AClient, Record& ARecord) {
  ASSERT_TRUE(AClient.Send(test::Handshake("/room")));
  ASSERT_TRUE(ReadHead(AClient).starts_with("HTTP/1.1 101 "));
  const std::shared_ptr<TKvWebSocket> socket = ARecord.Opened();
  ASSERT_NE(nullptr, socket);

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&socket, t] {
      for (int i = 0; i < kEach; ++i) {
        // Long enough that a frame interleaved with another would show.
        socket->SendText("thread " + std::to_string(t) + " message " + std::to_string(i) + " " +
                         std::string(3000, static_cast<char>('a' + t)));
      }
    });
  }
  for (int i = 0; i < 20; ++i) AClient.Send(test::Text("echo " + std::to_string(i)));

  std::set<std::string> seen;
  int echoes = 0;
  while (static_cast<int>(seen.size()) < kThreads * kEach || echoes < 20) {
    const ServerFrame frame = ReadFrame(AClient);
    ASSERT_EQ(1, frame.Opcode()) << "after " << seen.size() << " messages";
    if (frame.Payload.starts_with("echo ")) {
      ++echoes;
      continue;
    }
    const std::size_t space = frame.Payload.rfind(' ');
    ASSERT_EQ(std::string(3000, frame.Payload[7] == '0'   ? 'a'
                                : frame.Payload[7] == '1' ? 'b'
                                : frame.Payload[7] == '2' ? 'c'
                                                          : 'd'),
              frame.Payload.substr(space + 1));
    seen.insert(frame.Payload.substr(0, space));
  }
  for (std::thread& sender : senders) sender.join();

  socket->Close(1001, "going");
  const ServerFrame close = ReadFrame(AClient);
  EXPECT_EQ(8, close.Opcode());
  EXPECT_EQ(1001, test::CloseCodeOf(close));
  AClient.Send(test::CloseFrame(1001));
  EXPECT_TRUE(test::WaitFor([&] { return ARecord.CloseCount() == 1; }));
  EXPECT_EQ(1001, ARecord.LastClose());
  EXPECT_FALSE(socket->SendText("after the end"));
}

TEST_F(WebSocketLoopbackTest, BroadcastFromOtherThreadsWhileTheConnectionReads) {
  test::LoopbackClient client("127.0.0.1", Start(false));
  BroadcastWhileEchoing(client, record);
}

TEST_F(WebSocketLoopbackTest, BroadcastOverTLS) {
  const int port = Start(true);
  test::TLSTestClient client(port, Certificates->CAFile());
  ASSERT_TRUE(client.Connected()) << client.Error();
  BroadcastWhileEchoing(client, record);
}

// Under the event scheduler an open WebSocket waits for its next message
// without a thread: one worker keeps two of them and answers a plain request
// beside them; a message wakes its connection for the echo, and a send from
// another thread reaches a connection that is parked.
TEST_F(WebSocketLoopbackTest, OpenWebSocketsHoldNoWorkerOfTheEventScheduler) {
  events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  const int port = Start(false, {}, events.get());
  test::LoopbackClient first("127.0.0.1", port);
  test::LoopbackClient second("127.0.0.1", port);
  for (test::LoopbackClient* client : {&first, &second}) {
    ASSERT_TRUE(client->Send(test::Handshake("/ws")));
    ASSERT_TRUE(ReadHead(*client).starts_with("HTTP/1.1 101 "));
  }
  ASSERT_TRUE(test::WaitFor([&] { return record.OpenCount() == 2 && events->ParkedCount() == 2; }));

  test::LoopbackClient plain("127.0.0.1", port);
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(plain.ReceiveLine().starts_with("HTTP/1.1 4")) << "the handler refuses a plain GET";

  ASSERT_TRUE(first.Send(test::Text("hello")));
  const ServerFrame echo = ReadFrame(first);
  EXPECT_EQ(1, echo.Opcode());
  EXPECT_EQ("hello", echo.Payload);

  std::vector<std::shared_ptr<TKvWebSocket>> sockets;
  {
    std::lock_guard<std::mutex> guard(record.Lock);
    sockets = record.Sockets;
  }
  ASSERT_TRUE(test::WaitFor([&] { return events->ParkedCount() == 2; }));
  std::thread([&sockets] {
    for (const auto& socket : sockets) EXPECT_TRUE(socket->SendText("from afar"));
  }).join();
  EXPECT_EQ("from afar", ReadFrame(second).Payload);
  EXPECT_EQ("from afar", ReadFrame(first).Payload);

  ASSERT_TRUE(second.Send(test::CloseFrame(1000)));
  EXPECT_EQ(8, ReadFrame(second).Opcode());
  EXPECT_TRUE(test::WaitFor([&] { return record.CloseCount() == 1; }));
  EXPECT_EQ(1000, record.LastClose());
}

TEST_F(WebSocketLoopbackTest, CloseFromAnotherThreadEndsAfterTheLimitWhenThePeerIsSilent) {
  test::LoopbackClient client(
      "127.0.0.1", Start(false, [](TKvWebSocket& ASocket) { ASocket.SetCloseTimeout(200); }));
  client.Send(test::Handshake());
  ASSERT_TRUE(ReadHead(client).starts_with("HTTP/1.1 101 "));
  const std::shared_ptr<TKvWebSocket> socket = record.Opened();
  ASSERT_NE(nullptr, socket);
  // The connection's thread sleeps without a time limit until this close.
  socket->Close();
  EXPECT_EQ(8, ReadFrame(client).Opcode());
  EXPECT_TRUE(client.ClosedByPeer(3s));
  EXPECT_TRUE(test::WaitFor([&] { return record.CloseCount() == 1; }));
  EXPECT_EQ(1006, record.LastClose());
}

TEST_F(WebSocketLoopbackTest, IdlePeerIsPingedAndDroppedWhenItDoesNotAnswer) {
  test::LoopbackClient client(
      "127.0.0.1", Start(false, [](TKvWebSocket& ASocket) { ASocket.SetPingInterval(100); }));
  client.Send(test::Handshake());
  ASSERT_TRUE(ReadHead(client).starts_with("HTTP/1.1 101 "));
  // An answered ping keeps the connection; a second one goes unanswered.
  const ServerFrame ping = ReadFrame(client);
  ASSERT_EQ(9, ping.Opcode());
  client.Send(test::ClientFrame(0x8A, ping.Payload));
  EXPECT_EQ(9, ReadFrame(client).Opcode());
  EXPECT_TRUE(client.ClosedByPeer(3s));
  EXPECT_TRUE(test::WaitFor([&] { return record.CloseCount() == 1; }));
  EXPECT_EQ(1006, record.LastClose());
}

TEST_F(WebSocketLoopbackTest, SendToAPeerThatDoesNotReadFailsWithinTheSendLimit) {
  test::LoopbackClient client(
      "127.0.0.1", Start(false, [](TKvWebSocket& ASocket) { ASocket.SetSendTimeout(200); }));
  client.Send(test::Handshake());
  ASSERT_TRUE(ReadHead(client).starts_with("HTTP/1.1 101 "));
  const std::shared_ptr<TKvWebSocket> socket = record.Opened();
  ASSERT_NE(nullptr, socket);
  const std::string block(1 << 20, 'x');
  const auto started = std::chrono::steady_clock::now();
  int sent = 0;
  while (sent < 256 && socket->SendText(block)) ++sent;
  EXPECT_LT(sent, 256) << "the socket buffers took every message";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(test::WaitFor([&] { return record.CloseCount() == 1; }));
  EXPECT_EQ(1006, record.LastClose());
}

// A peer that reads nothing of a broadcast: sends to it fail within its send
// limit and its connection ends (1006), while another WebSocket gets every
// message and plain requests are answered at once meanwhile. Where the
// connection waits without a thread, the stalled peer holds no worker: one
// serves everything.
void WebSocketLoopbackTest::BroadcastBesideAStalledPeer(TKvScheduler* AScheduler) {
  const int port = Start(
      false, [](TKvWebSocket& ASocket) { ASocket.SetSendTimeout(300); }, AScheduler);
  test::LoopbackClient stalled("127.0.0.1", port, 4096);
  ASSERT_TRUE(stalled.Send(test::Handshake("/stalled")));
  ASSERT_TRUE(ReadHead(stalled).starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(test::WaitFor([&] { return record.OpenCount() == 1; }));
  test::LoopbackClient reader("127.0.0.1", port);
  ASSERT_TRUE(reader.Send(test::Handshake("/reader")));
  ASSERT_TRUE(ReadHead(reader).starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(test::WaitFor([&] { return record.OpenCount() == 2; }));
  std::vector<std::shared_ptr<TKvWebSocket>> sockets;
  {
    std::lock_guard<std::mutex> guard(record.Lock);
    sockets = record.Sockets;
  }
  constexpr int kMessages = 100;
  const std::string block(64 * 1024, 'b');
  std::atomic<int> to_stalled{0};
  std::thread broadcaster([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (sockets[0]->SendText(block)) ++to_stalled;
      EXPECT_TRUE(sockets[1]->SendText(std::to_string(i) + " " + block));
    }
  });
  test::LoopbackClient plain("127.0.0.1", port);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(plain.ReceiveLine().starts_with("HTTP/1.1 4")) << "the handler refuses a plain GET";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  for (int i = 0; i < kMessages; ++i) {
    const ServerFrame frame = ReadFrame(reader);
    ASSERT_EQ(1, frame.Opcode());
    ASSERT_EQ(std::to_string(i) + " " + block, frame.Payload);
  }
  broadcaster.join();
  EXPECT_LT(to_stalled.load(), kMessages);
  EXPECT_TRUE(test::WaitFor([&] { return record.CloseCount() == 1; }));
  EXPECT_EQ(1006, record.LastClose());
  EXPECT_EQ(sockets[0]->State(), TKvWebSocketState::wsClosed);
}

TEST_F(WebSocketLoopbackTest, BroadcastBesideAStalledPeerWithAThreadPerConnection) {
  BroadcastBesideAStalledPeer(nullptr);
}

TEST_F(WebSocketLoopbackTest, BroadcastBesideAStalledPeerWithOneEventWorker) {
  events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  BroadcastBesideAStalledPeer(events.get());
}

TEST_F(WebSocketLoopbackTest, StoppingTheServerEndsOpenWebSockets) {
  const int port = Start(false);
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port));
    clients.back()->Send(test::Handshake());
    ASSERT_TRUE(ReadHead(*clients.back()).starts_with("HTTP/1.1 101 "));
  }
  // Open on the server's side too: a connection closed between its 101 and
  // the WebSocket taking it over never opens, so it reports no close either.
  ASSERT_TRUE(test::WaitFor([&] { return record.OpenCount() == 3; }));
  server->SetActive(false);
  EXPECT_EQ(3u, record.CloseCount());
  for (auto& client : clients) EXPECT_TRUE(client->ClosedByPeer(3s));
}

}  // namespace
}  // namespace kiv
