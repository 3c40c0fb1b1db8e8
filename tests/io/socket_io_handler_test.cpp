/*
 * Runs the stack handler over real loopback TCP connections. The fixture acquires the stack for
 * each test and listens on 127.0.0.1. Pair connects a client and then accepts its server end into
 * a fresh handler. SocketIOHandlerSends also swaps the socket API's send entry for one that
 * records each requested length and can cap it to one byte. Tests cover line and body exchange,
 * peer close, read and connect time-outs, socket errors, a close from another thread, Nagle, and
 * destination parsing.
 */
#include "io/socket_io_handler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/text_helpers.h"
#include "net/socket_binding.h"
#include "support/message_of.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket on 127.0.0.1 at a port the system chose, and the two ends of
// a connection to it: a client connected through ConnectToPeer and the server end
// accepted into a fresh handler.
class SocketIOHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paired with ReleaseStack in TearDown, which runs only after the listener has been destroyed.
    TKvStack::AcquireStack();
    listener = std::make_unique<TKvSocketHandle>();
    listener->SetIP("127.0.0.1");
    listener->AllocateOSSocket();
    listener->BindToAddress();
    listener->ListenWithQueue(15);
  }
  void TearDown() override {
    listener.reset();
    TKvStack::ReleaseStack();
  }

  std::unique_ptr<TKvIOHandlerStack> Connect(std::int32_t AConnectTimeout = 0) {
    auto connected = NewComponent<TKvIOHandlerStack>();
    connected->SetHost("127.0.0.1");
    connected->SetPort(listener->Port());
    connected->SetConnectTimeout(AConnectTimeout);
    connected->OpenIO();
    return connected;
  }

  // OpenIO comes before AcceptFrom, which takes the next queued connection into this handler's
  // binding.
  std::unique_ptr<TKvIOHandlerStack> Accept() {
    auto accepted = NewComponent<TKvIOHandlerStack>();
    accepted->OpenIO();
    EXPECT_TRUE(accepted->SocketBinding()->AcceptFrom(*listener));
    return accepted;
  }

  void Pair() {
    // Connecting first leaves a queued connection on the listener for the accept to take.
    client = Connect();
    server = Accept();
  }

  std::unique_ptr<TKvSocketHandle> listener;
  std::unique_ptr<TKvIOHandlerStack> client;
  std::unique_ptr<TKvIOHandlerStack> server;
};

using test::MessageOf;

TEST_F(SocketIOHandler, LinesBothWays) {
  Pair();
  EXPECT_EQ(server->ReadTimeout(), -1);
  EXPECT_EQ(server->SocketBinding()->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(server->SocketBinding()->RemotePort(), client->SocketBinding()->Port());
  EXPECT_EQ(client->SocketBinding()->RemotePort(), listener->Port());

  client->SendLine("GET / HTTP/1.1");
  // A bare LF line followed by an empty CR LF line; the server reads both endings the same way.
  client->SendText("Host: x\n\r\n");
  EXPECT_EQ(server->ReceiveLine(), "GET / HTTP/1.1");
  EXPECT_EQ(server->ReceiveLine(), "Host: x");
  EXPECT_EQ(server->ReceiveLine(), "");
  server->SendLine("HTTP/1.1 200 OK");
  EXPECT_EQ(client->ReceiveLine(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(SocketIOHandler, PeerClosingBeforeTheLineEndsRaisesAndKeepsTheBytes) {
  for (const char* sent : {"", "abc"}) {
    SCOPED_TRACE(sent);
    // Each pass pairs anew, replacing the previous client and server.
    Pair();
    std::vector<std::string> statuses;
    server->OnStatus = [&](TKvComponent&, TKvStatus, const std::string& text) {
      statuses.push_back(text);
    };
    client->SendText(sent);
    client->CloseIO();
    EXPECT_EQ(MessageOf<EKvConnClosedGracefully>([&] { server->ReceiveLine(); }),
              "Connection Closed Gracefully.");
    EXPECT_EQ(server->TakeInboundText(), sent);
    EXPECT_FALSE(server->IsConnected());
    // The peer only closed its sending side as far as this handler knows: the
    // socket stays for an answer until the handler is closed.
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(server->SocketBinding()->IsAllocated());
    server->CloseIO();
    EXPECT_FALSE(server->SocketBinding()->IsAllocated());
  }
}

TEST_F(SocketIOHandler, ConnectedWhileUnreadBytesRemain) {
  Pair();
  client->SendText("0123456789");
  client->CloseIO();
  // Still connected after the peer's close while ten unread bytes may remain; reading them all
  // ends the connection.
  EXPECT_TRUE(server->IsConnected());
  TBytes bytes;
  server->ReceiveBytes(bytes, 10, false);
  // The close may already have been seen with the bytes; either way it is now.
  EXPECT_FALSE(server->IsConnected());
}

TEST_F(SocketIOHandler, RequestsAndBodies) {
  Pair();
  // Two requests in one chunk: a counted body leaves the next request buffered.
  client->SendText("POST /a\r\nbody1GET /b\r\n");
  EXPECT_EQ(server->ReceiveLine(), "POST /a");
  rtl::MemoryStream body;
  server->ReceiveToStream(body, 5);
  body.SetPosition(0);
  EXPECT_EQ(StreamToText(body), "body1");
  EXPECT_EQ(server->ReceiveLine(), "GET /b");

  // Bodies larger than one receive, counted and until the peer closes.
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The writer sends 200000 bytes on its own thread, so its sends cannot stall the test while the
  // server is not yet reading. The first read takes a counted 100000 bytes and the second reads
  // until the close.
  std::thread writer([&] {
    client->SendText(big);
    client->SendText(big);
    client->CloseIO();
  });
  rtl::MemoryStream counted;
  server->ReceiveToStream(counted, static_cast<std::int64_t>(big.size()));
  rtl::MemoryStream rest;
  server->ReceiveToStream(rest, -1, true);
  writer.join();
  counted.SetPosition(0);
  rest.SetPosition(0);
  EXPECT_TRUE(StreamToText(counted) == big);
  EXPECT_TRUE(StreamToText(rest) == big);
}

// Counts the sends the socket is asked for, and can make it take one byte a time.
std::mutex gSendLock;
// Holds the requested send lengths in call order, guarded by gSendLock.
std::vector<std::size_t> gSendSizes;
// When set, each send passes at most one byte to the socket, so the handler must loop over partial
// sends.
std::atomic<bool> gOneByteSends{false};

// Logs the length the handler asked for before any capping, so the record shows what was offered,
// not what the kernel took.
ssize_t RecordingSend(int ASocket, const void* ABuffer, size_t ALength, int AFlags) {
  {
    std::lock_guard<std::mutex> guard(gSendLock);
    gSendSizes.push_back(ALength);
  }
  if (gOneByteSends && ALength > 1) ALength = 1;
  return ::send(ASocket, ABuffer, ALength, AFlags);
}

class SocketIOHandlerSends : public SocketIOHandler {
 protected:
  void SetUp() override {
    SocketIOHandler::SetUp();
    Pair();
    gSendSizes.clear();
    gOneByteSends = false;
    // Installed after Pair, so only the test's own sends are recorded; TearDown drops it before
    // the base TearDown releases the stack.
    recording = std::make_unique<TKvSocketEntryOverride<decltype(KvSocketApi.send)>>(
        KvSocketApi.send, &RecordingSend);
  }
  void TearDown() override {
    recording.reset();
    SocketIOHandler::TearDown();
  }
  std::vector<std::size_t> Sends() {
    std::lock_guard<std::mutex> guard(gSendLock);
    return gSendSizes;
  }

  std::unique_ptr<TKvSocketEntryOverride<decltype(KvSocketApi.send)>> recording;
};

TEST_F(SocketIOHandlerSends, BufferedWritesLeaveInAsFewSendsAsTheThresholdAllows) {
  struct Case {
    std::int32_t threshold;
    std::vector<std::size_t> sends;
  } cases[] = {{-1, {180}}, {0, {180}}, {100, {100, 80}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    gSendSizes.clear();
    client->OpenSendBuffer(c.threshold);
    for (char fill : {'a', 'b', 'c'}) client->SendText(std::string(60, fill));
    client->CloseSendBuffer();
    EXPECT_EQ(Sends(), c.sends);
    TBytes bytes;
    // Reading all 180 bytes in each case keeps the next case's data from mixing with this one's.
    server->ReceiveBytes(bytes, 180, false);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              std::string(60, 'a') + std::string(60, 'b') + std::string(60, 'c'));
  }
}

TEST_F(SocketIOHandlerSends, SendTheKernelTakesOneByteAtATime) {
  // With one byte taken per call, the 11-byte stream needs 11 sends, each offering the rest. Each
  // send reports progress, and the last report is the full 11.
  gOneByteSends = true;
  std::vector<std::int32_t> progress;
  client->OnWork = [&](TKvComponent&, TWorkMode mode, std::int32_t count) {
    if (mode == TWorkMode::wmWrite) progress.push_back(count);
  };
  rtl::MemoryStream stream;
  TextToStream(stream, "hello world");
  client->SendStream(stream, false, 0);
  EXPECT_EQ(Sends(), (std::vector<std::size_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}))
      << "each send offers everything that is left";
  EXPECT_EQ(progress.size(), 11u);
  EXPECT_EQ(progress.back(), 11);
  // 'd' serves as the terminator, so the line is everything before it.
  EXPECT_EQ(server->ReceiveLine("d"), "hello worl");
}

// Each case first reads the three bytes sent, so the timed read starts with nothing buffered. The
// lower bounds sit 20 ms under the time-out, and the upper bound catches a read that waits too
// long.
TEST_F(SocketIOHandler, ReadTimeouts) {
  struct Case {
    const char* name;
    std::int32_t readTimeout;
    std::int64_t atLeast;  // ms
    std::function<void(TKvIOHandlerStack&)> read;
  } cases[] = {
      {"bytes raise after the read time-out", 200, 180,
       [](TKvIOHandlerStack& h) {
         TBytes bytes;
         EXPECT_EQ(MessageOf<EKvReadTimeout>([&] { h.ReceiveBytes(bytes, 5); }), "Read Timeout");
       }},
      {"a line answers empty after the read time-out", 200, 180,
       [](TKvIOHandlerStack& h) {
         EXPECT_EQ(h.ReceiveLine(), "");
         EXPECT_TRUE(h.LastLineTimedOut());
       }},
      {"a line's own time-out", -1, 80,
       [](TKvIOHandlerStack& h) {
         // Read time-out -1 waits forever, so only the line's own 100 ms ends this wait.
         EXPECT_EQ(h.ReceiveLine("\n", 100), "");
         EXPECT_TRUE(h.LastLineTimedOut());
       }},
      {"whatever is there with read time-out 0 only polls", 0, 0,
       [](TKvIOHandlerStack& h) {
         TBytes bytes;
         // Read time-out 0 makes this a poll: nothing is there, so the answer is empty with no
         // wait.
         h.ReceiveBytes(bytes, -1);
         EXPECT_TRUE(bytes.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair();
    client->SendText("par");
    server->SetReadTimeout(c.readTimeout);
    TBytes first;
    server->ReceiveBytes(first, 3);
    const auto start = Clock::now();
    c.read(*server);
    const std::int64_t elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, 2000);
    EXPECT_TRUE(server->IsConnected()) << "a time-out leaves the connection alone";
  }
}

ssize_t ResettingRecv(int, void*, size_t, int) {
  errno = ECONNRESET;
  return -1;
}

TEST_F(SocketIOHandler, ConnectionResetIsASocketError) {
  Pair();
  client->SendText("x");
  // Every recv now fails with ECONNRESET, so the line read hits the reset on its first fill and
  // raises a socket error.
  TKvSocketEntryOverride<decltype(KvSocketApi.recv)> reset(KvSocketApi.recv, &ResettingRecv);
  try {
    server->ReceiveLine();
    FAIL() << "no exception";
  } catch (const EKvSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10054);
    EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
  }
}

// CloseIO may run before the reader blocks or while it waits; either way the read must raise well
// within two seconds.
TEST_F(SocketIOHandler, CloseFromAnotherThreadWakesTheReader) {
  Pair();
  std::atomic<bool> raised{false};
  std::thread reader([&] {
    try {
      server->ReceiveLine();
    } catch (const EKvException&) {
      raised = true;
    }
  });
  const auto start = Clock::now();
  server->CloseIO();
  reader.join();
  EXPECT_TRUE(raised);
  EXPECT_LT(MillisecondsSince(start), 2000);
  EXPECT_FALSE(server->IsOpen());
}

TEST_F(SocketIOHandler, ConnectFailures) {
  // A port nobody listens on: bound, then closed.
  std::int32_t refusedPort;
  {
    // Bound but never listening, then destroyed at the end of the block, so connects to its port
    // are refused.
    TKvSocketHandle unused;
    unused.SetIP("127.0.0.1");
    unused.AllocateOSSocket();
    unused.BindToAddress();
    refusedPort = unused.Port();
  }
  // Refusal is reported the same way with no connect time-out and with one of 2000 ms.
  for (std::int32_t timeout : {0, 2000}) {
    SCOPED_TRACE(timeout);
    auto handler = NewComponent<TKvIOHandlerStack>();
    handler->SetHost("127.0.0.1");
    handler->SetPort(refusedPort);
    handler->SetConnectTimeout(timeout);
    try {
      handler->OpenIO();
      FAIL() << "no exception";
    } catch (const EKvSocketError& e) {
      EXPECT_EQ(e.ErrorNumber(), 10061);
      EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
    }
  }

  // A listener whose queue is full drops further connection requests unanswered.
  listener->AllocateOSSocket();
  // A queue of 0 with one connection already queued: the timed connect gets no answer and gives up
  // after its 200 ms.
  listener->SetPort(0);
  listener->BindToAddress();
  listener->ListenWithQueue(0);
  auto queued = Connect();
  const auto start = Clock::now();
  EXPECT_EQ(MessageOf<EKvConnectTimeout>([&] { Connect(200); }), "Connect timed out.");
  const std::int64_t elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, 180);
  EXPECT_LT(elapsed, 2000);
}

TEST_F(SocketIOHandler, NagleAndStatusOnConnect) {
  auto handler = NewComponent<TKvIOHandlerStack>();
  std::vector<std::string> statuses;
  handler->OnStatus = [&](TKvComponent&, TKvStatus, const std::string& text) {
    statuses.push_back(text);
  };
  // Set before connecting, so it is applied when the socket is made; setting it again after
  // connecting changes the live socket.
  handler->SetUseNagle(false);
  handler->SetDestination("localhost:" + std::to_string(listener->Port()));
  handler->OpenIO();
  // "localhost" is resolved before connecting, and the second status names the resolved address.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Resolving hostname localhost.",
                                                "Connecting to 127.0.0.1."}));
  const TKvSocket socket = handler->SocketBinding()->OSHandle();
  EXPECT_EQ(ActiveStack()->GetOption(socket, IPPROTO_TCP, TCP_NODELAY), 1);
  handler->SetUseNagle(true);
  EXPECT_EQ(ActiveStack()->GetOption(socket, IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST(SocketIOHandlerDestination, ReadAndWritten) {
  // The part after the last colon is the port. Spaces around it are dropped, "::1:8080" splits at
  // the final colon, and a port equal to the default is left out on read. Text with no colon
  // leaves host and port unchanged.
  struct Case {
    const char* written;
    std::int32_t defaultPort;
    const char* host;
    std::int32_t port;
    const char* read;
  } cases[] = {
      {"example.org:80", 80, "example.org", 80, "example.org"},
      {"example.org:8080", 80, "example.org", 8080, "example.org:8080"},
      {"example.org: 81 ", 0, "example.org", 81, "example.org:81"},
      {"example.org:http", 80, "example.org", 80, "example.org"},
      {"::1:8080", 0, "::1", 8080, "::1:8080"},
      {"no-port", 0, "old", 7, "old:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    auto handler = NewComponent<TKvIOHandlerStack>();
    handler->SetHost("old");
    handler->SetPort(7);
    handler->SetDefaultPort(c.defaultPort);
    handler->SetDestination(c.written);
    EXPECT_EQ(handler->Host(), c.host);
    EXPECT_EQ(handler->Port(), c.port);
    EXPECT_EQ(handler->Destination(), c.read);
  }
}

// The default handler is a stack handler, listed once among the handler classes. Given an owner,
// MakeDefaultHandler returns a raw pointer whose owner is that component.
TEST(SocketIOHandlerClasses, TheStackHandlerIsTheDefault) {
  auto handler = TKvIOHandler::MakeDefaultHandler();
  EXPECT_NE(dynamic_cast<TKvIOHandlerStack*>(handler.get()), nullptr);
  const auto& classes = TKvIOHandler::HandlerClassList();
  EXPECT_EQ(std::count(classes.begin(), classes.end(), TKvIOHandler::DefaultHandlerClass()), 1);

  rtl::Component owner;
  TKvIOHandler* owned = TKvIOHandler::MakeDefaultHandler(&owner);
  EXPECT_EQ(owned->Owner(), &owner);
}

}  // namespace
}  // namespace kiv
