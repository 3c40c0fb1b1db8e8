#include "tls/tls_io_handler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/file_handler.h"
#include "https_server_fixture.h"
#include "server/event_scheduler.h"
#include "support/deactivation.h"
#include "support/loopback_client.h"
#include "support/wait.h"
#include "tls/tls_context.h"
#include "tls/tls_error.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::HTTPSServerTest;
using Deactivation = test::Deactivation<TKvCustomTCPServer>;

// What the handler learnt about its connection, copied out on its thread.
struct Facts {
  bool secure = false;
  std::string server_name, application_protocol, protocol;
};

TEST_F(HTTPSServerTest, BothVersionsServeTheHandlerItsTLSFactsAndEndWithCloseNotify) {
  server->SetSessionState(true);
  server->SetSessionTimeOut(60000);
  server->SetAutoStartSession(true);
  std::mutex mutex;
  Facts facts;
  handler = [&](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                TKvHTTPResponseInfo& AResponse) {
    const auto* connection = dynamic_cast<TKvIOHandlerTLS*>(AContext.Connection()->IOHandler());
    std::lock_guard<std::mutex> lock(mutex);
    facts.secure = ARequest.Secure();
    if (connection != nullptr) {
      facts.server_name = connection->ServerName();
      facts.application_protocol = connection->ApplicationProtocol();
      facts.protocol = connection->Protocol();
    }
    AResponse.SetReplyText("hello");
  };
  Deactivation stop(*server);
  Start();
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    const auto client = Connect("localhost", version);
    ASSERT_TRUE(client->Connected()) << client->Error();
    EXPECT_EQ(client->ApplicationProtocol(), "http/1.1");
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string answer = client->ReceiveAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
    EXPECT_NE(answer.find("; path=/; secure; HttpOnly; SameSite=Lax\r\n"), std::string::npos)
        << answer;
    EXPECT_TRUE(client->ClosedWithNotify()) << "a clean close says close_notify";

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(facts.secure);
    EXPECT_EQ(facts.server_name, "localhost");
    EXPECT_EQ(facts.application_protocol, "http/1.1");
    EXPECT_EQ(facts.protocol, client->Protocol());
  }
}

// A file range goes through the TLS records like every other byte: the stack
// handler's copy from file to socket would put it on the wire in the clear.
TEST_F(HTTPSServerTest, FilesAreSentThroughTheRecords) {
  char folder[] = "/tmp/kiv_tls_files_XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(std::string(folder) + "/f.bin", std::ios::binary) << content;
  TKvHTTPFileHandler files(folder);
  handler = [&files](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                     TKvHTTPResponseInfo& AResponse) {
    files.CommandGet(AContext, ARequest, AResponse);
  };
  Deactivation stop(*server);
  Start();
  const auto client = Connect();
  ASSERT_TRUE(client->Connected()) << client->Error();
  ASSERT_TRUE(client->Send("GET /f.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  const std::string answer = client->ReceiveAll();
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + content));
}

// Under the event scheduler a file goes into records as the client takes it:
// a client that reads a few KiB at a time gets every byte in order, and the
// one worker serves another client meanwhile.
TEST_F(HTTPSServerTest, AFileReadSlowlyOverTLSArrivesWholeWhileOthersAreServed) {
  auto events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  server->SetScheduler(events.get());
  char folder[] = "/tmp/kiv_tls_slow_XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string content(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(std::string(folder) + "/f.bin", std::ios::binary) << content;
  TKvHTTPFileHandler files(folder);
  handler = [&files](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                     TKvHTTPResponseInfo& AResponse) {
    if (ARequest.DocumentPath() == "/f.bin") {
      files.CommandGet(AContext, ARequest, AResponse);
    } else {
      AResponse.SetReplyText("hello");
    }
  };
  Deactivation stop(*server);
  Start();
  const auto slow = Connect();
  ASSERT_TRUE(slow->Connected()) << slow->Error();
  ASSERT_TRUE(slow->Send("GET /f.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string answer;
  for (int round = 0; round < 2000 && answer.size() < content.size(); ++round) {
    answer += slow->Receive(8192, 3s);
    if (round % 100 == 0) {
      const auto other = Connect();
      ASSERT_TRUE(other->Connected()) << other->Error();
      ASSERT_TRUE(other->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      EXPECT_TRUE(other->ReceiveResponse(3s).ends_with("\r\n\r\nhello"));
    }
  }
  answer += slow->ReceiveAll(3s);
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + content));
}

// A read with time-out 0 takes what is there and never waits: code that must
// not block (a WebSocket between messages) polls this way.
TEST_F(HTTPSServerTest, ReadWithTimeOutZeroAnswersAtOnceWhenNothingCame) {
  handler = [](TKvContext& AContext, TKvHTTPRequestInfo&, TKvHTTPResponseInfo& AResponse) {
    const std::int32_t got = AContext.Connection()->IOHandler()->FillFromSource(false, 0, false);
    AResponse.SetReplyText(std::to_string(got));
  };
  Deactivation stop(*server);
  Start();
  const auto client = Connect();
  ASSERT_TRUE(client->Connected()) << client->Error();
  ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::string answer = client->ReceiveResponse(3s);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n-1")) << answer;
}

TEST_F(HTTPSServerTest, TheLayersClientHandlerChecksTheServerAndSpeaksThroughTheHandlerCalls) {
  Deactivation stop(*server);
  Start();
  struct Case {
    const char* name;
    bool trust_test_ca;
    const char* server_name;
    const char* failure;  // empty: the exchange works
  };
  const Case cases[] = {
      {"trusted, by name", true, "localhost", ""},
      {"trusted, by address", true, "127.0.0.1", ""},
      {"untrusted CA", false, "localhost", "certificate verify failed"},
      {"wrong name", true, "example.org", "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewComponent<TKvIOHandlerTLS>();
    client->AttachContext(
        TKvTLSContext::ForClient(c.trust_test_ca ? Certificates->CAFile() : std::string()));
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    client->SetServerName(c.server_name);
    if (*c.failure != '\0') {
      try {
        client->OpenIO();
        ADD_FAILURE() << "connected";
      } catch (const EKvTLSError& e) {
        EXPECT_NE(e.Message().find(c.failure), std::string::npos) << e.Message();
      }
      continue;
    }
    client->OpenIO();
    EXPECT_TRUE(client->IsSecure());
    EXPECT_EQ(client->ApplicationProtocol(), "http/1.1");
    client->SendText("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(client->ReceiveLine(), "HTTP/1.1 200 OK");
    const std::string rest = client->ReceiveAll();
    EXPECT_TRUE(rest.ends_with("\r\n\r\nhello")) << rest;
    client->CloseIO();
  }
}

// A raw loopback socket for the clients that misbehave.
class RawSocket {
 public:
  explicit RawSocket(int APort) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawSocket() { Close(); }
  void Send(const TBytes& ABytes) const {
    EXPECT_EQ(send(fd_, ABytes.data(), ABytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ABytes.size()));
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TBytes ClientHello(const std::string& ACAFile) {
  const auto client = TKvTLSContext::ForClient(ACAFile)->NewClientChannel("localhost");
  client->Handshake();
  return client->TakeOutgoing();
}

TEST_F(HTTPSServerTest, HostileHandshakesCostOneConnectionEachAndStallNoOneElse) {
  // Long enough that a good client's whole exchange fits in it many times over.
  tls->SetHandshakeTimeout(2000);
  handler = [](TKvContext&, TKvHTTPRequestInfo& ARequest, TKvHTTPResponseInfo& AResponse) {
    AResponse.SetReplyText(ARequest.DocumentPath() == "/big" ? std::string(4 << 20, 'x')
                                                             : std::string("hello"));
  };
  Deactivation stop(*server);
  Start();
  const int threads = test::ThreadCount();
  const int descriptors = test::OpenDescriptorCount();
  const TBytes hello = ClientHello(Certificates->CAFile());
  const std::string plain = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  {
    // Those that stay until the server gives up on them.
    test::LoopbackClient silent("127.0.0.1", port);
    test::LoopbackClient half_hello("127.0.0.1", port);
    half_hello.Send(std::string(hello.begin(), hello.begin() + 40));
    test::LoopbackClient http("127.0.0.1", port);
    http.Send(plain);
    test::LoopbackClient garbage("127.0.0.1", port);
    garbage.Send(std::string(600, '\x16'));
    // Those that leave on their own: at once, with a reset in the handshake, and
    // while the server is writing a large answer.
    RawSocket(port).Close();
    RawSocket reset(port);
    reset.Send(TBytes(hello.begin(), hello.begin() + 40));
    reset.Reset();
    {
      const auto leaving = Connect();
      ASSERT_TRUE(leaving->Connected()) << leaving->Error();
      leaving->Send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }

    const auto good = Connect();
    ASSERT_TRUE(good->Connected()) << good->Error();
    ASSERT_TRUE(good->Send(plain));
    EXPECT_TRUE(good->ReceiveAll().ends_with("hello"));
    EXPECT_FALSE(silent.ClosedByPeer(50ms)) << "handshakes wait on their own threads";

    EXPECT_TRUE(http.ClosedByPeer());
    EXPECT_TRUE(garbage.ClosedByPeer());
    EXPECT_TRUE(silent.ClosedByPeer()) << "the handshake time-out ends a silent client";
    EXPECT_TRUE(half_hello.ClosedByPeer());
  }
  EXPECT_TRUE(test::WaitFor([&] {
    return test::ThreadCount() == threads && test::OpenDescriptorCount() == descriptors;
  })) << "threads "
      << test::ThreadCount() << " (" << threads << "), descriptors " << test::OpenDescriptorCount()
      << " (" << descriptors << ")";

  const auto after = Connect();
  ASSERT_TRUE(after->Connected()) << after->Error();
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Under the event scheduler a TLS client that stalls halfway through its
// handshake, or through a record, holds no worker: with a single one, other
// clients are served, over kept-alive connections too.
TEST_F(HTTPSServerTest, AStalledHandshakeOrRecordHoldsNoWorkerOfTheEventScheduler) {
  auto events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  server->SetScheduler(events.get());
  server->SetKeepAlive(true);
  Deactivation stop(*server);
  Start();
  const TBytes hello = ClientHello(Certificates->CAFile());
  test::LoopbackClient silent("127.0.0.1", port);
  test::LoopbackClient half_hello("127.0.0.1", port);
  // Both parked before the part comes, so it comes as a report of its own:
  // the step that takes it must not wait for the rest.
  ASSERT_TRUE(test::WaitFor([&] { return events->ParkedCount() == 2; }));
  half_hello.Send(std::string(hello.begin(), hello.begin() + 40));
  const auto half_record = Connect();
  ASSERT_TRUE(half_record->Connected()) << half_record->Error();
  ASSERT_TRUE(test::WaitFor([&] { return events->ParkedCount() == 3; }));
  ASSERT_TRUE(half_record->SendPartOfRecord("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const auto client = Connect();
  ASSERT_TRUE(client->Connected()) << client->Error();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(client->ReceiveResponse(3s).ends_with("\r\n\r\nhello"));
  }
  EXPECT_TRUE(test::WaitFor([&] { return events->ParkedCount() == 4; }));
  EXPECT_FALSE(half_hello.ClosedByPeer(50ms)) << "a stalled handshake waits for its time limit";
}

// Parked between its records, a handshake still ends at its own limit, counted
// from its start: neither the longer head limit nor a byte now and then (which
// wakes the connection each time) gives it more.
TEST_F(HTTPSServerTest, AHandshakeInStepsEndsAtItsLimitHoweverItsBytesCome) {
  auto events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  server->SetScheduler(events.get());
  server->SetHeaderTimeout(20000);
  tls->SetHandshakeTimeout(600);
  Deactivation stop(*server);
  Start();
  const TBytes hello = ClientHello(Certificates->CAFile());
  const auto started = std::chrono::steady_clock::now();
  test::LoopbackClient silent("127.0.0.1", port);
  test::LoopbackClient trickle("127.0.0.1", port);
  bool closed = false;
  for (std::size_t i = 0; i < hello.size() && !closed; ++i) {
    trickle.Send(std::string(1, static_cast<char>(hello[i])));
    closed = trickle.ClosedByPeer(50ms);
  }
  EXPECT_TRUE(closed || trickle.ClosedByPeer(2s));
  EXPECT_TRUE(silent.ClosedByPeer(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace kiv
