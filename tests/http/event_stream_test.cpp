/*
 * Checks how server-sent events are written on the wire and how a live event stream behaves. A
 * table of events is compared against their exact bytes. A loopback HTTP server with one event
 * worker then starts a stream for each GET and publishes it to the fixture under a mutex. The
 * tests wait for that stream with AwaitStream and then either send an event from the test thread
 * and read it back, or flood a client that never reads until the stream gives up on it.
 */
#include "http/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "http/http_server.h"
#include "server/event_scheduler.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Each row pairs an event (ID, name, data, retry) with its exact bytes; a retry of -1 writes no
// retry line, and empty data still writes one "data: " line.
TEST(EventStreamFormat, TableOfEvents) {
  struct Case {
    TKvServerEvent Event;
    std::string Wire;
  } cases[] = {
      {{"", "", "hello", -1}, "data: hello\n\n"},
      {{"", "", "", -1}, "data: \n\n"},
      {{"7", "tick", "12:00:00", -1}, "id: 7\nevent: tick\ndata: 12:00:00\n\n"},
      {{"", "", "", 3000}, "retry: 3000\ndata: \n\n"},
      // Every line end of the data starts a data line of its own.
      {{"", "", "a\nb\r\nc\rd", -1}, "data: a\ndata: b\ndata: c\ndata: d\n\n"},
      {{"", "", "end\n", -1}, "data: end\ndata: \n\n"},
      // An ID or a name cannot end its line early.
      {{"1\n2", "x\r\ndata: y", "z", -1}, "id: 1 2\nevent: x  data: y\ndata: z\n\n"},
  };
  // The expected wire is printed on failure, which names the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(TKvEventStream::Format(c.Event), c.Wire) << c.Wire;
  }
}

// Subscribers on loopback under a single event worker, the program's way.
class EventStreamTest : public ::testing::Test {
 protected:
  // The scheduler is set before the server, and the GET handler is installed before listening, so
  // the first request already finds both.
  void SetUp() override {
    events = NewComponent<TKvSchedulerOfEvents>();
    events->SetWorkerCount(1);
    server = NewComponent<TKvHTTPServer>();
    server->SetScheduler(events.get());
    server->SetKeepAlive(true);
    server->OnCommandGet = [this](TKvContext&, TKvHTTPRequestInfo& request,
                                  TKvHTTPResponseInfo& response) {
      // Held by shared pointer so the stream outlives this handler call and the test thread can
      // keep sending to it.
      auto stream = std::make_shared<TKvEventStream>();
      stream->SetQueueLimit(8192);
      // Drops are reported from a server thread, so the reason is stored under the same mutex the
      // test reads it with.
      stream->OnDropped = [this](TKvEventStream&, const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.push_back(reason);
      };
      // The Last-Event-ID is read only after Start has taken the request; publishing last and
      // under the lock lets AwaitStream see a fully set up stream.
      stream->Start(request, response);
      std::lock_guard<std::mutex> lock(mutex);
      last_id = stream->LastEventID();
      current = stream;
    };
    port = test::ListenOnLoopback(*server);
  }
  void TearDown() override { server->SetActive(false); }

  // Polls until the handler has published a stream; returns null if the wait gives up.
  std::shared_ptr<TKvEventStream> AwaitStream() {
    std::shared_ptr<TKvEventStream> stream;
    test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      stream = current;
      return stream != nullptr;
    });
    return stream;
  }

  std::unique_ptr<TKvSchedulerOfEvents> events;
  std::unique_ptr<TKvHTTPServer> server;
  int port = 0;
  std::mutex mutex;
  std::shared_ptr<TKvEventStream> current;
  std::string last_id;
  std::vector<std::string> dropped;
};

TEST_F(EventStreamTest, TheHeadAndTheLastEventIDAndEventsFromAnotherThread) {
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: a\r\nLast-Event-ID: 41\r\n\r\n"));
  const auto stream = AwaitStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(last_id, "41");
  // The data holds a line end, so it must arrive as two data lines.
  EXPECT_TRUE(stream->Send({"42", "tick", "one\ntwo", -1}));
  std::string wire;
  EXPECT_TRUE(test::WaitFor([&] {
    wire += client.Receive(1, 20ms);
    // The event's own blank line is followed by a "\r\n", after which nothing more is expected for
    // this event.
    return wire.ends_with("data: two\n\n\r\n");
  }));
  EXPECT_NE(wire.find("Content-Type: text/event-stream\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("Cache-Control: no-cache\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("id: 42\nevent: tick\ndata: one\ndata: two\n\n"), std::string::npos) << wire;
}

TEST_F(EventStreamTest, ASubscriberTooFarBehindIsDroppedWithALogLine) {
  // This client never reads, so everything sent to it piles up in the stream's queue.
  test::LoopbackClient client("127.0.0.1", port, 4096);
  ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto stream = AwaitStream();
  ASSERT_NE(stream, nullptr);
  const std::string event = TKvEventStream::Format({"", "", std::string(1000, 'e'), -1});
  int sent = 0;
  while (sent < 100000 && stream->SendFormatted(event)) ++sent;
  EXPECT_LT(sent, 100000);
  // Once dropped, the stream keeps refusing.
  EXPECT_FALSE(stream->SendFormatted(event));
  EXPECT_TRUE(client.ClosedByPeer(5s));
  std::lock_guard<std::mutex> lock(mutex);
  // The drop is reported once, with a reason that says so.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("subscriber dropped"), std::string::npos);
}

}  // namespace
}  // namespace kiv
