#include "http/request_parser.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "http/memory_cycle.h"
#include "io/memory_io_handler.h"
#include "server/event_scheduler.h"
#include "support/deactivation.h"
#include "support/http_wire.h"
#include "support/loopback_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes export it, but GCC's packages do not ship the header
// that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kiv {
namespace {

using test::WireResponse;

constexpr std::int64_t kBodyLimit = 100;
// Asks for the close, so a client over a socket knows when it has everything.
const std::string kFollowUp = "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

struct Row {
  const char* Name;
  std::string Request;
  int Status;  // of the answer to Request
  // The follow-up request on the same connection was answered too.
  bool Persists;
  // What the handler saw of the body; none when it was not called.
  std::optional<std::string> Body;
  bool Strict = false;
};

std::string Post(const std::string& AHeaders, const std::string& ABody) {
  return "POST /p HTTP/1.1\r\nHost: a\r\n" + AHeaders + "\r\n" + ABody;
}

std::string Chunked(const std::string& ABody) {
  return Post("Transfer-Encoding: chunked\r\n", ABody);
}

std::string Get(const std::string& ATarget, const std::string& AHeaders = "Host: a\r\n",
                const std::string& AVersion = "HTTP/1.1") {
  return "GET " + ATarget + " " + AVersion + "\r\n" + AHeaders + "\r\n";
}

// Every framing and syntax rule, through the whole request cycle of a server
// with keep-alive on, over an in-memory connection.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Framing the body.
      {"plain GET", Get("/"), 200, true, ""},
      {"length", Post("Content-Length: 5\r\n", "hello"), 200, true, "hello"},
      {"length with blanks around it", Post("Content-Length:  5 \r\n", "hello"), 200, true,
       "hello"},
      {"the same length twice", Post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200,
       true, "hello"},
      {"HTTP/1.1 without a length has no body", Post("", ""), 200, true, ""},
      {"chunked", Chunked("5\r\nhello\r\n6;name=value\r\n world\r\n0\r\nTrailer: x\r\n\r\n"), 200,
       true, "hello world"},
      {"chunk sizes in upper and lower case hex",
       Chunked("A\r\n0123456789\r\nb ; x\r\nabcdefghijk\r\n0\r\n\r\n"), 200, true,
       "0123456789abcdefghijk"},
      {"coding names ignore case", Post("Transfer-Encoding: Chunked\r\n", "0\r\n\r\n"), 200, true,
       ""},
      {"body exactly at the limit", Post("Content-Length: 100\r\n", std::string(100, 'x')), 200,
       true, std::string(100, 'x')},

      // Ambiguous lengths.
      {"two different lengths", Post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 400,
       false, std::nullopt},
      {"length with a sign", Post("Content-Length: +5\r\n", "hello"), 400, false, std::nullopt},
      {"negative zero", Post("Content-Length: -0\r\n", ""), 400, false, std::nullopt},
      {"length list", Post("Content-Length: 5, 5\r\n", "hello"), 400, false, std::nullopt},
      {"hexadecimal length", Post("Content-Length: 0x5\r\n", "hello"), 400, false, std::nullopt},
      {"length not a number", Post("Content-Length: five\r\n", "hello"), 400, false, std::nullopt},
      {"empty length", Post("Content-Length:\r\n", ""), 400, false, std::nullopt},
      {"length beyond 64 bits", Post("Content-Length: 99999999999999999999\r\n", ""), 400, false,
       std::nullopt},
      {"length and transfer coding",
       Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400, false,
       std::nullopt},

      // Transfer codings.
      // Not ending in chunked leaves the body's end unknown: 400; ending in it
      // after a coding we cannot undo: 501.
      {"identity", Post("Transfer-Encoding: identity\r\n", ""), 400, false, std::nullopt},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n", ""), 400, false, std::nullopt},
      {"chunked, identity", Post("Transfer-Encoding: chunked, identity\r\n", ""), 400, false,
       std::nullopt},
      {"chunked, gzip", Post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), 400, false,
       std::nullopt},
      {"gzip, chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501, false,
       std::nullopt},
      {"chunked twice", Post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400, false,
       std::nullopt},
      {"empty coding", Post("Transfer-Encoding:\r\n", ""), 400, false, std::nullopt},
      {"empty list element", Post("Transfer-Encoding: ,chunked\r\n", "0\r\n\r\n"), 400, false,
       std::nullopt},
      {"two coding lines",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400,
       false, std::nullopt},
      {"vertical tab in coding", Post("Transfer-Encoding: chunked\v\r\n", "0\r\n\r\n"), 400, false,
       std::nullopt},
      {"form feed in coding", Post("Transfer-Encoding: \fchunked\r\n", "0\r\n\r\n"), 400, false,
       std::nullopt},
      {"NUL in coding", Post(std::string("Transfer-Encoding: chunked\0\r\n", 30), "0\r\n\r\n"), 400,
       false, std::nullopt},
      {"coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       false, std::nullopt},

      // Header syntax that hides one header behind another.
      {"blank before the colon", Post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"), 400, false,
       std::nullopt},
      {"folded continuation line", Post("X-A: 1\r\n  folded\r\n", ""), 400, false, std::nullopt},
      {"line without a colon", Post("NoColon\r\n", ""), 400, false, std::nullopt},
      {"name that is not a token", Post("X(a): 1\r\n", ""), 400, false, std::nullopt},
      {"bare CR in a value", Post("X-A: 1\r2\r\n", ""), 400, false, std::nullopt},
      {"NUL in a value",
       Post(std::string("X-A: 1\0"
                        "2\r\n",
                        9),
            ""),
       400, false, std::nullopt},
      {"tab in a value is fine", Post("X-A: 1\t2\r\n", ""), 200, true, ""},
      {"control byte in the target",
       Get("/a\x01"
           "b"),
       400, false, std::nullopt},
      {"bare CR in the target", Get("/a\rb"), 400, false, std::nullopt},

      // Chunk syntax.
      {"size that is no number", Chunked("zz\r\nhello\r\n0\r\n\r\n"), 400, false, std::nullopt},
      {"size that overflows", Chunked("FFFFFFFFFFFFFFFFF\r\nx\r\n0\r\n\r\n"), 400, false,
       std::nullopt},
      {"data not followed by CR LF", Chunked("5\r\nhelloXX0\r\n\r\n"), 400, false, std::nullopt},
      {"LF-only chunk lines", Chunked("5\nhello\n0\n\n"), 400, false, std::nullopt},
      {"junk after the size", Chunked("5 x\r\nhello\r\n0\r\n\r\n"), 400, false, std::nullopt},
      {"bare semicolon", Chunked("5;\r\nhello\r\n0\r\n\r\n"), 400, false, std::nullopt},
      {"extension name not a token", Chunked("5;a b\r\nhello\r\n0\r\n\r\n"), 400, false,
       std::nullopt},
      {"blank after the size, no extension", Chunked("5 \r\nhello\r\n0\r\n\r\n"), 400, false,
       std::nullopt},
      {"quoted extension value", Chunked("5 ; a = \"x;y\\\"z\" ;b\r\nhello\r\n0\r\n\r\n"), 200,
       true, "hello"},
      {"overlong extension", Chunked("5;" + std::string(20000, 'e') + "\r\nhello\r\n0\r\n\r\n"),
       400, false, std::nullopt},

      // The body limit.
      {"declared length over the limit", Post("Content-Length: 101\r\n", ""), 413, false,
       std::nullopt},
      {"chunks that grow over the limit",
       Chunked("40\r\n" + std::string(64, 'x') + "\r\n40\r\n" + std::string(64, 'x') +
               "\r\n0\r\n\r\n"),
       413, false, std::nullopt},

      // Lenient by default: the request line as it comes.
      {"any version text", Get("/", "Host: a\r\n", "HTTP/9.9"), 200, false, ""},
      {"HTTP/1.1 without Host", Get("/", ""), 200, true, ""},
      {"two Hosts", Get("/", "Host: a\r\nHost: b\r\n"), 200, true, ""},

      // Strict syntax.
      {"strict: plain GET", Get("/"), 200, true, "", true},
      {"strict: IP literal host with port", Get("/", "Host: [::1]:8080\r\n"), 200, true, "", true},
      {"strict: unsupported version", Get("/", "Host: a\r\n", "HTTP/9.9"), 505, false, std::nullopt,
       true},
      {"strict: HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, false, std::nullopt,
       true},
      {"strict: lower-case version", Get("/", "Host: a\r\n", "http/1.1"), 400, false, std::nullopt,
       true},
      {"strict: version without minor", Get("/", "Host: a\r\n", "HTTP/1"), 400, false, std::nullopt,
       true},
      {"strict: one-space line", "GET /\r\nHost: a\r\n\r\n", 400, false, std::nullopt, true},
      {"strict: two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400, false, std::nullopt, true},
      {"strict: no space at all", "GET/\r\n\r\n", 400, false, std::nullopt, true},
      {"strict: HTTP/1.1 without Host", Get("/", ""), 400, false, std::nullopt, true},
      {"strict: two Hosts", Get("/", "Host: a\r\nHost: a\r\n"), 400, false, std::nullopt, true},
      {"strict: empty Host", Get("/", "Host:\r\n"), 400, false, std::nullopt, true},
      {"strict: user in Host", Get("/", "Host: user@host\r\n"), 400, false, std::nullopt, true},
      {"strict: CONNECT without a handler", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 405,
       false, std::nullopt, true},
      {"strict: asterisk for GET", Get("*"), 400, false, std::nullopt, true},
      {"strict: raw UTF-8 in the target", Get("/caf\xC3\xA9"), 400, false, std::nullopt, true},
      {"strict: overlong slash in the target",
       Get("/a\xC0\xAF"
           "b"),
       400, false, std::nullopt, true},
      {"strict: broken escape", Get("/a%G1"), 400, false, std::nullopt, true},
      {"strict: escapes and sub-delims", Get("/a%20b;c=d,e!$&'()*+@:?q=[1]~"), 200, true, "", true},
      {"strict: absolute form", Get("http://a:80/p?q"), 200, true, "", true},

      // Methods nobody handles: never a success.
      {"PUT without a handler", "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx", 405,
       true, std::nullopt},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: a\r\n\r\n", 501, true, std::nullopt},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 200, true, std::nullopt},
  };
  return rows;
}

class RequestFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NewComponent<test::MemoryCycleServer>();
    server->SetKeepAlive(true);
    server->SetMaximumRequestBodySize(kBodyLimit);
    server->OnCommandGet = [this](TKvContext&, TKvHTTPRequestInfo& request,
                                  TKvHTTPResponseInfo& response) {
      bodies.push_back(request.BodyText());
      response.SetReplyText("seen " + request.DocumentPath());
    };
  }

  std::unique_ptr<test::MemoryCycleServer> server;
  std::vector<std::string> bodies;  // one per handler call
};

TEST_F(RequestFramingTest, TableOfRequests) {
  for (const Row& row : Rows()) {
    // All at once; one byte per read (a split at every offset); and one byte
    // per arrival with the cycle parked between them, as the event scheduler
    // runs it.
    for (const auto& [chunk, parking] : {std::pair{0, false}, {1, false}, {1, true}}) {
      SCOPED_TRACE(std::string(row.Name) + (chunk == 0 ? "" : ", byte by byte") +
                   (parking ? ", parked between bytes" : ""));
      server->SetStrictRequestSyntax(row.Strict);
      bodies.clear();
      const std::string wire = server->Serve(row.Request + kFollowUp, chunk, parking);
      if (parking) {
        EXPECT_GT(server->Parks, 0);
      }
      const std::vector<WireResponse> responses = test::SplitResponses(wire);
      ASSERT_FALSE(responses.empty()) << server->LastFailure;
      EXPECT_EQ(responses[0].Status, row.Status) << wire;
      if (row.Body) {
        ASSERT_FALSE(bodies.empty());
        EXPECT_EQ(bodies[0], *row.Body);
      } else {
        // Only for the follow-up, if at all.
        EXPECT_EQ(bodies.size(), row.Persists ? 1u : 0u)
            << "the handler ran for a request it did not take";
      }
      if (row.Persists) {
        ASSERT_EQ(responses.size(), 2u) << wire;
        EXPECT_EQ(responses[1].Body, "seen /next");
      } else {
        EXPECT_EQ(responses.size(), 1u) << wire;
        EXPECT_TRUE(responses[0].Has("Connection: close")) << responses[0].Head;
      }
    }
  }
}

// What the parser alone makes of the first request of an input fed in pieces:
// how it ended, the refusal's status, the head's parts, the body, and where the
// request ended in the input.
struct Parsed {
  TKvParseResult End = TKvParseResult::prNeedMore;
  int Status = 0;
  std::string Method;
  std::string Target;
  std::string Body;
  std::size_t Taken = 0;

  bool operator==(const Parsed&) const = default;
};

Parsed ParseInPieces(const std::string& AInput, const std::vector<std::size_t>& ACuts,
                     bool AStrict) {
  TKvHTTPRequestLimits limits;
  limits.StrictSyntax = AStrict;
  limits.MaxBodySize = kBodyLimit;
  TKvHTTPRequestParser parser(limits);
  Parsed parsed;
  std::string pending;
  std::size_t fed = 0;
  std::vector<std::size_t> ends = ACuts;
  ends.push_back(AInput.size());
  for (const std::size_t end : ends) {
    pending.append(AInput, fed, end - fed);
    fed = end;
    for (;;) {
      std::size_t used = 0;
      const TKvParseResult result = parser.Put(pending, used);
      if (result == TKvParseResult::prBody) parsed.Body.append(parser.Body());
      if (result == TKvParseResult::prHead) {
        parsed.Method = parser.Head().Method;
        parsed.Target = parser.Head().Target;
      }
      pending.erase(0, used);
      parsed.Taken += used;
      if (result == TKvParseResult::prNeedMore) break;
      if (result == TKvParseResult::prDone) {
        parsed.End = result;
        return parsed;
      }
      if (result == TKvParseResult::prRefused) {
        // A line that cannot become valid is refused at its first wrong byte,
        // so where depends on the split; the answer does not.
        Parsed refused;
        refused.End = result;
        refused.Status = parser.Refusal().StatusCode;
        return refused;
      }
    }
  }
  if (parser.PutEnd()) parsed.End = TKvParseResult::prDone;
  return parsed;
}

// The table through the parser alone: split at every offset, in random pieces
// and byte by byte, each request ends the same, at the same byte, with the
// same body as when it arrives whole.
TEST(RequestParserTest, TheTableEndsTheSameHoweverItIsSplit) {
  std::mt19937 random(20261213);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.Name);
    const std::string input = row.Request + kFollowUp;
    const Parsed whole = ParseInPieces(input, {}, row.Strict);
    // The parser refuses what the cycle refuses; methods nobody handles are
    // the cycle's own answers.
    if (whole.End == TKvParseResult::prRefused) {
      EXPECT_EQ(whole.Status, row.Status);
    } else {
      EXPECT_EQ(whole.End, TKvParseResult::prDone);
      EXPECT_TRUE(row.Status < 400 || row.Status == 405 || row.Status == 501) << row.Status;
    }
    if (row.Body) {
      EXPECT_EQ(whole.Body, *row.Body);
    }
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
      ASSERT_EQ(ParseInPieces(input, {cut}, row.Strict), whole) << "split at " << cut;
      every.push_back(cut);
    }
    ASSERT_EQ(ParseInPieces(input, every, row.Strict), whole) << "byte by byte";
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t cut = 1 + random() % 7; cut < input.size(); cut += 1 + random() % 23) {
        cuts.push_back(cut);
      }
      ASSERT_EQ(ParseInPieces(input, cuts, row.Strict), whole) << "round " << round;
    }
  }
}

// The same table end to end: a listening server and a client on loopback, with
// a thread per connection and with the event scheduler, whose cycle parks while
// a head or body is still coming. Both put the same bytes on the wire.
TEST(RequestFramingOverSockets, TableOfRequestsUnderBothSchedulers) {
  std::vector<std::string> wires[2];
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "events" : "thread per connection");
    std::unique_ptr<TKvSchedulerOfEvents> events;
    std::unique_ptr<TKvHTTPServer> server = NewComponent<TKvHTTPServer>();
    if (parked) {
      events = NewComponent<TKvSchedulerOfEvents>();
      events->SetWorkerCount(2);
      server->SetScheduler(events.get());
    }
    std::mutex mutex;
    std::vector<std::string> bodies;
    server->OnCommandGet = [&](TKvContext&, TKvHTTPRequestInfo& request,
                               TKvHTTPResponseInfo& response) {
      std::lock_guard<std::mutex> lock(mutex);
      bodies.push_back(request.BodyText());
      response.SetReplyText("seen " + request.DocumentPath());
    };
    server->SetKeepAlive(true);
    server->SetMaximumRequestBodySize(kBodyLimit);
    test::Deactivation<TKvCustomTCPServer> stop(*server);
    TKvSocketHandle& binding = server->Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.Name);
      server->SetActive(false);
      server->SetStrictRequestSyntax(row.Strict);
      server->SetActive(true);
      {
        std::lock_guard<std::mutex> lock(mutex);
        bodies.clear();
      }
      test::LoopbackClient client("127.0.0.1", binding.Port());
      ASSERT_TRUE(client.Send(row.Request + kFollowUp));
      const std::string wire = client.ReceiveAll();
      wires[parked ? 1 : 0].push_back(test::WithoutDate(wire));
      const std::vector<WireResponse> responses = test::SplitResponses(wire);
      ASSERT_FALSE(responses.empty());
      EXPECT_EQ(responses[0].Status, row.Status) << wire;
      EXPECT_EQ(responses.size(), row.Persists ? 2u : 1u) << wire;
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(bodies.size(), (row.Body ? 1u : 0u) + (row.Persists ? 1u : 0u));
    }
  }
  EXPECT_EQ(wires[0], wires[1]);
}

TEST_F(RequestFramingTest, UnframedHTTP10BodiesRunToTheCloseWithinTheLimit) {
  server->Serve("POST / HTTP/1.0\r\n\r\nuntil the end");
  EXPECT_EQ(bodies, (std::vector<std::string>{"until the end"}));

  bodies.clear();
  const auto responses =
      test::SplitResponses(server->Serve("POST / HTTP/1.0\r\n\r\n" + std::string(101, 'x')));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 413);
  EXPECT_TRUE(bodies.empty());
}

TEST_F(RequestFramingTest, ContinueIsSentBeforeTheBodyIsRead) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  // The head arrives alone, as from a client that waits.
  auto responses =
      test::SplitResponses(server->Serve(head + "hello", static_cast<std::int32_t>(head.size())));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].Head, "HTTP/1.1 100 Continue\r\n");
  EXPECT_EQ(responses[1].Status, 200);
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello"}));

  // Too large: the final answer instead, and the body is never read.
  bodies.clear();
  const std::string large =
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n";
  responses = test::SplitResponses(server->Serve(large, static_cast<std::int32_t>(large.size())));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 413);
  EXPECT_TRUE(bodies.empty());
}

// Bytes that can never begin a valid request line are answered at once: the
// client may be waiting for us (an HTTP/0.9 line), or never send a line end (a
// TLS hello on the plain port). Over the in-memory connection the input's end
// is the client's close, so an answer at all shows the cycle did not wait.
TEST_F(RequestFramingTest, LinesThatCannotBecomeRequestsAreRefusedAtOnce) {
  const struct {
    std::string input;
    bool strict;
  } cases[] = {
      {"GET /\r\n", true},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false},
      {"GET / HTTP/1.1x", true},
      {"GET /caf\xC3\xA9", true},
      {"G(ET / HTTP/1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + (c.strict ? " strict" : " lenient"));
    server->SetStrictRequestSyntax(c.strict);
    for (const std::int32_t chunk : {0, 1}) {
      const auto responses = test::SplitResponses(server->Serve(c.input, chunk));
      ASSERT_EQ(responses.size(), 1u) << server->LastFailure;
      EXPECT_EQ(responses[0].Status, 400);
      EXPECT_TRUE(responses[0].Has("Connection: close"));
    }
  }
  EXPECT_TRUE(bodies.empty());
}

// The whole head, not only each line, is bounded: a head of exactly the limit is
// served, one byte more is answered 431 and the connection closed, in both
// syntax modes and however the bytes arrive.
TEST_F(RequestFramingTest, TheWholeHeadIsBoundedWith431) {
  constexpr std::int32_t kLimit = 2000;
  server->SetMaximumHeaderSize(kLimit);
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Many lines, each far below the line limit, that add up to the head limit.
  std::string lines;
  while (start.size() + lines.size() + 100 < kLimit) lines += "X-Pad: 12\r\n";
  // "Y: ", its value, the line's end and the head's empty line fill the rest.
  const std::size_t value = kLimit - start.size() - lines.size() - 3 - 2 - 2;
  const std::string exact = start + lines + "Y: " + std::string(value, 'y') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), static_cast<std::size_t>(kLimit));
  const std::string over = start + lines + "Y: " + std::string(value + 1, 'y') + "\r\n\r\n";
  for (const bool strict : {true, false}) {
    server->SetStrictRequestSyntax(strict);
    for (const std::int32_t chunk : {0, 1}) {
      SCOPED_TRACE(std::string(strict ? "strict" : "lenient") + (chunk ? ", byte by byte" : ""));
      auto responses = test::SplitResponses(server->Serve(exact + kFollowUp, chunk));
      ASSERT_EQ(responses.size(), 2u) << server->LastFailure;
      EXPECT_EQ(responses[0].Status, 200);
      responses = test::SplitResponses(server->Serve(over + kFollowUp, chunk));
      ASSERT_EQ(responses.size(), 1u) << server->LastFailure;
      EXPECT_EQ(responses[0].Status, 431);
      EXPECT_TRUE(responses[0].Has("Connection: close"));
    }
  }
  // A single line past what is left of the head is refused before it ends.
  const auto responses =
      test::SplitResponses(server->Serve("GET / HTTP/1.1\r\nX: " + std::string(kLimit, 'x')));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, 431);
}

// The bytes on the heap now: the allocator's own count under the sanitizers,
// glibc's statistics otherwise.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// An in-memory connection that notes the heap in use when the client has sent
// all it will send, while the cycle still waits for the rest of a body.
class THeapWatchingHandler : public TKvIOHandlerMemory {
 public:
  using TKvIOHandlerMemory::TKvIOHandlerMemory;

  std::int32_t FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                              bool ARaiseOnTimeout) override {
    if (InputLeft() == 0 && HeapAtEnd == 0) HeapAtEnd = HeapInUse();
    return TKvIOHandlerMemory::FillFromSource(ARaiseIfDisconnected, ATimeout, ARaiseOnTimeout);
  }

  std::size_t HeapAtEnd = 0;
};

// A body's memory follows the bytes that arrive: a client that declares a large
// length and sends ten bytes makes the server hold next to nothing.
TEST_F(RequestFramingTest, ADeclaredLengthAloneReservesNothing) {
  server->SetMaximumRequestBodySize(0);
  auto io = NewComponent<THeapWatchingHandler>();
  io->SetInput(Post("Content-Length: 100000000\r\n", "0123456789"));
  const std::size_t before = HeapInUse();
  server->ServeOver(*io);
  ASSERT_GT(io->HeapAtEnd, 0u);
  EXPECT_LT(io->HeapAtEnd, before + 1024 * 1024) << "bytes held for a body of ten";
  EXPECT_TRUE(bodies.empty());
}

TEST(RequestLineTest, LenientSplitAtTheFirstAndLastSpace) {
  struct Case {
    const char* Line;
    const char* Method;
    const char* Target;
    const char* Version;
  };
  const Case cases[] = {
      {"get /a HTTP/1.1", "GET", "/a", "HTTP/1.1"},
      {"GET /", "GET", "", "/"},
      {"GET /a b HTTP/1.1", "GET", "/a b", "HTTP/1.1"},
      {"PRI * HTTP/2.0", "PRI", "*", "HTTP/2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    TKvHTTPRequestHead head;
    EXPECT_FALSE(ParseRequestLine(c.Line, false, head).Refused());
    EXPECT_EQ(head.Method, c.Method);
    EXPECT_EQ(head.Target, c.Target);
    EXPECT_EQ(head.Version, c.Version);
  }
  // No space: read leniently, the connection ends without an answer.
  TKvHTTPRequestHead head;
  const TKvHTTPRefusal refusal = ParseRequestLine("GET/", false, head);
  EXPECT_EQ(refusal.Kind, TKvRefusalKind::rkErrorParsingCommand);
  EXPECT_THROW(refusal.RaiseIfSilent(), EKvHTTPErrorParsingCommand);
}

TEST(RequestLineTest, HTTP11VersionsPersistByDefault) {
  for (const char* version : {"HTTP/1.1", "HTTP/1.9"}) EXPECT_TRUE(IsHTTP11Version(version));
  for (const char* version : {"HTTP/1.0", "http/1.1", "HTTP/2.0", "HTTP/1", ""}) {
    EXPECT_FALSE(IsHTTP11Version(version)) << version;
  }
}

}  // namespace
}  // namespace kiv
