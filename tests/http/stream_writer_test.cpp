#include "http/stream_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "server/event_scheduler.h"
#include "support/http_wire.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A streamed answer on loopback, under a thread per connection and under a
// single event worker. The handler starts the answer and hands the writer to
// the test, which writes from its own thread: the writer on another thread is
// every case here.
class StreamWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server = NewComponent<TKvHTTPServer>();
    if (GetParam()) {
      events = NewComponent<TKvSchedulerOfEvents>();
      events->SetWorkerCount(1);
      server->SetScheduler(events.get());
    }
    server->SetKeepAlive(true);
    server->SetSendTimeout(2000);
    server->OnCommandGet = [this](TKvContext&, TKvHTTPRequestInfo& request,
                                  TKvHTTPResponseInfo& response) {
      if (request.DocumentPath() != "/stream") {
        response.SetReplyText("plain");
        return;
      }
      auto writer = std::make_shared<TKvHTTPStreamWriter>();
      writer->SetQueueLimit(queue_limit);
      writer->OnDrained = [this](TKvHTTPStreamWriter&) { ++drained; };
      writer->OnIdle = [this](TKvHTTPStreamWriter& AWriter) {
        ++idle;
        AWriter.Write(std::string_view(":\n"));
      };
      writer->OnClientGone = [this](TKvHTTPStreamWriter&) { ++gone; };
      writer->SetIdleInterval(idle_interval);
      response.SetContentType("text/plain");
      writer->Start(response);
      // Written before the head has gone: it follows the head.
      writer->Write(std::string_view("first"));
      if (drop_at_start) writer->Drop();
      std::lock_guard<std::mutex> lock(mutex);
      current = writer;
    };
    port = test::ListenOnLoopback(*server);
  }

  void TearDown() override { server->SetActive(false); }

  std::shared_ptr<TKvHTTPStreamWriter> AwaitWriter() {
    std::shared_ptr<TKvHTTPStreamWriter> writer;
    test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      writer = current;
      return writer != nullptr;
    });
    return writer;
  }

  // What the client has received until ATail, or the time-out.
  static std::string ReceiveUntil(test::LoopbackClient& AClient, const std::string& ATail,
                                  std::chrono::milliseconds ATimeout = 3s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (!got.ends_with(ATail) && std::chrono::steady_clock::now() < end) {
      got += AClient.Receive(1, 200ms);
    }
    return got;
  }

  // A request of another client on a connection of its own: answered at
  // once, so no worker is held by a streamed answer waiting for its writer.
  void ExpectQuickAnswer() {
    const auto start = std::chrono::steady_clock::now();
    test::LoopbackClient other("127.0.0.1", port);
    ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(other.ReceiveAll(3s).ends_with("\r\n\r\nplain"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }

  std::unique_ptr<TKvSchedulerOfEvents> events;
  std::unique_ptr<TKvHTTPServer> server;
  int port = 0;
  // Set by a test after the server started, read by its handler.
  std::atomic<std::int32_t> queue_limit{KvDefaultStreamQueueLimit};
  std::atomic<std::int32_t> idle_interval{0};
  std::atomic<bool> drop_at_start{false};
  std::atomic<int> drained{0}, idle{0}, gone{0};
  std::mutex mutex;
  std::shared_ptr<TKvHTTPStreamWriter> current;  // guarded by mutex
};

TEST_P(StreamWriterTest, PiecesFromAnotherThreadGoOutChunkedAndTheConnectionIsKeptAlive) {
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto writer = AwaitWriter();
  ASSERT_NE(writer, nullptr);
  const std::string head = ReceiveUntil(client, "5\r\nfirst\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The writer waits; the worker serves others meanwhile.
  ExpectQuickAnswer();
  std::thread producer([&] {
    EXPECT_EQ(writer->Write(std::string_view("abc")), TKvStreamWriteResult::swQueued);
    EXPECT_EQ(writer->Write(std::string(20, 'z')), TKvStreamWriteResult::swQueued);
    writer->End();
  });
  producer.join();
  EXPECT_EQ(ReceiveUntil(client, "0\r\n\r\n"),
            "3\r\nabc\r\n14\r\n" + std::string(20, 'z') + "\r\n0\r\n\r\n");
  EXPECT_EQ(writer->Write(std::string_view("late")), TKvStreamWriteResult::swEnded);
  // The connection reads its next request.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(client.ReceiveAll(3s).ends_with("\r\n\r\nplain"));
  EXPECT_EQ(gone, 0);
}

TEST_P(StreamWriterTest, OnHTTP10TheBodyRunsUntilTheClose) {
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.0\r\n\r\n"));
  const auto writer = AwaitWriter();
  ASSERT_NE(writer, nullptr);
  writer->Write(std::string_view(" and more"));
  writer->End();
  const std::string wire = client.ReceiveAll(3s);
  EXPECT_TRUE(wire.ends_with("\r\n\r\nfirst and more")) << wire;
  EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Transfer-Encoding"), std::string::npos) << wire;
}

TEST_P(StreamWriterTest, HeadGetsTheHeadAloneAndTheWriterEndsAtOnce) {
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto writer = AwaitWriter();
  ASSERT_NE(writer, nullptr);
  const std::string head = ReceiveUntil(client, "\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_TRUE(test::WaitFor([&] { return !writer->Active(); }));
  EXPECT_EQ(writer->Write(std::string_view("x")), TKvStreamWriteResult::swEnded);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(test::WithoutDate(client.ReceiveAll(3s)).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(gone, 0);
}

// A client that leaves, one that stops reading, and an answer the writer
// drops: each ends the writer with OnClientGone, once, on the connection's
// side; writes then answer swEnded and the connection is let go.
TEST_P(StreamWriterTest, AClientThatLeavesEndsTheWriterWithAnEvent) {
  enum class Way { Leaves, StopsReading, Dropped };
  for (const Way way : {Way::Leaves, Way::StopsReading, Way::Dropped}) {
    SCOPED_TRACE(static_cast<int>(way));
    gone = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      current.reset();
    }
    auto client = std::make_unique<test::LoopbackClient>("127.0.0.1", port, 4096);
    ASSERT_TRUE(client->Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto writer = AwaitWriter();
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(ReceiveUntil(*client, "first\r\n").ends_with("first\r\n"));
    switch (way) {
      case Way::Leaves:
        client->Close();
        break;
      case Way::StopsReading:
        // Written as room appears, until the client's buffers are full and
        // the send limit passes.
        for (int i = 0; i < 2000 && writer->Active(); ++i) {
          if (writer->Write(std::string(8192, 's')) == TKvStreamWriteResult::swFull) {
            writer->WaitForRoom(8192, 100);
          }
        }
        break;
      case Way::Dropped:
        writer->Drop();
        EXPECT_TRUE(client->ClosedByPeer(3s));
        break;
    }
    EXPECT_TRUE(test::WaitFor([&] { return gone == 1; }, 8s));
    EXPECT_EQ(writer->Write(std::string_view("x")), TKvStreamWriteResult::swEnded);
    EXPECT_TRUE(writer->ClientGone());
    EXPECT_TRUE(test::WaitFor([&] { return server->LiveContexts()->Count() == 0; }, 5s));
    EXPECT_EQ(gone, 1);
  }
}

// Dropped before its head went out: the head announced a body that never
// comes, so the connection carries nothing more.
TEST_P(StreamWriterTest, AnAnswerDroppedBeforeItsHeadClosesTheConnection) {
  drop_at_start = true;
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(client.ClosedByPeer(3s));
  EXPECT_EQ(gone, 1);
}

TEST_P(StreamWriterTest, AFullQueueRefusesAndDrainsForMore) {
  queue_limit = 16384;
  test::LoopbackClient client("127.0.0.1", port, 4096);
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.0\r\n\r\n"));
  const auto writer = AwaitWriter();
  ASSERT_NE(writer, nullptr);
  // The client reads nothing yet: the system's buffers and the connection's
  // output fill, then the answer's queue, and a write is refused.
  std::size_t written = 5;
  bool refused = false;
  const std::string piece(4096, 'q');
  for (int i = 0; i < 4000 && !refused; ++i) {
    const TKvStreamWriteResult result = writer->Write(std::string_view(piece));
    if (result == TKvStreamWriteResult::swFull) {
      refused = true;
    } else {
      ASSERT_EQ(result, TKvStreamWriteResult::swQueued);
      written += piece.size();
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_LE(writer->Queued(), 16384);
  // Reading makes room: OnDrained, and the rest goes out.
  std::string got = client.Receive(256 * 1024, 500ms);
  EXPECT_TRUE(test::WaitFor([&] {
    got += client.Receive(65536, 50ms);
    return drained > 0;
  }));
  EXPECT_EQ(writer->Write(std::string_view("end")), TKvStreamWriteResult::swQueued);
  written += 3;
  writer->End();
  got += client.ReceiveAll(3s);
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), written);
  EXPECT_TRUE(body.starts_with("firstqqq"));
  EXPECT_TRUE(body.ends_with("qqqend"));
}

// A producer that keeps pace with a client that reads as fast as it can: the
// answer flows for as long as it likes, and the one worker still answers
// others meanwhile.
TEST_P(StreamWriterTest, AProducerAsFastAsItsClientLeavesTheWorkerToOthers) {
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.0\r\n\r\n"));
  const auto writer = AwaitWriter();
  ASSERT_NE(writer, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    while (!stop) got += client.Receive(65536, 50ms).size();
  });
  std::thread producer([&] {
    const std::string piece(16384, 'p');
    while (!stop) {
      if (writer->Write(std::string_view(piece)) == TKvStreamWriteResult::swFull) {
        writer->WaitForRoom(piece.size(), 100);
      }
    }
  });
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) ExpectQuickAnswer();
  stop = true;
  producer.join();
  reader.join();
  writer->End();
  EXPECT_GT(got.load(), 1024u * 1024u);
}

TEST_P(StreamWriterTest, SilenceRaisesOnIdleForAHeartbeat) {
  idle_interval = 100;
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto writer = AwaitWriter();
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(ReceiveUntil(client, "2\r\n:\n\r\n2\r\n:\n\r\n").ends_with(":\n\r\n"));
  EXPECT_GE(idle, 2);
  writer->End();
  EXPECT_TRUE(ReceiveUntil(client, "0\r\n\r\n").ends_with("0\r\n\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Schedulers, StreamWriterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                           return AInfo.param ? "Events" : "ThreadPerConnection";
                         });

}  // namespace
}  // namespace kiv
