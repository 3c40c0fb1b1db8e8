#include "http/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/messages.h"
#include "http/file_handler.h"
#include "http/memory_cycle.h"
#include "server/event_scheduler.h"
#include "support/deactivation.h"
#include "support/http_wire.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// What a handler saw of a request, copied out on the connection thread.
struct Seen {
  std::string method, document, query, combined, version, user, password, body, host;
  std::vector<std::string> params;
  std::vector<std::string> raw_headers;
};

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NewComponent<TKvHTTPServer>();
    server->SetName("H");
    server->OnCommandGet = [this](TKvContext& context, TKvHTTPRequestInfo& request,
                                  TKvHTTPResponseInfo& response) {
      Record(request);
      if (context_handler) {
        context_handler(context, request, response);
      } else if (handler) {
        handler(request, response);
      } else {
        response.SetReplyText("abc");
      }
    };
  }

  void TearDown() override { server->SetActive(false); }

  int Start() { return test::ListenOnLoopback(*server); }

  // Sends the bytes on a fresh connection and answers everything until the server
  // closes it, without the Date lines.
  std::string Exchange(const std::string& request) {
    test::LoopbackClient client("127.0.0.1", port);
    EXPECT_TRUE(client.Send(request));
    return test::WithoutDate(client.ReceiveAll());
  }

  void Record(TKvHTTPRequestInfo& request) {
    Seen s;
    s.method = request.Method();
    s.document = request.DocumentPath();
    s.query = request.QueryText();
    s.combined = request.CombinedParamsText();
    s.version = request.ProtocolVersion();
    s.user = request.CredentialUser();
    s.password = request.CredentialPassword();
    s.body = request.BodyText();
    s.host = request.Host();
    for (const std::string& line : request.ParamList()) s.params.push_back(line);
    for (const std::string& line : request.RawHeaderLines()) s.raw_headers.push_back(line);
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(s));
  }

  Seen Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.empty() ? Seen{} : seen.back();
  }

  std::mutex mutex;
  std::vector<Seen> seen;
  // Runs on connection threads; set before the server starts.
  std::function<void(TKvHTTPRequestInfo&, TKvHTTPResponseInfo&)> handler;
  std::function<void(TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo&)> context_handler;
  std::unique_ptr<TKvHTTPServer> server;
  int port = 0;
};

using Deactivation = test::Deactivation<TKvCustomTCPServer>;

const std::string kAbcResponse =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 3\r\n"
    "Server: Kiv/10.1.5\r\n"
    "\r\n"
    "abc";

TEST_F(HTTPServerTest, AnswersHTTP10And11AlikeAndCloses) {
  port = Start();
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n"), kAbcResponse);
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), kAbcResponse);
  EXPECT_EQ(Last().version, "HTTP/1.1");
  EXPECT_EQ(Exchange("get /a HTTP/1.1\n\n"), kAbcResponse) << "bare LF lines, lower-case method";
  EXPECT_EQ(Last().method, "GET");
}

TEST_F(HTTPServerTest, HeadGetsTheHeadersOfAGetWithoutTheBody) {
  port = Start();
  const std::string head = Exchange("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head, kAbcResponse.substr(0, kAbcResponse.size() - 3));
  EXPECT_EQ(Last().method, "HEAD");
}

TEST_F(HTTPServerTest, KeepAliveRule) {
  server->SetKeepAlive(true);
  port = Start();
  test::LoopbackClient client("127.0.0.1", port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nConnection: keep-ALIVE\r\n\r\n"));
    std::string response =
        test::WithoutDate(client.Receive(kAbcResponse.size() + 5 + test::kDateLineSize));
    EXPECT_EQ(response,
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
              "Content-Length: 3\r\nServer: Kiv/10.1.5\r\n\r\nabc");
  }
  // HTTP/1.0 asks with exactly "keep-alive": a list value or none closes.
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\nConnection: Keep-Alive, TE\r\n\r\n"), kAbcResponse);
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n"), kAbcResponse);
  // HTTP/1.1 persists unless "close" is among the options.
  test::LoopbackClient persistent("127.0.0.1", port);
  for (const char* connection : {"", "Connection: TE\r\n", "Connection: Keep-Alive, TE\r\n"}) {
    SCOPED_TRACE(connection);
    ASSERT_TRUE(persistent.Send(std::string("GET / HTTP/1.1\r\n") + connection + "\r\n"));
    EXPECT_EQ(test::WithoutDate(persistent.Receive(kAbcResponse.size() + 5 + test::kDateLineSize)),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
              "Content-Length: 3\r\nServer: Kiv/10.1.5\r\n\r\nabc");
  }
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n"), kAbcResponse);
}

TEST_F(HTTPServerTest, NotFoundClosesAndAHandlerMayKeepTheConnectionOpen) {
  server->SetKeepAlive(true);
  handler = [](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& response) {
    if (request.DocumentPath() == "/missing") {
      response.SetStatusCode(404);
      response.SetReplyText("no");
    } else {
      response.SetCloseAfterReply(false);
      response.SetReplyText("abc");
    }
  };
  port = Start();
  EXPECT_EQ(Exchange("GET /missing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 2\r\nServer: Kiv/10.1.5\r\n\r\nno");

  server->SetActive(false);
  server->SetKeepAlive(false);
  server->SetActive(true);
  const std::string kept =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
      "Content-Length: 3\r\nServer: Kiv/10.1.5\r\n\r\nabc";
  test::LoopbackClient client("127.0.0.1", port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(test::WithoutDate(client.Receive(kept.size() + test::kDateLineSize)), kept);
  }
}

TEST_F(HTTPServerTest, OtherMethodsGoToOnCommandOther) {
  port = Start();
  // Without a handler: never a success for a method nobody served.
  const struct {
    const char* method;
    const char* status_line;
    bool allow;
  } unhandled[] = {
      {"PUT", "HTTP/1.1 405 Method not allowed\r\n", true},
      {"DELETE", "HTTP/1.1 405 Method not allowed\r\n", true},
      {"TRACE", "HTTP/1.1 405 Method not allowed\r\n", true},
      {"OPTIONS", "HTTP/1.1 200 OK\r\n", true},
      {"FOO", "HTTP/1.1 501 Not Implemented\r\n", false},
  };
  for (const auto& c : unhandled) {
    SCOPED_TRACE(c.method);
    const std::string answer = Exchange(std::string(c.method) + " / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_EQ(answer.find("\r\nAllow: GET, HEAD, POST, OPTIONS\r\n") != std::string::npos, c.allow)
        << answer;
  }
  EXPECT_NE(Exchange("OPTIONS * HTTP/1.1\r\n\r\n").find("\r\nContent-Length: 0\r\n"),
            std::string::npos);
  std::vector<std::string> others;
  server->SetActive(false);
  server->OnCommandOther = [&](TKvContext&, TKvHTTPRequestInfo& request,
                               TKvHTTPResponseInfo& response) {
    std::lock_guard<std::mutex> lock(mutex);
    others.push_back(request.Method() + " " + request.DocumentPath());
    response.SetReplyText("other");
  };
  Deactivation stop(*server);
  server->SetActive(true);
  EXPECT_NE(Exchange("OPTIONS * HTTP/1.1\r\n\r\n").find("\r\n\r\nother"), std::string::npos);
  EXPECT_NE(Exchange("PUT /x HTTP/1.1\r\n\r\n").find("\r\n\r\nother"), std::string::npos);
  server->SetActive(false);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(others, (std::vector<std::string>{"OPTIONS *", "PUT /x"}));
  server->OnCommandOther = nullptr;
}

TEST_F(HTTPServerTest, MalformedRequestsAndLimitsCloseWithoutAnAnswer) {
  server->SetMaximumHeaderLineCount(3);
  port = Start();
  struct Case {
    std::string request;
    const char* why;
  } cases[] = {
      {"GET/\r\n\r\n", "no space in the request line"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "request line too long"},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'b') + "\r\n\r\n", "header line too long"},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", "too many header lines"},
      {"GET / HTTP/1.1\r\nAuthorization: Digest abc\r\n\r\n", "scheme other than Basic"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.request), "") << c.why;
  // The limit admits one line more than its value.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n"), kAbcResponse);
}

TEST_F(HTTPServerTest, RequestLineSplitsAndDocumentPath) {
  port = Start();
  Exchange("GET /a%20b/c+d.html?x=1&y=%41 HTTP/1.1\r\n\r\n");
  Seen s = Last();
  EXPECT_EQ(s.document, "/a b/c+d.html");
  EXPECT_EQ(s.query, "x=1&y=%41");
  EXPECT_EQ(s.params, (std::vector<std::string>{"x=1", "y=A"}));

  Exchange("GET /\r\n\r\n");
  EXPECT_EQ(Last().document, "");
  EXPECT_EQ(Last().version, "/");

  Exchange("GET http://example.test:8080/p/q HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Last().document, "/p/q");
  EXPECT_EQ(Last().host, "example.test");

  // Header lines are kept as sent: dots are no escapes in HTTP.
  Exchange("GET / HTTP/1.1\r\n..x: y\r\n\r\n");
  EXPECT_EQ(Last().raw_headers, (std::vector<std::string>{"..x: y"}));
}

TEST_F(HTTPServerTest, BodiesByLengthAndUntilHalfCloseAndFormParameters) {
  port = Start();
  Exchange(
      "POST /p?b=2 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\na=1");
  EXPECT_EQ(Last().combined, "a=1&b=2");
  EXPECT_EQ(Last().params, (std::vector<std::string>{"a=1", "b=2"}));

  Exchange("POST /p?b=2 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1");
  EXPECT_EQ(Last().body, "a=1");
  EXPECT_EQ(Last().params, (std::vector<std::string>{"b=2"}));

  Exchange("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Last().body, "");

  // Without a length only an HTTP/1.0 POST has a body, running to the close.
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("POST / HTTP/1.0\r\n\r\nuntil the end"));
  client.ShutdownSend();
  EXPECT_EQ(test::WithoutDate(client.ReceiveAll()), kAbcResponse);
  EXPECT_EQ(Last().body, "until the end");
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\n\r\n"), kAbcResponse) << "answered at once";
  EXPECT_EQ(Last().body, "");
}

// The typed headers are what the client sent, whatever a handler does with
// the request first.
TEST_F(HTTPServerTest, TypedHeadersAreAsSentWhateverIsDoneFirst) {
  const std::function<void(TKvHTTPRequestInfo&)> firsts[] = {
      [](TKvHTTPRequestInfo&) {},
      [](TKvHTTPRequestInfo& r) { r.SetReferer("set"); },
      [](TKvHTTPRequestInfo& r) { r.StoreToRawHeaders(); },
      [](TKvHTTPRequestInfo& r) { r.LoadFromRawHeaders(); },
      [](TKvHTTPRequestInfo& r) {
        auto copy = NewComponent<TKvHTTPRequestInfo>();
        copy->Assign(r);
        r.SetAccept(copy->Accept());
      },
  };
  std::atomic<std::size_t> which = 0;  // read on the connection's thread
  server->OnCommandGet = [&](TKvContext&, TKvHTTPRequestInfo& request,
                             TKvHTTPResponseInfo& response) {
    firsts[which](request);
    response.SetReplyText(request.Host() + "|" + request.UserAgent() + "|" + request.Accept() +
                          "|" + request.Referer() + "|" + request.ContentType() + "|" +
                          std::to_string(request.ContentLength()) + "|" + request.Range());
  };
  port = Start();
  for (; which < std::size(firsts); ++which) {
    SCOPED_TRACE(which);
    const std::string answer = Exchange(
        "POST / HTTP/1.1\r\nHost: h.test\r\nUser-Agent: ua/1\r\nAccept: a/b\r\n"
        "Referer: r\r\nContent-Type: text/plain\r\nRange: bytes=0-1\r\n"
        "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
    const std::string referer = which == 1 ? "set" : "r";
    EXPECT_TRUE(answer.ends_with("\r\n\r\nh.test|ua/1|a/b|" + referer + "|text/plain|3|0-1"))
        << answer;
  }
}

TEST_F(HTTPServerTest, BasicCredentials) {
  port = Start();
  // "user:pa:ss" and "nocolon"
  Exchange("GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
  EXPECT_EQ(Last().user, "user");
  EXPECT_EQ(Last().password, "pa:ss");
  Exchange("GET / HTTP/1.1\r\nAuthorization: basic bm9jb2xvbg==\r\n\r\n");
  EXPECT_EQ(Last().user, "nocolon");
  EXPECT_EQ(Last().password, "");
}

TEST_F(HTTPServerTest, AHandlerFailureBecomesA500WithItsMessage) {
  handler = [](TKvHTTPRequestInfo&, TKvHTTPResponseInfo&) { throw EKvException("boom"); };
  port = Start();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
            "Content-Type: text/html\r\nContent-Length: 4\r\nServer: Kiv/10.1.5\r\n\r\nboom");
}

TEST_F(HTTPServerTest, ServerSoftwareReplacesTheServerHeaderUnlessBlank) {
  server->SetServerSoftware("   ");
  port = Start();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), kAbcResponse);
  server->SetActive(false);
  server->SetServerSoftware("MyServer");
  server->SetActive(true);
  EXPECT_NE(Exchange("GET / HTTP/1.1\r\n\r\n").find("\r\nServer: MyServer\r\n"), std::string::npos);
}

TEST_F(HTTPServerTest, FileRepliesCarryTheirMimeType) {
  char path[] = "/tmp/kiv-file-reply-XXXXXX.css";
  const int fd = ::mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "p{}", 3), 3);
  ::close(fd);
  context_handler = [&](TKvContext& context, TKvHTTPRequestInfo&, TKvHTTPResponseInfo& response) {
    response.SetContentType("");
    response.SendFileReply(context, path);
  };
  Deactivation stop(*server);
  port = Start();
  const std::string answer = Exchange("GET /f HTTP/1.1\r\n\r\n");
  ::unlink(path);
  EXPECT_NE(answer.find("\r\nContent-Type: text/css\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: 3\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 3), "p{}");
}

TEST_F(HTTPServerTest, SessionsByCookieBoundToTheClientAddress) {
  server->SetSessionState(true);
  server->SetSessionTimeOut(600000);
  server->SetAutoStartSession(true);
  std::atomic<int> invalid{0};
  server->OnInvalidSession = [&](TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo&, bool&,
                                 const std::string&) { ++invalid; };
  std::vector<std::string> keys;
  handler = [&](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& response) {
    std::lock_guard<std::mutex> lock(mutex);
    keys.push_back(request.LinkedSession() ? request.LinkedSession()->SessionKey() : "");
    response.SetReplyText("s");
  };
  Deactivation stop(*server);
  port = Start();
  const std::string first = Exchange("GET / HTTP/1.1\r\n\r\n");
  const std::size_t at = first.find("Set-Cookie: KVHTTPSESSIONID=");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string key = first.substr(at + 28, 15);
  // Out of the page's scripts' reach and off cross-site requests; not "secure"
  // over plain TCP, where the client would then never send it back.
  EXPECT_EQ(first.substr(at + 43, 34), "; path=/; HttpOnly; SameSite=Lax\r\n");
  for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;

  const std::string second =
      Exchange("GET / HTTP/1.1\r\nCookie: other=1; KVHTTPSESSIONID=" + key + "\r\n\r\n");
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos) << "found again: no new cookie";
  EXPECT_EQ(invalid, 0);

  const std::string stale =
      Exchange("GET / HTTP/1.1\r\nCookie: KVHTTPSESSIONID=AAAAAAAAAAAAAAA; KVHTTPSESSIONID=" + key +
               "\r\n\r\n");
  EXPECT_EQ(stale.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(invalid, 1);
  server->SetActive(false);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], key);
  EXPECT_EQ(keys[1], key);
  EXPECT_EQ(keys[2], key);
}

TEST_F(HTTPServerTest, SessionsNeedATimeOut) {
  server->SetSessionState(true);
  server->SetAutoStartSession(true);
  port = Start();
  EXPECT_FALSE(server->SessionState());
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), kAbcResponse);
  try {
    server->SetSessionState(true);
    FAIL() << "no exception";
  } catch (const EKvHTTPCannotSwitchSessionStateWhenActive& e) {
    EXPECT_EQ(e.Message(), "Cannot change session state when the server is active.");
  }
}

// The request cycle over an in-memory connection: what a client can do to one
// request without a socket in the way.
// A drain stops listening, closes the connections that wait for a next request
// at once, lets the request in progress finish and say "Connection: close", and
// returns when it has.
TEST_F(HTTPServerTest, DrainFinishesRequestsInProgressAndClosesIdleOnes) {
  server->SetKeepAlive(true);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false;
  bool released = false;
  handler = [&](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& response) {
    if (request.DocumentPath() == "/slow") {
      std::unique_lock<std::mutex> lock(gate_mutex);
      entered = true;
      gate.notify_all();
      gate.wait_for(lock, 5s, [&] { return released; });
    }
    response.SetReplyText("abc");
  };
  port = Start();
  test::LoopbackClient idle("127.0.0.1", port);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(idle.Receive(kAbcResponse.size() + 5 + test::kDateLineSize).empty());
  test::LoopbackClient busy("127.0.0.1", port);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\n\r\n"));
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, 5s, [&] { return entered; }));
  }
  std::atomic<bool> drained{false};
  std::thread drain([&] {
    server->Drain(5000);
    drained = true;
  });
  EXPECT_TRUE(idle.ClosedByPeer(2s)) << "an idle connection waits through a drain";
  EXPECT_TRUE(test::WaitFor([&] { return !test::LoopbackClient("127.0.0.1", port).Connected(); }))
      << "still listening";
  EXPECT_FALSE(drained);
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    released = true;
  }
  gate.notify_all();
  const std::string answer = test::WithoutDate(busy.ReceiveAll());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("abc")) << answer;
  drain.join();
  EXPECT_TRUE(drained);
  EXPECT_FALSE(server->Active());
}

// A drain that keeps waiting connections (another process serves the
// listening sockets) closes none under a request that may be on its way:
// each is answered once more, saying that it ends, and then ends. With a
// thread per connection and with the event scheduler.
TEST_F(HTTPServerTest, ADrainKeepingIdleConnectionsAnswersEachOnceMoreWithItsEnd) {
  server->SetKeepAlive(true);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "event scheduler" : "thread per connection");
    std::unique_ptr<TKvSchedulerOfEvents> scheduler;
    if (events) {
      scheduler = NewComponent<TKvSchedulerOfEvents>();
      scheduler->SetWorkerCount(1);
    }
    server->SetScheduler(scheduler.get());
    server->Bindings().Clear();
    port = Start();
    test::LoopbackClient answered("127.0.0.1", port);
    ASSERT_TRUE(answered.Send(request));
    ASSERT_FALSE(answered.Receive(kAbcResponse.size() + 5 + test::kDateLineSize).empty());
    test::LoopbackClient fresh("127.0.0.1", port);
    ASSERT_TRUE(fresh.Connected());
    ASSERT_TRUE(test::WaitFor([&] { return server->LiveContexts()->Count() == 2; }));

    server->BeginDrain(false);
    EXPECT_TRUE(server->Draining());
    EXPECT_FALSE(server->DrainClosesIdle());
    EXPECT_FALSE(answered.ClosedByPeer(300ms)) << "closed while a request may be on its way";
    for (test::LoopbackClient* client : {&answered, &fresh}) {
      ASSERT_TRUE(client->Send(request));
      const std::string answer = test::WithoutDate(client->ReceiveAll());
      EXPECT_EQ(answer.rfind(closing, 0), 0u) << answer;
      EXPECT_TRUE(answer.ends_with("abc")) << answer;
    }
    EXPECT_TRUE(server->WaitDrained(5000));
    server->SetActive(false);
  }
}

TEST_F(HTTPServerTest, ADrainEndsWorkThatOutlastsItsLimit) {
  std::atomic<bool> release{false};
  handler = [&](TKvHTTPRequestInfo&, TKvHTTPResponseInfo& response) {
    test::WaitFor([&] { return release.load(); }, 5s);
    response.SetReplyText("late");
  };
  port = Start();
  test::LoopbackClient busy("127.0.0.1", port);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty();
  }));
  const auto started = std::chrono::steady_clock::now();
  std::thread drain([&] { server->Drain(300); });
  // Past the drain's time the connection is closed under the handler, which
  // is still at work.
  EXPECT_EQ(busy.ReceiveAll(3s), "") << "the connection was ended, not answered";
  const auto ended = std::chrono::steady_clock::now() - started;
  EXPECT_GE(ended, 300ms);
  EXPECT_LT(ended, 2s);
  release = true;
  drain.join();
  EXPECT_FALSE(server->Active());
}

// Past the connection cap a client gets a short 503 at once, without a thread,
// unless a kept-alive connection that was answered waits idle: that one makes
// room. A new connection's first request may be on its way, so it never does.
TEST_F(HTTPServerTest, PastTheCapANewConnectionGets503OrAnIdleOneMakesRoom) {
  server->SetKeepAlive(true);
  server->SetMaxConnections(2);
  port = Start();
  test::LoopbackClient fresh("127.0.0.1", port);
  test::LoopbackClient answered("127.0.0.1", port);
  ASSERT_TRUE(answered.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(answered.ReceiveLine(), "HTTP/1.1 200 OK\r\n");
  // Its thread begins the wait for the next request just after the answer.
  ASSERT_TRUE(test::WaitFor([&] {
    rtl::ThreadList<TKvContext>::Locked contexts(*server->LiveContexts());
    for (TKvContext* context : *contexts) {
      if (context->Connection()->IdleAfterAnswer()) return true;
    }
    return false;
  }));
  test::LoopbackClient third("127.0.0.1", port);
  ASSERT_TRUE(third.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(third.ReceiveLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(answered.ClosedByPeer(2s)) << "the idle connection made room";
  // The third, answered and closing, counts until its thread has let it go.
  ASSERT_TRUE(test::WaitFor(
      [&] { return rtl::ThreadList<TKvContext>::Locked(*server->LiveContexts())->size() == 1; }));
  // Only the fresh one is left, with its request still to come: no room.
  test::LoopbackClient fourth("127.0.0.1", port);
  test::LoopbackClient fifth("127.0.0.1", port);
  ASSERT_TRUE(fifth.Send("GET / HTTP/1.1\r\n\r\n"));
  const std::string answer = fifth.ReceiveAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  // The fresh connection is served on.
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(fresh.ReceiveLine(), "HTTP/1.1 200 OK\r\n");
}

// A refusal while the client still sends its body: the server keeps reading
// (and dropping) what comes, so the client's sends do not run into a reset and
// it reads the whole answer.
TEST_F(HTTPServerTest, ARefusalLingersSoTheAnswerArrives) {
  server->SetMaximumRequestBodySize(1024);
  port = Start();
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n"));
  // The answer has gone out: a server that closed now would reset the sends.
  EXPECT_EQ(client.ReceiveLine().rfind("HTTP/1.1 413 ", 0), 0u);
  const std::string block(16 * 1024, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(client.Send(block)) << "send " << i;
  client.ShutdownSend();
  EXPECT_TRUE(client.ReceiveAll().ends_with("Request body too large."));
}

// After each answer, refusals included, OnAccess tells what was served.
TEST_F(HTTPServerTest, EveryAnswerIsRecordedForTheAccessLog) {
  std::vector<TKvHTTPAccessRecord> records;
  server->OnAccess = [&](TKvContext&, const TKvHTTPAccessRecord& record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  };
  server->SetStrictRequestSyntax(true);
  port = Start();
  Exchange(
      "GET /a?b HTTP/1.1\r\nHost: h\r\nReferer: http://r/\r\nUser-Agent: UA/1\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  Exchange("GET /\x01 HTTP/1.1\r\n\r\n");
  Exchange("GET / HTTP/1.1\r\n\r\n");
  server->SetActive(false);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].RequestLine, "GET /a?b HTTP/1.1");
  EXPECT_EQ(records[0].Status, 200);
  EXPECT_EQ(records[0].BodyBytes, 3);
  EXPECT_EQ(records[0].PeerAddress, "127.0.0.1");
  EXPECT_EQ(records[0].User, "user");
  EXPECT_EQ(records[0].Referer, "http://r/");
  EXPECT_EQ(records[0].UserAgent, "UA/1");
  EXPECT_GE(records[0].Duration.count(), 0);
  EXPECT_LE(std::chrono::system_clock::now() - records[0].Received, 10s);
  EXPECT_EQ(records[1].Status, 400);
  EXPECT_EQ(records[1].BodyBytes, static_cast<std::int64_t>(std::strlen(rs::HTTPBadTarget)));
  EXPECT_EQ(records[2].Status, 400) << "strict: HTTP/1.1 without Host";
}

// Under the event scheduler a client that sends its head or body in pieces
// holds no thread while it does: with a single worker, another client is
// served between the pieces; and an idle kept-alive connection holds none.
TEST_F(HTTPServerTest, OneWorkerServesOthersWhileAClientTrickles) {
  auto events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  server->SetScheduler(events.get());
  server->SetKeepAlive(true);
  handler = [](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& response) {
    response.SetReplyText("got " + request.BodyText());
  };
  port = Start();
  Deactivation stop(*server);
  const auto quick = [&] {
    test::LoopbackClient client("127.0.0.1", port);
    EXPECT_TRUE(client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    return test::WithoutDate(client.ReceiveAll(2s));
  };
  test::LoopbackClient slow("127.0.0.1", port);
  const std::string pieces[] = {"POST / HTTP/1.1\r\nHo", "st: a\r\nContent-Length: 6\r\n\r\nab",
                                "cd", "ef"};
  for (const std::string& piece : pieces) {
    ASSERT_TRUE(slow.Send(piece));
    EXPECT_TRUE(quick().ends_with("\r\n\r\ngot ")) << "the worker waited for the slow client";
  }
  std::string answer;
  for (std::string line = slow.ReceiveLine(); !line.empty() && line != "\r\n";
       line = slow.ReceiveLine()) {
    answer += line;
  }
  answer += "\r\n" + slow.Receive(10);
  EXPECT_TRUE(answer.ends_with("\r\n\r\ngot abcdef")) << answer;
  EXPECT_TRUE(test::WaitFor([&] { return events->ParkedCount() == 1; }));
}

// After a refusal the connection lingers, dropping what the client still
// sends so the answer is not lost to a reset; under the event scheduler it
// does so parked: a client that stays silent after its bad request does not
// hold the only worker for the linger time.
TEST_F(HTTPServerTest, ARefusedClientLingersWithoutHoldingAWorker) {
  auto events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  server->SetScheduler(events.get());
  server->SetMaximumRequestBodySize(1024);
  port = Start();
  Deactivation stop(*server);
  test::LoopbackClient refused("127.0.0.1", port);
  ASSERT_TRUE(refused.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n"));
  EXPECT_EQ(refused.ReceiveLine().rfind("HTTP/1.1 413 ", 0), 0u);
  ASSERT_TRUE(refused.Send(std::string(1000, 'x')));
  const auto start = std::chrono::steady_clock::now();
  test::LoopbackClient other("127.0.0.1", port);
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(other.ReceiveLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the worker lingered";
  // The rest of the answer still arrives; the linger time then ends it.
  EXPECT_TRUE(refused.ReceiveAll(5s).ends_with("Request body too large."));
}

// A chunked body waits whole in the connection's buffer under the event
// scheduler and is then read chunk by chunk: taking a chunk must not move all
// that follows it, or 200,000 one-byte chunks hold the worker for seconds.
TEST_F(HTTPServerTest, AWaitingBodyOfTinyChunksIsReadInLinearTime) {
  auto events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(1);
  server->SetScheduler(events.get());
  handler = [](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& response) {
    response.SetReplyText("got " + std::to_string(request.BodyText().size()));
  };
  port = Start();
  Deactivation stop(*server);
  std::string body;
  for (int i = 0; i < 200000; ++i) body += "1\r\na\r\n";
  body += "0\r\n\r\n";
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Send(body));
  EXPECT_TRUE(client.ReceiveAll(20s).ends_with("\r\n\r\ngot 200000"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A client that sends part of a head and leaves: its bytes and its close
// often come in one report, which the worker must read to the end before it
// parks, or the connection would be held until the head's time limit.
TEST_F(HTTPServerTest, ClientsThatLeaveHalfwayAreLetGoAtOnceByTheEventScheduler) {
  auto events = NewComponent<TKvSchedulerOfEvents>();
  events->SetWorkerCount(2);
  server->SetScheduler(events.get());
  server->SetKeepAlive(true);
  port = Start();
  Deactivation stop(*server);
  for (int i = 0; i < 200; ++i) {
    test::LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Cut: hal"));
    client.ShutdownSend();
  }
  EXPECT_TRUE(test::WaitFor([&] { return server->LiveContexts()->Count() == 0; }, 3s))
      << server->LiveContexts()->Count() << " held on";
}

// Slow and stalled clients beside ordinary ones, under a thread per connection
// and under a single event worker: the ordinary clients are answered at once
// throughout, the slow ones get every byte they asked for or sent, and a client
// that stops reading is let go at the send limit.
class SlowClients : public ::testing::TestWithParam<bool> {
 protected:
  // The large answer: a file, more than the system buffers on both sides
  // hold, written once for every case.
  static void SetUpTestSuite() {
    Big = new std::string(12 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < Big->size(); i += 4093) (*Big)[i] = 'y';
    char path[] = "/tmp/kiv-slow-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, Big->data(), Big->size()), static_cast<ssize_t>(Big->size()));
    close(file);
    BigFile = new std::string(path);
  }
  static void TearDownTestSuite() {
    unlink(BigFile->c_str());
    delete BigFile;
    delete Big;
  }

  void SetUp() override {
    server = NewComponent<TKvHTTPServer>();
    if (GetParam()) {
      events = NewComponent<TKvSchedulerOfEvents>();
      events->SetWorkerCount(1);
      server->SetScheduler(events.get());
    }
    server->SetKeepAlive(true);
    server->SetSendTimeout(2500);
    server->OnCommandGet = [](TKvContext& AContext, TKvHTTPRequestInfo& request,
                              TKvHTTPResponseInfo& response) {
      if (request.DocumentPath() == "/big") {
        response.SendFileReply(AContext, *BigFile);
      } else {
        response.SetReplyText("got " + std::to_string(request.BodyText().size()));
      }
    };
    port = test::ListenOnLoopback(*server);
  }

  void TearDown() override { server->SetActive(false); }

  // An ordinary client's request on a connection of its own: answered, and
  // well before the send limit, which a worker held by a stalled client would
  // have to wait out.
  void ExpectQuickAnswer() {
    const auto start = std::chrono::steady_clock::now();
    test::LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.ReceiveAll(3s).ends_with("\r\n\r\ngot 0"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }

  static std::string* Big;
  static std::string* BigFile;
  std::unique_ptr<TKvSchedulerOfEvents> events;
  std::unique_ptr<TKvHTTPServer> server;
  int port = 0;
};

std::string* SlowClients::Big = nullptr;
std::string* SlowClients::BigFile = nullptr;

TEST_P(SlowClients, StalledReadersHoldNothingOthersNeedAndEndAtTheSendLimit) {
  std::vector<std::unique_ptr<test::LoopbackClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port, 4096));
    ASSERT_TRUE(stalled.back()->Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (int i = 0; i < 5; ++i) ExpectQuickAnswer();
  // Answered while all four still wait for their clients.
  EXPECT_GE(server->LiveContexts()->Count(), 4);
  // Let go once the send limit passed with nothing taken, all four: what came
  // is less than the answer, and the connection has ended. A thread per
  // connection meets the limit per send, and a send that took a little starts
  // it again, so it may take a few times the limit.
  EXPECT_TRUE(test::WaitFor([&] { return server->LiveContexts()->Count() == 0; }, 15s));
  for (const auto& client : stalled) EXPECT_LT(client->ReceiveAll(3s).size(), Big->size());
}

TEST_P(SlowClients, ASlowReaderGetsEveryByteWhileOthersAreAnswered) {
  test::LoopbackClient slow("127.0.0.1", port, 16384);
  ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string got;
  for (int round = 0; got.size() < Big->size() && round < 4000; ++round) {
    got += slow.Receive(32768, 3s);
    // A reader that takes a piece now and then, as a phone on a weak link.
    std::this_thread::sleep_for(1ms);
    if (round % 40 == 0) ExpectQuickAnswer();
  }
  got += slow.ReceiveAll(3s);
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), *Big);
}

TEST_P(SlowClients, ASlowUploaderHoldsNothingOthersNeed) {
  test::LoopbackClient slow("127.0.0.1", port);
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n"));
  for (int piece = 0; piece < 30; ++piece) {
    ASSERT_TRUE(slow.Send(std::string(10000, 'u')));
    ExpectQuickAnswer();
  }
  EXPECT_TRUE(slow.ReceiveAll(3s).ends_with("\r\n\r\ngot 300000"));
}

INSTANTIATE_TEST_SUITE_P(Schedulers, SlowClients, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                           return AInfo.param ? "Events" : "ThreadPerConnection";
                         });

class HTTPCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NewComponent<test::MemoryCycleServer>();
    server->OnCommandGet = [this](TKvContext& AContext, TKvHTTPRequestInfo& request,
                                  TKvHTTPResponseInfo& response) {
      context = &AContext;
      if (handler) {
        handler(request, response);
      } else {
        response.SetReplyText("abc");
      }
    };
  }

  std::unique_ptr<test::MemoryCycleServer> server;
  std::function<void(TKvHTTPRequestInfo&, TKvHTTPResponseInfo&)> handler;
  TKvContext* context = nullptr;  // the request's, while its handler runs
};

// A stream that does not know its size: its answer goes in chunks.
class TSizelessStream : public rtl::MemoryStream {
 public:
  std::int64_t Size() override { return -1; }
};

// Every kind of answer, parked between what a slow client takes (a few
// hundred bytes a time), reaches the client as the same bytes, in the same
// order, as when it is written at once: text, a stream of known and of
// unknown size (read as the client takes it), a file, several file ranges
// between their part heads; and the next request is read only after.
TEST_F(HTTPCycleTest, AnswersAClientTakesSlowlyAreTheSameBytes) {
  char folder[] = "/tmp/kiv-cycle-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/f.txt";
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(path) << content;
  TKvHTTPFileHandler files(folder);
  std::string text(100000, 't');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = 'x';
  const auto with_stream = [&](TKvHTTPResponseInfo& AResponse, rtl::MemoryStream* AStream) {
    AStream->WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    AResponse.SetReplyStream(AStream);
  };
  const std::string get = "GET /f.txt HTTP/1.1\r\nHost: a\r\n";
  const struct {
    const char* Name;
    std::string Head;  // the request's header lines after the first
    std::function<void(TKvHTTPRequestInfo&, TKvHTTPResponseInfo&)> Answer;
  } cases[] = {
      {"text", "", [&](auto&, auto& r) { r.SetReplyText(text); }},
      {"stream", "", [&](auto&, auto& r) { with_stream(r, new rtl::MemoryStream); }},
      {"sizeless stream", "", [&](auto&, auto& r) { with_stream(r, new TSizelessStream); }},
      {"file", "", [&](auto&, auto& r) { r.SendFileReply(*context, path); }},
      {"file ranges", "Range: bytes=0-99,5000-14999,19990-\r\n",
       [&](auto& q, auto& r) { files.CommandGet(*context, q, r); }},
  };
  server->SetKeepAlive(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    handler = c.Answer;
    const std::string request = get + c.Head + "\r\n";
    server->RoomPerPark = -1;
    const std::string whole = test::WithoutDate(server->Serve(request + request));
    ASSERT_NE(whole.find("HTTP/1.1 20", whole.find("HTTP/1.1 20") + 1), std::string::npos)
        << server->LastFailure;
    server->RoomPerPark = 777;
    const std::string slow = test::WithoutDate(server->Serve(request + request, 0, true));
    EXPECT_TRUE(server->LastFailure.empty()) << server->LastFailure;
    // Each answer of several ranges has a boundary of its own.
    const auto without_boundaries = [](std::string AText) {
      for (std::size_t at = AText.find("KivByteRanges"); at != std::string::npos;
           at = AText.find("KivByteRanges", at + 1)) {
        std::size_t end = at + 13;
        while (end < AText.size() && std::isxdigit(static_cast<unsigned char>(AText[end]))) ++end;
        AText.erase(at + 13, end - at - 13);
      }
      return AText;
    };
    EXPECT_EQ(without_boundaries(slow), without_boundaries(whole));
    EXPECT_GT(server->OutputParks, 20);
  }
  std::filesystem::remove_all(folder);
}

// A client that takes nothing of its answer is dropped once the send limit
// has passed without progress, and the answer is recorded with what it took.
TEST_F(HTTPCycleTest, AClientThatTakesNothingIsDroppedAtTheSendLimit) {
  server->SetSendTimeout(3000);
  handler = [](TKvHTTPRequestInfo&, TKvHTTPResponseInfo& response) {
    response.SetReplyText(std::string(50000, 'z'));
  };
  std::vector<std::int64_t> sent;
  server->OnAccess = [&](TKvContext&, const TKvHTTPAccessRecord& ARecord) {
    sent.push_back(ARecord.BodyBytes);
  };
  auto io = NewComponent<TKvIOHandlerMemory>();
  io->SetInput("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  io->SetHoldOpen(true);
  server->RoomPerPark = 0;
  const std::string wire = server->ServeOver(*io, true);
  EXPECT_TRUE(server->LastFailure.empty()) << server->LastFailure;
  EXPECT_LT(wire.size(), 50000u);
  EXPECT_EQ(io->ClockMilliseconds(), 3000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0], 50000);
}

TEST_F(HTTPCycleTest, AFailingHandlerGetsASelfConsistent500) {
  struct Case {
    const char* Name;
    std::function<void(TKvHTTPResponseInfo&)> Fail;
    const char* Body;
  };
  const Case cases[] = {
      {"library exception after setting a length and a type",
       [](TKvHTTPResponseInfo& r) {
         r.SetContentLength(100);
         r.SetContentType("image/png");
         r.SetReplyText("half an answer");
         throw EKvException("boom");
       },
       "boom"},
      {"standard exception", [](TKvHTTPResponseInfo&) { throw std::runtime_error("broken"); },
       "broken"},
      {"no exception class at all", [](TKvHTTPResponseInfo&) { throw 42; }, "Unknown exception."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    handler = [&](TKvHTTPRequestInfo&, TKvHTTPResponseInfo& r) { c.Fail(r); };
    const auto responses = test::SplitResponses(server->Serve("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Status, 500);
    EXPECT_EQ(responses[0].Body, c.Body);
    EXPECT_TRUE(responses[0].Has("Content-Length: " + std::to_string(std::strlen(c.Body))))
        << responses[0].Head;
    EXPECT_TRUE(responses[0].Has("Content-Type: text/html")) << responses[0].Head;
  }
}

TEST_F(HTTPCycleTest, AHandlerThatFailsAfterItsHeadWentOutIsCutShort) {
  server->SetKeepAlive(true);
  handler = [](TKvHTTPRequestInfo&, TKvHTTPResponseInfo& r) {
    r.SetContentLength(10);
    r.SendHeader();
    throw EKvException("boom");
  };
  const std::string wire = server->Serve("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  // Only the head: no error text where the body should be, and no second answer.
  EXPECT_EQ(wire.find("boom"), std::string::npos) << wire;
  EXPECT_EQ(wire.rfind("HTTP/1.1 "), 0u) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 4), "\r\n\r\n");
}

TEST_F(HTTPCycleTest, KeptAliveResponsesWithoutABodySayTheirLength) {
  server->SetKeepAlive(true);
  handler = [](TKvHTTPRequestInfo&, TKvHTTPResponseInfo&) {};
  const std::string request = "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
  auto responses = test::SplitResponses(server->Serve(request + request));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_TRUE(responses[0].Has("Content-Length: 0")) << responses[0].Head;
  EXPECT_TRUE(responses[0].Has("Connection: keep-alive")) << responses[0].Head;

  // Not when the connection closes anyway, nor for a status that has no body.
  server->SetKeepAlive(false);
  responses = test::SplitResponses(server->Serve(request));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_FALSE(responses[0].Has("Content-Length: 0")) << responses[0].Head;
  server->SetKeepAlive(true);
  handler = [](TKvHTTPRequestInfo&, TKvHTTPResponseInfo& r) { r.SetStatusCode(204); };
  responses = test::SplitResponses(server->Serve("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_FALSE(responses[0].Has("Content-Length: 0")) << responses[0].Head;
}

// A handler that only names a realm gets the challenge page as its body: the
// length the head announces must arrive, or a kept-alive client reads the next
// answer as the rest of this one.
TEST_F(HTTPCycleTest, AChallengeWithoutAReplyCarriesThePageItAnnounces) {
  server->SetKeepAlive(true);
  handler = [](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& r) {
    if (request.DocumentPath() == "/auth") r.SetBasicRealm("Staff only");
  };
  const auto responses =
      test::SplitResponses(server->Serve("GET /auth HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].Status, 401);
  EXPECT_TRUE(responses[0].Has("Content-Length: 49")) << responses[0].Head;
  EXPECT_EQ(responses[0].Body, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  EXPECT_EQ(responses[1].Status, 200);
}

// The body stream event sees the whole head before any body byte is stored,
// and what it supplies takes the body instead of BodyText, as it arrives, under
// both ways of running the cycle; the older event is asked only when it
// supplies none. A form body's parameters still join the query's.
TEST_F(HTTPCycleTest, ABodyStreamChosenFromTheHeadTakesTheBody) {
  server->SetKeepAlive(true);
  std::vector<std::string> seen;
  server->OnCreateBodyStream = [&](TKvContext&, TKvHTTPRequestInfo& request,
                                   std::unique_ptr<rtl::Stream>& stream) {
    seen.push_back(request.Method() + " " + request.DocumentPath() + " " + request.QueryText() +
                   " " + request.ContentType() + " " + request.CredentialUser() + " [" +
                   request.BodyText() + "]");
    if (request.DocumentPath() == "/stream") stream = std::make_unique<rtl::MemoryStream>();
  };
  int post_streams = 0;
  server->OnCreatePostStream = [&](TKvContext&, std::unique_ptr<rtl::Stream>&) { ++post_streams; };
  std::vector<std::string> bodies;
  handler = [&](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& r) {
    auto* memory = dynamic_cast<rtl::MemoryStream*>(request.BodyStream());
    const std::string streamed = memory != nullptr
                                     ? std::string(reinterpret_cast<const char*>(memory->Memory()),
                                                   static_cast<std::size_t>(memory->Size()))
                                     : "-";
    bodies.push_back(streamed + " " + request.ParamList().Text());
    r.SetReplyText("ok");
  };
  const std::string input =
      "POST /stream?q=1 HTTP/1.1\r\nContent-Type: text/plain\r\n"
      "Authorization: Basic dXNlcjpwdw==\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "POST /form?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\na=2";
  for (const bool parking : {false, true}) {
    SCOPED_TRACE(parking ? "parking" : "on a thread");
    seen.clear();
    bodies.clear();
    post_streams = 0;
    const auto responses = test::SplitResponses(server->Serve(input, 5, parking));
    ASSERT_EQ(responses.size(), 2u) << server->LastFailure;
    EXPECT_EQ(seen,
              (std::vector<std::string>{"POST /stream q=1 text/plain user []",
                                        "POST /form q=1 application/x-www-form-urlencoded  []"}));
    EXPECT_EQ(post_streams, 1) << "only for the request left without a stream";
    EXPECT_EQ(bodies, (std::vector<std::string>{"abcde q=1\r\n", "- a=2\r\nq=1\r\n"}));
  }
}

TEST_F(HTTPCycleTest, CookieHeadersCostLinearTimeAndABoundedNumberOfCookies) {
  int cookies = -1;
  std::vector<std::string> first;
  handler = [&](TKvHTTPRequestInfo& request, TKvHTTPResponseInfo& r) {
    cookies = request.ReceivedCookies().Count();
    for (int i = 0; i < 3; ++i) first.push_back(request.ReceivedCookies().CookieAt(i).ClientText());
    r.SetReplyText("ok");
  };
  // A megabyte of head: past the default head limit, which this test is not about.
  server->SetMaximumHeaderSize(0);
  std::string line = "Cookie: x=1;  y=2; z=3";
  while (line.size() < 16000) line += ";a=1";
  std::string request = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 64; ++i) request += line + "\r\n";
  const auto responses = test::SplitResponses(server->Serve(request + "\r\n"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 200);
  EXPECT_EQ(cookies, KvMaxRequestCookies);
  EXPECT_EQ(first, (std::vector<std::string>{"x=1", "y=2", "z=3"}));
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// What the time limits do, over an in-memory connection whose clock only its
// waits move: each case is what the client sends, where it falls silent, and
// what the server answered and when it ended.
TEST(ConnectionTimeLimits, TableOfSlowAndSilentClients) {
  struct Stall {
    std::size_t At;       // after this many bytes of the input
    std::int64_t Length;  // milliseconds of silence
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n";
  const std::string chunked = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Input;
    std::vector<Stall> Stalls;
    bool HoldOpen;              // the client neither sends more nor closes
    std::vector<int> Statuses;  // the answers, in order
    std::int64_t Ended;         // the clock when the cycle ended
  } cases[] = {
      // After a 408 the connection lingers (KvLingerTime, 2 s) for what the
      // client may still send, so the answer is not lost to a reset.
      {"silent from the start: closed without a word", "", {}, true, {}, 20000},
      {"half a head: 408 at the head's limit", "GET / HTTP/1.1\r\nHo", {}, true, {408}, 22000},
      {"a head trickled in: the limit is a total",
       get,
       {{3, 9000}, {10, 9000}, {20, 9000}},
       true,
       {408},
       22000},
      {"a slow head within the limit", get, {{3, 9000}, {10, 9000}}, true, {200}, 18000 + 10000},
      {"a body that stops: 408 after the body's wait", post + "01234", {}, true, {408}, 22000},
      {"a body trickled with waits below the limit",
       post + "0123456789",
       {{post.size() + 2, 15000}, {post.size() + 6, 15000}},
       true,
       {200},
       30000 + 10000},
      {"a chunked body that stops between chunks",
       chunked + "3\r\nabc\r\n",
       {},
       true,
       {408},
       22000},
      {"kept alive, then silent: closed at the idle limit", get, {}, true, {200}, 10000},
      {"kept alive, next request within the idle limit",
       get + get,
       {{get.size(), 9000}},
       true,
       {200, 200},
       9000 + 10000},
      {"kept alive, next request too late", get + get, {{get.size(), 11000}}, false, {200}, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto server = NewComponent<test::MemoryCycleServer>();
    server->SetKeepAlive(true);
    server->OnCommandGet = [](TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo& response) {
      response.SetReplyText("ok");
    };
    auto io = NewComponent<TKvIOHandlerMemory>();
    io->SetInput(c.Input);
    for (const Stall& stall : c.Stalls) io->StallAt(stall.At, stall.Length);
    io->SetHoldOpen(c.HoldOpen);
    const auto responses = test::SplitResponses(server->ServeOver(*io));
    EXPECT_TRUE(server->LastFailure.empty()) << server->LastFailure;
    std::vector<int> statuses;
    for (const auto& response : responses) statuses.push_back(response.Status);
    EXPECT_EQ(statuses, c.Statuses);
    EXPECT_EQ(io->ClockMilliseconds(), c.Ended);
    if (!statuses.empty() && statuses.back() == 408) {
      EXPECT_TRUE(responses.back().Has("Connection: close"));
    }
  }
}

// Each limit turned off waits as long as the client takes; a client that reads
// nothing is dropped once a send has taken nothing for the send limit.
TEST(ConnectionTimeLimits, LimitsOffWaitAndSendsThatStallAreDropped) {
  auto server = NewComponent<test::MemoryCycleServer>();
  server->OnCommandGet = [](TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo& response) {
    response.SetReplyText("ok");
  };
  server->SetHeaderTimeout(0);
  server->SetBodyTimeout(0);
  const std::string request = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab";
  auto io = NewComponent<TKvIOHandlerMemory>();
  io->SetInput(request);
  io->StallAt(5, 3600000);
  io->StallAt(request.size() - 1, 3600000);
  EXPECT_EQ(test::SplitResponses(server->ServeOver(*io)).at(0).Status, 200);
  EXPECT_EQ(io->ClockMilliseconds(), 7200000);

  io = NewComponent<TKvIOHandlerMemory>();
  io->SetInput(request);
  io->SetSendStall(25000);
  EXPECT_EQ(server->ServeOver(*io), "");
  EXPECT_TRUE(server->LastFailure.empty()) << server->LastFailure;
  EXPECT_EQ(io->ClockMilliseconds(), 20000);
}

}  // namespace
}  // namespace kiv
