#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ipv6_text.h"
#include "net/socket_errors.h"
#include "rtl/bytes.h"
#include "rtl/string_list.h"

// The socket stack: the one object through which the library reaches the
// operating system's sockets. It turns failed calls into EKvSocketError with the
// stack's own error numbers, converts addresses to and from text, and knows the
// process-wide facts about the network (host name, local addresses, IPv6).
//
// One stack per process (ActiveStack), alive while at least one user is
// registered with AcquireStack. Every thread uses it at once; it keeps no
// per-socket state, so its socket operations take no lock.
namespace kiv {

// The address family of a socket. Kv_Unix is a local (Unix domain) stream
// socket, whose address is a file's path and which has no port.
enum class TKvIPVersion { Kv_IPv4, Kv_IPv6, Kv_Unix };

// A socket as the operating system numbers it (a descriptor).
using TKvSocket = int;
inline constexpr TKvSocket KvInvalidSocket = -1;

// An address in network byte order: 4 bytes for IPv4 (the rest zero), 16 for IPv6.
using TKvIPAddressBytes = std::array<std::uint8_t, 16>;

// The address family of each IP version.
inline constexpr int KvAddressFamily[3] = {AF_INET, AF_INET6, AF_UNIX};

// What ReceiveDatagramInfo learns beside the data.
struct TKvPacketInfo {
  std::string SourceIP;
  std::int32_t SourcePort = 0;
  TKvIPVersion SourceIPVersion = TKvIPVersion::Kv_IPv4;
  std::string DestIP;        // empty unless the socket asked for packet information
  std::uint32_t DestIF = 0;  // interface index the datagram arrived on
  std::int32_t TTL = -1;     // hop limit / TTL when the socket asked for it, else -1
};

class TKvStack;
using TKvStackClass = std::unique_ptr<TKvStack> (*)();

// The portable layer: name and address logic over the platform's primitives.
class TKvStack {
 public:
  virtual ~TKvStack();
  TKvStack(const TKvStack&) = delete;
  TKvStack& operator=(const TKvStack&) = delete;

  // Registers one user; the first creates ActiveStack from StackImplementationClass.
  static void AcquireStack();
  // Unregisters one user; the last frees ActiveStack.
  static void ReleaseStack();

  const std::string& LocalHostName() const { return LocalHostName_; }

  virtual std::string LookupHostAddress(const std::string& AHost, TKvIPVersion AIPVersion) = 0;
  virtual std::string ReadLocalHostName() = 0;
  virtual void RefreshLocalAddresses() = 0;
  virtual std::string FirstLocalAddress() = 0;
  // Owned by the stack; rebuilt on every call.
  virtual rtl::StringList& LocalAddressList() = 0;
  // Answers KvInvalidSocket without raising when the accept fails for this one
  // connection. Raises EKvSocketError only when the process or the system is out
  // of descriptors or memory, which no retry at once can mend.
  // ABlocking false: the new socket does not block (SetBlocking).
  virtual TKvSocket AcceptConnection(TKvSocket AListening, std::string& VIP, std::int32_t& VPort,
                                     TKvIPVersion AIPVersion, bool ABlocking = true) = 0;
  virtual void BindSocket(TKvSocket ASocket, const std::string& AIP, std::int32_t APort,
                          TKvIPVersion AIPVersion) = 0;
  virtual void ConnectSocket(TKvSocket ASocket, const std::string& AIP, std::int32_t APort,
                             TKvIPVersion AIPVersion) = 0;
  virtual void CloseSocketHandle(TKvSocket ASocket) = 0;
  virtual int IOControlCall(TKvSocket ASocket, unsigned long ACommand, int& VArgument) = 0;
  virtual void PeerNameOf(TKvSocket ASocket, std::string& VIP, std::int32_t& VPort) = 0;
  virtual void LocalNameOf(TKvSocket ASocket, std::string& VIP, std::int32_t& VPort) = 0;
  virtual std::string ReverseLookup(const std::string& AIP, TKvIPVersion AIPVersion) = 0;
  virtual std::uint16_t HostToNet16(std::uint16_t AValue) = 0;
  virtual std::uint32_t HostToNet32(std::uint32_t AValue) = 0;
  virtual std::uint64_t HostToNet64(std::uint64_t AValue) = 0;
  virtual TKvIPv6Words HostToNetAddress(const TKvIPv6Words& AValue);
  virtual void StartListening(TKvSocket ASocket, int AQueueCount) = 0;
  virtual TKvSocket NewSocket(int ASocketType, int AProtocol, TKvIPVersion AIPVersion,
                              bool AOverlapped = false) = 0;
  virtual std::uint16_t NetToHost16(std::uint16_t AValue) = 0;
  virtual std::uint32_t NetToHost32(std::uint32_t AValue) = 0;
  virtual std::uint64_t NetToHost64(std::uint64_t AValue) = 0;
  virtual TKvIPv6Words NetToHostAddress(const TKvIPv6Words& AValue);
  virtual int GetOption(TKvSocket ASocket, int ALevel, int AOption) = 0;
  virtual void SetOption(TKvSocket ASocket, int ALevel, int AOption, int AValue) = 0;
  // SO_RCVTIMEO or SO_SNDTIMEO: how long one blocking receive or send waits
  // before it fails with KvErrWouldBlock; 0 waits without limit.
  virtual void SetTimeoutOption(TKvSocket ASocket, int AOption, int AMilliseconds) = 0;
  // Ends one or both directions (SHUT_RD, SHUT_WR, SHUT_RDWR) of a connection.
  virtual void ShutdownSocket(TKvSocket ASocket, int AHow) = 0;
  // Receives up to ASize bytes into the memory; 0 means the peer closed.
  virtual int ReceiveInto(TKvSocket ASocket, void* VBuffer, std::size_t ASize) = 0;
  // The same without waiting, whatever the socket's mode: -1 when nothing has
  // arrived (common for a scheduler that looks before it parks, so not an
  // exception).
  virtual int ReceiveArrived(TKvSocket ASocket, void* VBuffer, std::size_t ASize) = 0;
  // Receives up to the array's length into it.
  int ReceiveInto(TKvSocket ASocket, TBytes& VBuffer) {
    return ReceiveInto(ASocket, VBuffer.data(), VBuffer.size());
  }
  // Sends ASize bytes from AOffset (-1: to the end); answers how many were taken.
  virtual int SendFrom(TKvSocket ASocket, const TBytes& ABuffer, int AOffset = 0,
                       int ASize = -1) = 0;
  // Sends what the socket takes now without waiting, whatever its mode:
  // answers the count, 0 when it takes nothing now.
  virtual int SendWithoutWaiting(TKvSocket ASocket, const void* ABuffer, std::size_t ASize) = 0;
  // Whether calls on the socket wait (the default) or fail with
  // KvErrWouldBlock instead.
  virtual void SetBlocking(TKvSocket ASocket, bool ABlocking) = 0;
  virtual int ReceiveDatagram(TKvSocket ASocket, TBytes& VBuffer, std::string& VIP,
                              std::int32_t& VPort, TKvIPVersion AIPVersion) = 0;
  virtual int SendDatagram(TKvSocket ASocket, const TBytes& ABuffer, const std::string& AIP,
                           std::int32_t APort, TKvIPVersion AIPVersion) = 0;
  virtual int ReceiveDatagramInfo(TKvSocket ASocket, TBytes& VBuffer, TKvIPVersion AIPVersion,
                                  TKvPacketInfo& VPacketInfo) = 0;
  virtual bool IPv6Supported() = 0;
  virtual void SetMulticastHops(TKvSocket ASocket, int AValue, TKvIPVersion AIPVersion) = 0;
  virtual void SetMulticastLoop(TKvSocket ASocket, bool AValue, TKvIPVersion AIPVersion) = 0;
  virtual void LeaveMulticastGroup(TKvSocket ASocket, const std::string& AGroupIP,
                                   const std::string& ALocalIP, TKvIPVersion AIPVersion) = 0;
  virtual void JoinMulticastGroup(TKvSocket ASocket, const std::string& AGroupIP,
                                  const std::string& ALocalIP, TKvIPVersion AIPVersion) = 0;
  // The Internet checksum (RFC 1071), to be stored high byte first.
  virtual std::uint16_t Checksum16(const TBytes& ABuffer);
  virtual void WriteChecksumAt(TKvSocket ASocket, TBytes& VBuffer, int AOffset,
                               const std::string& AIP, std::int32_t APort,
                               TKvIPVersion AIPVersion) = 0;

  // "localhost" and IPv4 texts need no lookup; IPv6 literals are made canonical.
  std::string ResolveName(const std::string& AHost,
                          TKvIPVersion AIPVersion = TKvIPVersion::Kv_IPv4);
  // Four decimal parts 0-255 joined by ".", nothing more.
  // Whether the error number says the process or the system ran out of
  // descriptors or memory (what a failing accept raises), rather than that one
  // connection failed.
  static bool IsResourceShortage(int AErrorNumber);
  static bool IsIPv4Text(const std::string& AText);
  static std::string CanonicalIPv6Text(const std::string& AText);
  static bool IsMulticastIPv4(const std::string& AText);
  static bool IsMulticastIPv6(const std::string& AText);

 protected:
  TKvStack() = default;

 private:
  std::string LocalHostName_;
};

// The BSD-socket logic: error handling, address blocks, streams and datagrams over
// the primitives a platform supplies.
class TKvStackBSDBase : public TKvStack {
 public:
  TKvSocket NewSocket(int ASocketType, int AProtocol, TKvIPVersion AIPVersion,
                      bool AOverlapped = false) override;
  using TKvStack::ReceiveInto;
  int ReceiveInto(TKvSocket ASocket, void* VBuffer, std::size_t ASize) override;
  int ReceiveArrived(TKvSocket ASocket, void* VBuffer, std::size_t ASize) override;
  int SendFrom(TKvSocket ASocket, const TBytes& ABuffer, int AOffset = 0, int ASize = -1) override;
  int SendWithoutWaiting(TKvSocket ASocket, const void* ABuffer, std::size_t ASize) override;
  void SetBlocking(TKvSocket ASocket, bool ABlocking) override {
    SetBlockingMode(ASocket, ABlocking);
  }
  int ReceiveDatagram(TKvSocket ASocket, TBytes& VBuffer, std::string& VIP, std::int32_t& VPort,
                      TKvIPVersion AIPVersion) override;
  int SendDatagram(TKvSocket ASocket, const TBytes& ABuffer, const std::string& AIP,
                   std::int32_t APort, TKvIPVersion AIPVersion) override;
  void SetMulticastHops(TKvSocket ASocket, int AValue, TKvIPVersion AIPVersion) override;
  void SetMulticastLoop(TKvSocket ASocket, bool AValue, TKvIPVersion AIPVersion) override;
  void LeaveMulticastGroup(TKvSocket ASocket, const std::string& AGroupIP,
                           const std::string& ALocalIP, TKvIPVersion AIPVersion) override;
  void JoinMulticastGroup(TKvSocket ASocket, const std::string& AGroupIP,
                          const std::string& ALocalIP, TKvIPVersion AIPVersion) override;

  // The platform's primitives. Results are the library's: -1 means failure and
  // LastErrorNumber tells why.
  virtual int RawClose(TKvSocket ASocket) = 0;
  virtual int RawRecv(TKvSocket ASocket, void* ABuffer, std::size_t ALength, int AFlags) = 0;
  virtual int RawSend(TKvSocket ASocket, const void* ABuffer, std::size_t ALength, int AFlags) = 0;
  virtual int RawShutdown(TKvSocket ASocket, int AHow) = 0;
  virtual bool ProbeIPVersion(TKvIPVersion AIPVersion) = 0;
  virtual void SetOptionBytes(TKvSocket ASocket, int ALevel, int AOption, const void* AValue,
                              socklen_t ALength) = 0;
  virtual std::int32_t ServiceToPort(const std::string& AService) = 0;
  // The port's official service name and its aliases; empty when it has none.
  virtual std::unique_ptr<rtl::StringList> PortToServices(std::int32_t APort) = 0;
  virtual int RawReceiveFrom(TKvSocket ASocket, void* ABuffer, std::size_t ALength, int AFlags,
                             std::string& VIP, std::int32_t& VPort, TKvIPVersion AIPVersion) = 0;
  virtual int RawSendTo(TKvSocket ASocket, const void* ABuffer, std::size_t ALength, int AFlags,
                        const std::string& AIP, std::int32_t APort, TKvIPVersion AIPVersion) = 0;
  virtual TKvSocket RawSocket(int AFamily, int ASocketType, int AProtocol, bool AOverlapped) = 0;
  // "Socket Error # <number>" CR LF and the number's text (empty when it has none).
  virtual std::string ErrorText(int AErrorNumber);
  // The calling thread's last socket error, as one of the stack's numbers.
  virtual int LastErrorNumber() = 0;
  virtual void GetOptionBytes(TKvSocket ASocket, int ALevel, int AOption, void* VValue,
                              socklen_t& VLength) = 0;
  virtual void SetBlockingMode(TKvSocket ASocket, bool ABlocking) = 0;
  virtual bool IsWouldBlock(int AResult) = 0;

  [[noreturn]] void RaiseError(int AErrorNumber);
  [[noreturn]] void RaiseLastError();
  // AResult unchanged unless it is -1, which raises the last error.
  int CheckResult(int AResult);
  // 0 when AResult is not -1; else the last error when it is one of AExceptions,
  // raised when it is not.
  int CheckResultExcept(int AResult, std::initializer_list<int> AExceptions);
  [[noreturn]] static void RaiseUnsupportedVersion();
  static std::string AddressToText(const TKvIPAddressBytes& AAddress, TKvIPVersion AIPVersion);
  static TKvIPAddressBytes TextToAddress(const std::string& AText, TKvIPVersion AIPVersion);

 protected:
  TKvStackBSDBase() = default;
};

// The Linux platform: every primitive is a call through the socket library
// binding (KvSocketApi). The library's errno values become the stack's error
// numbers by meaning (TranslateErrno); name lookups use only the reentrant
// functions, since every connection thread resolves at once.
class TKvStackLinux : public TKvStackBSDBase {
 public:
  TKvStackLinux();
  ~TKvStackLinux() override;

  std::string LookupHostAddress(const std::string& AHost, TKvIPVersion AIPVersion) override;
  std::string ReadLocalHostName() override;
  void RefreshLocalAddresses() override;
  std::string FirstLocalAddress() override;
  rtl::StringList& LocalAddressList() override;
  TKvSocket AcceptConnection(TKvSocket AListening, std::string& VIP, std::int32_t& VPort,
                             TKvIPVersion AIPVersion, bool ABlocking = true) override;
  void BindSocket(TKvSocket ASocket, const std::string& AIP, std::int32_t APort,
                  TKvIPVersion AIPVersion) override;
  void ConnectSocket(TKvSocket ASocket, const std::string& AIP, std::int32_t APort,
                     TKvIPVersion AIPVersion) override;
  void CloseSocketHandle(TKvSocket ASocket) override;
  int IOControlCall(TKvSocket ASocket, unsigned long ACommand, int& VArgument) override;
  void PeerNameOf(TKvSocket ASocket, std::string& VIP, std::int32_t& VPort) override;
  void LocalNameOf(TKvSocket ASocket, std::string& VIP, std::int32_t& VPort) override;
  std::string ReverseLookup(const std::string& AIP, TKvIPVersion AIPVersion) override;
  std::uint16_t HostToNet16(std::uint16_t AValue) override;
  std::uint32_t HostToNet32(std::uint32_t AValue) override;
  std::uint64_t HostToNet64(std::uint64_t AValue) override;
  void StartListening(TKvSocket ASocket, int AQueueCount) override;
  std::uint16_t NetToHost16(std::uint16_t AValue) override;
  std::uint32_t NetToHost32(std::uint32_t AValue) override;
  std::uint64_t NetToHost64(std::uint64_t AValue) override;
  int GetOption(TKvSocket ASocket, int ALevel, int AOption) override;
  void SetOption(TKvSocket ASocket, int ALevel, int AOption, int AValue) override;
  void SetTimeoutOption(TKvSocket ASocket, int AOption, int AMilliseconds) override;
  void ShutdownSocket(TKvSocket ASocket, int AHow) override;
  int ReceiveDatagramInfo(TKvSocket ASocket, TBytes& VBuffer, TKvIPVersion AIPVersion,
                          TKvPacketInfo& VPacketInfo) override;
  bool IPv6Supported() override;
  void WriteChecksumAt(TKvSocket ASocket, TBytes& VBuffer, int AOffset, const std::string& AIP,
                       std::int32_t APort, TKvIPVersion AIPVersion) override;

  int RawClose(TKvSocket ASocket) override;
  int RawRecv(TKvSocket ASocket, void* ABuffer, std::size_t ALength, int AFlags) override;
  int RawSend(TKvSocket ASocket, const void* ABuffer, std::size_t ALength, int AFlags) override;
  int RawShutdown(TKvSocket ASocket, int AHow) override;
  bool ProbeIPVersion(TKvIPVersion AIPVersion) override;
  void SetOptionBytes(TKvSocket ASocket, int ALevel, int AOption, const void* AValue,
                      socklen_t ALength) override;
  std::int32_t ServiceToPort(const std::string& AService) override;
  std::unique_ptr<rtl::StringList> PortToServices(std::int32_t APort) override;
  int RawReceiveFrom(TKvSocket ASocket, void* ABuffer, std::size_t ALength, int AFlags,
                     std::string& VIP, std::int32_t& VPort, TKvIPVersion AIPVersion) override;
  int RawSendTo(TKvSocket ASocket, const void* ABuffer, std::size_t ALength, int AFlags,
                const std::string& AIP, std::int32_t APort, TKvIPVersion AIPVersion) override;
  TKvSocket RawSocket(int AFamily, int ASocketType, int AProtocol, bool AOverlapped) override;
  std::string ErrorText(int AErrorNumber) override;
  int LastErrorNumber() override;
  void GetOptionBytes(TKvSocket ASocket, int ALevel, int AOption, void* VValue,
                      socklen_t& VLength) override;
  void SetBlockingMode(TKvSocket ASocket, bool ABlocking) override;
  bool IsWouldBlock(int AResult) override;

  // The stack's number for an errno value. An errno that has no row of its own in
  // the error table becomes KvErrnoNumberBase + errno: that range lies above every
  // number the table or the name-lookup results use, so it cannot collide, and
  // ErrorText gives it the system's own text.
  static int TranslateErrno(int AErrno);
  // The stack's number for a getaddrinfo/getnameinfo result (EAI_SYSTEM excluded).
  static int TranslateLookupResult(int AResult);
  static constexpr int KvErrnoNumberBase = 20000;

 private:
  // Raises the failure of a name function: EAI_SYSTEM as the errno it left.
  [[noreturn]] void RaiseLookupError(int AResult, int ASavedErrno);
  void RequireIPv6Names();

  std::unique_ptr<rtl::StringList> LocalAddresses_;
};

// The process's one stack, or nullptr while no user is registered.
TKvStack* ActiveStack();
// ActiveStack as the BSD layer the socket classes call for error handling; a
// failed internal check when there is none.
TKvStackBSDBase& ActiveBSDStack();
int StackUsers();
TKvStackClass StackImplementationClass();
void SetStackImplementationClass(TKvStackClass AClass);
// Whether the socket library was started in this process; never cleared.
bool LibraryStarted();

// The address family of an IP version; raises EKvIPVersionUnsupported for others.
int AddressFamilyOf(TKvIPVersion AIPVersion);

}  // namespace kiv
