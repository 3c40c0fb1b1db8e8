#include "server/tcp_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "net/socket_stack.h"
#include "support/deactivation.h"
#include "support/loopback_client.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Echoes every line back; "boom" makes the step raise.
class EchoServer : public TKvCustomTCPServer {
 public:
  using TKvCustomTCPServer::TKvCustomTCPServer;
  ~EchoServer() override { SetActive(false); }

 protected:
  bool ServeConnection(TKvContext& AContext) override {
    TKvIOHandler& io = *AContext.Connection()->IOHandler();
    const std::string line = io.ReceiveLine();
    if (line == "boom") throw EKvException("boom");
    io.SendLine("echo " + line);
    return true;
  }
};

class TCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NewComponent<EchoServer>();
    server->SetName("S");
  }

  // Activates on one binding of the given address with a system-chosen port.
  int Listen(const std::string& ip = "127.0.0.1", TKvIPVersion version = TKvIPVersion::Kv_IPv4) {
    TKvSocketHandle& binding = server->Bindings().AddBinding();
    binding.SetIP(ip);
    binding.SetIPVersion(version);
    binding.SetPort(0);
    server->SetActive(true);
    return binding.Port();
  }

  std::unique_ptr<EchoServer> server;
};

using Deactivation = test::Deactivation<TKvCustomTCPServer>;

std::string OsThreadName(pthread_t thread) {
  char name[32] = {};
  ::pthread_getname_np(thread, name, sizeof name);
  return name;
}

TEST_F(TCPServerTest, ServesEachConnectionOnItsOwnThreadWithOneConnectAndDisconnect) {
  std::mutex mutex;
  std::vector<pthread_t> connect_threads;
  std::vector<pthread_t> disconnect_threads;
  server->OnConnect = [&](TKvContext&) {
    std::lock_guard<std::mutex> lock(mutex);
    connect_threads.push_back(::pthread_self());
  };
  server->OnDisconnect = [&](TKvContext&) {
    std::lock_guard<std::mutex> lock(mutex);
    disconnect_threads.push_back(::pthread_self());
  };
  Deactivation stop(*server);
  const int port = Listen();
  ASSERT_NE(port, 0);
  {
    test::LoopbackClient a("127.0.0.1", port);
    test::LoopbackClient b("127.0.0.1", port);
    ASSERT_TRUE(a.Send("one\r\n") && b.Send("two\n"));
    EXPECT_EQ(a.ReceiveLine(), "echo one\r\n");
    EXPECT_EQ(b.ReceiveLine(), "echo two\r\n");
    ASSERT_TRUE(a.Send("three\n"));
    EXPECT_EQ(a.ReceiveLine(), "echo three\r\n");
  }
  ASSERT_TRUE(test::WaitFor([&] { return server->LiveContexts()->Count() == 0; }));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(connect_threads.size(), 2u);
  ASSERT_EQ(disconnect_threads.size(), 2u);
  EXPECT_NE(connect_threads[0], connect_threads[1]);
  EXPECT_TRUE(std::set<pthread_t>(connect_threads.begin(), connect_threads.end()) ==
              std::set<pthread_t>(disconnect_threads.begin(), disconnect_threads.end()));
}

TEST_F(TCPServerTest, ListensOnIPv6Loopback) {
  if (!NewComponent<TKvCustomTCPServer>() || !ActiveStack()->IPv6Supported()) {
    GTEST_SKIP() << "no IPv6 here";
  }
  int port = 0;
  try {
    port = Listen("::1", TKvIPVersion::Kv_IPv6);
  } catch (const EKvException&) {
    GTEST_SKIP() << "::1 cannot be bound here";
  }
  test::LoopbackClient client("::1", port);
  ASSERT_TRUE(client.Send("six\n"));
  EXPECT_EQ(client.ReceiveLine(), "echo six\r\n");
}

TEST_F(TCPServerTest, DefaultBindingsCoverIPv4AndIPv6WithNumberedListeners) {
  std::mutex mutex;
  std::set<std::string> names;
  server->OnBeforeListenerRun = [&](TKvThread& thread) {
    std::lock_guard<std::mutex> lock(mutex);
    names.insert(thread.ThreadName() + "|" + OsThreadName(::pthread_self()));
  };
  Deactivation stop(*server);
  server->SetDefaultPort(0);
  server->SetActive(true);
  const bool ipv6 = ActiveStack()->IPv6Supported();
  ASSERT_EQ(server->Bindings().Count(), ipv6 ? 2 : 1);
  EXPECT_EQ(server->Bindings().Items(0).IPVersion(), TKvIPVersion::Kv_IPv4);
  std::set<std::string> expected{"S Listener #1|S Listener #1"};
  if (ipv6) {
    EXPECT_EQ(server->Bindings().Items(1).IPVersion(), TKvIPVersion::Kv_IPv6);
    expected.insert("S Listener #2|S Listener #2");
  }
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return names.size() == expected.size();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(names, expected);
}

TEST_F(TCPServerTest, BusyPortFailsActivationCleanlyAndAFreedPortWorksAgain) {
  auto holder = NewComponent<EchoServer>();
  TKvSocketHandle& held = holder->Bindings().AddBinding();
  held.SetIP("127.0.0.1");
  holder->SetActive(true);
  const int port = held.Port();

  TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(port);
  try {
    server->SetActive(true);
    FAIL() << "no exception";
  } catch (const EKvCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->Scheduler(), nullptr);

  holder->SetActive(false);
  server->SetActive(true);
  EXPECT_TRUE(server->Active());
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("again\n"));
  EXPECT_EQ(client.ReceiveLine(), "echo again\r\n");
}

// A port nobody holds right now (the system's choice for a socket just closed).
int FreePort() {
  TKvSocketHandle probe;
  probe.SetIP("127.0.0.1");
  probe.AllocateOSSocket();
  probe.BindToAddress();
  return probe.Port();
}

TEST_F(TCPServerTest, ReuseSocketDecidesAddressReuseAndTwoBindingsOfOnePortNeverBothListen) {
  for (const TKvReuseSocket reuse :
       {TKvReuseSocket::rsOSDependent, TKvReuseSocket::rsTrue, TKvReuseSocket::rsFalse}) {
    SCOPED_TRACE(static_cast<int>(reuse));
    auto one = NewComponent<EchoServer>();
    one->SetReuseSocket(reuse);
    TKvSocketHandle& binding = one->Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    one->SetActive(true);
    EXPECT_EQ(ActiveStack()->GetOption(binding.OSHandle(), SOL_SOCKET, SO_REUSEADDR) != 0,
              reuse != TKvReuseSocket::rsFalse);
    one->SetActive(false);

    auto twice = NewComponent<EchoServer>();
    twice->SetReuseSocket(reuse);
    const int port = FreePort();
    for (int i = 0; i < 2; ++i) {
      TKvSocketHandle& same = twice->Bindings().AddBinding();
      same.SetIP("127.0.0.1");
      same.SetPort(port);
    }
    EXPECT_THROW(twice->SetActive(true), EKvCouldNotBindSocket);
    EXPECT_FALSE(twice->Active());
  }
}

TEST_F(TCPServerTest, AFailingStepEndsOnlyItsConnection) {
  std::atomic<int> disconnects{0};
  server->OnDisconnect = [&](TKvContext&) { ++disconnects; };
  Deactivation stop(*server);
  const int port = Listen();
  test::LoopbackClient good("127.0.0.1", port);
  test::LoopbackClient bad("127.0.0.1", port);
  ASSERT_TRUE(bad.Send("boom\n"));
  EXPECT_TRUE(bad.ClosedByPeer());
  ASSERT_TRUE(test::WaitFor([&] { return disconnects == 1; }));
  ASSERT_TRUE(good.Send("still here\n"));
  EXPECT_EQ(good.ReceiveLine(), "echo still here\r\n");
}

TEST_F(TCPServerTest, MaxConnectionsClosesTheExtraClientWithoutAByte) {
  std::atomic<int> listen_failures{0};
  server->OnListenException = [&](TKvListenerThread&, const rtl::Exception&) { ++listen_failures; };
  Deactivation stop(*server);
  server->SetMaxConnections(1);
  const int port = Listen();
  test::LoopbackClient first("127.0.0.1", port);
  ASSERT_TRUE(first.Send("hello\n"));
  EXPECT_EQ(first.ReceiveLine(), "echo hello\r\n");
  test::LoopbackClient second("127.0.0.1", port);
  EXPECT_TRUE(second.ClosedByPeer());
  EXPECT_EQ(second.ReceiveAll(100ms), "");
  EXPECT_EQ(listen_failures, 0);
  ASSERT_TRUE(first.Send("more\n"));
  EXPECT_EQ(first.ReceiveLine(), "echo more\r\n");
}

TEST_F(TCPServerTest, SchedulerRefusalsAreReportedWithoutAccepting) {
  auto scheduler = NewComponent<TKvSchedulerOfThreadDefault>();
  scheduler->SetMaxThreads(-1);  // refuses every thread
  server->SetScheduler(scheduler.get());
  std::atomic<int> refusals{0};
  server->OnListenException = [&](TKvListenerThread&, const rtl::Exception& e) {
    if (e.Message() == "The maximum number of threads for this scheduler is exceeded.") {
      ++refusals;
    }
  };
  Deactivation stop(*server);
  const int port = Listen();
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(test::WaitFor([&] { return refusals >= 3; }));
  EXPECT_EQ(server->LiveContexts()->Count(), 0);
}

TEST_F(TCPServerTest, ChangingTheSchedulerWhileActiveIsRefused) {
  Listen();
  auto other = NewComponent<TKvSchedulerOfThreadDefault>();
  TKvScheduler* before = server->Scheduler();
  try {
    server->SetScheduler(other.get());
    FAIL() << "no exception";
  } catch (const EKvException& e) {
    EXPECT_EQ(e.Message(), "Cannot change the scheduler while the server is Active.");
  }
  EXPECT_EQ(server->Scheduler(), before);
}

TEST_F(TCPServerTest, DeactivationClosesIdleConnectionsAndEndsEveryThread) {
  // A sanitizer may start a thread of its own with the first thread; let it, first.
  std::thread([] {}).join();
  const int threads_before = test::ThreadCount();
  std::atomic<int> disconnects{0};
  server->OnDisconnect = [&](TKvContext&) { ++disconnects; };
  Deactivation stop(*server);
  const int port = Listen();
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port));
    ASSERT_TRUE(clients.back()->Send("hi\n"));
    EXPECT_EQ(clients.back()->ReceiveLine(), "echo hi\r\n");
  }
  const auto start = std::chrono::steady_clock::now();
  server->SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(disconnects, 5);
  EXPECT_EQ(server->LiveContexts()->Count(), 0);
  for (auto& client : clients) EXPECT_TRUE(client->ClosedByPeer(1s));
  EXPECT_TRUE(test::WaitFor([&] { return test::ThreadCount() == threads_before; }))
      << test::ThreadCount() << " threads, " << threads_before << " before";
  // No connection is accepted once deactivated.
  test::LoopbackClient late("127.0.0.1", port);
  EXPECT_FALSE(late.Connected());
}

TEST_F(TCPServerTest, ABurstOfClientsLeavesNoThreadOrDescriptorBehind) {
  // The clients connect faster than one listener accepts: the default queue, the
  // system's largest, holds them, where a short one would drop connection
  // requests and the clients would retry a second later.
  EXPECT_EQ(server->ListenQueue(), SystemListenQueue());
  EXPECT_GE(server->ListenQueue(), 128);
  const int port = Listen();
  const int threads_before = test::ThreadCount();
  const int fds_before = test::OpenDescriptorCount();
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_TRUE(clients.back()->Send("n" + std::to_string(i) + "\n"));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i]->ReceiveLine(), "echo n" + std::to_string(i) + "\r\n");
  }
  clients.clear();
  EXPECT_TRUE(test::WaitFor([&] { return server->LiveContexts()->Count() == 0; }, 10s));
  EXPECT_TRUE(test::WaitFor([&] { return test::ThreadCount() <= threads_before; }, 10s))
      << test::ThreadCount() << " threads, " << threads_before << " before";
  EXPECT_TRUE(test::WaitFor([&] { return test::OpenDescriptorCount() <= fds_before; }, 10s))
      << test::OpenDescriptorCount() << " descriptors, " << fds_before << " before";
}

}  // namespace
}  // namespace kiv
