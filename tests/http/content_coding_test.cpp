/*
 * Checks response compression at two levels. At the first, it checks the pure helpers: choosing a
 * coding from Accept-Encoding, compressible media types, coded entity tags, and an encoder whose
 * flushed output decodes at once. At the second, CompressionTest starts a real HTTP server on
 * loopback whose GET handler serves a different body per path. Raw requests with chosen
 * Accept-Encoding values then check the Content-Encoding, Vary, Content-Length and ETag headers
 * and the decoded bodies. The streamed-answer test gets the handler's writer across threads
 * through a mutex-guarded field.
 */
#include "http/content_coding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "http/coded_body.h"
#include "http/http_server.h"
#include "http/stream_writer.h"
#include "server/event_scheduler.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Weights are compared by value with 1 as the default, and a tie goes to brotli. A malformed
// weight (above 1, trailing text, or too many decimals) drops only its own element. When nothing
// acceptable is left, identity is chosen.
TEST(ContentCoding, TheCodingAClientPrefers) {
  using enum TKvContentCoding;
  const struct {
    const char* accept;
    TKvContentCoding chosen;
  } cases[] = {
      {"", ccIdentity},
      {"identity", ccIdentity},
      {"gzip", ccGzip},
      {"x-gzip", ccGzip},
      {"GZIP", ccGzip},
      {"br", ccBrotli},
      {"gzip, deflate, br", ccBrotli},  // the same weight: brotli first
      {"br;q=0.5, gzip", ccGzip},
      {"br;q=0.5, gzip;q=0.4", ccBrotli},
      {"br; q=0.999, gzip ;Q=1.0", ccGzip},
      {"gzip;q=0", ccIdentity},
      {"gzip;q=0.000, br;q=0", ccIdentity},
      {"*", ccBrotli},
      {"*;q=0", ccIdentity},
      {"*;q=0, gzip", ccGzip},
      {"br;q=0, *", ccGzip},
      {"deflate, compress", ccIdentity},
      // A broken weight loses its element only.
      {"br;q=2, gzip", ccGzip},
      {"br;q=0.5x, gzip;q=0.1", ccGzip},
      {"br;q=1.0001", ccIdentity},
      {",,, ;, gzip", ccGzip},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseContentCoding(c.accept), c.chosen) << c.accept;
}

// Compressible types are judged on the type and subtype alone, ignoring parameters and case; a
// bare "text" with no subtype is refused.
TEST(ContentCoding, CompressibleTypesAndCodedTags) {
  for (const char* type : {"text/html", "text/css; charset=utf-8", "application/json",
                           "application/ld+json", "application/javascript", "image/svg+xml",
                           "application/xml", "application/atom+xml", "TEXT/PLAIN"}) {
    EXPECT_TRUE(IsCompressibleType(type)) << type;
  }
  for (const char* type :
       {"image/png", "application/octet-stream", "application/gzip", "video/mp4", "", "text"}) {
    EXPECT_FALSE(IsCompressibleType(type)) << type;
  }
  // CodedEntityTag puts "-" and the coding name inside the closing quote and keeps a W/ prefix. It
  // leaves identity and unquoted tags as they are.
  EXPECT_EQ(CodedEntityTag("\"abc\"", TKvContentCoding::ccGzip), "\"abc-gzip\"");
  EXPECT_EQ(CodedEntityTag("W/\"abc\"", TKvContentCoding::ccBrotli), "W/\"abc-br\"");
  EXPECT_EQ(CodedEntityTag("\"abc\"", TKvContentCoding::ccIdentity), "\"abc\"");
  EXPECT_EQ(CodedEntityTag("abc", TKvContentCoding::ccGzip), "abc");
}

// Pieces coded one after another, each flushed: what a client has after each
// piece decodes to every piece so far, so an event is never held back; the
// finish completes the stream.
TEST(ContentCoding, EveryFlushedPieceDecodesAtOnce) {
  for (const TKvContentCoding coding : {TKvContentCoding::ccGzip, TKvContentCoding::ccBrotli}) {
    SCOPED_TRACE(static_cast<int>(coding));
    const auto encoder = TKvContentEncoder::Make(coding, -1);
    ASSERT_NE(encoder, nullptr);
    test::Decoder decoder(coding);
    std::string sent;
    // Each piece carries i * 50 filler bytes, so piece 19 holds 950 'x' characters, and later
    // pieces span more than earlier ones.
    for (int i = 0; i < 20; ++i) {
      const std::string piece = "data: event " + std::to_string(i) +
                                std::string(static_cast<std::size_t>(i) * 50, 'x') + "\n\n";
      TBytes out;
      // efFlush has to leave nothing buffered in the encoder, since the decoder below must
      // reproduce all text so far from just the bytes emitted.
      encoder->Encode(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(),
                      TKvEncodeFlush::efFlush, out);
      sent += piece;
      ASSERT_TRUE(decoder.Put({reinterpret_cast<const char*>(out.data()), out.size()}));
      EXPECT_EQ(decoder.Text(), sent);
    }
    TBytes end;
    // Finishing with no input must still emit closing bytes; the decoded text stays the same, so
    // those bytes end the stream without adding data.
    encoder->Encode(nullptr, 0, TKvEncodeFlush::efFinish, end);
    EXPECT_FALSE(end.empty());
    ASSERT_TRUE(decoder.Put({reinterpret_cast<const char*>(end.data()), end.size()}));
    EXPECT_EQ(decoder.Text(), sent);
  }
  // A body of many pieces without flushes comes out whole as well.
  std::string big;
  // Lines are added until the body passes 3 MiB, and the repetitive text must code to less than a
  // third of its size.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  for (const TKvContentCoding coding : {TKvContentCoding::ccGzip, TKvContentCoding::ccBrotli}) {
    const TBytes coded = EncodeWhole(coding, -1, big);
    EXPECT_LT(coded.size(), big.size() / 3);
    EXPECT_EQ(test::Decode(coding, {reinterpret_cast<const char*>(coded.data()), coded.size()}),
              big);
  }
}

// What a client sees of the server's compression, by request.
class CompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events = NewComponent<TKvSchedulerOfEvents>();
    // One worker thread serves every connection opened by these tests.
    events->SetWorkerCount(1);
    server = NewComponent<TKvHTTPServer>();
    // The scheduler is handed to the server before it starts listening in ListenOnLoopback below.
    server->SetScheduler(events.get());
    server->SetKeepAlive(true);
    server->SetCompression({true});
    // The handler chooses its answer by path. "/small" is 1023 bytes, which the table expects to
    // go uncompressed. "/own" already declares gzip, "/off" opts out, "/none" is a 204 with no
    // body, and "/stream" sends three pages from a memory stream. "/events" starts a streamed
    // answer and publishes its writer. Any other path serves one page with the ETag "v1".
    server->OnCommandGet = [this](TKvContext&, TKvHTTPRequestInfo& request,
                                  TKvHTTPResponseInfo& response) {
      const std::string& path = request.DocumentPath();
      response.SetContentType(path == "/png" ? "image/png" : "text/html");
      if (path == "/small") {
        response.SetReplyText(std::string(1023, 's'));
      } else if (path == "/own") {
        // Coded by the handler already: never twice.
        response.SetContentEncoding("gzip");
        response.SetReplyText(std::string(Page().size(), 'g'));
      } else if (path == "/off") {
        response.SetCompressible(false);
        response.SetReplyText(Page());
      } else if (path == "/none") {
        response.SetStatusCode(204);
      } else if (path == "/stream") {
        auto* stream = new rtl::MemoryStream();
        const std::string body = Page() + Page() + Page();
        stream->WriteBuffer(body.data(), static_cast<std::int64_t>(body.size()));
        response.SetReplyStream(stream);
      } else if (path == "/events") {
        auto started = std::make_shared<TKvHTTPStreamWriter>();
        started->Start(response);
        // The handler runs on the server's worker thread while the test thread polls writer, so
        // both sides take the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        writer = started;
      } else {
        response.CustomHeaders().SetHeaderValue("ETag", "\"v1\"");
        response.SetReplyText(Page());
      }
    };
    // The server listens on the loopback address, and its port is kept for every request.
    port = test::ListenOnLoopback(*server);
  }
  // Stopping the server first ends its connections before the members are destroyed.
  void TearDown() override { server->SetActive(false); }

  // Two hundred numbered paragraphs, well past the 1023 bytes of "/small".
  static std::string Page() {
    std::string page = "<html>";
    for (int i = 0; i < 200; ++i) page += "<p>paragraph " + std::to_string(i) + "</p>";
    return page + "</html>";
  }

  struct Answer {
    std::string head, body;
    // The search includes the CRLF before the name, so only a whole header line at the start can
    // match and the status line never does; a name's case must match exactly. The + 4 skips the
    // CRLF and ": ". A missing header gives "-", which the case tables use to mean absent.
    std::string Header(const std::string& name) const {
      const std::size_t at = head.find("\r\n" + name + ": ");
      if (at == std::string::npos) return "-";
      const std::size_t from = at + name.size() + 4;
      return head.substr(from, head.find("\r\n", from) - from);
    }
  };

  // One request on its own connection; a chunked body is joined.
  Answer Get(const std::string& method, const std::string& path, const std::string& accept) {
    test::LoopbackClient client("127.0.0.1", port);
    // Connection: close makes the server end the connection after the answer, which lets
    // ReceiveAll return the full reply.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    if (!accept.empty()) request += "Accept-Encoding: " + accept + "\r\n";
    EXPECT_TRUE(client.Send(request + "\r\n"));
    const std::string wire = client.ReceiveAll(3s);
    Answer answer;
    const std::size_t end = wire.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    // The head keeps the CRLF of its last header line, so Header can find that line's end too.
    answer.head = wire.substr(0, end + 2);
    std::string rest = wire.substr(end + 4);
    // Only a chunked answer is unchunked; any other body is taken as it arrived.
    if (answer.Header("Transfer-Encoding") != "chunked") {
      answer.body = rest;
      return answer;
    }
    answer.body = test::Unchunk(rest);
    return answer;
  }

  // Members are destroyed in reverse order, so the server goes before the scheduler it was given.
  std::unique_ptr<TKvSchedulerOfEvents> events;
  std::unique_ptr<TKvHTTPServer> server;
  int port = 0;
  std::mutex mutex;
  std::shared_ptr<TKvHTTPStreamWriter> writer;
};

// For identity rows only the absence of coding headers is checked. For coded rows the body is
// decoded and compared with what the handler served.
TEST_F(CompressionTest, WhichAnswersAreCompressedAndHow) {
  using enum TKvContentCoding;
  const struct {
    const char* path;
    const char* accept;
    TKvContentCoding coding;
    const char* vary;  // "-": none
  } cases[] = {
      {"/", "gzip", ccGzip, "Accept-Encoding"},
      {"/", "br;q=1, gzip;q=0.5", ccBrotli, "Accept-Encoding"},
      {"/", "gzip;q=0, br;q=0", ccIdentity, "Accept-Encoding"},
      {"/", "", ccIdentity, "Accept-Encoding"},
      {"/small", "gzip", ccIdentity, "-"},
      {"/png", "gzip", ccIdentity, "-"},
      {"/own", "br", ccIdentity, "-"},
      {"/off", "gzip", ccIdentity, "-"},
      {"/stream", "gzip", ccGzip, "Accept-Encoding"},
      {"/stream", "br", ccBrotli, "Accept-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.accept);
    const Answer answer = Get("GET", c.path, c.accept);
    EXPECT_EQ(answer.Header("Vary"), c.vary);
    if (c.coding == ccIdentity) {
      EXPECT_NE(answer.Header("Content-Encoding"), "br");
      // "/own" keeps the gzip header its handler set, so for it only the absence of br is checked.
      if (std::string(c.path) != "/own") {
        EXPECT_EQ(answer.Header("Content-Encoding"), "-");
      }
      continue;
    }
    EXPECT_EQ(answer.Header("Content-Encoding"), ContentCodingName(c.coding));
    const std::string plain = test::Decode(c.coding, answer.body);
    // "/" serves one page and "/stream" three.
    EXPECT_EQ(plain, std::string(c.path) == "/" ? Page() : Page() + Page() + Page());
    if (std::string(c.path) == "/") {
      // A buffered body is coded whole, so Content-Length gives the coded size and the ETag gets
      // the coding name added, as CodedEntityTag does.
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.body.size()));
      EXPECT_EQ(answer.Header("ETag"), "\"v1-" + std::string(ContentCodingName(c.coding)) + "\"");
    }
  }
  // Nothing to compress: no coding, no Vary.
  const Answer none = Get("GET", "/none", "gzip");
  // The first 12 characters are the protocol and status code.
  EXPECT_EQ(none.head.substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(none.Header("Content-Encoding"), "-");
}

TEST_F(CompressionTest, HeadGetsTheHeadersOfTheCompressedGet) {
  // HEAD has to report exactly the headers a compressed GET would send, for both a buffered body
  // and a stream.
  for (const char* path : {"/", "/stream"}) {
    SCOPED_TRACE(path);
    const Answer get = Get("GET", path, "gzip");
    const Answer head = Get("HEAD", path, "gzip");
    EXPECT_TRUE(head.body.empty());
    for (const char* name :
         {"Content-Encoding", "Content-Length", "Transfer-Encoding", "Vary", "ETag"}) {
      EXPECT_EQ(head.Header(name), get.Header(name)) << name;
    }
  }
}

TEST_F(CompressionTest, AStreamedAnswerIsFlushedPerWrite) {
  test::LoopbackClient client("127.0.0.1", port);
  // No Connection: close here, because the answer stays open while events are written.
  ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: a\r\nAccept-Encoding: br\r\n\r\n"));
  std::shared_ptr<TKvHTTPStreamWriter> events_writer;
  // Waits until the handler has published its writer.
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    events_writer = writer;
    return events_writer != nullptr;
  }));
  std::string wire;
  // Bytes are gathered until the end of the head arrives; what follows it is chunked body.
  ASSERT_TRUE(test::WaitFor([&] {
    wire += client.Receive(1, 20ms);
    return wire.find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_NE(wire.find("Content-Encoding: br\r\n"), std::string::npos) << wire;
  wire.erase(0, wire.find("\r\n\r\n") + 4);
  test::Decoder decoder(TKvContentCoding::ccBrotli);
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const std::string event = "data: tick " + std::to_string(i) + "\n\n";
    events_writer->Write(event);
    expected += event;
    // Each write arrives decodable, whole, before the next is written.
    ASSERT_TRUE(test::WaitFor([&] {
      wire += client.Receive(1, 20ms);
      // Parses whole chunks off the front of wire: a hex size line, that many bytes, then CRLF.
      // For example, "1a\r\n" announces 26 bytes and needs line + 2 + 26 + 2 bytes in hand. It
      // returns false until a full chunk is there, and true once the decoded text has caught up
      // with every event written.
      for (;;) {
        const std::size_t line = wire.find("\r\n");
        if (line == std::string::npos) return false;
        const std::size_t size = std::stoul(wire.substr(0, line), nullptr, 16);
        if (wire.size() < line + 2 + size + 2) return false;
        EXPECT_TRUE(decoder.Put(wire.substr(line + 2, size)));
        wire.erase(0, line + 2 + size + 2);
        if (decoder.Text() == expected) return true;
      }
    }));
  }
  // Ends the streamed answer once all three events have been checked.
  events_writer->End();
}

}  // namespace
}  // namespace kiv
