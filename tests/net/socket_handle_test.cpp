/*
 * Tests TKvSocketHandle and TKvSocketHandles, both on real sockets and through overridden socket
 * library entries. The parameterized SocketHandle fixture acquires the stack and binds one
 * listener per IP version: IPv4 loopback, IPv6 loopback, or a socket file in a temporary folder,
 * each on a port the system chooses. Connect opens clients to that listener. SocketHandleRules
 * needs no listener and checks rules: the fixed IP version, default ports, Assign, socket file
 * ownership, and client port ranges tried through a recording bind. The last group swaps recv,
 * close, poll and accept4 for versions that signal or hold. These show that a close from another
 * thread wakes blocked calls, and that a descriptor is closed only after the last call using it
 * returns.
 */
#include "net/socket_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "net/socket_binding.h"
#include "rtl/exception.h"
#include "support/loopback_client.h"
#include "support/temporary_folder.h"
#include "support/wait.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

// The address a listener binds and a client connects to: the loopback
// address, or a socket file.
std::string LoopbackOf(TKvIPVersion AVersion, const test::TemporaryFolder& AFolder) {
  // Every enumerator is handled. Unix breaks out to the socket file, like any value outside the
  // enumeration.
  switch (AVersion) {
    case TKvIPVersion::Kv_IPv4:
      return "127.0.0.1";
    case TKvIPVersion::Kv_IPv6:
      // Written out in full, because listener_->IP() is compared with this exact string.
      return "0:0:0:0:0:0:0:1";
    case TKvIPVersion::Kv_Unix:
      break;
  }
  return AFolder.File("listener.sock");
}

class SocketHandle : public ::testing::TestWithParam<TKvIPVersion> {
 protected:
  void SetUp() override {
    // Paired with ReleaseStack in TearDown. Every test of the fixture holds the stack throughout.
    TKvStack::AcquireStack();
    version_ = GetParam();
    loopback_ = LoopbackOf(version_, folder_);
    // Port 0 lets the system pick a free port, so tests never compete for a fixed one. Port() then
    // reads the chosen one back.
    bindings_.SetDefaultPort(0);
    listener_ = &bindings_.AddBinding();
    listener_->SetIPVersion(version_);
    listener_->SetIP(loopback_);
    listener_->AllocateOSSocket();
    try {
      // Where the version cannot be bound on this machine, the skip in SetUp skips the whole test
      // body.
      listener_->BindToAddress();
    } catch (const EKvCouldNotBindSocket&) {
      GTEST_SKIP() << loopback_ << " cannot be bound";
    }
    listener_->ListenWithQueue(15);
  }
  void TearDown() override {
    // Clear comes before ReleaseStack, so the bindings close their sockets while the stack is
    // still acquired.
    bindings_.Clear();
    TKvStack::ReleaseStack();
  }

  // A client handle connected to the listener.
  std::unique_ptr<TKvSocketHandle> Connect() {
    auto client = std::make_unique<TKvSocketHandle>();
    client->SetIPVersion(version_);
    client->AllocateOSSocket();
    // For a socket file the listener's port is 0, and the address alone names the peer.
    client->AssignPeer(loopback_, listener_->Port(), version_);
    client->ConnectOut();
    return client;
  }

  TKvIPVersion version_ = TKvIPVersion::Kv_IPv4;
  test::TemporaryFolder folder_;
  std::string loopback_;
  TKvSocketHandles bindings_;
  // Owned by bindings_ and valid only until Clear in TearDown.
  TKvSocketHandle* listener_ = nullptr;
};

TEST_P(SocketHandle, BindingReadsBackTheSystemChosenPort) {
  EXPECT_TRUE(listener_->IsAllocated());
  EXPECT_TRUE(listener_->IsListening());
  EXPECT_NE(listener_->OSHandle(), KvInvalidSocket);
  EXPECT_EQ(listener_->IP(), loopback_);
  if (version_ == TKvIPVersion::Kv_Unix) {
    EXPECT_EQ(listener_->Port(), 0) << "a socket file has no port";
  } else {
    EXPECT_GT(listener_->Port(), 0);
  }
  // Listening puts the socket into a readiness set that holds exactly this one socket.
  ASSERT_NE(listener_->ReadinessSet(), nullptr);
  EXPECT_EQ(listener_->ReadinessSet()->SocketCount(), 1);
  EXPECT_TRUE(listener_->ReadinessSet()->ContainsSocket(listener_->OSHandle()));

  // A listening binding never shares a busy port (reuse after a restart is the
  // server's ReuseSocket choice), and an IPv6 binding leaves IPv4 to its own
  // binding on the same port.
  TKvStack& stack = *ActiveStack();
  const TKvSocket socket = listener_->OSHandle();
  // GetOption returns 0 when the option is off.
  EXPECT_EQ(stack.GetOption(socket, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(stack.GetOption(socket, SOL_SOCKET, SO_REUSEPORT), 0);
  if (version_ == TKvIPVersion::Kv_IPv6) {
    // IPV6_V6ONLY is on, so the IPv6 socket does not also take IPv4 connections on its port.
    EXPECT_NE(stack.GetOption(socket, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
}

TEST_P(SocketHandle, ABusyPortCannotBeBoundAgain) {
  TKvSocketHandle loose;
  // The same bind is tried twice: once on a member of the collection and once on a standalone
  // handle.
  for (TKvSocketHandle* second : {&bindings_.AddBinding(), &loose}) {
    second->SetIPVersion(version_);
    second->SetIP(loopback_);
    second->SetPort(listener_->Port());
    second->AllocateOSSocket();
    try {
      second->BindToAddress();
      ADD_FAILURE() << "the port was bound twice";
    } catch (const EKvCouldNotBindSocket& e) {
      EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
    }
    // A failed bind does not release the socket. The caller still owns it and must close it.
    EXPECT_TRUE(second->IsAllocated()) << "the socket stays allocated";
  }
}

TEST_P(SocketHandle, AcceptFillsBothEndsOfTheNewConnection) {
  auto client = Connect();
  EXPECT_FALSE(client->IsListening());
  EXPECT_EQ(client->RemoteIP(), loopback_);
  EXPECT_EQ(client->RemotePort(), listener_->Port());
  if (version_ == TKvIPVersion::Kv_Unix) {
    // An unbound Unix client has no file name, so its local address reads back empty.
    EXPECT_EQ(client->IP(), "") << "a client's end has no file";
  } else {
    EXPECT_EQ(client->IP(), loopback_);
    EXPECT_GT(client->Port(), 0);
  }

  // A pending connection makes the listener readable, so accepting now does not block.
  ASSERT_TRUE(listener_->SelectReadable(5000)) << "a pending connection is readable";
  TKvSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptFrom(*listener_));
  EXPECT_TRUE(accepted.IsAllocated());
  EXPECT_EQ(accepted.IP(), loopback_);
  // The accepted end shares the listener's local address and port. Its remote end is the client's
  // own local end.
  EXPECT_EQ(accepted.Port(), listener_->Port());
  EXPECT_EQ(accepted.RemoteIP(), client->IP());
  EXPECT_EQ(accepted.RemotePort(), client->Port());
  EXPECT_EQ(accepted.IPVersion(), version_);

  // Sends from offset 1, with -1 meaning up to the end: 3 bytes, b, c and d.
  EXPECT_EQ(client->SendChunk({'a', 'b', 'c', 'd'}, 1, -1), 3);
  ASSERT_TRUE(accepted.WaitReadable(5000));
  TBytes buffer(16);
  // The buffer is shrunk to the count actually received.
  buffer.resize(static_cast<std::size_t>(accepted.ReceiveChunk(buffer)));
  EXPECT_EQ(buffer, (TBytes{'b', 'c', 'd'}));

  // Everything sent was read, so a zero-time wait finds nothing.
  EXPECT_FALSE(accepted.WaitReadable(0));
  client->CloseOSSocket();
  ASSERT_TRUE(accepted.WaitReadable(5000)) << "the peer's close is readable";
  // Zero from ReceiveChunk means the peer closed in order.
  EXPECT_EQ(accepted.ReceiveChunk(buffer), 0);
}

// sendfile cannot be told MSG_NOSIGNAL: a file sent to a peer that reset the
// connection must fail as a socket error, not end the process with SIGPIPE.
TEST_P(SocketHandle, AFileSentToAPeerThatLeftFailsWithoutEndingTheProcess) {
  auto client = Connect();
  ASSERT_TRUE(listener_->SelectReadable(5000));
  TKvSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptFrom(*listener_));
  // Linger switched on with a time of zero makes the close reset the connection rather than end it
  // in order.
  const linger reset{1, 0};
  setsockopt(client->OSHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client->CloseOSSocket();
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // A 64 KiB file of 'x' bytes to send.
  const std::vector<char> data(64 * 1024, 'x');
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  std::fflush(file);
  int failures = 0;
  // Several attempts are made, because the test asks only that at least one of them fails.
  for (int i = 0; i < 4; ++i) {
    try {
      accepted.SendFileChunk(fileno(file), 0, static_cast<int>(data.size()));
    } catch (const EKvSocketError&) {
      ++failures;
    }
  }
  std::fclose(file);
  EXPECT_GT(failures, 0) << "the peer's reset is an error of the send";
}

TEST_P(SocketHandle, FailedAcceptLeavesTheHandleEmpty) {
  TKvSocketHandle idle;
  idle.SetIPVersion(version_);
  // The socket is allocated but never listening, so accepting on it fails.
  idle.AllocateOSSocket();  // never listening: accept fails
  TKvSocketHandle target;
  // Makes target non-empty beforehand, so the test checks what a failed accept leaves behind.
  target.SetIP("stale");
  EXPECT_FALSE(target.AcceptFrom(idle));
  EXPECT_FALSE(target.IsAllocated());
  // No readiness set is left for the failed accept.
  EXPECT_EQ(target.ReadinessSet(), nullptr);
}

TEST_P(SocketHandle, ClosingTwiceIsHarmlessAndLeavesNothingToWaitOn) {
  auto client = Connect();
  client->CloseOSSocket();
  // The second close finds nothing to close and does nothing.
  client->CloseOSSocket();
  EXPECT_FALSE(client->IsAllocated());
  EXPECT_EQ(client->OSHandle(), KvInvalidSocket);
  EXPECT_EQ(client->ReadinessSet(), nullptr);
  // Waiting on a closed handle raises instead of returning false.
  try {
    client->WaitReadable(0);
    FAIL() << "no exception";
  } catch (const EKvConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
  EXPECT_THROW(client->SelectReadable(0), EKvConnClosedGracefully);
  // Calls on a closed handle fail as calls on a bad descriptor.
  TBytes buffer(4);
  try {
    client->ReceiveChunk(buffer);
    FAIL() << "no exception";
  } catch (const EKvSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10009);
  }
}

// Every test of SocketHandle runs once per version. The lambda names each run, and any other value
// is named Unix.
INSTANTIATE_TEST_SUITE_P(Versions, SocketHandle,
                         ::testing::Values(TKvIPVersion::Kv_IPv4, TKvIPVersion::Kv_IPv6,
                                           TKvIPVersion::Kv_Unix),
                         [](const auto& version) {
                           switch (version.param) {
                             case TKvIPVersion::Kv_IPv4:
                               return "IPv4";
                             case TKvIPVersion::Kv_IPv6:
                               return "IPv6";
                             case TKvIPVersion::Kv_Unix:
                               break;
                           }
                           return "Unix";
                         });

// ---------------------------------------------------------------- without sockets

class SocketHandleRules : public ::testing::Test {
 protected:
  // The rules tests still need the stack, though they make no listener.
  void SetUp() override { TKvStack::AcquireStack(); }
  void TearDown() override { TKvStack::ReleaseStack(); }
};

TEST_F(SocketHandleRules, IPVersionIsFixedWhileASocketIsHeld) {
  TKvSocketHandle handle;
  handle.SetIPVersion(TKvIPVersion::Kv_IPv6);
  // Before a socket is held, the version can be changed freely.
  handle.SetIPVersion(TKvIPVersion::Kv_IPv4);
  handle.AllocateOSSocket();
  handle.SetIPVersion(TKvIPVersion::Kv_IPv4);  // the same value: nothing happens
  try {
    handle.SetIPVersion(TKvIPVersion::Kv_IPv6);
    FAIL() << "no exception";
  } catch (const EKvCannotSetIPVersionWhenConnected& e) {
    EXPECT_EQ(e.Message(), "Cannot change IPVersion when connected");
  }
  handle.AssignPeer("0:0:0:0:0:0:0:1", 80, TKvIPVersion::Kv_IPv6);  // stores without the check
  // AssignPeer changed the version even though a socket is held.
  EXPECT_EQ(handle.IPVersion(), TKvIPVersion::Kv_IPv6);
}

TEST_F(SocketHandleRules, BindingsStartWithTheCollectionsDefaultPort) {
  TKvSocketHandles bindings;
  bindings.SetDefaultPort(8080);
  TKvSocketHandle& first = bindings.AddBinding();
  EXPECT_EQ(first.Port(), 8080);
  // Each binding copies the default port when it is added. Changing the default later leaves
  // earlier bindings at 8080.
  bindings.SetDefaultPort(81);
  EXPECT_EQ(bindings.AddBinding().Port(), 81);
  EXPECT_EQ(bindings.Items(0).Port(), 8080);
  // Index is the binding's position in the collection.
  EXPECT_EQ(bindings[1].Index(), 1);
  EXPECT_EQ(bindings.Count(), 2);
  EXPECT_EQ(TKvSocketHandle().Port(), 0) << "outside a collection the port starts at 0";
}

TEST_F(SocketHandleRules, AssignCopiesAddressesOnly) {
  TKvSocketHandle source;
  source.AssignLocal("10.0.0.1", 81, TKvIPVersion::Kv_IPv6);
  source.AssignPeer("10.0.0.2", 5000, TKvIPVersion::Kv_IPv6);
  source.SetClientPortMin(100);
  source.SetClientPortMax(200);
  source.AllocateOSSocket();
  TKvSocketHandle target;
  // Assign copies the local and remote addresses and the version. It does not copy the client port
  // range or the socket, as the checks on ClientPortMin and IsAllocated show.
  target.Assign(source);
  EXPECT_EQ(target.IP(), "10.0.0.1");
  EXPECT_EQ(target.Port(), 81);
  EXPECT_EQ(target.RemoteIP(), "10.0.0.2");
  EXPECT_EQ(target.RemotePort(), 5000);
  EXPECT_EQ(target.IPVersion(), TKvIPVersion::Kv_IPv6);
  EXPECT_EQ(target.ClientPortMin(), 0);
  EXPECT_FALSE(target.IsAllocated());

  class OtherItem : public rtl::CollectionItem {};
  OtherItem other;
  // Assign accepts only another socket handle. Any other collection item raises
  // rtl::EConvertError.
  EXPECT_THROW(target.Assign(other), rtl::EConvertError);
}

// A Unix binding makes its socket file with the mode asked for, replaces one
// that nothing answers on and leaves any other alone, and removes its own at
// close, unless another process took it over or another file is there since.
TEST_F(SocketHandleRules, UnixBindingsOwnTheirSocketFile) {
  test::TemporaryFolder folder;
  const std::string path = folder.File("s.sock");
  // The whole sequence needed for a listening socket file, with the file mode passed in,
  // defaulting to 0.
  const auto bind = [&](TKvSocketHandle& AHandle, std::uint32_t AMode = 0) {
    AHandle.SetIPVersion(TKvIPVersion::Kv_Unix);
    AHandle.SetIP(path);
    AHandle.SetFileMode(AMode);
    AHandle.AllocateOSSocket();
    AHandle.BindToAddress();
    AHandle.ListenWithQueue(4);
  };
  struct stat file {};
  // lstat examines the path itself, never a link's target. It fills file for the checks that
  // follow.
  const auto file_there = [&] { return ::lstat(path.c_str(), &file) == 0; };

  // A socket file that nothing answers on, which the first bind must replace.
  test::LeaveStaleSocketFile(path);
  TKvSocketHandle first;
  bind(first, 0640);
  EXPECT_TRUE(first.OwnsFile());
  ASSERT_TRUE(file_there());
  // Only the permission bits are compared with the mode that was asked for.
  EXPECT_EQ(file.st_mode & 0777, 0640u);
  TKvSocketHandle second;
  // The first handle still listens, so its file answers and is left in place.
  EXPECT_THROW(bind(second), EKvCouldNotBindSocket) << "a file that answers is in use";
  first.CloseOSSocket();
  EXPECT_FALSE(file_there()) << "removed at close";

  TKvSocketHandle handed_over;
  bind(handed_over);
  // The handle stops owning the file, so closing it leaves the file for whoever took it over.
  handed_over.SetOwnsFile(false);
  handed_over.CloseOSSocket();
  EXPECT_TRUE(file_there()) << "the process that took it over removes it";

  TKvSocketHandle replaced;
  bind(replaced);
  // Removes this handle's file and puts a new stale socket file at the same path. The inode tells
  // the two apart.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  test::LeaveStaleSocketFile(path);
  // The inode is 0 when the file is missing, so the comparison below cannot pass by chance.
  const ino_t other = file_there() ? file.st_ino : 0;
  replaced.CloseOSSocket();
  ASSERT_TRUE(file_there()) << "another's file";
  EXPECT_EQ(file.st_ino, other);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A regular file, not a socket, which a bind must never replace.
  std::ofstream(path) << "not a socket";
  TKvSocketHandle on_a_file;
  EXPECT_THROW(bind(on_a_file), EKvCouldNotBindSocket);
  EXPECT_TRUE(file_there() && S_ISREG(file.st_mode)) << "never replaced";

  TKvSocketHandle too_long;
  too_long.SetIPVersion(TKvIPVersion::Kv_Unix);
  // The file name alone fills the whole of sun_path, so with the folder in front the path cannot
  // fit.
  too_long.SetIP(folder.File(std::string(sizeof(sockaddr_un::sun_path), 'x')));
  too_long.AllocateOSSocket();
  EXPECT_THROW(too_long.BindToAddress(), EKvCouldNotBindSocket);
}

// Binds report the ports they are asked for; the ports in FailingPorts are busy.
// Any other is bound for real on a port the system chooses, so no fixed port is
// ever taken.
std::vector<int> BindAttempts;
// The ports that RecordingBind reports as busy.
std::vector<int> FailingPorts;
// The real bind, taken from the override's Previous before any case runs.
TKvSocketEntry<int(int, const sockaddr*, socklen_t)>::Function RealBind = nullptr;
// The address is read as sockaddr_in, since every case binds to 127.0.0.1.
int RecordingBind(int ASocket, const sockaddr* AAddress, socklen_t ALength) {
  sockaddr_in address;
  std::memcpy(&address, AAddress, sizeof address);
  const int port = ntohs(address.sin_port);
  BindAttempts.push_back(port);
  for (int busy : FailingPorts) {
    if (busy == port) {
      errno = EADDRINUSE;
      return -1;
    }
  }
  // The port is cleared so that the real bind takes a port the system picks. The recorded port is
  // what the handle asked for.
  address.sin_port = 0;
  return RealBind(ASocket, reinterpret_cast<const sockaddr*>(&address), ALength);
}

TEST_F(SocketHandleRules, ClientPortRangesAreTriedFromTheTop) {
  struct Case {
    const char* What;
    int Port, Min, Max;
    std::vector<int> Busy;
    std::vector<int> Attempts;
    const char* Message;  // nullptr: bound
  };
  // For example, with range 5000–5002 and 5002 busy, 5002 is tried first and then 5001, which
  // binds. When the minimum is above the maximum, nothing is tried. Minimum 0 means there is no
  // range: one bind on port 0. A fixed port ignores the range.
  const Case cases[] = {
      {"the highest free port", 0, 5000, 5002, {5002}, {5002, 5001}, nullptr},
      {"no free port",
       0,
       5000,
       5002,
       {5000, 5001, 5002},
       {5002, 5001, 5000},
       "Can not bind in port range (5000 - 5002)"},
      {"minimum above maximum", 0, 6000, 5000, {}, {}, "Invalid Port Range (6000 - 5000)"},
      {"a range without minimum", 0, 0, 5002, {}, {0}, nullptr},
      {"a fixed port", 7000, 5000, 5002, {}, {7000}, nullptr},
      {"a busy fixed port",
       7000,
       0,
       0,
       {7000},
       {7000},
       "Could not bind socket. Address and port are already in use."},
  };
  // The entry must be resolved first, or Previous would not be the real bind.
  KvSocketApi.bind(-1, nullptr, 0);  // resolved, so Previous is the real function
  TKvSocketEntryOverride bind(KvSocketApi.bind, &RecordingBind);
  RealBind = bind.Previous();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    BindAttempts.clear();
    FailingPorts = c.Busy;
    TKvSocketHandle handle;
    handle.SetIP("127.0.0.1");
    handle.SetPort(c.Port);
    handle.SetClientPortMin(c.Min);
    handle.SetClientPortMax(c.Max);
    handle.AllocateOSSocket();
    try {
      handle.BindToAddress();
      EXPECT_EQ(c.Message, nullptr) << "bound";
      // The handle reads back the port the system chose, not the one it asked for.
      EXPECT_GT(handle.Port(), 0) << "the port the socket really got";
    } catch (const EKvSocketHandleError& e) {
      // With no expected message, any handle error is a failure, and it reports the message it
      // got.
      ASSERT_NE(c.Message, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.Message);
    }
    EXPECT_EQ(BindAttempts, c.Attempts);
  }
}

// ---------------------------------------------------------------- closing from another thread

struct Gate {
  // Entered is set by GatedRecv once it has started. Open is set by the test to let it continue.
  std::mutex Lock;
  std::condition_variable Changed;
  bool Entered = false;
  bool Open = false;
};
Gate RecvGate;
// Filled by RecordingClose, which may run on the reader's thread, so ClosedLock guards it.
std::vector<int> ClosedSockets;
std::mutex ClosedLock;
TKvSocketEntry<ssize_t(int, void*, size_t, int)>::Function RealRecv = nullptr;
TKvSocketEntry<int(int)>::Function RealClose = nullptr;

// Says that the call has started, waits for the gate, then receives for real.
ssize_t GatedRecv(int ASocket, void* ABuffer, size_t ALength, int AFlags) {
  std::unique_lock<std::mutex> lock(RecvGate.Lock);
  RecvGate.Entered = true;
  RecvGate.Changed.notify_all();
  // The wait gives up the lock, which lets the test see Entered and later set Open.
  RecvGate.Changed.wait(lock, [] { return RecvGate.Open; });
  // The lock is dropped before the real call, so a receive that blocks does not hold the gate.
  lock.unlock();
  return RealRecv(ASocket, ABuffer, ALength, AFlags);
}

int RecordingClose(int ASocket) {
  {
    std::lock_guard<std::mutex> guard(ClosedLock);
    ClosedSockets.push_back(ASocket);
  }
  // The socket is recorded first, then really closed.
  return RealClose(ASocket);
}

bool WasClosed(int ASocket) {
  std::lock_guard<std::mutex> guard(ClosedLock);
  return std::find(ClosedSockets.begin(), ClosedSockets.end(), ASocket) != ClosedSockets.end();
}

TEST_P(SocketHandle, TheDescriptorOutlivesTheCallsStillUsingIt) {
  auto client = Connect();
  ASSERT_TRUE(listener_->SelectReadable(5000));
  TKvSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptFrom(*listener_));
  const TKvSocket socket = accepted.OSHandle();

  // Both entries are resolved first, so each Previous is the real function.
  KvSocketApi.recv(-1, nullptr, 0, 0);  // resolved, so Previous is the real function
  KvSocketApi.close(-1);
  TKvSocketEntryOverride recv(KvSocketApi.recv, &GatedRecv);
  TKvSocketEntryOverride close(KvSocketApi.close, &RecordingClose);
  RealRecv = recv.Previous();
  RealClose = close.Previous();
  // Clears the shared gate and record left by earlier parameter runs.
  RecvGate.Entered = RecvGate.Open = false;
  ClosedSockets.clear();

  // -2 means the receive has not returned yet. It cannot be confused with -1 or 0.
  std::atomic<int> received{-2};
  std::thread reader([&] {
    TBytes buffer(8);
    received = accepted.ReceiveChunk(buffer);
  });
  {
    std::unique_lock<std::mutex> lock(RecvGate.Lock);
    // The close must come only once the reader is inside recv.
    RecvGate.Changed.wait(lock, [] { return RecvGate.Entered; });
  }
  // The handle empties at once, but the descriptor stays open while the receive uses it.
  accepted.CloseOSSocket();
  EXPECT_FALSE(accepted.IsAllocated());
  EXPECT_EQ(accepted.OSHandle(), KvInvalidSocket);
  EXPECT_FALSE(WasClosed(socket)) << "a receive is still running on it";

  // A new socket made meanwhile gets another number.
  TKvSocketHandle fresh;
  fresh.AllocateOSSocket();
  // The old descriptor is still open, so the system cannot hand its number out again.
  EXPECT_NE(fresh.OSHandle(), socket);

  {
    std::lock_guard<std::mutex> guard(RecvGate.Lock);
    RecvGate.Open = true;
  }
  RecvGate.Changed.notify_all();
  // Data from the peer frees a receive that the close failed to wake.
  if (!test::WaitFor([&] { return received != -2; }, milliseconds(3000))) client->SendChunk({'x'});
  reader.join();
  // The close shut the socket down, so the receive returns 0, as if the peer had closed.
  EXPECT_EQ(received, 0) << "the shut-down socket reads as closed";
  // The reader's return was the last use of the socket, and that is when the descriptor closes.
  EXPECT_TRUE(WasClosed(socket)) << "the last call out closes the descriptor";
}

// Each blocking entry, replaced by one that says it was called and then makes
// the real call.
std::atomic<bool> CallEntered{false};
TKvSocketEntry<int(pollfd*, nfds_t, int)>::Function RealPoll = nullptr;
TKvSocketEntry<int(int, sockaddr*, socklen_t*, int)>::Function RealAccept4 = nullptr;
int EnteringPoll(pollfd* AEntries, nfds_t ACount, int ATimeout) {
  CallEntered = true;
  return RealPoll(AEntries, ACount, ATimeout);
}
int EnteringAccept4(int ASocket, sockaddr* AAddress, socklen_t* ALength, int AFlags) {
  CallEntered = true;
  return RealAccept4(ASocket, AAddress, ALength, AFlags);
}
ssize_t EnteringRecv(int ASocket, void* ABuffer, size_t ALength, int AFlags) {
  CallEntered = true;
  return RealRecv(ASocket, ABuffer, ALength, AFlags);
}

// Runs ABlockedCall on a thread, closes AClosed from this one once the call has
// reached the socket library, and expects the call to come back promptly. When it
// does not, AUnblock frees it so that the test still ends.
void ExpectCloseWakes(TKvSocketHandle& AClosed, const std::function<void()>& ABlockedCall,
                      const std::function<void()>& AUnblock) {
  // Cleared so that only a call made after this point counts.
  CallEntered = false;
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    ABlockedCall();
    done = true;
  });
  // Closing before the call reaches the library would not test waking at all.
  ASSERT_TRUE(test::WaitFor([] { return CallEntered.load(); }));
  AClosed.CloseOSSocket();
  const bool woken = test::WaitFor([&] { return done.load(); }, milliseconds(3000));
  // Without this step a call that was not woken would block join forever.
  if (!woken) AUnblock();
  blocked.join();
  EXPECT_TRUE(woken) << "closing did not wake the blocked call";
}

TEST_P(SocketHandle, ClosingWakesAThreadWaitingWithoutLimit) {
  // -2 is the timeout the test name calls waiting without limit.
  KvSocketApi.poll(nullptr, 0, 0);
  TKvSocketEntryOverride poll(KvSocketApi.poll, &EnteringPoll);
  RealPoll = poll.Previous();
  bool readable = false;
  ExpectCloseWakes(
      *listener_, [&] { readable = listener_->SelectReadable(-2); }, [&] { Connect(); });
  EXPECT_TRUE(readable) << "a closed socket reports readiness";
}

// A blocked accept woken by the close fails cleanly and leaves the target handle empty.
TEST_P(SocketHandle, ClosingWakesAThreadBlockedInAccept) {
  KvSocketApi.accept4(-1, nullptr, nullptr, 0);
  TKvSocketEntryOverride accept(KvSocketApi.accept4, &EnteringAccept4);
  RealAccept4 = accept.Previous();
  TKvSocketHandle accepted;
  bool result = true;
  ExpectCloseWakes(
      *listener_, [&] { result = accepted.AcceptFrom(*listener_); }, [&] { Connect(); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(accepted.IsAllocated());
}

TEST_P(SocketHandle, ClosingWakesAThreadBlockedInReceive) {
  auto client = Connect();
  ASSERT_TRUE(listener_->SelectReadable(5000));
  TKvSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptFrom(*listener_));
  KvSocketApi.recv(-1, nullptr, 0, 0);
  TKvSocketEntryOverride recv(KvSocketApi.recv, &EnteringRecv);
  RealRecv = recv.Previous();
  int received = -1;
  // Data from the client frees a receive that the close did not wake.
  ExpectCloseWakes(
      accepted,
      [&] {
        TBytes buffer(8);
        received = accepted.ReceiveChunk(buffer);
      },
      [&] { client->SendChunk({'x'}); });
  EXPECT_EQ(received, 0);
}

// A socket this process took over from another (a duplicate of the listener's
// descriptor here) is read back as it is, and serves beside the other's.
TEST_P(SocketHandle, AnInheritedSocketIsReadBackAndNeverShutDownForTheOtherHolder) {
  TKvSocketHandle inherited;
  // A duplicate of the listener's descriptor, so the fixture's listener is the other holder.
  inherited.AdoptInheritedSocket(::dup(listener_->OSHandle()));
  EXPECT_TRUE(inherited.Shared());
  EXPECT_TRUE(inherited.IsListening());
  EXPECT_EQ(inherited.IPVersion(), version_);
  EXPECT_EQ(inherited.IP(), loopback_);
  EXPECT_EQ(inherited.Port(), listener_->Port());
  // A dup does not carry FD_CLOEXEC, so the flag seen here was set on adoption.
  EXPECT_NE(::fcntl(inherited.OSHandle(), F_GETFD) & FD_CLOEXEC, 0)
      << "not passed on to programs this process starts";

  // Closed while a wait is in progress on it: the wait ends by its own time,
  // and the other holder still listens.
  CallEntered = false;
  KvSocketApi.poll(nullptr, 0, 0);
  TKvSocketEntryOverride poll(KvSocketApi.poll, &EnteringPoll);
  RealPoll = poll.Previous();
  // The 200 ms limit lets the wait end by itself, since closing a shared socket does not shut it
  // down.
  std::thread waiting([&] { inherited.SelectReadable(200); });
  ASSERT_TRUE(test::WaitFor([] { return CallEntered.load(); }));
  inherited.CloseOSSocket();
  waiting.join();
  auto client = Connect();
  ASSERT_TRUE(listener_->SelectReadable(5000));
  TKvSocketHandle accepted;
  // Accepting still works on the listener, so the inherited copy's close did not shut the socket
  // down.
  EXPECT_TRUE(accepted.AcceptFrom(*listener_)) << "the other holder's socket was ended";
}

}  // namespace
}  // namespace kiv
