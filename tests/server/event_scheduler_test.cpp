#include "server/event_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/tcp_server.h"
#include "support/deactivation.h"
#include "support/loopback_client.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Echoes lines in steps that never wait: with nothing to read the connection
// parks for IdleLimit ms, and a park that ends at its deadline says "timeout"
// and ends the connection. "quit" ends it, "wake" parks it until another thread
// wakes it (which the test does through Woken).
class ParkingEchoServer : public TKvCustomTCPServer {
 public:
  using TKvCustomTCPServer::TKvCustomTCPServer;

  std::int32_t IdleLimit = 5000;
  std::atomic<int> Steps{0};
  std::mutex Lock;
  std::vector<TKvContext*> Waiting;  // under Lock: parked after "wake"

 protected:
  bool ServeConnection(TKvContext& AContext) override {
    ++Steps;
    TKvIOHandler& io = *AContext.Connection()->IOHandler();
    if (AContext.ParkTimedOut()) {
      io.SendLine("timeout");
      return false;
    }
    for (;;) {
      if (io.InboundBuffer()->FindText("\n", 0) < 0) {
        const std::int32_t got = io.FillFromSource(false, 0, false);
        if (got == 0) return false;
        if (got < 0) {
          AContext.RequestPark(io.ClockMilliseconds() + IdleLimit);
          return true;
        }
        continue;
      }
      const std::string line = io.ReceiveLine();
      if (line == "quit") return false;
      if (line == "wake") {
        {
          std::lock_guard<std::mutex> lock(Lock);
          Waiting.push_back(&AContext);
        }
        AContext.RequestPark(0);
        return true;
      }
      io.SendLine("echo " + line);
    }
  }
};

class EventSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NewComponent<ParkingEchoServer>();
    server->SetName("E");
    scheduler = NewComponent<TKvSchedulerOfEvents>();
    scheduler->SetName("EScheduler");
    scheduler->SetWorkerCount(2);
    server->SetScheduler(scheduler.get());
  }
  void TearDown() override { server->SetActive(false); }

  int Listen() {
    TKvSocketHandle& binding = server->Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    server->SetActive(true);
    return binding.Port();
  }

  std::unique_ptr<TKvSchedulerOfEvents> scheduler;
  std::unique_ptr<ParkingEchoServer> server;
};

// Many connections, all served by the two workers: no listener thread and no
// thread per connection; between lines every connection waits without one.
TEST_F(EventSchedulerTest, ManyConnectionsOnTwoWorkersAndNoOtherThread) {
  const int port = Listen();
  EXPECT_TRUE(test::WaitFor([] { return test::ThreadsNamed("EScheduler Work") == 2; }));
  EXPECT_EQ(test::ThreadsNamed("E Listener"), 0);
  const int threads_serving = test::ThreadCount();
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i]->Send(std::to_string(i) + "-" + std::to_string(round) + "\n"));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->ReceiveLine(),
                "echo " + std::to_string(i) + "-" + std::to_string(round) + "\r\n");
    }
  }
  EXPECT_TRUE(test::WaitFor([&] { return scheduler->ParkedCount() == 50; }));
  EXPECT_EQ(test::ThreadCount(), threads_serving);
}

// A parked connection whose deadline passes runs its step with ParkTimedOut,
// without anyone's byte; the others wait on.
TEST_F(EventSchedulerTest, ADeadlineEndsAParkWithoutAThread) {
  server->IdleLimit = 300;
  const int port = Listen();
  test::LoopbackClient silent("127.0.0.1", port);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.ReceiveLine(3s), "timeout\r\n");
  // The server's time runs from its accept, a little before this client's.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_TRUE(silent.ClosedByPeer(2s));
  EXPECT_TRUE(test::WaitFor([&] { return scheduler->ParkedCount() == 0; }));
}

// Another thread may ask for a parked connection's next step.
TEST_F(EventSchedulerTest, AWakeRunsAParkedStep) {
  const int port = Listen();
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("wake\n"));
  TKvContext* waiting = nullptr;
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(server->Lock);
    if (!server->Waiting.empty()) waiting = server->Waiting.front();
    return waiting != nullptr && scheduler->ParkedCount() == 1;
  }));
  const int steps = server->Steps.load();
  waiting->RequestWake();
  EXPECT_TRUE(test::WaitFor([&] { return server->Steps.load() > steps; }));
  // It parks again and is still served.
  ASSERT_TRUE(client.Send("again\n"));
  EXPECT_EQ(client.ReceiveLine(), "echo again\r\n");
}

// Deactivation ends parked connections at once, each with one OnConnect and
// one OnDisconnect, and leaves no thread behind.
TEST_F(EventSchedulerTest, DeactivationEndsParkedConnections) {
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  server->OnConnect = [&](TKvContext&) { ++connects; };
  server->OnDisconnect = [&](TKvContext&) { ++disconnects; };
  test::Deactivation<TKvCustomTCPServer> stop(*server);
  const int port = Listen();
  ASSERT_TRUE(test::WaitFor([] { return test::ThreadsNamed("EScheduler Work") == 2; }));
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port));
    ASSERT_TRUE(clients.back()->Send("x\n"));
    ASSERT_EQ(clients.back()->ReceiveLine(), "echo x\r\n");
  }
  ASSERT_TRUE(test::WaitFor([&] { return scheduler->ParkedCount() == 20; }));
  const auto started = std::chrono::steady_clock::now();
  server->SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  for (auto& client : clients) EXPECT_TRUE(client->ClosedByPeer(2s));
  EXPECT_EQ(connects.load(), 20);
  EXPECT_EQ(disconnects.load(), 20);
  EXPECT_EQ(server->LiveContexts()->Count(), 0);
  // Counted by name: the sanitizers start threads of their own at any time.
  EXPECT_TRUE(test::WaitFor([] { return test::ThreadsNamed("EScheduler Work") == 0; }));
  // And it starts again.
  server->SetActive(true);
  test::LoopbackClient again("127.0.0.1", server->Bindings().Items(0).Port());
  ASSERT_TRUE(again.Send("y\n"));
  EXPECT_EQ(again.ReceiveLine(), "echo y\r\n");
}

// The connection cap holds under this scheduler too.
TEST_F(EventSchedulerTest, TheCapRefusesPastIt) {
  server->SetMaxConnections(2);
  const int port = Listen();
  test::LoopbackClient first("127.0.0.1", port);
  test::LoopbackClient second("127.0.0.1", port);
  ASSERT_TRUE(first.Send("a\n"));
  ASSERT_TRUE(second.Send("b\n"));
  EXPECT_EQ(first.ReceiveLine(), "echo a\r\n");
  EXPECT_EQ(second.ReceiveLine(), "echo b\r\n");
  test::LoopbackClient third("127.0.0.1", port);
  EXPECT_TRUE(third.ClosedByPeer(2s));
}

}  // namespace
}  // namespace kiv
