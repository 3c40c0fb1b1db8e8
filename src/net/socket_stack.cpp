/*
 * Holds the process-wide socket stack and its Linux implementation over the C socket calls reached
 * through KvSocketApi. AcquireStack and ReleaseStack count users under one lock: the first user
 * builds the stack from the replaceable class and reads the host name, and the last user deletes
 * it. ActiveStack hands the stack to readers that take no lock. TKvStack keeps the address-text
 * and checksum helpers. TKvStackBSDBase turns raw -1 results into exceptions through CheckResult
 * and the error tables. TKvStackLinux supplies the Raw calls, which retry after EINTR, and maps
 * errno and getaddrinfo codes to the library's own error numbers.
 */
#include "net/socket_stack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "core/text_helpers.h"
#include "net/socket_binding.h"
#include "net/socket_errors.h"
#include "rtl/locks.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// Default factory held in ImplementationClass, so AcquireStack builds the Linux stack unless
// SetStackImplementationClass installs another.
std::unique_ptr<TKvStack> NewLinuxStack() {
  return std::make_unique<TKvStackLinux>();
}

// The lock and the stack live for the whole process: a connection thread that is
// still finishing when the process exits must not find them destroyed under it.
// The last user frees the stack; nothing frees it at exit.
rtl::CriticalSection& StackLock = *new rtl::CriticalSection;
// The stack as owned here, kept for the delete in ReleaseStack; TheStack carries the same pointer
// to readers that take no lock.
TKvStack* OwnedStack = nullptr;  // guarded by StackLock
std::atomic<TKvStack*> TheStack{nullptr};
// Counts AcquireStack calls not yet matched by ReleaseStack. It is only changed while StackLock is
// held, though StackUsers reads it without the lock.
std::atomic<int> Users{0};
std::atomic<TKvStackClass> ImplementationClass{&NewLinuxStack};
// Set by the first TKvStackLinux once the socket library has loaded and never cleared, so later
// stacks skip the load.
std::atomic<bool> Started{false};

struct TKvErrorRow {
  int Number;
  const char* Text;
};

// Message text for each of the library's own error numbers. ErrorText scans the table in order and
// uses an empty text for a number it lacks.
constexpr TKvErrorRow KvErrorTable[] = {
    {KvErrInterrupted, "Interrupted system call."},
    {KvErrBadDescriptor, "Bad file number."},
    {KvErrAccessDenied, "Access denied."},
    {KvErrBufferFault, "Buffer fault."},
    {KvErrInvalidArgument, "Invalid argument."},
    {KvErrTooManyOpenFiles, "Too many open files."},
    {KvErrWouldBlock, "Operation would block."},
    {KvErrInProgress, "Operation now in progress."},
    {KvErrAlreadyInProgress, "Operation already in progress."},
    {KvErrNotASocket, "Socket operation on non-socket."},
    {KvErrDestinationRequired, "Destination address required."},
    {KvErrMessageTooLong, "Message too long."},
    {KvErrWrongProtocolType, "Protocol wrong type for socket."},
    {KvErrBadProtocolOption, "Bad protocol option."},
    {KvErrProtocolNotSupported, "Protocol not supported."},
    {KvErrSocketTypeNotSupported, "Socket type not supported."},
    {KvErrOperationNotSupported, "Operation not supported on socket."},
    {KvErrProtocolFamilyNotSupported, "Protocol family not supported."},
    {KvErrAddressFamilyNotSupported, "Address family not supported by protocol family."},
    {KvErrAddressInUse, "Address already in use."},
    {KvErrAddressNotAvailable, "Cannot assign requested address."},
    {KvErrNetworkDown, "Network is down."},
    {KvErrNetworkUnreachable, "Network is unreachable."},
    {KvErrNetworkReset, "Net dropped connection or reset."},
    {KvErrConnectionAborted, "Software caused connection abort."},
    {KvErrConnectionReset, "Connection reset by peer."},
    {KvErrNoBufferSpace, "No buffer space available."},
    {KvErrAlreadyConnected, "Socket is already connected."},
    {KvErrNotConnected, "Socket is not connected."},
    {KvErrShutDown, "Cannot send or receive after socket is closed."},
    {KvErrTooManyReferences, "Too many references, cannot splice."},
    {KvErrTimedOut, "Connection timed out."},
    {KvErrConnectionRefused, "Connection refused."},
    {KvErrTooManyLinks, "Too many levels of symbolic links."},
    {KvErrNameTooLong, "File name too long."},
    {KvErrHostDown, "Host is down."},
    {KvErrHostUnreachable, "No route to host."},
    {KvErrDirectoryNotEmpty, "Directory not empty"},
};

// errno values and the error table's numbers of the same meaning.
constexpr std::pair<int, int> KvErrnoTable[] = {
    {EINTR, KvErrInterrupted},
    {EBADF, KvErrBadDescriptor},
    {EACCES, KvErrAccessDenied},
    {EPERM, KvErrAccessDenied},
    {EFAULT, KvErrBufferFault},
    {EINVAL, KvErrInvalidArgument},
    {EMFILE, KvErrTooManyOpenFiles},
    {ENFILE, KvErrTooManyOpenFiles},
    {EWOULDBLOCK, KvErrWouldBlock},
    {EAGAIN, KvErrWouldBlock},
    {EINPROGRESS, KvErrInProgress},
    {EALREADY, KvErrAlreadyInProgress},
    {ENOTSOCK, KvErrNotASocket},
    {EDESTADDRREQ, KvErrDestinationRequired},
    {EMSGSIZE, KvErrMessageTooLong},
    {EPROTOTYPE, KvErrWrongProtocolType},
    {ENOPROTOOPT, KvErrBadProtocolOption},
    {EPROTONOSUPPORT, KvErrProtocolNotSupported},
    {ESOCKTNOSUPPORT, KvErrSocketTypeNotSupported},
    {EOPNOTSUPP, KvErrOperationNotSupported},
    {ENOTSUP, KvErrOperationNotSupported},
    {EPFNOSUPPORT, KvErrProtocolFamilyNotSupported},
    {EAFNOSUPPORT, KvErrAddressFamilyNotSupported},
    {EADDRINUSE, KvErrAddressInUse},
    {EADDRNOTAVAIL, KvErrAddressNotAvailable},
    {ENETDOWN, KvErrNetworkDown},
    {ENETUNREACH, KvErrNetworkUnreachable},
    {ENETRESET, KvErrNetworkReset},
    {ECONNABORTED, KvErrConnectionAborted},
    {ECONNRESET, KvErrConnectionReset},
    // A send to a peer that has gone away: on this system that is the reset.
    {EPIPE, KvErrConnectionReset},
    {ENOBUFS, KvErrNoBufferSpace},
    {EISCONN, KvErrAlreadyConnected},
    {ENOTCONN, KvErrNotConnected},
    {ESHUTDOWN, KvErrShutDown},
    {ETOOMANYREFS, KvErrTooManyReferences},
    {ETIMEDOUT, KvErrTimedOut},
    {ECONNREFUSED, KvErrConnectionRefused},
    {ELOOP, KvErrTooManyLinks},
    {ENAMETOOLONG, KvErrNameTooLong},
    {EHOSTDOWN, KvErrHostDown},
    {EHOSTUNREACH, KvErrHostUnreachable},
    {ENOTEMPTY, KvErrDirectoryNotEmpty},
};

// How many distinct errno values the own-number range reserves.
constexpr int kErrnoRange = 4096;

// A socket address built from text, or read back into text.
struct TKvSockAddr {
  sockaddr_storage Storage{};
  // Starts at the full storage size because the calls that fill an address in read this as the
  // room available, then overwrite it with the length they used.
  socklen_t Length = sizeof(sockaddr_storage);

  sockaddr* Address() { return reinterpret_cast<sockaddr*>(&Storage); }
};

// Port 0 passes; for a bind it lets the system choose a port.
void CheckPort(std::int32_t APort) {
  if (APort < 0 || APort > 65535) throw rtl::ERangeError();
}

// The address block for a socket call; an empty text means every interface. A
// Unix socket's address is its path, and a path longer than the block holds is
// refused rather than cut (KvErrNameTooLong).
TKvSockAddr MakeSockAddr(TKvStackBSDBase& AStack, const std::string& AIP, std::int32_t APort,
                         TKvIPVersion AIPVersion) {
  // The port is checked before the family, so a bad port raises ERangeError even for a Unix
  // socket, whose port is otherwise unused.
  CheckPort(APort);
  const int family = AddressFamilyOf(AIPVersion);
  TKvSockAddr result;
  if (family == AF_UNIX) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Uses >= so the zero that address{} put after the path still fits as its terminator. An empty
    // path raises KvErrInvalidArgument.
    if (AIP.empty() || AIP.size() >= sizeof address.sun_path) {
      AStack.RaiseError(AIP.empty() ? KvErrInvalidArgument : KvErrNameTooLong);
    }
    std::memcpy(address.sun_path, AIP.data(), AIP.size());
    std::memcpy(&result.Storage, &address, sizeof address);
    // The length counts the path and its terminating zero: the path /tmp/s gives the path's offset
    // plus 7.
    result.Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + AIP.size() + 1);
    return result;
  }
  // The port goes into the address in network byte order.
  const auto port = AStack.HostToNet16(static_cast<std::uint16_t>(APort));
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    // An empty text leaves the zeroed any-address, so a bind covers every interface.
    if (!AIP.empty()) {
      const auto bytes = TKvStackBSDBase::TextToAddress(AIP, AIPVersion);
      std::memcpy(&address.sin_addr, bytes.data(), 4);
    }
    std::memcpy(&result.Storage, &address, sizeof address);
    result.Length = sizeof address;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = port;
    if (!AIP.empty()) {
      const auto bytes = TKvStackBSDBase::TextToAddress(AIP, AIPVersion);
      std::memcpy(&address.sin6_addr, bytes.data(), 16);
    }
    std::memcpy(&result.Storage, &address, sizeof address);
    result.Length = sizeof address;
  }
  return result;
}

// Reads the text and port of an address the library filled in; false for a family
// that is neither IPv4, IPv6 nor Unix. A Unix address reads as its path (empty for
// the unnamed end a client connects from) and port 0.
bool ReadSockAddr(TKvStack& AStack, const sockaddr_storage& AStorage, std::string& VIP,
                  std::int32_t& VPort, TKvIPVersion* VIPVersion = nullptr) {
  TKvIPAddressBytes bytes{};
  if (AStorage.ss_family == AF_UNIX) {
    sockaddr_un address;
    std::memcpy(&address, &AStorage, sizeof address);
    // strnlen bounds the read because a path that fills sun_path carries no terminating zero.
    VIP.assign(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
    VPort = 0;
    if (VIPVersion != nullptr) *VIPVersion = TKvIPVersion::Kv_Unix;
    return true;
  }
  if (AStorage.ss_family == AF_INET) {
    sockaddr_in address;
    std::memcpy(&address, &AStorage, sizeof address);
    std::memcpy(bytes.data(), &address.sin_addr, 4);
    VIP = TKvStackBSDBase::AddressToText(bytes, TKvIPVersion::Kv_IPv4);
    VPort = AStack.NetToHost16(address.sin_port);
    if (VIPVersion != nullptr) *VIPVersion = TKvIPVersion::Kv_IPv4;
    return true;
  }
  if (AStorage.ss_family == AF_INET6) {
    sockaddr_in6 address;
    std::memcpy(&address, &AStorage, sizeof address);
    std::memcpy(bytes.data(), &address.sin6_addr, 16);
    VIP = TKvStackBSDBase::AddressToText(bytes, TKvIPVersion::Kv_IPv6);
    VPort = AStack.NetToHost16(address.sin6_port);
    if (VIPVersion != nullptr) *VIPVersion = TKvIPVersion::Kv_IPv6;
    return true;
  }
  // Callers that need an address raise on false through RaiseUnsupportedVersion. The receive and
  // accept paths ignore the result and leave VIP and VPort unchanged.
  return false;
}

// Frees a getaddrinfo result on every path.
struct TKvAddrInfoList {
  // Filled by getaddrinfo through &List; while List is still null the destructor frees nothing.
  addrinfo* List = nullptr;
  ~TKvAddrInfoList() {
    if (List != nullptr) KvSocketApi.freeaddrinfo(List);
  }
};

// Caps a length at INT_MAX so that any count recv or send returns fits the int the Raw calls
// answer with. A larger buffer only makes for a shorter transfer.
std::size_t ClampLength(std::size_t ALength) {
  return ALength > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : ALength;
}

// Accepts ASCII digits only, whatever the locale.
bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide state

TKvStack* ActiveStack() {
  // The acquire load pairs with the release stores in AcquireStack and ReleaseStack, so a reader
  // that sees the pointer also sees the finished stack, host name included. It is nullptr before
  // the first user and after the last.
  return TheStack.load(std::memory_order_acquire);
}

// Each BSD-style call path comes through here. It checks that a stack exists and that it derives
// from TKvStackBSDBase.
TKvStackBSDBase& ActiveBSDStack() {
  TKvStack* stack = ActiveStack();
  KV_CHECK(stack != nullptr);
  auto* bsd = dynamic_cast<TKvStackBSDBase*>(stack);
  KV_CHECK(bsd != nullptr);
  return *bsd;
}

int StackUsers() {
  // A reading without the lock, so the count may have changed by the time the caller uses it.
  return Users.load();
}

TKvStackClass StackImplementationClass() {
  return ImplementationClass.load();
}

// Only affects stacks created later; a stack that already exists stays as it is.
void SetStackImplementationClass(TKvStackClass AClass) {
  ImplementationClass.store(AClass);
}

bool LibraryStarted() {
  return Started.load();
}

// Maps each version to its entry in KvAddressFamily. Any value outside the three raises
// EKvIPVersionUnsupported, which is why several methods call this and ignore the answer, only for
// the check.
int AddressFamilyOf(TKvIPVersion AIPVersion) {
  switch (AIPVersion) {
    case TKvIPVersion::Kv_IPv4:
      return KvAddressFamily[0];
    case TKvIPVersion::Kv_IPv6:
      return KvAddressFamily[1];
    case TKvIPVersion::Kv_Unix:
      return KvAddressFamily[2];
  }
  TKvStackBSDBase::RaiseUnsupportedVersion();
}

// ---------------------------------------------------------------------------
// TKvStack

TKvStack::~TKvStack() = default;

void TKvStack::AcquireStack() {
  rtl::CriticalSection::Guard guard(StackLock);
  // The count goes up before the stack exists. Readers reach the stack only through TheStack,
  // which is stored last.
  const int old_users = Users.fetch_add(1);
  if (old_users != 0) return;
  // A failed creation takes its registration back: otherwise every later user
  // would count on a stack that was never made.
  try {
    const TKvStackClass make = ImplementationClass.load();
    EKvException::RaiseIfTrue(make == nullptr, rs::StackClassUndefined);
    // Refuses to build a second stack while TheStack still holds one.
    EKvException::RaiseIfSet(TheStack.load(), rs::StackAlreadyCreated);
    std::unique_ptr<TKvStack> stack = make();
    // The host name is read once, before publishing, so no reader of ActiveStack sees the stack
    // without it.
    stack->LocalHostName_ = stack->ReadLocalHostName();
    OwnedStack = stack.release();
    TheStack.store(OwnedStack, std::memory_order_release);
  } catch (...) {
    Users.fetch_sub(1);
    throw;
  }
}

void TKvStack::ReleaseStack() {
  rtl::CriticalSection::Guard guard(StackLock);
  KV_CHECK(Users.load() > 0);
  // Clears TheStack before the delete, so readers arriving now get nullptr. A release with no
  // matching acquire fails the check above.
  if (Users.fetch_sub(1) != 1) return;
  TheStack.store(nullptr, std::memory_order_release);
  delete OwnedStack;
  OwnedStack = nullptr;
}

// Converts each 16-bit word on its own; the order of the words is unchanged.
TKvIPv6Words TKvStack::HostToNetAddress(const TKvIPv6Words& AValue) {
  TKvIPv6Words result;
  for (std::size_t i = 0; i < AValue.size(); ++i) result[i] = HostToNet16(AValue[i]);
  return result;
}

TKvIPv6Words TKvStack::NetToHostAddress(const TKvIPv6Words& AValue) {
  TKvIPv6Words result;
  for (std::size_t i = 0; i < AValue.size(); ++i) result[i] = NetToHost16(AValue[i]);
  return result;
}

// Computes the 16-bit ones'-complement sum of the buffer, inverted. For bytes {01, 02, 03} the
// words are 0x0102 and 0x0300, their sum is 0x0402, and the answer is 0xFBFD.
std::uint16_t TKvStack::Checksum16(const TBytes& ABuffer) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Bytes pair up high byte first; an odd last byte counts as the high half of a word whose low
  // half is zero.
  for (; i + 1 < ABuffer.size(); i += 2) {
    sum += static_cast<std::uint32_t>(ABuffer[i] << 8 | ABuffer[i + 1]);
  }
  if (i < ABuffer.size()) sum += static_cast<std::uint32_t>(ABuffer[i] << 8);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Checks the version first. For IPv4, text matching LOCALHOST answers the loopback address and
// dotted text answers as it is, both without a lookup. For IPv6, text CanonicalIPv6Text accepts
// answers in its canonical form. Anything else goes to LookupHostAddress.
std::string TKvStack::ResolveName(const std::string& AHost, TKvIPVersion AIPVersion) {
  AddressFamilyOf(AIPVersion);
  if (AIPVersion == TKvIPVersion::Kv_IPv4) {
    if (TextMatches(AHost, "LOCALHOST")) return "127.0.0.1";
    if (IsIPv4Text(AHost)) return AHost;
    return LookupHostAddress(AHost, AIPVersion);
  }
  std::string canonical = CanonicalIPv6Text(AHost);
  if (!canonical.empty()) return canonical;
  return LookupHostAddress(AHost, AIPVersion);
}

bool TKvStack::IsIPv4Text(const std::string& AText) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    // The inner loop reads at most four digits, so a run such as 1234 is seen as too long rather
    // than cut.
    while (i < AText.size() && IsDecimalDigit(AText[i]) && digits < 4) {
      value = value * 10 + (AText[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // After the fourth part nothing may follow; before it, a dot must.
    if (++parts == 4) return i == AText.size();
    if (i >= AText.size() || AText[i] != '.') return false;
    ++i;
  }
}

std::string TKvStack::CanonicalIPv6Text(const std::string& AText) {
  return kiv::CanonicalIPv6Text(AText);
}

bool TKvStack::IsMulticastIPv4(const std::string& AText) {
  if (!IsIPv4Text(AText)) return false;
  const int first = rtl::StrToInt(AText.substr(0, AText.find('.')));
  return first >= 224 && first <= 239;
}

bool TKvStack::IsMulticastIPv6(const std::string& AText) {
  // Decided on the first group's value: its text has no leading zeros, so a
  // group such as 0FF0 would otherwise pass for FF0x.
  if (CanonicalIPv6Text(AText).empty()) return false;
  // The word conversion runs only on text that CanonicalIPv6Text accepted.
  return (IPv6TextToWords(AText)[0] >> 8) == 0xFF;
}

// ---------------------------------------------------------------------------
// TKvStackBSDBase

TKvSocket TKvStackBSDBase::NewSocket(int ASocketType, int AProtocol, TKvIPVersion AIPVersion,
                                     bool AOverlapped) {
  const int family = AddressFamilyOf(AIPVersion);
  // AOverlapped is passed through; the Linux RawSocket ignores it.
  return CheckResult(RawSocket(family, ASocketType, AProtocol, AOverlapped));
}

int TKvStackBSDBase::ReceiveInto(TKvSocket ASocket, void* VBuffer, std::size_t ASize) {
  // A result of 0 is the peer's orderly close, not an error.
  return CheckResult(RawRecv(ASocket, VBuffer, ASize, 0));
}

// Takes only what has already arrived. -1 means nothing was waiting, 0 still means the peer
// closed, and any other failure raises.
int TKvStackBSDBase::ReceiveArrived(TKvSocket ASocket, void* VBuffer, std::size_t ASize) {
  const int received = RawRecv(ASocket, VBuffer, ASize, MSG_DONTWAIT);
  if (received >= 0) return received;
  CheckResultExcept(received, {KvErrWouldBlock});
  return -1;
}

int TKvStackBSDBase::SendFrom(TKvSocket ASocket, const TBytes& ABuffer, int AOffset, int ASize) {
  const auto length = static_cast<std::int64_t>(ABuffer.size());
  // Offsets and sizes are checked against the buffer. With 10 bytes, offset 4 and size -1 send the
  // last 6 bytes, while offset 4 with size 7 would end at 11 and raises ERangeError.
  if (AOffset < 0 || AOffset > length) throw rtl::ERangeError();
  if (ASize == -1) ASize = static_cast<int>(length - AOffset);
  if (ASize < 0 || AOffset + static_cast<std::int64_t>(ASize) > length) throw rtl::ERangeError();
  return CheckResult(
      RawSend(ASocket, ABuffer.data() + AOffset, static_cast<std::size_t>(ASize), 0));
}

// Answers 0 when the socket's buffer is full, so 0 here means nothing was sent rather than a
// closed peer.
int TKvStackBSDBase::SendWithoutWaiting(TKvSocket ASocket, const void* ABuffer, std::size_t ASize) {
  const int sent = RawSend(ASocket, ABuffer, ASize, MSG_DONTWAIT);
  if (sent >= 0) return sent;
  CheckResultExcept(sent, {KvErrWouldBlock});
  return 0;
}

int TKvStackBSDBase::ReceiveDatagram(TKvSocket ASocket, TBytes& VBuffer, std::string& VIP,
                                     std::int32_t& VPort, TKvIPVersion AIPVersion) {
  // Reads at most the buffer's current size; for a datagram socket, recvfrom drops whatever of a
  // longer datagram does not fit.
  return CheckResult(
      RawReceiveFrom(ASocket, VBuffer.data(), VBuffer.size(), 0, VIP, VPort, AIPVersion));
}

int TKvStackBSDBase::SendDatagram(TKvSocket ASocket, const TBytes& ABuffer, const std::string& AIP,
                                  std::int32_t APort, TKvIPVersion AIPVersion) {
  // RawSendTo raises unless every byte went out, so the whole size is the result.
  RawSendTo(ASocket, ABuffer.data(), ABuffer.size(), 0, AIP, APort, AIPVersion);
  return static_cast<int>(ABuffer.size());
}

void TKvStackBSDBase::SetMulticastHops(TKvSocket ASocket, int AValue, TKvIPVersion AIPVersion) {
  // Any family other than IPv4 takes the IPv6 option.
  if (AddressFamilyOf(AIPVersion) == AF_INET) {
    SetOption(ASocket, IPPROTO_IP, IP_MULTICAST_TTL, AValue);
  } else {
    SetOption(ASocket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, AValue);
  }
}

void TKvStackBSDBase::SetMulticastLoop(TKvSocket ASocket, bool AValue, TKvIPVersion AIPVersion) {
  if (AddressFamilyOf(AIPVersion) == AF_INET) {
    SetOption(ASocket, IPPROTO_IP, IP_MULTICAST_LOOP, AValue ? 1 : 0);
  } else {
    SetOption(ASocket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, AValue ? 1 : 0);
  }
}

namespace {

// Joins or leaves; the group's text decides the protocol, and a text that is no
// group changes nothing. An IPv4 local address picks the interface.
void ChangeMembership(TKvStackBSDBase& AStack, TKvSocket ASocket, const std::string& AGroupIP,
                      const std::string& ALocalIP, TKvIPVersion AIPVersion, bool AJoin) {
  // Called only for its check: an unsupported version raises before any option is set.
  AddressFamilyOf(AIPVersion);
  if (TKvStack::IsMulticastIPv4(AGroupIP)) {
    ip_mreq request{};
    auto group = TKvStackBSDBase::TextToAddress(AGroupIP, TKvIPVersion::Kv_IPv4);
    std::memcpy(&request.imr_multiaddr, group.data(), 4);
    // Without a valid IPv4 local address the interface stays zero, the any-address, which leaves
    // the choice of interface to the system.
    if (TKvStack::IsIPv4Text(ALocalIP)) {
      auto local = TKvStackBSDBase::TextToAddress(ALocalIP, TKvIPVersion::Kv_IPv4);
      std::memcpy(&request.imr_interface, local.data(), 4);
    }
    AStack.SetOptionBytes(ASocket, IPPROTO_IP, AJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                          &request, sizeof request);
  } else if (TKvStack::IsMulticastIPv6(AGroupIP)) {
    // The IPv6 request leaves the interface index at zero.
    ipv6_mreq request{};
    auto group = TKvStackBSDBase::TextToAddress(AGroupIP, TKvIPVersion::Kv_IPv6);
    std::memcpy(&request.ipv6mr_multiaddr, group.data(), 16);
    AStack.SetOptionBytes(ASocket, IPPROTO_IPV6, AJoin ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                          &request, sizeof request);
  }
}

}  // namespace

void TKvStackBSDBase::LeaveMulticastGroup(TKvSocket ASocket, const std::string& AGroupIP,
                                          const std::string& ALocalIP, TKvIPVersion AIPVersion) {
  ChangeMembership(*this, ASocket, AGroupIP, ALocalIP, AIPVersion, false);
}

void TKvStackBSDBase::JoinMulticastGroup(TKvSocket ASocket, const std::string& AGroupIP,
                                         const std::string& ALocalIP, TKvIPVersion AIPVersion) {
  ChangeMembership(*this, ASocket, AGroupIP, ALocalIP, AIPVersion, true);
}

std::string TKvStackBSDBase::ErrorText(int AErrorNumber) {
  const char* text = "";
  for (const auto& row : KvErrorTable) {
    if (row.Number == AErrorNumber) {
      text = row.Text;
      break;
    }
  }
  // The number always appears in the message, even when the table has no text for it.
  return TKvSysLinux::FormatEnglish(rs::SocketError, AErrorNumber, text);
}

void TKvStackBSDBase::RaiseError(int AErrorNumber) {
  // Not-a-socket raises EKvNotASocket; every other number raises EKvSocketError. Both carry the
  // number.
  if (AErrorNumber == KvErrNotASocket) throw EKvNotASocket(ErrorText(AErrorNumber), AErrorNumber);
  throw EKvSocketError(ErrorText(AErrorNumber), AErrorNumber);
}

void TKvStackBSDBase::RaiseLastError() {
  // Reads the error left by the last failed call, so it has to run before anything else can change
  // errno.
  RaiseError(LastErrorNumber());
}

int TKvStackBSDBase::CheckResult(int AResult) {
  // Only -1 counts as a failure; any other value, 0 included, is passed back.
  if (AResult == -1) RaiseLastError();
  return AResult;
}

// Answers 0 when AResult is not -1, and the error number when it is one of AExceptions; any other
// error raises. A -1 from a would-block failure with {KvErrWouldBlock} answers KvErrWouldBlock.
int TKvStackBSDBase::CheckResultExcept(int AResult, std::initializer_list<int> AExceptions) {
  if (AResult != -1) return 0;
  const int number = LastErrorNumber();
  for (int exception : AExceptions) {
    if (exception == number) return number;
  }
  RaiseError(number);
}

void TKvStackBSDBase::RaiseUnsupportedVersion() {
  EKvIPVersionUnsupported::RaiseNew(rs::IPVersionUnsupported);
}

std::string TKvStackBSDBase::AddressToText(const TKvIPAddressBytes& AAddress,
                                           TKvIPVersion AIPVersion) {
  std::string result;
  const int family = AddressFamilyOf(AIPVersion);
  // Unix addresses have no text form here and raise EKvIPVersionUnsupported.
  if (family == AF_UNIX) RaiseUnsupportedVersion();
  if (family == AF_INET) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) result += '.';
      result += rtl::IntToStr(AAddress[static_cast<std::size_t>(i)]);
    }
  } else {
    // Writes eight colon-separated hex groups with no :: shortening and no leading zeros: the
    // loopback address reads 0:0:0:0:0:0:0:1.
    for (std::size_t i = 0; i < 16; i += 2) {
      if (i > 0) result += ':';
      result += rtl::IntToHex(static_cast<unsigned>(AAddress[i] << 8 | AAddress[i + 1]), 1);
    }
  }
  return result;
}

TKvIPAddressBytes TKvStackBSDBase::TextToAddress(const std::string& AText,
                                                 TKvIPVersion AIPVersion) {
  TKvIPAddressBytes result{};
  const int family = AddressFamilyOf(AIPVersion);
  if (family == AF_UNIX) RaiseUnsupportedVersion();
  if (family == AF_INET) {
    std::string rest = AText;
    for (std::size_t i = 0; i < 4; ++i) {
      // Each of four parts must be in 0 to 255.
      const std::int32_t part = rtl::StrToInt(CutToken(rest, "."));
      // A part above 255 would wrap into a different address.
      if (part < 0 || part > 255) {
        throw rtl::EConvertError(
            TKvSysLinux::FormatEnglish("'%s' is not a valid IPv4 address", AText));
      }
      result[i] = static_cast<std::uint8_t>(part);
    }
    // Any text left over after four parts raises.
    if (!rest.empty()) {
      throw rtl::EConvertError(
          TKvSysLinux::FormatEnglish("'%s' is not a valid IPv4 address", AText));
    }
  } else {
    const TKvIPv6Words words = IPv6TextToWords(AText);
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Each 16-bit word is stored high byte first.
      result[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
      result[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// TKvStackLinux

TKvStackLinux::TKvStackLinux() {
  // The C library needs no start-up of its own; loading it once per process is
  // all there is, and it stays loaded after the last stack is gone.
  if (!Started.load()) {
    // A failed load raises and leaves Started false, so the next stack tries the load again.
    if (LoadSocketLibrary(0x0202) != 0) {
      EKvStackInitializationFailed::RaiseNew(rs::StackInitializationFailed);
    }
    Started.store(true);
  }
}

TKvStackLinux::~TKvStackLinux() = default;

// Compares translated numbers, so ENFILE counts too, since it shares EMFILE's number. ENOMEM,
// which the table lacks, is compared in its KvErrnoNumberBase form.
bool TKvStack::IsResourceShortage(int AErrorNumber) {
  return AErrorNumber == TKvStackLinux::TranslateErrno(EMFILE) ||
         AErrorNumber == TKvStackLinux::TranslateErrno(ENOBUFS) ||
         AErrorNumber == TKvStackLinux::TranslateErrno(ENOMEM);
}

// The first matching row wins. An errno with no row becomes KvErrnoNumberBase plus the errno, a
// form ErrorText reverses to find the system's own text.
int TKvStackLinux::TranslateErrno(int AErrno) {
  for (const auto& [error, number] : KvErrnoTable) {
    if (error == AErrno) return number;
  }
  return KvErrnoNumberBase + AErrno;
}

// Maps getaddrinfo result codes to the library's numbers; a code with no case here is returned
// unchanged.
int TKvStackLinux::TranslateLookupResult(int AResult) {
  switch (AResult) {
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return 0;
#endif
    case EAI_AGAIN:
      return KvErrTryAgain;
    case EAI_BADFLAGS:
      return KvErrInvalidArgument;
    case EAI_FAIL:
      return KvErrNoRecovery;
    case EAI_FAMILY:
      return KvErrAddressFamilyNotSupported;
    case EAI_MEMORY:
      return KvErrNotEnoughMemory;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return KvErrNoData;
#endif
    case EAI_NONAME:
      return KvErrHostNotFound;
    case EAI_SERVICE:
      return KvErrServiceNotFound;
    case EAI_SOCKTYPE:
      return KvErrSocketTypeNotSupported;
    default:
      return AResult;
  }
}

void TKvStackLinux::RaiseLookupError(int AResult, int ASavedErrno) {
  // EAI_SYSTEM means the cause is in errno, which the caller passes as read straight after the
  // lookup; every other code goes through TranslateLookupResult.
  if (AResult == EAI_SYSTEM) RaiseError(TranslateErrno(ASavedErrno));
  RaiseError(TranslateLookupResult(AResult));
}

void TKvStackLinux::RequireIPv6Names() {
  if (!IPv6NamesAvailable()) EKvIPv6Unavailable::RaiseNew(rs::IPv6Unavailable);
}

// Answers the first address getaddrinfo lists for the family. SOCK_STREAM keeps the list to one
// entry per address instead of one per socket type.
std::string TKvStackLinux::LookupHostAddress(const std::string& AHost, TKvIPVersion AIPVersion) {
  const int family = AddressFamilyOf(AIPVersion);
  if (family == AF_INET6) RequireIPv6Names();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  TKvAddrInfoList found;
  const int result = KvSocketApi.getaddrinfo(AHost.c_str(), nullptr, &hints, &found.List);
  if (result != 0) RaiseLookupError(result, errno);
  sockaddr_storage storage{};
  // Copied into a storage block so ReadSockAddr reads a full-size, aligned address.
  std::memcpy(&storage, found.List->ai_addr, found.List->ai_addrlen);
  std::string ip;
  std::int32_t port = 0;
  ReadSockAddr(*this, storage, ip, port);
  return ip;
}

std::string TKvStackLinux::ReadLocalHostName() {
  char name[250] = {};
  // Passes one byte less than the zeroed buffer, so the name stays terminated even if it is cut.
  CheckResult(KvSocketApi.gethostname(name, sizeof name - 1));
  return name;
}

void TKvStackLinux::RefreshLocalAddresses() {
  // The list is made on first use and cleared on every refresh, so a failed lookup leaves it
  // empty.
  if (!LocalAddresses_) LocalAddresses_ = std::make_unique<rtl::StringList>();
  LocalAddresses_->Clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  TKvAddrInfoList found;
  const int result = KvSocketApi.getaddrinfo(LocalHostName().c_str(), nullptr, &hints, &found.List);
  if (result != 0) RaiseLookupError(result, errno);
  // Collects IPv4 addresses only, and at most 251 of them.
  for (addrinfo* entry = found.List; entry != nullptr && LocalAddresses_->Count() < 251;
       entry = entry->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    std::string ip;
    std::int32_t port = 0;
    if (ReadSockAddr(*this, storage, ip, port)) LocalAddresses_->Add(ip);
  }
}

std::string TKvStackLinux::FirstLocalAddress() {
  // Looks the addresses up again on every call.
  return LocalAddressList().Strings(0);
}

// The list belongs to the stack and is rewritten by the next call, so a reference kept by a caller
// sees the later results.
rtl::StringList& TKvStackLinux::LocalAddressList() {
  RefreshLocalAddresses();
  return *LocalAddresses_;
}

TKvSocket TKvStackLinux::AcceptConnection(TKvSocket AListening, std::string& VIP,
                                          std::int32_t& VPort, TKvIPVersion /*AIPVersion*/,
                                          bool ABlocking) {
  // The accepted descriptor is closed on exec like every other, and starts non-blocking when
  // ABlocking is false.
  const int flags = SOCK_CLOEXEC | (ABlocking ? 0 : SOCK_NONBLOCK);
  TKvSockAddr peer;
  int result;
  do {
    // accept4 overwrites the length, so each retry resets it to the full room.
    peer.Length = sizeof peer.Storage;
    result = KvSocketApi.accept4(AListening, peer.Address(), &peer.Length, flags);
  } while (result == -1 && errno == EINTR);
  if (result != -1) {
    ReadSockAddr(*this, peer.Storage, VIP, VPort);
  } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    RaiseLastError();
  }
  return result;
}

void TKvStackLinux::BindSocket(TKvSocket ASocket, const std::string& AIP, std::int32_t APort,
                               TKvIPVersion AIPVersion) {
  TKvSockAddr address = MakeSockAddr(*this, AIP, APort, AIPVersion);
  CheckResult(KvSocketApi.bind(ASocket, address.Address(), address.Length));
}

void TKvStackLinux::ConnectSocket(TKvSocket ASocket, const std::string& AIP, std::int32_t APort,
                                  TKvIPVersion AIPVersion) {
  TKvSockAddr address = MakeSockAddr(*this, AIP, APort, AIPVersion);
  if (KvSocketApi.connect(ASocket, address.Address(), address.Length) == 0) return;
  // Any failure other than an interrupt raises at once, EINPROGRESS from a non-blocking socket
  // included.
  if (errno != EINTR) RaiseLastError();
  // An interrupted connect goes on in the background; calling connect again would
  // only report it as already in progress, so wait for its outcome instead.
  pollfd entry{ASocket, POLLOUT, 0};
  int ready;
  do {
    ready = KvSocketApi.poll(&entry, 1, -1);
  } while (ready == -1 && errno == EINTR);
  CheckResult(ready);
  // SO_ERROR holds the outcome of the connect as an errno value, which is translated like any
  // other.
  const int error = GetOption(ASocket, SOL_SOCKET, SO_ERROR);
  if (error != 0) RaiseError(TranslateErrno(error));
}

void TKvStackLinux::CloseSocketHandle(TKvSocket ASocket) {
  // The write side is shut first so the peer sees the end of data. Its result is not checked, so a
  // socket that never connected still closes.
  RawShutdown(ASocket, SHUT_WR);
  RawClose(ASocket);
}

int TKvStackLinux::IOControlCall(TKvSocket ASocket, unsigned long ACommand, int& VArgument) {
  // Answers ioctl's raw result and raises nothing on failure.
  return KvSocketApi.ioctl(ASocket, ACommand, &VArgument);
}

void TKvStackLinux::PeerNameOf(TKvSocket ASocket, std::string& VIP, std::int32_t& VPort) {
  TKvSockAddr address;
  CheckResult(KvSocketApi.getpeername(ASocket, address.Address(), &address.Length));
  if (!ReadSockAddr(*this, address.Storage, VIP, VPort)) RaiseUnsupportedVersion();
}

void TKvStackLinux::LocalNameOf(TKvSocket ASocket, std::string& VIP, std::int32_t& VPort) {
  TKvSockAddr address;
  CheckResult(KvSocketApi.getsockname(ASocket, address.Address(), &address.Length));
  if (!ReadSockAddr(*this, address.Storage, VIP, VPort)) RaiseUnsupportedVersion();
}

std::string TKvStackLinux::ReverseLookup(const std::string& AIP, TKvIPVersion AIPVersion) {
  const int family = AddressFamilyOf(AIPVersion);
  if (family == AF_INET6) RequireIPv6Names();
  addrinfo hints{};
  // AI_NUMERICHOST makes getaddrinfo only parse the text, never look a name up.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  TKvAddrInfoList found;
  int result = KvSocketApi.getaddrinfo(AIP.c_str(), nullptr, &hints, &found.List);
  if (result != 0) RaiseLookupError(result, errno);
  char host[1025] = {};
  // NI_NAMEREQD makes an address with no name an error instead of an answer in numeric text.
  result = KvSocketApi.getnameinfo(found.List->ai_addr, found.List->ai_addrlen, host, sizeof host,
                                   nullptr, 0, NI_NAMEREQD);
  if (result != 0) RaiseLookupError(result, errno);
  return host;
}

std::uint16_t TKvStackLinux::HostToNet16(std::uint16_t AValue) {
  return KvSocketApi.htons(AValue);
}

std::uint32_t TKvStackLinux::HostToNet32(std::uint32_t AValue) {
  return KvSocketApi.htonl(AValue);
}

std::uint64_t TKvStackLinux::HostToNet64(std::uint64_t AValue) {
  if constexpr (std::endian::native == std::endian::big) return AValue;
  // Swaps the halves and converts each: on a little-endian host 0x0102030405060708 becomes
  // 0x0807060504030201.
  return static_cast<std::uint64_t>(HostToNet32(static_cast<std::uint32_t>(AValue))) << 32 |
         HostToNet32(static_cast<std::uint32_t>(AValue >> 32));
}

void TKvStackLinux::StartListening(TKvSocket ASocket, int AQueueCount) {
  CheckResult(KvSocketApi.listen(ASocket, AQueueCount));
}

std::uint16_t TKvStackLinux::NetToHost16(std::uint16_t AValue) {
  return KvSocketApi.ntohs(AValue);
}

std::uint32_t TKvStackLinux::NetToHost32(std::uint32_t AValue) {
  return KvSocketApi.ntohl(AValue);
}

std::uint64_t TKvStackLinux::NetToHost64(std::uint64_t AValue) {
  if constexpr (std::endian::native == std::endian::big) return AValue;
  return static_cast<std::uint64_t>(NetToHost32(static_cast<std::uint32_t>(AValue))) << 32 |
         NetToHost32(static_cast<std::uint32_t>(AValue >> 32));
}

// Only for options whose value is an int.
int TKvStackLinux::GetOption(TKvSocket ASocket, int ALevel, int AOption) {
  int value = 0;
  socklen_t length = sizeof value;
  GetOptionBytes(ASocket, ALevel, AOption, &value, length);
  return value;
}

void TKvStackLinux::SetOption(TKvSocket ASocket, int ALevel, int AOption, int AValue) {
  SetOptionBytes(ASocket, ALevel, AOption, &AValue, sizeof AValue);
}

void TKvStackLinux::SetTimeoutOption(TKvSocket ASocket, int AOption, int AMilliseconds) {
  // A negative value counts as 0. For instance, 1500 ms becomes 1 s and 500000 µs.
  const int milliseconds = std::max(AMilliseconds, 0);
  const timeval value{milliseconds / 1000, static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  SetOptionBytes(ASocket, SOL_SOCKET, AOption, &value, sizeof value);
}

void TKvStackLinux::ShutdownSocket(TKvSocket ASocket, int AHow) {
  CheckResult(RawShutdown(ASocket, AHow));
}

int TKvStackLinux::ReceiveDatagramInfo(TKvSocket ASocket, TBytes& VBuffer, TKvIPVersion AIPVersion,
                                       TKvPacketInfo& VPacketInfo) {
  AddressFamilyOf(AIPVersion);
  TKvSockAddr source;
  // The buffer's size is the most one datagram can fill.
  iovec data{VBuffer.data(), VBuffer.size()};
  alignas(cmsghdr) char control[256];
  msghdr message{};
  message.msg_name = source.Address();
  // Tells recvmsg the room in source; it is overwritten with the length used.
  message.msg_namelen = source.Length;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count;
  do {
    count = KvSocketApi.recvmsg(ASocket, &message, 0);
  } while (count == -1 && errno == EINTR);
  // The address and control data are read only after a successful receive.
  CheckResult(static_cast<int>(count));

  VPacketInfo = TKvPacketInfo{};
  ReadSockAddr(*this, source.Storage, VPacketInfo.SourceIP, VPacketInfo.SourcePort,
               &VPacketInfo.SourceIPVersion);
  // Control messages only arrive for the kinds the socket asked to receive, such as packet info or
  // the hop limit; the fields of any kind that is missing keep the values TKvPacketInfo{} gave
  // them.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    TKvIPAddressBytes bytes{};
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      std::memcpy(bytes.data(), &info.ipi_addr, 4);
      VPacketInfo.DestIP = AddressToText(bytes, TKvIPVersion::Kv_IPv4);
      VPacketInfo.DestIF = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      std::memcpy(bytes.data(), &info.ipi6_addr, 16);
      VPacketInfo.DestIP = AddressToText(bytes, TKvIPVersion::Kv_IPv6);
      VPacketInfo.DestIF = info.ipi6_ifindex;
    } else if ((header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) ||
               (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_HOPLIMIT)) {
      std::memcpy(&VPacketInfo.TTL, CMSG_DATA(header), sizeof VPacketInfo.TTL);
    }
  }
  return static_cast<int>(count);
}

bool TKvStackLinux::IPv6Supported() {
  return ProbeIPVersion(TKvIPVersion::Kv_IPv6);
}

void TKvStackLinux::WriteChecksumAt(TKvSocket /*ASocket*/, TBytes& VBuffer, int AOffset,
                                    const std::string& AIP, std::int32_t APort,
                                    TKvIPVersion AIPVersion) {
  const int family = AddressFamilyOf(AIPVersion);
  // Both checksum bytes must lie inside the buffer.
  if (AOffset < 0 || static_cast<std::size_t>(AOffset) + 2 > VBuffer.size()) {
    throw rtl::ERangeError();
  }
  std::uint16_t checksum;
  if (family == AF_INET) {
    // IPv4 sums the buffer as it stands, with no pseudo-header.
    checksum = Checksum16(VBuffer);
  } else {
    // The IPv6 sum needs the source address, which the probe below finds.
    RequireIPv6Names();
    // The source address is the one the routing table picks for the destination:
    // a datagram socket connected there (which sends nothing) reports it.
    const TKvSocket probe = NewSocket(SOCK_DGRAM, IPPROTO_UDP, TKvIPVersion::Kv_IPv6);
    std::string source;
    std::int32_t source_port = 0;
    try {
      ConnectSocket(probe, AIP, APort, TKvIPVersion::Kv_IPv6);
      LocalNameOf(probe, source, source_port);
    } catch (...) {
      RawClose(probe);
      throw;
    }
    RawClose(probe);
    TBytes block;
    // Builds the pseudo-header: source, destination, the 32-bit length high byte first, three zero
    // bytes and the ICMPv6 next-header value, followed by the message itself.
    block.reserve(40 + VBuffer.size());
    const auto source_bytes = TextToAddress(source, TKvIPVersion::Kv_IPv6);
    const auto dest_bytes = TextToAddress(AIP, TKvIPVersion::Kv_IPv6);
    block.insert(block.end(), source_bytes.begin(), source_bytes.end());
    block.insert(block.end(), dest_bytes.begin(), dest_bytes.end());
    const auto length = static_cast<std::uint32_t>(VBuffer.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      block.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    block.insert(block.end(), {0, 0, 0, IPPROTO_ICMPV6});
    const std::size_t packet = block.size();
    block.insert(block.end(), VBuffer.begin(), VBuffer.end());
    // Bytes 2 and 3 of the message, the ICMPv6 checksum field, count as zero whatever they hold; a
    // message shorter than four bytes is summed as given.
    if (VBuffer.size() >= 4) block[packet + 2] = block[packet + 3] = 0;
    checksum = Checksum16(block);
  }
  // Stored high byte first at AOffset.
  VBuffer[static_cast<std::size_t>(AOffset)] = static_cast<std::uint8_t>(checksum >> 8);
  VBuffer[static_cast<std::size_t>(AOffset) + 1] = static_cast<std::uint8_t>(checksum & 0xFF);
}

int TKvStackLinux::RawClose(TKvSocket ASocket) {
  // close is not retried on EINTR: on this system the descriptor is gone either way.
  return KvSocketApi.close(ASocket);
}

int TKvStackLinux::RawRecv(TKvSocket ASocket, void* ABuffer, std::size_t ALength, int AFlags) {
  ssize_t result;
  do {
    // Retried after signals; ClampLength keeps the result within an int.
    result = KvSocketApi.recv(ASocket, ABuffer, ClampLength(ALength), AFlags);
  } while (result == -1 && errno == EINTR);
  return static_cast<int>(result);
}

int TKvStackLinux::RawSend(TKvSocket ASocket, const void* ABuffer, std::size_t ALength,
                           int AFlags) {
  ssize_t result;
  do {
    // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE; the call fails with EPIPE
    // instead, which maps to connection reset.
    result = KvSocketApi.send(ASocket, ABuffer, ClampLength(ALength), AFlags | MSG_NOSIGNAL);
  } while (result == -1 && errno == EINTR);
  return static_cast<int>(result);
}

int TKvStackLinux::RawShutdown(TKvSocket ASocket, int AHow) {
  return KvSocketApi.shutdown(ASocket, AHow);
}

bool TKvStackLinux::ProbeIPVersion(TKvIPVersion AIPVersion) {
  // A version is taken as supported when a stream socket of its family can be created; the socket
  // is closed at once.
  const TKvSocket probe = RawSocket(AddressFamilyOf(AIPVersion), SOCK_STREAM, 0, false);
  if (probe == KvInvalidSocket) return false;
  RawClose(probe);
  return true;
}

void TKvStackLinux::SetOptionBytes(TKvSocket ASocket, int ALevel, int AOption, const void* AValue,
                                   socklen_t ALength) {
  CheckResult(KvSocketApi.setsockopt(ASocket, ALevel, AOption, AValue, ALength));
}

std::int32_t TKvStackLinux::ServiceToPort(const std::string& AService) {
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(1024);
  // getservbyname_r answers ERANGE when its buffer is too small, so the buffer doubles from 1024
  // bytes, with 65536 the last size tried.
  while (KvSocketApi.getservbyname_r(AService.c_str(), nullptr, &entry, buffer.data(),
                                     buffer.size(), &found) == ERANGE &&
         buffer.size() < 65536) {
    buffer.resize(buffer.size() * 2);
  }
  // s_port is in network order.
  if (found != nullptr) return NetToHost16(static_cast<std::uint16_t>(entry.s_port));
  std::int32_t port = 0;
  // A name the services database does not know may still be a port number in text, such as 8080;
  // anything else raises EKvInvalidServiceName.
  if (!rtl::TryStrToInt(AService, port)) {
    EKvInvalidServiceName::RaiseNew(TKvSysLinux::FormatEnglish(rs::InvalidServiceName, AService));
  }
  return port;
}

std::unique_ptr<rtl::StringList> TKvStackLinux::PortToServices(std::int32_t APort) {
  auto result = std::make_unique<rtl::StringList>();
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(1024);
  // getservbyport_r takes the port in network order.
  const int port = HostToNet16(static_cast<std::uint16_t>(APort));
  while (KvSocketApi.getservbyport_r(port, nullptr, &entry, buffer.data(), buffer.size(), &found) ==
             ERANGE &&
         buffer.size() < 65536) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown port answers an empty list, not an error.
  if (found == nullptr) return result;
  result->Add(entry.s_name);
  for (char** alias = entry.s_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    result->Add(*alias);
  }
  return result;
}

int TKvStackLinux::RawReceiveFrom(TKvSocket ASocket, void* ABuffer, std::size_t ALength, int AFlags,
                                  std::string& VIP, std::int32_t& VPort, TKvIPVersion AIPVersion) {
  AddressFamilyOf(AIPVersion);
  TKvSockAddr source;
  ssize_t result;
  do {
    // recvfrom overwrites the length, so each retry resets it to the full room.
    source.Length = sizeof source.Storage;
    result = KvSocketApi.recvfrom(ASocket, ABuffer, ClampLength(ALength), AFlags, source.Address(),
                                  &source.Length);
  } while (result == -1 && errno == EINTR);
  // The sender's address is read only after a successful receive.
  if (result != -1) ReadSockAddr(*this, source.Storage, VIP, VPort);
  return static_cast<int>(result);
}

int TKvStackLinux::RawSendTo(TKvSocket ASocket, const void* ABuffer, std::size_t ALength,
                             int AFlags, const std::string& AIP, std::int32_t APort,
                             TKvIPVersion AIPVersion) {
  TKvSockAddr target = MakeSockAddr(*this, AIP, APort, AIPVersion);
  ssize_t result;
  do {
    result = KvSocketApi.sendto(ASocket, ABuffer, ClampLength(ALength), AFlags | MSG_NOSIGNAL,
                                target.Address(), target.Length);
  } while (result == -1 && errno == EINTR);
  if (result == -1) {
    const int number = LastErrorNumber();
    // A datagram too big for the socket raises its own exception type.
    if (number == KvErrMessageTooLong) EKvPackageSizeTooBig::RaiseNew(rs::PackageSizeTooBig);
    RaiseError(number);
  }
  // A short datagram send raises, so callers never see part of a datagram sent.
  if (static_cast<std::size_t>(result) < ALength) EKvNotAllBytesSent::RaiseNew(rs::NotAllBytesSent);
  return static_cast<int>(result);
}

TKvSocket TKvStackLinux::RawSocket(int AFamily, int ASocketType, int AProtocol,
                                   bool /*AOverlapped*/) {
  // Every descriptor is closed on exec: a program the process starts must not
  // inherit its connections.
  return KvSocketApi.socket(AFamily, ASocketType | SOCK_CLOEXEC, AProtocol);
}

std::string TKvStackLinux::ErrorText(int AErrorNumber) {
  // Host-not-found has a text of its own that is not in the table.
  if (AErrorNumber == KvErrHostNotFound) {
    return TKvSysLinux::FormatEnglish(rs::SocketError, AErrorNumber, "Host not found.");
  }
  // Numbers in the range TranslateErrno makes from an unmapped errno take the system's text for
  // that errno.
  if (AErrorNumber > KvErrnoNumberBase && AErrorNumber < KvErrnoNumberBase + kErrnoRange) {
    char buffer[256];
    // This form of strerror_r may answer its own static text rather than fill buffer, so the
    // answer is used and buffer is not read.
    const char* text = ::strerror_r(AErrorNumber - KvErrnoNumberBase, buffer, sizeof buffer);
    return TKvSysLinux::FormatEnglish(rs::SocketError, AErrorNumber, text);
  }
  return TKvStackBSDBase::ErrorText(AErrorNumber);
}

int TKvStackLinux::LastErrorNumber() {
  // Translates errno, so it has to run before any other call can change errno.
  return TranslateErrno(errno);
}

void TKvStackLinux::GetOptionBytes(TKvSocket ASocket, int ALevel, int AOption, void* VValue,
                                   socklen_t& VLength) {
  CheckResult(KvSocketApi.getsockopt(ASocket, ALevel, AOption, VValue, &VLength));
}

void TKvStackLinux::SetBlockingMode(TKvSocket ASocket, bool ABlocking) {
  int non_blocking = ABlocking ? 0 : 1;
  // FIONBIO takes 1 for non-blocking and 0 for blocking.
  CheckResult(KvSocketApi.ioctl(ASocket, FIONBIO, &non_blocking));
}

bool TKvStackLinux::IsWouldBlock(int AResult) {
  // True only when AResult is -1 with a would-block error; any other failure raises, and a result
  // other than -1 answers false.
  return CheckResultExcept(AResult, {KvErrWouldBlock}) != 0;
}

}  // namespace kiv
