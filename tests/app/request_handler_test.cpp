/*
 * Tests the app request handler end to end through a loopback HTTP server. The fixture's GET
 * callback forwards each request to a handler built with English regional formats and a fixed
 * clock, so every reply can be predicted. Exchange opens a fresh client for each request, sends
 * raw bytes and removes the Date header before the reply is compared; BodyOf keeps only what
 * follows the blank line. The tests cover whole responses, which document paths ask for the time,
 * POST and HEAD, and the reply text at exact midnight without a server.
 */
#include "app/request_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/component.h"
#include "support/http_wire.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"

namespace kiv {
namespace {

// The handler reads this clock instead of the real time; 22:22:33 gives the "10:22:33 PM" part of
// kTimeText.
TDateTime FixedNow() {
  return rtl::EncodeDate(2026, 12, 11) + rtl::EncodeTime(22, 22, 33, 0);
}

// Its length is 31 characters, the Content-Length the byte-for-byte test expects; kHello is 10.
const std::string kTimeText = "Time Is: 12/11/2026 10:22:33 PM";
const std::string kHello = "Hello Kiv!";

// The handler behind a real server on loopback, so that paths arrive as the
// request cycle decodes them.
class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures this, so it reaches handler, which is built before SetUp runs;
    // ListenOnLoopback supplies the port that Exchange connects to.
    server = NewComponent<TKvHTTPServer>();
    server->OnCommandGet = [this](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                                  TKvHTTPResponseInfo& AResponse) {
      handler.CommandGet(AContext, ARequest, AResponse);
    };
    port = test::ListenOnLoopback(*server);
  }
  // The handler must outlive every connection thread.
  void TearDown() override { server->SetActive(false); }

  // Each call uses a new connection, and removing the Date header lets the expected responses be
  // written out exactly.
  std::string Exchange(const std::string& request) {
    test::LoopbackClient client("127.0.0.1", port);
    EXPECT_TRUE(client.Send(request));
    return test::WithoutDate(client.ReceiveAll());
  }

  static std::string BodyOf(const std::string& response) {
    // "<no head>" equals no expected body, so a reply without a blank line fails the comparison
    // instead of passing as an empty body.
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "<no head>" : response.substr(end + 4);
  }

  // Declared before server, so it is destroyed after it, and TearDown deactivates the server
  // first; the handler therefore stays alive while connection threads finish.
  const TKvAppRequestHandler handler{EnglishRegionalFormats(), FixedNow};
  std::unique_ptr<TKvHTTPServer> server;
  int port = 0;
};

// The HTTP/1.0 request still gets an HTTP/1.1 status line, and the two lengths are those of
// kTimeText and kHello.
TEST_F(RequestHandlerTest, TheTwoAnswersByteForByte) {
  EXPECT_EQ(Exchange("GET /TIME HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 31\r\nServer: Kiv/10.1.5\r\n\r\n" +
                kTimeText);
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 10\r\nServer: Kiv/10.1.5\r\n\r\nHello Kiv!");
}

// Together these cases fix the rule. After percent-decoding, and with the query removed, the time
// is sent when "time" follows a slash in any letter case, whatever comes after it, as in TIMES,
// timeline or times-square. Otherwise the hello text is sent: for "tim", for a word merely ending
// in time, for a match only in the query, or when a decoded space splits the word.
TEST_F(RequestHandlerTest, DocumentPathsThatAskForTheTime) {
  struct Case {
    const char* request_line;
    // A reference is safe here because both bodies are namespace-scope strings that outlive the
    // array.
    const std::string& body;
  } cases[] = {
      {"GET /time HTTP/1.1", kTimeText},
      {"GET /Something/TIMES HTTP/1.1", kTimeText},
      {"GET /TIME.html HTTP/1.1", kTimeText},
      {"GET /x/timeline HTTP/1.1", kTimeText},
      {"GET /a/time/b HTTP/1.1", kTimeText},
      {"GET /tImE?x=1 HTTP/1.1", kTimeText},
      {"GET /%54ime HTTP/1.1", kTimeText},  // decoded before the test
      {"GET /ti%6de HTTP/1.1", kTimeText},
      {"GET /tim HTTP/1.1", kHello},
      {"GET / HTTP/1.1", kHello},
      {"GET /times-square HTTP/1.1", kTimeText},
      {"GET /xtime HTTP/1.1", kHello},        // no slash before it
      {"GET /?page=/time HTTP/1.1", kHello},  // the query is not the path
      {"GET /t%20ime HTTP/1.1", kHello},
  };
  for (const Case& c : cases) {
    // Streaming the request line into the failure message shows which case failed.
    EXPECT_EQ(BodyOf(Exchange(std::string(c.request_line) + "\r\n\r\n")), c.body) << c.request_line;
  }
}

TEST_F(RequestHandlerTest, PostAndHead) {
  // The POST body is exactly the 5 bytes its Content-Length announces, and the reply is still the
  // time.
  EXPECT_EQ(BodyOf(Exchange("POST /TIME HTTP/1.1\r\nContent-Length: 5\r\n\r\na=b&c")), kTimeText);
  // HEAD reports the hello body's length of 10 but sends no body, so BodyOf gives an empty string.
  const std::string head = Exchange("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(BodyOf(head), "");
}

// With no server, ReplyTextFor takes the decoded path directly; at exact midnight the time part is
// dropped and only the date follows "Time Is: ".
TEST(RequestHandler, MidnightGivesTheDateOnly) {
  const TKvAppRequestHandler handler(EnglishRegionalFormats(),
                                     [] { return rtl::EncodeDate(2026, 12, 11); });
  EXPECT_EQ(handler.ReplyTextFor("/time"), "Time Is: 12/11/2026");
  EXPECT_EQ(handler.ReplyTextFor("/"), kHello);
}

}  // namespace
}  // namespace kiv
