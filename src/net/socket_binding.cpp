/*
 * Opens the socket library once with dlopen under a lock and publishes its handle through an
 * atomic. ResolveSocketEntry then looks up entries by name in that handle and counts each lookup.
 * A second library, optional and used for IPv6 names, is kept only when all three requested names
 * resolve in it. The first query loads it lazily, and any later explicit load or unload replaces
 * what that query answers.
 */
#include "net/socket_binding.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "net/socket_errors.h"

namespace kiv {

TKvSocketApi KvSocketApi;

namespace {

constexpr const char* kSocketLibraryName = "libc.so.6";
// The text of KvErrNotInitialised, for a call made before the library was loaded.
constexpr const char* kNotInitialisedText = "The socket library has not been loaded.";

// It is stored with release after dlopen and loaded with acquire in ResolveSocketEntry, so a
// lookup on another thread sees a fully opened library.
std::atomic<void*> SocketLibraryHandle{nullptr};
std::atomic<int> Lookups{0};
std::mutex LoadLock;

std::atomic<void*> IPv6LibraryHandle{nullptr};
std::atomic<bool> IPv6Names{false};

}  // namespace

namespace detail {

// The title is formatted first so both errors carry it: KvErrNotInitialised before
// LoadSocketLibrary, and ENOSYS when dlsym finds no such name. The counter also counts lookups
// that fail.
void* ResolveSocketEntry(const char* AName) {
  const std::string title = TKvSysLinux::FormatEnglish(rs::CallLibraryFunction, AName);
  void* library = SocketLibraryHandle.load(std::memory_order_acquire);
  if (library == nullptr)
    throw EKvWinsockStubError(KvErrNotInitialised, kNotInitialisedText, title);
  ++Lookups;
  void* address = ::dlsym(library, AName);
  if (address == nullptr) throw EKvWinsockStubError(ENOSYS, std::strerror(ENOSYS), title);
  return address;
}

}  // namespace detail

// The version is ignored, and the lock makes concurrent first calls run dlopen once; later calls
// answer 0 without reopening.
int LoadSocketLibrary(std::uint16_t /*AVersion*/) {
  std::lock_guard<std::mutex> guard(LoadLock);
  if (SocketLibraryHandle.load() != nullptr) return 0;
  void* library = ::dlopen(kSocketLibraryName, RTLD_NOW);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw EKvWinsockStubError(ELIBACC, reason != nullptr ? reason : std::strerror(ELIBACC),
                              TKvSysLinux::FormatEnglish(rs::LoadingLibrary, kSocketLibraryName));
  }
  SocketLibraryHandle.store(library, std::memory_order_release);
  return 0;
}

bool SocketLibraryLoaded() {
  return SocketLibraryHandle.load() != nullptr;
}

int SocketLibraryLookups() {
  return Lookups.load();
}

bool LoadIPv6Names(const char* ALibraryName, const char* const (&ANames)[3]) {
  // Any earlier library is closed first, so at most one stays open.
  UnloadIPv6Names();
  void* library = ::dlopen(ALibraryName, RTLD_NOW);
  if (library == nullptr) return false;
  IPv6LibraryHandle.store(library);
  const bool found = ::dlsym(library, ANames[0]) != nullptr &&
                     ::dlsym(library, ANames[1]) != nullptr &&
                     ::dlsym(library, ANames[2]) != nullptr;
  IPv6Names.store(found);
  if (!found) UnloadIPv6Names();
  return found;
}

void UnloadIPv6Names() {
  // The exchange hands the handle to one caller only, so concurrent unloads close it once.
  void* library = IPv6LibraryHandle.exchange(nullptr);
  if (library == nullptr) return;
  IPv6Names.store(false);
  ::dlclose(library);
}

bool IPv6NamesAvailable() {
  static std::once_flag loaded;
  // The first call loads with the default arguments once; later calls only read the flag.
  std::call_once(loaded, [] { LoadIPv6Names(); });
  return IPv6Names.load();
}

}  // namespace kiv
