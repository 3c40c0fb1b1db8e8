#include "http2/http2_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/coded_body.h"
#include "http/memory_cycle.h"
#include "http/stream_writer.h"
#include "http2/client_frames.h"
#include "io/memory_io_handler.h"

namespace kiv {
namespace {

using test::Data;
using test::HeaderEncoder;
using test::Preface;
using test::RawFrame;
using test::ReadServerFrames;
using test::Reset;
using test::ServerFrames;
using test::StreamAnswer;

// An in-memory connection whose client falls silent, and stays connected,
// once its input has been read: a wait for it lets the wait's time pass on
// the handler's clock, so time limits show without waiting.
class SilentClient : public TKvIOHandlerMemory {
 public:
  using TKvIOHandlerMemory::TKvIOHandlerMemory;
  bool WaitReadable(std::int32_t ATimeout) override {
    if (InputLeft() > 0) return true;
    if (ATimeout < 0) throw rtl::Exception("the client stays silent and the wait has no limit");
    AdvanceClockTo(ClockMilliseconds() + ATimeout);
    return false;
  }
};

// A server over in-memory connections with HTTP/2 on, whose handler answers
// with what it was given and notes each call.
class HTTP2Test : public ::testing::Test {
 protected:
  HTTP2Test() {
    Server = NewComponent<test::MemoryCycleServer>();
    EnableHTTP2(*Server);
    Server->OnCommandGet = [this](TKvContext&, TKvHTTPRequestInfo& ARequest,
                                  TKvHTTPResponseInfo& AResponse) {
      std::string seen = ARequest.Method() + " " + ARequest.DocumentPath() + " " +
                         ARequest.ProtocolVersion() + " host=" + ARequest.Host();
      if (!ARequest.CredentialUser().empty()) seen += " user=" + ARequest.CredentialUser();
      for (const std::string& param : ARequest.ParamList()) seen += " " + param;
      for (int i = 0; i < ARequest.ReceivedCookies().Count(); ++i) {
        seen += " cookie:" + ARequest.ReceivedCookies().CookieAt(i).Name();
      }
      if (!ARequest.BodyText().empty()) {
        seen += " body=" + std::to_string(ARequest.BodyText().size());
      }
      Seen.push_back(seen);
      AResponse.SetContentType("text/plain");
      AResponse.SetReplyText("hello " + ARequest.DocumentPath());
    };
    Server->OnAccess = [this](TKvContext&, const TKvHTTPAccessRecord& ARecord) {
      Records.push_back(ARecord.RequestLine + " " + std::to_string(ARecord.Status) + " " +
                        std::to_string(ARecord.BodyBytes));
    };
  }

  // What the server answered to AInput (preface included), whole.
  ServerFrames Exchange(const std::string& AInput, std::int32_t AChunk = 0, bool AParking = false) {
    Wire = Server->Serve(AInput, AChunk, AParking);
    return ReadServerFrames(Wire);
  }

  // The same over a connection that stays open and silent after AInput,
  // served by a thread of its own; VElapsed: the time that passed.
  ServerFrames ExchangeHeldOpen(const std::string& AInput, std::int64_t& VElapsed) {
    auto io = NewComponent<SilentClient>();
    io->SetInput(AInput);
    io->SetHoldOpen(true);
    const std::int64_t start = io->ClockMilliseconds();
    Wire = Server->ServeOver(*io);
    VElapsed = io->ClockMilliseconds() - start;
    return ReadServerFrames(Wire);
  }

  std::unique_ptr<test::MemoryCycleServer> Server;
  HeaderEncoder Encoder;
  std::vector<std::string> Seen;
  std::vector<std::string> Records;
  std::string Wire;
};

// Frames in, frames and handler calls out: each request reaches the
// handler as the HTTP/1.1 one would, and its answer comes back on its stream.
TEST_F(HTTP2Test, RequestsReachTheHandlersAsOverHTTP11) {
  Server->SetMaximumHeaderSize(1024);
  Server->SetMaximumRequestBodySize(16);
  Server->SetSessionState(false);
  struct Case {
    const char* Name;
    std::function<std::string(HeaderEncoder&)> Frames;  // stream 1
    int Status;
    std::string Body;
    std::string Seen;  // empty: the handler is not called
  };
  const Case cases[] = {
      {"get with a query", [](HeaderEncoder& E) { return E.Request(1, "GET", "/a?x=1"); }, 200,
       "hello /a", "GET /a HTTP/2.0 host=example.test x=1"},
      {"head: the fields, no body", [](HeaderEncoder& E) { return E.Request(1, "HEAD", "/h"); },
       200, "", "HEAD /h HTTP/2.0 host=example.test"},
      {"a form posted in two DATA frames",
       [](HeaderEncoder& E) {
         return E.Request(1, "POST", "/f", {{"content-type", "application/x-www-form-urlencoded"}},
                          false) +
                Data(1, "a=1&", false) + Data(1, "b=2", true);
       },
       200, "hello /f", "POST /f HTTP/2.0 host=example.test a=1 b=2 body=7"},
      {"basic credentials and two cookie fields",
       [](HeaderEncoder& E) {
         return E.Request(
             1, "GET", "/c",
             {{"authorization", "Basic dXNlcjpwYXNz"}, {"cookie", "one=1"}, {"cookie", "two=2"}});
       },
       200, "hello /c", "GET /c HTTP/2.0 host=example.test user=user cookie:one cookie:two"},
      {"a header list past the head limit: 431",
       [](HeaderEncoder& E) {
         return E.Request(1, "GET", "/big", {{"x-big", std::string(2000, 'a')}});
       },
       431, "", ""},
      {"a body past the body limit: 413",
       [](HeaderEncoder& E) {
         return E.Request(1, "POST", "/up", {}, false) + Data(1, std::string(40, 'b'), true);
       },
       413, "", ""},
      {"a declared length past the body limit: 413",
       [](HeaderEncoder& E) {
         return E.Request(1, "POST", "/up", {{"content-length", "100"}}, false) +
                Data(1, std::string(100, 'b'), true);
       },
       413, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Seen.clear();
    HeaderEncoder encoder;
    const ServerFrames out = Exchange(Preface() + c.Frames(encoder));
    ASSERT_FALSE(out.Malformed);
    ASSERT_EQ(out.Streams.count(1), 1u);
    const test::StreamAnswer& answer = out.Streams.at(1);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_TRUE(answer.Ended);
    if (c.Status == 200) {
      EXPECT_EQ(answer.Body, c.Body);
    }
    EXPECT_EQ(answer.Fields.count("connection"), 0u);
    if (c.Seen.empty()) {
      EXPECT_TRUE(Seen.empty());
    } else {
      ASSERT_EQ(Seen.size(), 1u);
      EXPECT_EQ(Seen[0], c.Seen);
    }
  }
}

TEST_F(HTTP2Test, AdvertisesItsLimitsAndLogsEachStreamAsHTTP20) {
  // One after the other: the encoder's table goes from block to block.
  std::string input = Preface();
  input += Encoder.Request(1, "GET", "/x");
  input += Encoder.Request(3, "GET", "/yy");
  const ServerFrames out = Exchange(input);
  EXPECT_EQ(out.Settings.at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_EQ(out.Settings.at(NGHTTP2_SETTINGS_HEADER_TABLE_SIZE), 4096u);
  EXPECT_EQ(out.Settings.at(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            static_cast<std::uint32_t>(Server->MaximumHeaderSize()));
  EXPECT_EQ(out.Settings.at(NGHTTP2_SETTINGS_ENABLE_PUSH), 0u);
  EXPECT_EQ(Records, (std::vector<std::string>{"GET /x HTTP/2.0 200 8", "GET /yy HTTP/2.0 200 9"}));
}

// However the bytes arrive (whole, a byte at a time with a thread waiting,
// a byte per arrival with the connection parked between), the answers are
// the same.
TEST_F(HTTP2Test, SplitAtEveryByteGivesTheSameAnswers) {
  std::string input = Preface();
  input += Encoder.Request(1, "GET", "/one");
  input += Encoder.Request(3, "POST", "/two",
                           {{"content-type", "application/x-www-form-urlencoded"}}, false);
  input += Data(3, "k=v", true);
  const ServerFrames whole = Exchange(input);
  ASSERT_EQ(whole.Streams.size(), 2u);
  for (const bool parking : {false, true}) {
    SCOPED_TRACE(parking ? "parked between bytes" : "waiting between bytes");
    Seen.clear();
    const ServerFrames split = Exchange(input, 1, parking);
    ASSERT_EQ(split.Streams.size(), 2u);
    for (const auto& [id, answer] : whole.Streams) {
      EXPECT_EQ(split.Streams.at(id).Status, answer.Status);
      EXPECT_EQ(split.Streams.at(id).Body, answer.Body);
      EXPECT_TRUE(split.Streams.at(id).Ended);
    }
    EXPECT_EQ(Seen.size(), 2u);
  }
}

// A body of unknown length ends with its stream, never in chunks (a stream
// coded on the fly is one).
TEST_F(HTTP2Test, BodiesOfUnknownLengthEndWithTheirStream) {
  TKvCompressionSettings compression;
  compression.Enabled = true;
  Server->SetCompression(compression);
  const std::string text(5000, 'a');
  Server->OnCommandGet = [&](TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo& AResponse) {
    AResponse.SetContentType("text/plain");
    auto* stream = new rtl::MemoryStream();
    stream->WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    AResponse.SetReplyStream(stream);
  };
  // One after another: the header table changes with each.
  std::string input =
      Preface() + Encoder.Request(1, "GET", "/coded", {{"accept-encoding", "gzip"}});
  input += Encoder.Request(3, "GET", "/plain");
  const ServerFrames out = Exchange(input);
  ASSERT_EQ(out.Streams.count(1), 1u);
  EXPECT_EQ(out.Streams.at(1).Fields.count("transfer-encoding"), 0u);
  EXPECT_EQ(out.Streams.at(1).Fields.at("content-encoding"), "gzip");
  EXPECT_EQ(test::Decode(TKvContentCoding::ccGzip, out.Streams.at(1).Body), text);
  EXPECT_TRUE(out.Streams.at(1).Ended);
  EXPECT_EQ(out.Streams.at(3).Body, text);
}

// A streamed answer's pieces are its stream's DATA, coded as they come when
// the client asks; its end is the stream's, and a writer that gives up (or
// is left when the connection ends) hears that its client is gone.
TEST_F(HTTP2Test, StreamedAnswersEndAsTheirWriterDoes) {
  TKvCompressionSettings compression;
  compression.Enabled = true;
  Server->SetCompression(compression);
  struct Case {
    const char* Name;
    std::string Method;
    test::TFields Fields;
    std::function<void(TKvHTTPStreamWriter&)> Write;  // in the handler, after Start
    std::string Body;                                 // decoded
    bool Ended;
    std::int64_t ResetCode;
    int Gone;
  };
  const auto pieces = [](TKvHTTPStreamWriter& AWriter) {
    AWriter.Write(std::string_view("one,"));
    AWriter.Write(std::string(3000, 'p'));
    AWriter.Write(std::string_view(",two"));
    AWriter.End();
  };
  const Case cases[] = {
      {"pieces, then the end",
       "GET",
       {},
       pieces,
       "one," + std::string(3000, 'p') + ",two",
       true,
       -1,
       0},
      {"coded as it goes",
       "GET",
       {{"accept-encoding", "gzip"}},
       pieces,
       "one," + std::string(3000, 'p') + ",two",
       true,
       -1,
       0},
      {"HEAD: the head alone", "HEAD", {}, pieces, "", true, -1, 0},
      {"dropped: the stream is reset",
       "GET",
       {},
       [](TKvHTTPStreamWriter& AWriter) {
         AWriter.Write(std::string_view("x"));
         AWriter.Drop();
       },
       "",
       false,
       NGHTTP2_INTERNAL_ERROR,
       1},
      {"still open when the connection ends",
       "GET",
       {},
       [](TKvHTTPStreamWriter& AWriter) { AWriter.Write(std::string_view("a")); },
       "a",
       false,
       -1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int gone = 0;
    Server->OnCommandGet = [&](TKvContext&, TKvHTTPRequestInfo& ARequest,
                               TKvHTTPResponseInfo& AResponse) {
      AResponse.SetContentType("text/plain");
      if (ARequest.DocumentPath() == "/other") {
        AResponse.SetReplyText("other");
        return;
      }
      auto writer = std::make_shared<TKvHTTPStreamWriter>();
      writer->OnClientGone = [&gone](TKvHTTPStreamWriter&) { ++gone; };
      writer->Start(AResponse);
      c.Write(*writer);
    };
    Server->OnCommandOther = Server->OnCommandGet;
    HeaderEncoder encoder;
    // The client's windows take all: only the writer decides.
    std::string input = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                        test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}}) +
                        RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, test::Word(1 << 20));
    input += encoder.Request(1, c.Method, "/s", c.Fields);
    input += encoder.Request(3, "GET", "/other");
    const ServerFrames out = Exchange(input);
    ASSERT_FALSE(out.Malformed);
    const test::StreamAnswer& answer = out.Streams.at(1);
    EXPECT_EQ(answer.ResetCode, c.ResetCode);
    EXPECT_EQ(answer.Ended, c.Ended);
    EXPECT_EQ(answer.Fields.count("transfer-encoding"), 0u);
    if (c.ResetCode < 0) {
      EXPECT_EQ(answer.Status, 200);
      const bool coded = answer.Fields.count("content-encoding") == 1;
      EXPECT_EQ(coded, !c.Fields.empty());
      EXPECT_EQ(coded ? test::Decode(TKvContentCoding::ccGzip, answer.Body) : answer.Body, c.Body);
    }
    // Stream 3 is served beside it, whatever became of stream 1.
    EXPECT_EQ(out.Streams.at(3).Body, "other");
    EXPECT_EQ(gone, c.Gone);
  }
}

// An answer goes as the peer's windows allow and no further: a client that
// opened 1000 bytes of window gets 1000 bytes, then as much more as it opens.
TEST_F(HTTP2Test, AnswersFollowThePeersWindow) {
  Server->OnCommandGet = [](TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo& AResponse) {
    AResponse.SetReplyText(std::string(100000, 'z'));
  };
  const std::string open = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                           test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}}) +
                           Encoder.Request(1, "GET", "/");
  ServerFrames out = Exchange(open);
  EXPECT_EQ(out.Streams.at(1).Status, 200);
  EXPECT_EQ(out.Streams.at(1).Body.size(), 1000u);
  EXPECT_FALSE(out.Streams.at(1).Ended);

  HeaderEncoder again;
  out = Exchange(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                 test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}}) +
                 again.Request(1, "GET", "/") +
                 RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 1, test::Word(2500)));
  EXPECT_EQ(out.Streams.at(1).Body.size(), 3500u);
}

// A file goes from the file into DATA frames as large as the frame size
// allows, however many streams share the connection's batches, and one that
// ends before its announced length resets its own stream only.
TEST_F(HTTP2Test, FilesGoInFullFramesAndAShortFileResetsItsStream) {
  char path[] = "/tmp/kiv-http2-file-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  Server->OnCommandGet = [&](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                             TKvHTTPResponseInfo& AResponse) {
    const std::int64_t size = std::stoll(ARequest.DocumentPath().substr(1));
    // Past the file's end: the file ends before its length does.
    const std::int64_t sent = std::min<std::int64_t>(size, 120000);
    AResponse.SetContentLength(sent);
    AResponse.SendHeader();
    AContext.Connection()->IOHandler()->SendFileRange(file, 0, sent);
  };
  const std::vector<std::int64_t> sizes = {10240, 100000, 1, 16384, 16385, 120000, 40000};
  std::string input = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                      test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7FFFFFFF}}) +
                      RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, test::Word(0x7FFFFFFF - 65535));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    input += Encoder.Request(static_cast<std::int32_t>(2 * i + 1), "GET",
                             "/" + std::to_string(sizes[i]));
  }
  const ServerFrames out = Exchange(input);
  close(file);
  unlink(path);
  EXPECT_FALSE(out.Malformed);
  EXPECT_FALSE(out.GoAway);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::int64_t size = sizes[i];
    SCOPED_TRACE("a file of " + std::to_string(size));
    const StreamAnswer& answer = out.Streams.at(static_cast<std::int32_t>(2 * i + 1));
    EXPECT_EQ(answer.Status, 200);
    if (size > static_cast<std::int64_t>(content.size())) {
      EXPECT_EQ(answer.ResetCode, NGHTTP2_INTERNAL_ERROR);
      EXPECT_FALSE(answer.Ended);
      continue;
    }
    EXPECT_TRUE(answer.Ended);
    EXPECT_EQ(answer.Body, content.substr(0, static_cast<std::size_t>(size)));
    ASSERT_FALSE(answer.DataFrames.empty());
    for (std::size_t frame = 0; frame + 1 < answer.DataFrames.size(); ++frame) {
      EXPECT_EQ(answer.DataFrames[frame], 16384u) << "frame " << frame;
    }
  }
}

// A handler that writes its body piece by piece past the stream's output
// limit waits for its peer as it would on a connection of its own: the
// pieces go as the peer's window opens, and a peer that opens none fails the
// handler's write at the send limit, with little queued.
TEST_F(HTTP2Test, AHandlerWritingPastTheLimitWaitsForItsPeer) {
  constexpr std::int64_t kBody = 2 << 20;
  constexpr std::int64_t kPiece = 16 * 1024;
  std::int64_t written = 0;
  bool failed = false;
  Server->OnCommandGet = [&](TKvContext& AContext, TKvHTTPRequestInfo&,
                             TKvHTTPResponseInfo& AResponse) {
    written = 0;
    failed = false;
    AResponse.SetContentLength(kBody);
    AResponse.SendResponse();
    try {
      for (; written < kBody; written += kPiece) {
        AContext.Connection()->IOHandler()->SendBytes(
            TBytes(static_cast<std::size_t>(kPiece), 'h'));
      }
    } catch (...) {
      failed = true;
      throw;
    }
  };
  Server->SetSendTimeout(2000);
  Server->SetIdleTimeout(1000);
  // Windows that take it all.
  HeaderEncoder open_encoder;
  ServerFrames out =
      Exchange(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
               test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7FFFFFFF}}) +
               RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, test::Word(0x7FFFFFFF - 65535)) +
               open_encoder.Request(1, "GET", "/"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(out.Streams.at(1).Body.size(), static_cast<std::size_t>(kBody));
  EXPECT_TRUE(out.Streams.at(1).Ended);

  // The first window only, and then silence.
  std::int64_t elapsed = 0;
  out = ExchangeHeldOpen(Preface() + Encoder.Request(1, "GET", "/"), elapsed);
  EXPECT_TRUE(failed);
  EXPECT_LE(written, 65535 + TKvHTTP2Limits{}.StreamOutputLimit + 2 * kPiece);
  EXPECT_EQ(out.Streams.at(1).Body.size(), 65535u);
  EXPECT_EQ(out.Streams.at(1).ResetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_GE(elapsed, 2000);
}

// A client that ends its side after its request still gets the answer,
// however slowly it takes it (a few KiB between the connection's parks).
TEST_F(HTTP2Test, AClientThatStopsSendingStillGetsItsAnswer) {
  Server->OnCommandGet = [](TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo& AResponse) {
    AResponse.SetReplyText(std::string(300000, 'z'));
  };
  Server->RoomPerPark = 4096;
  std::string input = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                      test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}}) +
                      RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, test::Word(1 << 20));
  input += Encoder.Request(1, "GET", "/");
  const ServerFrames out = Exchange(input, 0, true);
  EXPECT_EQ(out.Streams.at(1).Body.size(), 300000u);
  EXPECT_TRUE(out.Streams.at(1).Ended);
  EXPECT_GT(Server->OutputParks, 10);
}

// A request body larger than the stream's and the connection's windows is
// taken whole: the windows open as the body stream takes the bytes.
TEST_F(HTTP2Test, RequestBodiesOpenTheWindowAsTheyAreTaken) {
  Server->SetMaximumRequestBodySize(4 * 1024 * 1024);
  std::string input = Preface() + Encoder.Request(1, "POST", "/up", {}, false);
  const std::string piece(16384, 'u');
  constexpr int kPieces = 128;  // 2 MiB: past the stream's and the connection's window
  for (int i = 0; i < kPieces; ++i) input += Data(1, piece, i + 1 == kPieces);
  const ServerFrames out = Exchange(input);
  EXPECT_FALSE(out.GoAway);
  EXPECT_EQ(out.Streams.at(1).Status, 200);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_NE(Seen[0].find("body=" + std::to_string(kPieces * piece.size())), std::string::npos);
}

// The attacks known on HTTP/2 and what each costs: a GOAWAY that ends the
// connection, with the handlers not run and the answers queued bounded.
TEST_F(HTTP2Test, FloodsEndTheConnectionWithGoAway) {
  struct Case {
    const char* Name;
    std::function<std::string(HeaderEncoder&)> Frames;
    std::uint32_t Code;
  };
  const Case cases[] = {
      {"rapid reset: streams opened and reset at once",
       [](HeaderEncoder& E) {
         std::string frames;
         for (std::int32_t id = 1; id < 2000; id += 2) {
           frames += E.Request(id, "GET", "/", {}, false) + Reset(id);
         }
         return frames;
       },
       NGHTTP2_INTERNAL_ERROR},
      {"a header block in endless CONTINUATION frames",
       [](HeaderEncoder& E) {
         std::string frames =
             RawFrame(NGHTTP2_HEADERS, 0, 1, E.Block({{":method", "GET"}, {":path", "/"}}));
         for (int i = 0; i < 1000; ++i) {
           frames += RawFrame(NGHTTP2_CONTINUATION, 0, 1, E.Block({{"x-a", "b"}}));
         }
         return frames;
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"SETTINGS frames faster than their acknowledgements go",
       [](HeaderEncoder&) {
         std::string frames;
         for (int i = 0; i < 5000; ++i) frames += test::Settings({});
         return frames;
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PING frames faster than their answers go",
       [](HeaderEncoder&) {
         std::string frames;
         for (int i = 0; i < 5000; ++i) frames += test::Ping();
         return frames;
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"a header table larger than advertised",
       [](HeaderEncoder&) {
         // A dynamic table size update to 65536 (the advertised size is 4096).
         const std::string block = std::string("\x3f\xe1\xff\x03", 4) + "\x82\x84\x86";
         return RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                         block);
       },
       NGHTTP2_COMPRESSION_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Seen.clear();
    HeaderEncoder encoder;
    const ServerFrames out = Exchange(Preface() + c.Frames(encoder));
    EXPECT_TRUE(out.GoAway);
    EXPECT_EQ(out.GoAwayCode, c.Code);
    EXPECT_TRUE(Seen.empty());
    // What was answered before the end is bounded by the outbound limit.
    EXPECT_LE(out.SettingsAcks + out.PingAcks, 1001);
  }
}

// A header block of one-byte references to a large entry of the table
// decodes to a thousand times its size. Well past the head limit its stream
// is reset, in the head or in the trailers, instead of the whole block being
// decoded and checked; the connection goes on.
TEST_F(HTTP2Test, HeaderBlocksThatInflateResetTheirStream) {
  Server->SetMaximumHeaderSize(1024);
  const test::TFields large = {{"x-large", std::string(900, 'a')}};
  const test::TFields inflating(1000, large.front());
  // The first request puts the field in both tables and is answered.
  std::string input = Preface() + Encoder.Request(1, "GET", "/", large);
  input += Encoder.Request(3, "GET", "/", inflating);
  input += Encoder.Request(5, "POST", "/", {}, false) +
           RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 5,
                    Encoder.Block(inflating));
  input += Encoder.Request(7, "GET", "/");
  const ServerFrames out = Exchange(input);
  EXPECT_FALSE(out.GoAway);
  ASSERT_EQ(out.Streams.size(), 4u);
  EXPECT_EQ(out.Streams.at(1).Status, 200);
  for (const std::int32_t id : {3, 5}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(out.Streams.at(id).Status, 0);
    EXPECT_EQ(out.Streams.at(id).ResetCode, NGHTTP2_INTERNAL_ERROR);
  }
  EXPECT_EQ(out.Streams.at(7).Status, 200);
}

// The 101st stream open at once is refused; the 100 before it stay open
// (their requests not whole yet) and the connection goes on.
TEST_F(HTTP2Test, StreamsPastTheAdvertisedLimitAreRefused) {
  std::string input = Preface();
  for (std::int32_t id = 1; id <= 2 * 101; id += 2) {
    input += Encoder.Request(id, "GET", "/", {}, false);
  }
  const ServerFrames out = Exchange(input);
  ASSERT_EQ(out.Streams.size(), 1u);
  EXPECT_EQ(out.Streams.begin()->first, 201);
  EXPECT_EQ(out.Streams.begin()->second.ResetCode, NGHTTP2_REFUSED_STREAM);
  EXPECT_FALSE(out.GoAway);
  EXPECT_TRUE(Seen.empty());
}

// A stream whose request stops coming is reset at the body limit; a
// connection with no stream open ends at the idle limit, with a GOAWAY.
TEST_F(HTTP2Test, TimeLimitsEndStreamsAndIdleConnections) {
  Server->SetBodyTimeout(3000);
  Server->SetIdleTimeout(5000);
  std::int64_t elapsed = 0;
  ServerFrames out = ExchangeHeldOpen(Preface(), elapsed);
  EXPECT_TRUE(out.GoAway);
  EXPECT_EQ(out.GoAwayCode, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_GE(elapsed, 5000);
  EXPECT_LT(elapsed, 6000);

  HeaderEncoder encoder;
  out = ExchangeHeldOpen(
      Preface() + encoder.Request(1, "POST", "/slow", {}, false) + Data(1, "part", false), elapsed);
  EXPECT_EQ(out.Streams.at(1).ResetCode, NGHTTP2_CANCEL);
  EXPECT_TRUE(out.GoAway);
  EXPECT_GE(elapsed, 3000 + 5000);
  EXPECT_TRUE(Seen.empty());
}

// A connection that does not open with the preface is HTTP/1.1 as before.
TEST_F(HTTP2Test, HTTP11ClientsAreServedAsBefore) {
  const std::string wire = Server->Serve(
      "GET /old HTTP/1.1\r\nHost: a\r\nUpgrade: h2c\r\nConnection: Upgrade, "
      "HTTP2-Settings\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n");
  EXPECT_EQ(wire.substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0], "GET /old HTTP/1.1 host=a");
}

}  // namespace
}  // namespace kiv
