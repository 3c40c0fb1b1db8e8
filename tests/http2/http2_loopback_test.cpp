#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/http_server.h"
#include "http/stream_writer.h"
#include "http2/client_frames.h"
#include "http2/http2_connection.h"
#include "server/event_scheduler.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"

namespace kiv {
namespace {

using test::Data;
using test::HeaderEncoder;
using test::LoopbackClient;
using test::Preface;
using test::ReadServerFrames;
using test::ServerFrames;

// Reads what the server sends until ADone holds for the frames so far, the
// connection closes or the time is up; answers the frames.
ServerFrames ReadUntil(LoopbackClient& AClient, std::string& VWire,
                       const std::function<bool(const ServerFrames&)>& ADone,
                       std::chrono::milliseconds ATimeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  ServerFrames frames = ReadServerFrames(VWire);
  while (!ADone(frames) && std::chrono::steady_clock::now() < deadline) {
    const std::string more = AClient.Receive(1, std::chrono::milliseconds(100));
    if (more.empty()) {
      if (AClient.ClosedByPeer(std::chrono::milliseconds(1))) break;
      continue;
    }
    VWire += more;
    frames = ReadServerFrames(VWire);
  }
  return frames;
}

// Stream AId's answer so far (an empty one before its first frame).
test::StreamAnswer StreamOf(const ServerFrames& AFrames, std::int32_t AId) {
  const auto found = AFrames.Streams.find(AId);
  return found == AFrames.Streams.end() ? test::StreamAnswer{} : found->second;
}

// The same server under both engines: the event scheduler (one worker, so a
// connection that held it would stop every other) and a thread per connection.
class HTTP2LoopbackTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Server = NewComponent<TKvHTTPServer>();
    if (GetParam()) {
      auto* engine = NewOwnedComponent<TKvSchedulerOfEvents>(Server.get());
      engine->SetWorkerCount(1);
      Server->SetScheduler(engine);
    }
    EnableHTTP2(*Server);
    Server->OnCommandGet = [this](TKvContext&, TKvHTTPRequestInfo& ARequest,
                                  TKvHTTPResponseInfo& AResponse) {
      if (ARequest.DocumentPath() == "/stream") {
        auto writer = std::make_shared<TKvHTTPStreamWriter>();
        writer->OnClientGone = [this](TKvHTTPStreamWriter&) {
          std::lock_guard<std::mutex> lock(Lock);
          ++Gone;
          WriterCame.notify_all();
        };
        writer->Start(AResponse);
        std::lock_guard<std::mutex> lock(Lock);
        Writer = writer;
        WriterCame.notify_all();
        return;
      }
      AResponse.SetReplyText(ARequest.DocumentPath() == "/big" ? std::string(8 << 20, 'x')
                                                               : "hi " + ARequest.BodyText());
    };
    Port = test::ListenOnLoopback(*Server);
  }
  void TearDown() override { Server->SetActive(false); }

  // The writer of the last "/stream" request, once its handler has run.
  std::shared_ptr<TKvHTTPStreamWriter> TakeWriter() {
    std::unique_lock<std::mutex> lock(Lock);
    WriterCame.wait_for(lock, std::chrono::seconds(5), [this] { return Writer != nullptr; });
    return std::exchange(Writer, nullptr);
  }

  std::unique_ptr<TKvHTTPServer> Server;
  int Port = 0;
  std::mutex Lock;
  std::condition_variable WriterCame;
  std::shared_ptr<TKvHTTPStreamWriter> Writer;  // guarded by Lock
  int Gone = 0;                                 // guarded by Lock
};

// At a stop the client learns at once that no new stream is taken; the
// stream it has open is finished, and then the last GOAWAY names it.
TEST_P(HTTP2LoopbackTest, DrainFinishesOpenStreamsBetweenTwoGoAways) {
  LoopbackClient client("127.0.0.1", Port);
  HeaderEncoder encoder;
  ASSERT_TRUE(client.Send(Preface() + encoder.Request(1, "POST", "/up", {}, false)));
  std::string wire;
  // The server's SETTINGS: the connection is HTTP/2 and the stream open.
  ReadUntil(client, wire, [](const ServerFrames& AFrames) { return !AFrames.Settings.empty(); });
  Server->BeginDrain();
  ServerFrames frames =
      ReadUntil(client, wire, [](const ServerFrames& AFrames) { return AFrames.GoAway; });
  ASSERT_TRUE(frames.GoAway);
  EXPECT_EQ(frames.GoAwayLastStream, 0x7FFFFFFF);
  ASSERT_TRUE(client.Send(Data(1, "body", true)));
  frames =
      ReadUntil(client, wire, [](const ServerFrames& AFrames) { return AFrames.GoAwayCount >= 2; });
  EXPECT_EQ(frames.Streams[1].Status, 200);
  EXPECT_EQ(frames.Streams[1].Body, "hi body");
  EXPECT_EQ(frames.GoAwayCount, 2);
  EXPECT_EQ(frames.GoAwayLastStream, 1);
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_TRUE(Server->WaitDrained(5000));
}

// A connection with no stream open hears of a stop too: a GOAWAY naming the
// last stream it opened, then the close.
TEST_P(HTTP2LoopbackTest, DrainSaysGoAwayToIdleConnections) {
  LoopbackClient client("127.0.0.1", Port);
  HeaderEncoder encoder;
  ASSERT_TRUE(client.Send(Preface() + encoder.Request(1, "GET", "/small")));
  std::string wire;
  ReadUntil(client, wire, [](const ServerFrames& F) { return StreamOf(F, 1).Ended; });
  Server->BeginDrain();
  const ServerFrames frames =
      ReadUntil(client, wire, [](const ServerFrames& AFrames) { return AFrames.GoAway; });
  ASSERT_TRUE(frames.GoAway);
  EXPECT_EQ(frames.GoAwayCode, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(frames.GoAwayLastStream, 1);
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_TRUE(Server->WaitDrained(5000));
}

// A client that asks for a large answer and reads none of it holds its
// stream's window, not the server: another client is answered at once.
TEST_P(HTTP2LoopbackTest, AStalledReaderHoldsNoWorker) {
  LoopbackClient stalled("127.0.0.1", Port, 4096);
  HeaderEncoder stalled_encoder;
  ASSERT_TRUE(
      stalled.Send(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                   test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7FFFFFFF}}) +
                   test::RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, test::Word(0x7FFFFFFF - 65535)) +
                   stalled_encoder.Request(1, "GET", "/big")));

  const auto start = std::chrono::steady_clock::now();
  LoopbackClient other("127.0.0.1", Port);
  HeaderEncoder encoder;
  ASSERT_TRUE(other.Send(Preface() + encoder.Request(1, "GET", "/small")));
  std::string wire;
  const ServerFrames frames = ReadUntil(other, wire, [](const ServerFrames& AFrames) {
    return AFrames.Streams.count(1) == 1 && AFrames.Streams.at(1).Ended;
  });
  EXPECT_EQ(frames.Streams.at(1).Body, "hi ");
  // Held, the other client would wait for the send limit; the margin is for
  // the 8 MiB answer made first, which a sanitizer makes slow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kAtOnce = std::chrono::seconds(3);
#else
  constexpr auto kAtOnce = std::chrono::seconds(1);
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
}

// A streamed answer written from another thread goes out piece by piece as
// it is written, the connection's other streams answered meanwhile; a reset
// from the client tells the writer that its client is gone.
TEST_P(HTTP2LoopbackTest, StreamedAnswersFlowAsWrittenAndHearOfResets) {
  LoopbackClient client("127.0.0.1", Port);
  HeaderEncoder encoder;
  ASSERT_TRUE(client.Send(Preface() + encoder.Request(1, "GET", "/stream")));
  const std::shared_ptr<TKvHTTPStreamWriter> writer = TakeWriter();
  ASSERT_NE(writer, nullptr);
  std::string wire;
  ServerFrames frames =
      ReadUntil(client, wire, [](const ServerFrames& F) { return StreamOf(F, 1).Status == 200; });
  EXPECT_EQ(frames.Streams[1].Status, 200);
  EXPECT_EQ(writer->Write(std::string_view("data: one\n\n")), TKvStreamWriteResult::swQueued);
  frames =
      ReadUntil(client, wire, [](const ServerFrames& F) { return !StreamOf(F, 1).Body.empty(); });
  EXPECT_EQ(frames.Streams[1].Body, "data: one\n\n");
  // The waiting stream holds nothing up.
  ASSERT_TRUE(client.Send(encoder.Request(3, "GET", "/small")));
  frames = ReadUntil(client, wire, [](const ServerFrames& F) { return StreamOf(F, 3).Ended; });
  EXPECT_EQ(frames.Streams[3].Body, "hi ");
  EXPECT_FALSE(frames.Streams[1].Ended);
  writer->Write(std::string_view("data: two\n\n"));
  writer->End();
  frames = ReadUntil(client, wire, [](const ServerFrames& F) { return StreamOf(F, 1).Ended; });
  EXPECT_EQ(frames.Streams[1].Body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(StreamOf(frames, 1).ResetCode, -1);

  ASSERT_TRUE(client.Send(encoder.Request(5, "GET", "/stream")));
  const std::shared_ptr<TKvHTTPStreamWriter> reset = TakeWriter();
  ASSERT_NE(reset, nullptr);
  ASSERT_TRUE(client.Send(test::Reset(5)));
  {
    std::unique_lock<std::mutex> lock(Lock);
    WriterCame.wait_for(lock, std::chrono::seconds(5), [this] { return Gone > 0; });
    EXPECT_EQ(Gone, 1);
  }
  EXPECT_TRUE(reset->ClientGone());
  EXPECT_EQ(reset->Write(std::string_view("late")), TKvStreamWriteResult::swEnded);
}

// A writer faster than its client (whose window stays shut) is held back:
// what it may queue is bounded, and the stream ends at the send limit.
TEST_P(HTTP2LoopbackTest, AWriterFasterThanItsClientIsHeldBack) {
  // Set while the server stands still: its connections read it.
  Server->SetActive(false);
  Server->SetSendTimeout(300);
  Port = test::ListenOnLoopback(*Server);
  LoopbackClient client("127.0.0.1", Port);
  HeaderEncoder encoder;
  ASSERT_TRUE(client.Send(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                          test::Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}) +
                          encoder.Request(1, "GET", "/stream")));
  const std::shared_ptr<TKvHTTPStreamWriter> writer = TakeWriter();
  ASSERT_NE(writer, nullptr);
  const std::string piece(16 * 1024, 'w');
  std::int64_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && taken < (64 << 20)) {
    if (!writer->WaitForRoom(piece.size(), 100)) {
      if (!writer->Active()) break;
      continue;
    }
    if (writer->Write(piece) == TKvStreamWriteResult::swQueued) {
      taken += static_cast<std::int64_t>(piece.size());
    }
  }
  // The stream's output limit and the writer's queue, with a piece's slack.
  EXPECT_LE(taken, TKvHTTP2Limits{}.StreamOutputLimit + KvDefaultStreamQueueLimit +
                       2 * static_cast<std::int64_t>(piece.size()));
  EXPECT_TRUE(writer->ClientGone());
  std::string wire;
  const ServerFrames frames =
      ReadUntil(client, wire, [](const ServerFrames& F) { return StreamOf(F, 1).ResetCode >= 0; });
  EXPECT_EQ(frames.Streams.at(1).ResetCode, NGHTTP2_CANCEL);
  EXPECT_TRUE(frames.Streams.at(1).Body.empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, HTTP2LoopbackTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                           return AInfo.param ? std::string("Events") : std::string("Threads");
                         });

}  // namespace
}  // namespace kiv
