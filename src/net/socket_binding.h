#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

// In optimised builds the C library defines the byte-order functions as macros too;
// the table calls them by name (KvSocketApi.htons(...)), which the macros would
// rewrite into something that is not a member of the table.
#undef htons
#undef htonl
#undef ntohs
#undef ntohl

// The binding between the socket stack and the operating system's socket
// functions. The socket layer calls every function through one table of entries;
// each entry is looked up by name in the loaded C library on its first call and
// called directly afterwards. Nothing is ever called through an empty entry: an
// entry used before the library is loaded, or whose name the library does not
// export, raises EKvWinsockStubError instead.
//
// The table is also the test seam for faults: a test can swap one entry for a
// function of its own (a recv that fails with ECONNRESET, a send that takes one
// byte at a time) and restore it with TKvSocketEntryOverride.
namespace kiv {

namespace detail {
// Looks the name up in the loaded library; raises when it is not loaded or lacks the name.
void* ResolveSocketEntry(const char* AName);
}  // namespace detail

template <class TSignature>
class TKvSocketEntry;

template <class R, class... TArgs>
class TKvSocketEntry<R(TArgs...)> {
 public:
  using Function = R (*)(TArgs...);

  constexpr explicit TKvSocketEntry(const char* AName) : Name_(AName) {}

  R operator()(TArgs... AArgs) const {
    Function function = Function_.load(std::memory_order_acquire);
    if (function == nullptr) function = Resolve();
    return function(AArgs...);
  }

  const char* Name() const { return Name_; }
  bool Resolved() const { return Function_.load(std::memory_order_acquire) != nullptr; }
  // Puts AReplacement in place of the entry's function and answers the previous one
  // (nullptr while unresolved). Restoring nullptr makes the next call resolve again.
  Function Swap(Function AReplacement) { return Function_.exchange(AReplacement); }

 private:
  // Two threads making the first call at once both look the name up and store the
  // same address; that race is harmless, so no lock is taken.
  Function Resolve() const {
    auto function = reinterpret_cast<Function>(detail::ResolveSocketEntry(Name_));
    Function_.store(function, std::memory_order_release);
    return function;
  }

  const char* Name_;
  mutable std::atomic<Function> Function_{nullptr};
};

// Functions with a variable argument list (fcntl, ioctl).
template <class R, class... TArgs>
class TKvSocketEntry<R(TArgs..., ...)> {
 public:
  using Function = R (*)(TArgs..., ...);

  constexpr explicit TKvSocketEntry(const char* AName) : Name_(AName) {}

  template <class... TMore>
  R operator()(TArgs... AArgs, TMore... AMore) const {
    Function function = Function_.load(std::memory_order_acquire);
    if (function == nullptr) {
      function = reinterpret_cast<Function>(detail::ResolveSocketEntry(Name_));
      Function_.store(function, std::memory_order_release);
    }
    return function(AArgs..., AMore...);
  }

  const char* Name() const { return Name_; }
  bool Resolved() const { return Function_.load(std::memory_order_acquire) != nullptr; }
  Function Swap(Function AReplacement) { return Function_.exchange(AReplacement); }

 private:
  const char* Name_;
  mutable std::atomic<Function> Function_{nullptr};
};

// Every entry point the socket layer calls, by its name in the C library. Name
// lookups are the reentrant ones: every connection thread resolves at once.
struct TKvSocketApi {
  TKvSocketEntry<int(int, sockaddr*, socklen_t*)> accept{"accept"};
  TKvSocketEntry<int(int, sockaddr*, socklen_t*, int)> accept4{"accept4"};
  TKvSocketEntry<int(int, const sockaddr*, socklen_t)> bind{"bind"};
  TKvSocketEntry<int(int)> close{"close"};
  TKvSocketEntry<int(int, const sockaddr*, socklen_t)> connect{"connect"};
  TKvSocketEntry<int(int, int, ...)> fcntl{"fcntl"};
  TKvSocketEntry<int(int, unsigned long, ...)> ioctl{"ioctl"};
  TKvSocketEntry<int(int, sockaddr*, socklen_t*)> getpeername{"getpeername"};
  TKvSocketEntry<int(int, sockaddr*, socklen_t*)> getsockname{"getsockname"};
  TKvSocketEntry<int(int, int, int, void*, socklen_t*)> getsockopt{"getsockopt"};
  TKvSocketEntry<std::uint32_t(std::uint32_t)> htonl{"htonl"};
  TKvSocketEntry<std::uint16_t(std::uint16_t)> htons{"htons"};
  TKvSocketEntry<int(int, const char*, void*)> inet_pton{"inet_pton"};
  TKvSocketEntry<const char*(int, const void*, char*, socklen_t)> inet_ntop{"inet_ntop"};
  TKvSocketEntry<int(int, int)> listen{"listen"};
  TKvSocketEntry<std::uint32_t(std::uint32_t)> ntohl{"ntohl"};
  TKvSocketEntry<std::uint16_t(std::uint16_t)> ntohs{"ntohs"};
  TKvSocketEntry<ssize_t(int, void*, size_t, int)> recv{"recv"};
  TKvSocketEntry<ssize_t(int, void*, size_t, int, sockaddr*, socklen_t*)> recvfrom{"recvfrom"};
  TKvSocketEntry<ssize_t(int, msghdr*, int)> recvmsg{"recvmsg"};
  TKvSocketEntry<int(pollfd*, nfds_t, int)> poll{"poll"};
  TKvSocketEntry<ssize_t(int, const void*, size_t, int)> send{"send"};
  TKvSocketEntry<ssize_t(int, const void*, size_t, int, const sockaddr*, socklen_t)> sendto{
      "sendto"};
  TKvSocketEntry<int(int, int, int, const void*, socklen_t)> setsockopt{"setsockopt"};
  TKvSocketEntry<int(int, int)> shutdown{"shutdown"};
  TKvSocketEntry<int(int, int, int)> socket{"socket"};
  TKvSocketEntry<int(char*, size_t)> gethostname{"gethostname"};
  TKvSocketEntry<int(const char*, const char*, servent*, char*, size_t, servent**)> getservbyname_r{
      "getservbyname_r"};
  TKvSocketEntry<int(int, const char*, servent*, char*, size_t, servent**)> getservbyport_r{
      "getservbyport_r"};
  TKvSocketEntry<int(const char*, protoent*, char*, size_t, protoent**)> getprotobyname_r{
      "getprotobyname_r"};
  TKvSocketEntry<int(int, protoent*, char*, size_t, protoent**)> getprotobynumber_r{
      "getprotobynumber_r"};
  TKvSocketEntry<int(const char*, const char*, const addrinfo*, addrinfo**)> getaddrinfo{
      "getaddrinfo"};
  TKvSocketEntry<int(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>
      getnameinfo{"getnameinfo"};
  TKvSocketEntry<void(addrinfo*)> freeaddrinfo{"freeaddrinfo"};
  TKvSocketEntry<const char*(int)> gai_strerror{"gai_strerror"};
};

// The process's one table.
extern TKvSocketApi KvSocketApi;

// Loads the socket library (the C library) once per process and answers 0. The
// version word is accepted for the stack's sake; this library has no start-up of
// its own. A library that cannot be loaded raises EKvWinsockStubError
// "Error on loading Winsock2 library (libc.so.6): " followed by the loader's text.
int LoadSocketLibrary(std::uint16_t AVersion = 0x0202);
bool SocketLibraryLoaded();
// How many names have been looked up in the library so far (each entry once).
int SocketLibraryLookups();

// Whether the three name-resolution functions (getaddrinfo, getnameinfo,
// freeaddrinfo) were found. Looked up once, on the first question.
bool IPv6NamesAvailable();
// Looks the three functions up in the named library, in order and stopping at the
// first that is missing, and keeps the library loaded only when all three are
// there; answers the flag. Releasing is idempotent. (The names can be replaced
// for tests.)
inline constexpr const char* KvIPv6NameFunctions[3] = {"getaddrinfo", "getnameinfo",
                                                       "freeaddrinfo"};
bool LoadIPv6Names(const char* ALibraryName = "libc.so.6",
                   const char* const (&ANames)[3] = KvIPv6NameFunctions);
void UnloadIPv6Names();

// Replaces one entry of the table for the lifetime of the object, then restores it.
template <class TEntry>
class TKvSocketEntryOverride {
 public:
  TKvSocketEntryOverride(TEntry& AEntry, typename TEntry::Function AReplacement)
      : Entry_(AEntry), Previous_(AEntry.Swap(AReplacement)) {}
  ~TKvSocketEntryOverride() { Entry_.Swap(Previous_); }
  TKvSocketEntryOverride(const TKvSocketEntryOverride&) = delete;
  TKvSocketEntryOverride& operator=(const TKvSocketEntryOverride&) = delete;

  // The function that was in place before, for a replacement that wraps it.
  typename TEntry::Function Previous() const { return Previous_; }

 private:
  TEntry& Entry_;
  typename TEntry::Function Previous_;
};

}  // namespace kiv
