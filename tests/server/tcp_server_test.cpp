#include "server/tcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/exceptions.h"
#include "net/socket_stack.h"
#include "support/deactivation.h"
#include "support/loopback_client.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Echoes every line back; "boom", "bad_alloc", "runtime" and "int" make the step
// raise the library's exception, std::bad_alloc, std::runtime_error and 42.
// It needs no destructor of its own: the server is deactivated before any of it
// is destroyed.
class EchoServer : public TKvCustomTCPServer {
 public:
  using TKvCustomTCPServer::TKvCustomTCPServer;

 protected:
  bool ServeConnection(TKvContext& AContext) override {
    TKvIOHandler& io = *AContext.Connection()->IOHandler();
    const std::string line = io.ReceiveLine();
    if (line == "boom") throw EKvException("boom");
    if (line == "bad_alloc") throw std::bad_alloc();
    if (line == "runtime") throw std::runtime_error("runtime");
    if (line == "int") throw 42;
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

// A reply written in two parts (a head, then a file) must not wait for the
// client's delayed acknowledgement before its last small segment leaves.
TEST_F(TCPServerTest, AcceptedConnectionsSendWithoutNagleDelay) {
  std::atomic<int> no_delay{-1};
  server->OnConnect = [&](TKvContext& AContext) {
    int value = 0;
    socklen_t length = sizeof value;
    const TKvSocket socket = AContext.Connection()->SocketHandler()->SocketBinding()->OSHandle();
    if (::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0) no_delay = value;
  };
  Deactivation stop(*server);
  test::LoopbackClient client("127.0.0.1", Listen());
  ASSERT_TRUE(client.Send("x\n"));
  EXPECT_EQ(client.ReceiveLine(), "echo x\r\n");
  EXPECT_NE(no_delay.load(), 0);
  EXPECT_NE(no_delay.load(), -1);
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

// A socket another process listens on and handed to this one (a duplicate of
// a listening binding's descriptor here) is served as it is, and stopping
// leaves it listening for the other.
TEST_F(TCPServerTest, AnInheritedListeningSocketIsServedAsItIsAndLeftListening) {
  auto other = NewComponent<EchoServer>();
  const int port = [&] {
    TKvSocketHandle& held = other->Bindings().AddBinding();
    held.SetIP("127.0.0.1");
    other->SetActive(true);
    return held.Port();
  }();
  TKvSocketHandle& inherited = server->Bindings().AddBinding();
  inherited.AdoptInheritedSocket(::dup(other->Bindings().Items(0).OSHandle()));
  // The other process, which passed it on, stops listening; the socket stays
  // open here.
  other->Bindings().Items(0).SetShared(true);
  other->SetActive(false);
  server->SetActive(true);
  EXPECT_TRUE(inherited.Shared()) << "served as it was, not bound anew";
  EXPECT_EQ(inherited.Port(), port);
  {
    test::LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send("inherited\n"));
    EXPECT_EQ(client.ReceiveLine(), "echo inherited\r\n");
  }
  TKvSocketHandle kept;
  kept.AdoptInheritedSocket(::dup(inherited.OSHandle()));
  server->SetActive(false);
  test::LoopbackClient client("127.0.0.1", port);
  EXPECT_TRUE(client.Connected());
  ASSERT_TRUE(kept.SelectReadable(5000));
  TKvSocketHandle accepted;
  EXPECT_TRUE(accepted.AcceptFrom(kept)) << "the socket was shut down for the other";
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

TEST_F(TCPServerTest, AnyFailingStepEndsOnlyItsConnection) {
  std::atomic<int> disconnects{0};
  server->OnDisconnect = [&](TKvContext&) { ++disconnects; };
  Deactivation stop(*server);
  const int port = Listen();
  test::LoopbackClient good("127.0.0.1", port);
  int expected = 0;
  for (const char* failure : {"boom", "bad_alloc", "runtime", "int"}) {
    SCOPED_TRACE(failure);
    test::LoopbackClient bad("127.0.0.1", port);
    ASSERT_TRUE(bad.Send(std::string(failure) + "\n"));
    EXPECT_TRUE(bad.ClosedByPeer());
    ++expected;
    ASSERT_TRUE(test::WaitFor([&] { return disconnects == expected; }));
    ASSERT_TRUE(good.Send("still here\n"));
    EXPECT_EQ(good.ReceiveLine(), "echo still here\r\n");
  }
}

TEST_F(TCPServerTest, DestroyingAnActiveServerStopsItWhileItsOverridesStillRun) {
  // The derived class's own operations are still there for the connection that
  // the destruction ends: its OnDisconnect override is the one called.
  std::atomic<int> derived_disconnects{0};
  class CountingServer : public EchoServer {
   public:
    using EchoServer::EchoServer;
    std::atomic<int>* disconnects = nullptr;

   protected:
    void NotifyDisconnect(TKvContext& AContext) override {
      ++*disconnects;
      EchoServer::NotifyDisconnect(AContext);
    }
  };
  auto counting = NewComponent<CountingServer>();
  counting->disconnects = &derived_disconnects;
  TKvSocketHandle& binding = counting->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  counting->SetActive(true);
  test::LoopbackClient client("127.0.0.1", binding.Port());
  ASSERT_TRUE(client.Send("hi\n"));
  EXPECT_EQ(client.ReceiveLine(), "echo hi\r\n");
  counting.reset();
  EXPECT_EQ(derived_disconnects, 1);
  EXPECT_TRUE(client.ClosedByPeer());
}

// Made only through NewComponent: a component made any other way would lack its
// construction and destruction hooks.
static_assert(!std::is_default_constructible_v<EchoServer>);
static_assert(!std::is_constructible_v<TKvCustomTCPServer, rtl::Component*>);

TEST_F(TCPServerTest, APeersCloseIsReportedOnceAndInOrder) {
  // The peer sends a line and half-closes. The server reads to the end, still
  // answers (a half-closed peer reads on) and ends the connection.
  class HalfCloseServer : public TKvCustomTCPServer {
   public:
    using TKvCustomTCPServer::TKvCustomTCPServer;
    std::atomic<bool> state_seen{false};

   protected:
    bool ServeConnection(TKvContext& AContext) override {
      TKvIOHandler& io = *AContext.Connection()->IOHandler();
      const std::string text = io.ReceiveAll();
      state_seen = io.PeerClosed() && io.IsOpen() && !AContext.Connection()->StillConnected();
      io.SendText("got " + text);
      return false;
    }
  };
  std::mutex mutex;
  std::vector<std::string> events;
  const auto log = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  };
  auto half = NewComponent<HalfCloseServer>();
  half->OnConnect = [&](TKvContext& AContext) {
    TKvTCPConnection& connection = *AContext.Connection();
    connection.OnStatus = [&](TKvComponent&, TKvStatus, const std::string& text) { log(text); };
    connection.OnDisconnected = [&](TKvTCPConnection& closed) {
      log("OnDisconnected");
      closed.CloseConnection();  // a second close does nothing, also from here
    };
  };
  half->OnDisconnect = [&](TKvContext& AContext) {
    log(AContext.Connection()->IOHandler()->IsOpen() ? "OnDisconnect, open" : "OnDisconnect");
  };
  TKvSocketHandle& binding = half->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  half->SetActive(true);
  test::LoopbackClient client("127.0.0.1", binding.Port());
  ASSERT_TRUE(client.Send("bye"));
  client.ShutdownSend();
  EXPECT_EQ(client.ReceiveAll(), "got bye");
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size() >= 4;
  }));
  half->SetActive(false);
  EXPECT_TRUE(half->state_seen);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(events, (std::vector<std::string>{"Disconnecting.", "OnDisconnected", "Disconnected.",
                                              "OnDisconnect"}));
}

// Makes one counting intercept per connection. An intercept's OnDisconnect that
// runs on the deactivating thread holds that thread for a while, so a connection
// thread that freed the intercept meanwhile would be caught.
class CountingServerIntercept : public TKvServerIntercept {
 public:
  using TKvServerIntercept::TKvServerIntercept;

  class Intercept : public TKvConnectionIntercept {
   public:
    using TKvConnectionIntercept::TKvConnectionIntercept;
    ~Intercept() override { ++owner->freed; }
    CountingServerIntercept* owner = nullptr;
  };

  void PrepareIntercept() override {}
  std::unique_ptr<TKvConnectionIntercept> InterceptFor(rtl::Component*) override {
    auto intercept = NewComponent<Intercept>();
    intercept->owner = this;
    intercept->OnDisconnect = [this](TKvConnectionIntercept&) {
      ++detaches;
      if (std::this_thread::get_id() == deactivating) {
        test::WaitFor([this] { return freed > 0; }, 300ms);
      }
    };
    return intercept;
  }

  std::thread::id deactivating;
  std::atomic<int> detaches{0};
  std::atomic<int> freed{0};
};

TEST_F(TCPServerTest, DeactivationAndTheConnectionsEndShareTheInterceptSafely) {
  auto intercepts = NewComponent<CountingServerIntercept>();
  intercepts->deactivating = std::this_thread::get_id();
  server->SetIntercept(intercepts.get());
  const int port = Listen();
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("hi\n"));
  EXPECT_EQ(client.ReceiveLine(), "echo hi\r\n");
  server->SetActive(false);
  EXPECT_EQ(intercepts->detaches, 1);
  EXPECT_EQ(intercepts->freed, 1);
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

TEST_F(TCPServerTest, AtTheThreadLimitClientsAreRefusedAtOnceAndTheLimitReportedOnce) {
  auto scheduler = NewComponent<TKvSchedulerOfThreadDefault>();
  // One thread, plus the one a listener holds ready: two connections at once.
  scheduler->SetMaxThreads(1);
  server->SetScheduler(scheduler.get());
  std::atomic<int> refusals{0};
  std::atomic<int> other_failures{0};
  server->OnListenException = [&](TKvListenerThread&, const rtl::Exception& e) {
    if (e.Message() == "The maximum number of threads for this scheduler is exceeded.") {
      ++refusals;
    } else {
      ++other_failures;
    }
  };
  Deactivation stop(*server);
  const int port = Listen();
  auto first = std::make_unique<test::LoopbackClient>("127.0.0.1", port);
  test::LoopbackClient second("127.0.0.1", port);
  for (test::LoopbackClient* served : {first.get(), &second}) {
    ASSERT_TRUE(served->Send("in\n"));
    EXPECT_EQ(served->ReceiveLine(), "echo in\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    test::LoopbackClient refused("127.0.0.1", port);
    EXPECT_TRUE(refused.ClosedByPeer(2s)) << "refused client " << i << " left waiting";
  }
  EXPECT_EQ(refusals, 1);

  // A connection ends: the next client is served, and a new shortage is news.
  first.reset();
  ASSERT_TRUE(test::WaitFor([&] { return server->LiveContexts()->Count() == 1; }));
  test::LoopbackClient third("127.0.0.1", port);
  ASSERT_TRUE(third.Send("back\n"));
  EXPECT_EQ(third.ReceiveLine(), "echo back\r\n");
  test::LoopbackClient refused("127.0.0.1", port);
  EXPECT_TRUE(refused.ClosedByPeer(2s));
  EXPECT_EQ(refusals, 2);
  EXPECT_EQ(other_failures, 0);
}

// CPU time of the whole process so far, user and system.
std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

TEST_F(TCPServerTest, OutOfDescriptorsClientsAreRefusedAtOnceWithoutSpinningUntilTheyReturn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own (a pipe to probe memory)
  // and misreports once the process has none left.
  GTEST_SKIP() << "needs a process without sanitizers";
#endif
  std::atomic<int> shortages{0};
  std::atomic<int> other_failures{0};
  server->OnListenException = [&](TKvListenerThread&, const rtl::Exception& e) {
    ++(e.Message().find("Too many open files") != std::string::npos ? shortages : other_failures);
  };
  Deactivation stop(*server);
  const int port = Listen();

  // Every descriptor the lowered limit allows is taken; each client then gets
  // one back for its own socket, so the server has none left to accept with.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  struct Restore {
    rlimit& limit;
    std::vector<int>& fillers;
    ~Restore() {
      for (int fd : fillers) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{saved, fillers};
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(test::OpenDescriptorCount() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());

  const auto wall_start = std::chrono::steady_clock::now();
  const auto cpu_start = ProcessCpuTime();
  std::vector<std::unique_ptr<test::LoopbackClient>> refused;
  for (int i = 0; i < 3; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
    refused.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port));
    ASSERT_TRUE(refused.back()->Connected());
    EXPECT_TRUE(refused.back()->ClosedByPeer(1s)) << "refused client " << i << " left waiting";
  }
  const auto cpu = ProcessCpuTime() - cpu_start;
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  EXPECT_LT(cpu, wall / 2) << "the listener spins while out of descriptors";
  EXPECT_EQ(shortages, 1);

  // Descriptors return: the next client is served at once.
  refused.clear();
  for (int fd : fillers) ::close(fd);
  fillers.clear();
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("back\n"));
  EXPECT_EQ(client.ReceiveLine(), "echo back\r\n");
  EXPECT_EQ(other_failures, 0);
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

TEST_F(TCPServerTest, APoolServesOnKeptThreadsAndDeactivationEndsThemAll) {
  // Counted by name, so that the threads other tests leave while they end do not count.
  const auto pool_threads = [] { return test::ThreadsNamed("P User"); };
  const auto listeners = [] { return test::ThreadsNamed("S Listener"); };
  const int fds_before = test::OpenDescriptorCount();
  auto pool = NewComponent<TKvSchedulerOfThreadPool>();
  pool->SetName("P");
  pool->SetPoolSize(2);
  server->SetScheduler(pool.get());
  std::mutex mutex;
  std::set<pid_t> serving_threads;
  server->OnConnect = [&](TKvContext&) {
    std::lock_guard<std::mutex> lock(mutex);
    serving_threads.insert(::gettid());
  };
  Deactivation stop(*server);
  const int port = Listen();
  for (int i = 0; i < 6; ++i) {
    {
      test::LoopbackClient client("127.0.0.1", port);
      ASSERT_TRUE(client.Send("hi\n"));
      EXPECT_EQ(client.ReceiveLine(), "echo hi\r\n");
    }
    // At rest: the connection's thread is back in the pool, and only the
    // listener's next thread is out of it. A thread is made only when the pool is
    // empty, so six connections in a row need two at most.
    ASSERT_TRUE(test::WaitFor([&] {
      return server->LiveContexts()->Count() == 0 &&
             pool->LiveYarns()->Count() - pool->IdleCount() == 1;
    }));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LE(serving_threads.size(), 2u) << "six connections in a row";
  }

  // A burst: the threads beyond the pool's two (and the listener's next) end.
  std::vector<std::unique_ptr<test::LoopbackClient>> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(std::make_unique<test::LoopbackClient>("127.0.0.1", port));
    ASSERT_TRUE(burst.back()->Send("n" + std::to_string(i) + "\n"));
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(burst[static_cast<std::size_t>(i)]->ReceiveLine(),
              "echo n" + std::to_string(i) + "\r\n");
  }
  burst.clear();
  EXPECT_TRUE(test::WaitFor([&] { return pool_threads() <= 3; })) << pool_threads();
  EXPECT_LE(pool->IdleCount(), 2);

  auto held = std::make_unique<test::LoopbackClient>("127.0.0.1", port);
  ASSERT_TRUE(held->Send("held\n"));
  EXPECT_EQ(held->ReceiveLine(), "echo held\r\n");
  const auto start = std::chrono::steady_clock::now();
  server->SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(held->ClosedByPeer(1s));
  held.reset();
  EXPECT_EQ(pool->LiveYarns()->Count(), 0);
  EXPECT_EQ(listeners(), 0);
  EXPECT_TRUE(test::WaitFor([&] { return pool_threads() == 0; })) << pool_threads();
  // The one more is the descriptor that the server's I/O handler keeps in reserve.
  EXPECT_EQ(test::OpenDescriptorCount(), fds_before + 1);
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
    EXPECT_EQ(clients[static_cast<std::size_t>(i)]->ReceiveLine(),
              "echo n" + std::to_string(i) + "\r\n");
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
