/*
 * Exercises the socket stack across several areas: the shared, user-counted stack instance,
 * translation of errno values into numbered errors with texts, parsing and formatting of
 * addresses, byte order, service names, Internet checksums, and real loopback sockets. The fixture
 * acquires a stack for each test and points at the active BSD stack. Sockets made during a test
 * are tracked and closed when the fixture is destroyed. Several tests replace entries of
 * KvSocketApi, such as recv and getaddrinfo, with fakes to force failures or count calls. The
 * loopback suite runs once for IPv4 and once for IPv6, binding a listener to port 0 and reading
 * back the port the system chose.
 */
#include "net/socket_stack.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/exceptions.h"
#include "net/socket_binding.h"
#include "rtl/exception.h"

namespace kiv {
namespace {

class SocketStack : public ::testing::Test {
 protected:
  void SetUp() override {
    TKvStack::AcquireStack();
    // stack_ is only valid while the user registered just above is held.
    stack_ = &ActiveBSDStack();
  }
  void TearDown() override { TKvStack::ReleaseStack(); }

  // A socket that the test closes when it ends.
  TKvSocket Track(TKvSocket ASocket) {
    sockets_.push_back(ASocket);
    return ASocket;
  }
  // The destructor runs after TearDown, so tracked sockets are closed with ::close after the stack
  // is released. A test that closes a socket itself erases it from sockets_ first, so it is not
  // closed twice.
  ~SocketStack() override {
    for (TKvSocket socket : sockets_) ::close(socket);
  }

  TKvStackBSDBase* stack_ = nullptr;
  std::vector<TKvSocket> sockets_;
};

// ---------------------------------------------------------------- lifetime

TEST(SocketStackLifetime, UsersKeepOneStackAliveAndTheLastOneFreesIt) {
  // Other users may already exist, so the counts are checked relative to this starting value.
  const int before = StackUsers();
  TKvStack::AcquireStack();
  TKvStack* first = ActiveStack();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(LibraryStarted());
  EXPECT_FALSE(first->LocalHostName().empty());
  // A second acquire reuses the same instance rather than creating another.
  TKvStack::AcquireStack();
  EXPECT_EQ(ActiveStack(), first);
  TKvStack::ReleaseStack();
  EXPECT_EQ(ActiveStack(), first) << "one user is still registered";
  TKvStack::ReleaseStack();
  EXPECT_EQ(StackUsers(), before);
  // The stack is freed only when the last user leaves, which can be observed only if no user
  // existed before.
  if (before == 0) {
    EXPECT_EQ(ActiveStack(), nullptr);
  }

  // A new stack later on finds the library already started.
  TKvStack::AcquireStack();
  EXPECT_NE(ActiveStack(), nullptr);
  EXPECT_TRUE(LibraryStarted());
  TKvStack::ReleaseStack();
}

TEST(SocketStackLifetime, FailedCreationLeavesNoUserBehind) {
  // Creation happens only for the first user, so this case cannot be provoked while a stack is
  // alive.
  if (StackUsers() != 0) GTEST_SKIP() << "a stack is alive";
  const TKvStackClass saved = StackImplementationClass();
  // With no implementation class set, AcquireStack throws. The later checks make sure the failed
  // attempt left neither a user count nor a stack behind.
  SetStackImplementationClass(nullptr);
  try {
    TKvStack::AcquireStack();
    FAIL() << "no exception";
  } catch (const EKvException& e) {
    EXPECT_EQ(e.Message(), "Stack Class is undefined.");
  }
  SetStackImplementationClass(saved);
  EXPECT_EQ(StackUsers(), 0);
  EXPECT_EQ(ActiveStack(), nullptr);
  // The next user gets a working stack.
  TKvStack::AcquireStack();
  EXPECT_NE(ActiveStack(), nullptr);
  TKvStack::ReleaseStack();
}

// ---------------------------------------------------------------- errors

TEST_F(SocketStack, ErrorTextFormatsNumberAndTableText) {
  // The text is "Socket Error # N", a CR LF, and then the table text. A number with no table row,
  // such as 12345, gets nothing after the CR LF.
  EXPECT_EQ(stack_->ErrorText(10054), "Socket Error # 10054\r\nConnection reset by peer.");
  EXPECT_EQ(stack_->ErrorText(10066), "Socket Error # 10066\r\nDirectory not empty");
  EXPECT_EQ(stack_->ErrorText(11001), "Socket Error # 11001\r\nHost not found.");
  EXPECT_EQ(stack_->ErrorText(12345), "Socket Error # 12345\r\n");
}

// Only 10038 raises EKvNotASocket; every other number raises the base EKvSocketError, as the
// second block checks.
TEST_F(SocketStack, RaiseErrorPicksTheClassByNumber) {
  try {
    stack_->RaiseError(10038);
  } catch (const EKvNotASocket& e) {
    EXPECT_EQ(e.ErrorNumber(), 10038);
    EXPECT_EQ(e.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
  try {
    stack_->RaiseError(10061);
  } catch (const EKvNotASocket&) {
    FAIL() << "only 10038 is EKvNotASocket";
  } catch (const EKvSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10061);
  }
}

// The errno that FailingRecv leaves behind.
int InjectedErrno = 0;
// Replaces recv: every call fails with errno set to InjectedErrno.
ssize_t FailingRecv(int, void*, size_t, int) {
  errno = InjectedErrno;
  return -1;
}

// EPIPE and ECONNRESET both become 10054. ENOMEM has no row, so it becomes KvErrnoNumberBase +
// ENOMEM, with the system's strerror text after the CR LF.
TEST_F(SocketStack, FailedCallsRaiseTheTranslatedNumberWithItsText) {
  struct Case {
    int Errno;
    int Number;
    const char* Text;
  };
  const Case cases[] = {
      {ECONNRESET, 10054, "Connection reset by peer."},
      {EPIPE, 10054, "Connection reset by peer."},
      {ECONNABORTED, 10053, "Software caused connection abort."},
      {EADDRINUSE, 10048, "Address already in use."},
      {ECONNREFUSED, 10061, "Connection refused."},
      {EAGAIN, 10035, "Operation would block."},
      {EINPROGRESS, 10036, "Operation now in progress."},
      {EBADF, 10009, "Bad file number."},
      {EINVAL, 10022, "Invalid argument."},
      {EMFILE, 10024, "Too many open files."},
      {ETIMEDOUT, 10060, "Connection timed out."},
      {ENOTEMPTY, 10066, "Directory not empty"},
      // No row of its own: a number outside the table's range, with the system's text.
      {ENOMEM, TKvStackLinux::KvErrnoNumberBase + ENOMEM, std::strerror(ENOMEM)},
  };
  // Descriptor 3 never reaches a real recv, because every call goes to FailingRecv.
  TKvSocketEntryOverride recv(KvSocketApi.recv, &FailingRecv);
  TBytes buffer(16);
  for (const Case& c : cases) {
    InjectedErrno = c.Errno;
    try {
      stack_->ReceiveInto(3, buffer);
      ADD_FAILURE() << "no exception for errno " << c.Errno;
    } catch (const EKvSocketError& e) {
      EXPECT_EQ(e.ErrorNumber(), c.Number) << "errno " << c.Errno;
      EXPECT_EQ(e.Message(), "Socket Error # " + std::to_string(c.Number) + "\r\n" + c.Text);
    }
  }
  InjectedErrno = ENOTSOCK;
  // ENOTSOCK raises the narrower EKvNotASocket.
  EXPECT_THROW(stack_->ReceiveInto(3, buffer), EKvNotASocket);
}

TEST_F(SocketStack, OwnErrnoNumbersCannotMeetTheTableOrLookupNumbers) {
  for (int error = 1; error < 200; ++error) {
    // For every errno from 1 to 199, the result is either inside the table's range 10004 to 10066
    // or exactly KvErrnoNumberBase plus the errno.
    const int number = TKvStackLinux::TranslateErrno(error);
    const bool table_row = number >= 10004 && number <= 10066;
    EXPECT_TRUE(table_row || number == TKvStackLinux::KvErrnoNumberBase + error) << error;
  }
}

// ---------------------------------------------------------------- names and addresses

int LookupCalls = 0;
// Replaces getaddrinfo: counts each call and always fails with EAI_NONAME.
int FailingLookup(const char*, const char*, const addrinfo*, addrinfo**) {
  ++LookupCalls;
  return EAI_NONAME;
}

// "LocalHost" and literal addresses are answered without a lookup; the IPv6 literal comes back in
// the eight-group form. Texts that only resemble dotted addresses, one with a part of 300 and one
// with three parts, go to the lookup. That lookup fails here, giving 11001.
TEST_F(SocketStack, ResolveNameLooksUpOnlyWhatIsNotAnAddress) {
  TKvSocketEntryOverride lookup(KvSocketApi.getaddrinfo, &FailingLookup);
  LookupCalls = 0;
  EXPECT_EQ(stack_->ResolveName("LocalHost"), "127.0.0.1");
  EXPECT_EQ(stack_->ResolveName("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(stack_->ResolveName("::1", TKvIPVersion::Kv_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(LookupCalls, 0);
  for (const char* name : {"10.1.2.300", "10.1.2"}) {
    try {
      stack_->ResolveName(name);
      ADD_FAILURE() << name << " was not looked up";
    } catch (const EKvSocketError& e) {
      EXPECT_EQ(e.ErrorNumber(), 11001);
      EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
    }
  }
  EXPECT_EQ(LookupCalls, 2);
}

TEST_F(SocketStack, LooksUpLocalhostByName) {
  EXPECT_EQ(stack_->LookupHostAddress("localhost", TKvIPVersion::Kv_IPv4), "127.0.0.1");
}

// IPv4 text needs exactly four dot-separated decimal parts of at most 255 each, so "1.2.3.4." and
// "1..2.3" fail. Multicast IPv4 has a first part from 224 to 239, as the 224, 239 and 240 cases
// mark. Multicast IPv6 starts with an FF group, so FE80 and 0FF0 are not multicast.
TEST_F(SocketStack, AddressTextPredicates) {
  struct Case {
    const char* Text;
    bool IPv4, MulticastIPv4, MulticastIPv6;
  };
  const Case cases[] = {
      {"10.1.2.3", true, false, false},    {"255.255.255.255", true, false, false},
      {"10.1.2.300", false, false, false}, {"10.1.2", false, false, false},
      {"1.2.3.4.", false, false, false},   {"1..2.3", false, false, false},
      {"a.b.c.d", false, false, false},    {"239.255.255.250", true, true, false},
      {"224.0.0.1", true, true, false},    {"240.0.0.1", true, false, false},
      {"FF02::1", false, false, true},     {"ff05::1:3", false, false, true},
      {"FE80::1", false, false, false},    {"0FF0::1", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TKvStack::IsIPv4Text(c.Text), c.IPv4) << c.Text;
    EXPECT_EQ(TKvStack::IsMulticastIPv4(c.Text), c.MulticastIPv4) << c.Text;
    EXPECT_EQ(TKvStack::IsMulticastIPv6(c.Text), c.MulticastIPv6) << c.Text;
  }
  EXPECT_EQ(TKvStack::CanonicalIPv6Text("::ffff:1.2.3.4"), "0:0:0:0:0:FFFF:0102:0304");
  EXPECT_EQ(TKvStack::CanonicalIPv6Text("1::2::3"), "");
  EXPECT_EQ(TKvStack::CanonicalIPv6Text("12345::1"), "");
}

TEST_F(SocketStack, AddressBlocksAndTexts) {
  const auto v4 = TKvStackBSDBase::TextToAddress("192.168.0.1", TKvIPVersion::Kv_IPv4);
  EXPECT_EQ(v4[0], 192);
  EXPECT_EQ(v4[3], 1);
  EXPECT_EQ(TKvStackBSDBase::AddressToText(v4, TKvIPVersion::Kv_IPv4), "192.168.0.1");

  const auto v6 = TKvStackBSDBase::TextToAddress("fe80::21a:2bff:fe3c:4d5e", TKvIPVersion::Kv_IPv6);
  EXPECT_EQ(v6[0], 0xFE);
  EXPECT_EQ(v6[1], 0x80);
  // IPv6 text comes back in uppercase with leading zeros dropped and every zero group written out.
  EXPECT_EQ(TKvStackBSDBase::AddressToText(v6, TKvIPVersion::Kv_IPv6),
            "FE80:0:0:0:21A:2BFF:FE3C:4D5E");

  // Bad IPv4 text raises rtl::EConvertError, bad IPv6 text raises EKvInvalidIPv6Address, and an
  // unknown version raises EKvIPVersionUnsupported.
  EXPECT_THROW(TKvStackBSDBase::TextToAddress("10.1.x.3", TKvIPVersion::Kv_IPv4),
               rtl::EConvertError);
  EXPECT_THROW(TKvStackBSDBase::TextToAddress("10.1.2.300", TKvIPVersion::Kv_IPv4),
               rtl::EConvertError);
  try {
    TKvStackBSDBase::TextToAddress("1::2::3", TKvIPVersion::Kv_IPv6);
    FAIL() << "no exception";
  } catch (const EKvInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), "1::2::3 is not a valid IPv6 address");
  }
  try {
    TKvStackBSDBase::TextToAddress("1.2.3.4", static_cast<TKvIPVersion>(7));
    FAIL() << "no exception";
  } catch (const EKvIPVersionUnsupported& e) {
    EXPECT_EQ(e.Message(), "The requested IPVersion / Address family is not supported.");
  }
}

TEST_F(SocketStack, ByteOrder) {
  // The bytes are reversed only on a little-endian host; on a big-endian host network order is
  // already native.
  EXPECT_EQ(stack_->HostToNet64(0x0102030405060708ull), std::endian::native == std::endian::little
                                                            ? 0x0807060504030201ull
                                                            : 0x0102030405060708ull);
  EXPECT_EQ(stack_->NetToHost64(stack_->HostToNet64(0x1122334455667788ull)), 0x1122334455667788ull);
  const TKvIPv6Words words{1, 2, 3, 4, 5, 6, 7, 0xFF00};
  EXPECT_EQ(stack_->NetToHostAddress(stack_->HostToNetAddress(words)), words);
}

TEST_F(SocketStack, ServicesAndPorts) {
  // A numeric service converts directly, while an unknown name raises. The reverse lookup of port
  // 80 depends on the system's services database, so the check is skipped when it finds nothing.
  EXPECT_EQ(stack_->ServiceToPort("8080"), 8080);
  try {
    stack_->ServiceToPort("no-such-service");
    FAIL() << "no exception";
  } catch (const EKvInvalidServiceName& e) {
    EXPECT_EQ(e.Message(), "no-such-service is not a valid service.");
  }
  auto names = stack_->PortToServices(80);
  if (names->Count() == 0) GTEST_SKIP() << "this system has no services database";
  EXPECT_EQ(stack_->ServiceToPort(names->Strings(0)), 80);
}

TEST_F(SocketStack, Checksums) {
  // The example of RFC 1071.
  EXPECT_EQ(stack_->Checksum16({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), 0x220D);
  // A trailing odd byte counts as the high half of a word.
  EXPECT_EQ(stack_->Checksum16({0x01}), static_cast<std::uint16_t>(~0x0100));

  // A stored checksum makes the whole block sum to zero.
  TBytes packet{0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g', '!'};
  // Storing the checksum in bytes 2 and 3 makes the whole 13-byte block sum to zero. The IPv4 sum
  // covers the packet alone, and no socket is needed for it.
  stack_->WriteChecksumAt(KvInvalidSocket, packet, 2, "127.0.0.1", 0, TKvIPVersion::Kv_IPv4);
  EXPECT_EQ(stack_->Checksum16(packet), 0);
  // Offset 12 fails because the 16-bit field would need bytes 12 and 13, but the packet ends at
  // byte 12.
  EXPECT_THROW(
      stack_->WriteChecksumAt(KvInvalidSocket, packet, 12, "127.0.0.1", 0, TKvIPVersion::Kv_IPv4),
      rtl::ERangeError);
}

// ---------------------------------------------------------------- loopback sockets

class SocketStackLoopback : public SocketStack, public ::testing::WithParamInterface<TKvIPVersion> {
 protected:
  // The listener binds to the loopback address on port 0. If binding fails, for example when there
  // is no IPv6 loopback, the test is skipped. LocalNameOf then yields the port the system
  // assigned, which Connect uses. The listen backlog is 5.
  void SetUp() override {
    SocketStack::SetUp();
    version_ = GetParam();
    loopback_ = version_ == TKvIPVersion::Kv_IPv4 ? "127.0.0.1" : "0:0:0:0:0:0:0:1";
    listener_ = Track(stack_->NewSocket(SOCK_STREAM, 0, version_));
    try {
      stack_->BindSocket(listener_, loopback_, 0, version_);
    } catch (const EKvSocketError&) {
      GTEST_SKIP() << "the loopback address cannot be bound";
    }
    std::string ip;
    stack_->LocalNameOf(listener_, ip, port_);
    EXPECT_EQ(ip, loopback_);
    EXPECT_GT(port_, 0) << "the system chose a port";
    stack_->StartListening(listener_, 5);
  }

  // A connected pair: the client's socket and the accepted one.
  std::pair<TKvSocket, TKvSocket> Connect() {
    const TKvSocket client = Track(stack_->NewSocket(SOCK_STREAM, 0, version_));
    // The connection is made before AcceptConnection is called, so the listener already has it
    // queued when accept runs.
    stack_->ConnectSocket(client, loopback_, port_, version_);
    std::string ip;
    std::int32_t port = 0;
    const TKvSocket accepted = Track(stack_->AcceptConnection(listener_, ip, port, version_));
    EXPECT_NE(accepted, KvInvalidSocket);
    std::string client_ip;
    std::int32_t client_port = 0;
    stack_->LocalNameOf(client, client_ip, client_port);
    // The address accept reports for the peer must equal the client's own local name.
    EXPECT_EQ(ip, client_ip);
    EXPECT_EQ(port, client_port);
    return {client, accepted};
  }

  TKvIPVersion version_ = TKvIPVersion::Kv_IPv4;
  std::string loopback_;
  TKvSocket listener_ = KvInvalidSocket;
  std::int32_t port_ = 0;
};

TEST_P(SocketStackLoopback, SendsAndReceivesAcrossAnAcceptedConnection) {
  auto [client, accepted] = Connect();
  std::string peer_ip;
  std::int32_t peer_port = 0;
  stack_->PeerNameOf(client, peer_ip, peer_port);
  EXPECT_EQ(peer_ip, loopback_);
  EXPECT_EQ(peer_port, port_);

  TBytes data(25);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  // Offset 10 with count -1 sends to the end of the block: 25 - 10 = 15 bytes, starting with the
  // value 10.
  EXPECT_EQ(stack_->SendFrom(client, data, 10, -1), 15);
  TBytes received(64);
  int total = 0;
  // A stream may deliver the 15 bytes in several pieces, so reading repeats until all have
  // arrived.
  while (total < 15) {
    TBytes chunk(64);
    const int count = stack_->ReceiveInto(accepted, chunk);
    ASSERT_GT(count, 0);
    std::copy_n(chunk.begin(), count, received.begin() + total);
    total += count;
  }
  EXPECT_EQ(total, 15);
  EXPECT_EQ(received[0], 10);
  EXPECT_EQ(received[14], 24);

  // Offset 20 plus 6 bytes needs 26 bytes of a 25-byte block, and offset 26 lies past its end;
  // both raise rtl::ERangeError.
  EXPECT_THROW(stack_->SendFrom(client, data, 20, 6), rtl::ERangeError);
  EXPECT_THROW(stack_->SendFrom(client, data, 26, -1), rtl::ERangeError);

  stack_->CloseSocketHandle(client);
  // The client is closed here, so it is erased from sockets_ to keep the destructor from closing
  // it again.
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), client));
  TBytes chunk(8);
  EXPECT_EQ(stack_->ReceiveInto(accepted, chunk), 0) << "the peer's close reads as 0 bytes";
}

// The process has to survive a send to a closed peer, and the failure must arrive as error 10054,
// to which both ECONNRESET and EPIPE translate.
TEST_P(SocketStackLoopback, SendingToAGonePeerRaisesInsteadOfSignalling) {
  auto [client, accepted] = Connect();
  ::close(accepted);
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), accepted));
  const TBytes data(4096, 'x');
  try {
    // The first sends may still be taken; the reset that answers them ends it.
    for (int i = 0; i < 1000; ++i) stack_->SendFrom(client, data);
    FAIL() << "sending never failed";
  } catch (const EKvSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10054);
  }
}

TEST_P(SocketStackLoopback, NonBlockingReceiveWouldBlock) {
  auto [client, accepted] = Connect();
  stack_->SetBlockingMode(accepted, false);
  char byte;
  // With nothing pending, a non-blocking receive fails, and IsWouldBlock recognizes that result. A
  // result of 0 is not treated as would-block.
  EXPECT_TRUE(stack_->IsWouldBlock(stack_->RawRecv(accepted, &byte, 1, 0)));
  EXPECT_FALSE(stack_->IsWouldBlock(0));
  stack_->SetBlockingMode(accepted, true);
  // Option 1 at IPPROTO_TCP is set and then read back to show that SetOption reaches the socket.
  stack_->SetOption(client, IPPROTO_TCP, 1 /* TCP_NODELAY */, 1);
  EXPECT_NE(stack_->GetOption(client, IPPROTO_TCP, 1), 0);
}

TEST_P(SocketStackLoopback, FailedAcceptAnswersTheInvalidHandle) {
  const TKvSocket idle = Track(stack_->NewSocket(SOCK_STREAM, 0, version_));
  std::string ip = "unchanged";
  std::int32_t port = 7;
  // Accepting on a socket that never listened returns KvInvalidSocket instead of raising, and the
  // address output is left untouched.
  EXPECT_EQ(stack_->AcceptConnection(idle, ip, port, version_), KvInvalidSocket);
  EXPECT_EQ(ip, "unchanged");
}

TEST_P(SocketStackLoopback, BindsEveryInterfaceForAnEmptyAddress) {
  const TKvSocket any = Track(stack_->NewSocket(SOCK_STREAM, 0, version_));
  // An empty address binds the wildcard address of the chosen version.
  stack_->BindSocket(any, "", 0, version_);
  std::string ip;
  std::int32_t port = 0;
  stack_->LocalNameOf(any, ip, port);
  EXPECT_EQ(ip, version_ == TKvIPVersion::Kv_IPv4 ? "0.0.0.0" : "0:0:0:0:0:0:0:0");
  // Ports outside 0 to 65535, here 65536 and -1, raise rtl::ERangeError for both binding and
  // connecting.
  EXPECT_THROW(stack_->BindSocket(any, "", 65536, version_), rtl::ERangeError);
  EXPECT_THROW(stack_->ConnectSocket(any, loopback_, -1, version_), rtl::ERangeError);
}

TEST_P(SocketStackLoopback, DatagramsCarryTheirSenderAndDestination) {
  const bool v4 = version_ == TKvIPVersion::Kv_IPv4;
  const TKvSocket receiver = Track(stack_->NewSocket(SOCK_DGRAM, IPPROTO_UDP, version_));
  const TKvSocket sender = Track(stack_->NewSocket(SOCK_DGRAM, IPPROTO_UDP, version_));
  stack_->BindSocket(receiver, loopback_, 0, version_);
  stack_->BindSocket(sender, loopback_, 0, version_);
  std::string ip;
  std::int32_t receiver_port = 0, sender_port = 0;
  stack_->LocalNameOf(receiver, ip, receiver_port);
  stack_->LocalNameOf(sender, ip, sender_port);
  // The packet-info options make the received datagram carry its destination address and
  // interface; without them ReceiveDatagramInfo would have no destination to report.
  if (v4) {
    stack_->SetOption(receiver, IPPROTO_IP, IP_PKTINFO, 1);
  } else {
    stack_->SetOption(receiver, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  }

  EXPECT_EQ(stack_->SendDatagram(sender, {'o', 'n', 'e'}, loopback_, receiver_port, version_), 3);
  EXPECT_EQ(stack_->SendDatagram(sender, {'t', 'w', 'o', '!'}, loopback_, receiver_port, version_),
            4);
  TBytes buffer(16);
  std::string from;
  std::int32_t from_port = 0;
  // Datagrams stay whole and in order: the first read gets "one" with the sender's address and
  // port, and the second gets "two!".
  EXPECT_EQ(stack_->ReceiveDatagram(receiver, buffer, from, from_port, version_), 3);
  EXPECT_EQ(from, loopback_);
  EXPECT_EQ(from_port, sender_port);

  TKvPacketInfo info;
  EXPECT_EQ(stack_->ReceiveDatagramInfo(receiver, buffer, version_, info), 4);
  EXPECT_EQ(buffer[3], '!');
  EXPECT_EQ(info.SourceIP, loopback_);
  EXPECT_EQ(info.SourcePort, sender_port);
  EXPECT_EQ(info.DestIP, loopback_);
  EXPECT_NE(info.DestIF, 0u);

  // Multicast settings reach the socket; a group text that is no group is ignored.
  stack_->SetMulticastHops(sender, 3, version_);
  stack_->SetMulticastLoop(sender, false, version_);
  EXPECT_EQ(stack_->GetOption(sender, v4 ? IPPROTO_IP : IPPROTO_IPV6,
                              v4 ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS),
            3);
  stack_->JoinMulticastGroup(receiver, "10.1.2.3", "", version_);
}

INSTANTIATE_TEST_SUITE_P(Versions, SocketStackLoopback,
                         ::testing::Values(TKvIPVersion::Kv_IPv4, TKvIPVersion::Kv_IPv6),
                         [](const auto& version) {
                           // Names each instance IPv4 or IPv6.
                           return version.param == TKvIPVersion::Kv_IPv4 ? "IPv4" : "IPv6";
                         });

TEST_F(SocketStack, IPv6ChecksumCoversThePseudoHeader) {
  const int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // A probe first checks that ::1 can be bound, and the test is skipped if it cannot.
  const bool usable =
      probe != -1 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe != -1) ::close(probe);
  if (!usable) GTEST_SKIP() << "::1 cannot be bound";
  TBytes packet{128, 0, 0xAA, 0xBB, 0x12, 0x34, 0x00, 0x01, 'e', 'c', 'h', 'o'};
  // For IPv6 the stored checksum must also cover the pseudo-header that is rebuilt below, so the
  // rebuilt block sums to zero only if WriteChecksumAt included it.
  stack_->WriteChecksumAt(KvInvalidSocket, packet, 2, "::1", 0, TKvIPVersion::Kv_IPv6);
  // The pseudo-header for ::1 to ::1, the length and next header 58, then the packet.
  TBytes whole(32, 0);
  // Bytes 15 and 31 are the last bytes of the two 16-byte ::1 addresses; the length field follows
  // as a 32-bit value, here 12.
  whole[15] = 1;
  whole[31] = 1;
  whole.insert(whole.end(), {0, 0, 0, static_cast<std::uint8_t>(packet.size()), 0, 0, 0, 58});
  whole.insert(whole.end(), packet.begin(), packet.end());
  EXPECT_EQ(stack_->Checksum16(whole), 0);
}

TEST_F(SocketStack, IPv6SupportMeansAnIPv6StreamSocketCanBeMade) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  // IPv6Supported must agree with whether a plain IPv6 stream socket can be created. Probing the
  // unknown version 5 raises EKvIPVersionUnsupported.
  EXPECT_EQ(stack_->IPv6Supported(), probe != -1);
  if (probe != -1) ::close(probe);
  EXPECT_THROW(stack_->ProbeIPVersion(static_cast<TKvIPVersion>(5)), EKvIPVersionUnsupported);
}

}  // namespace
}  // namespace kiv
