/*
 * Implements the Linux socket set on top of poll. Each set keeps a fixed array of handles and a
 * count, guarded by the set's own lock. Every wait first copies the handles into pollfd entries,
 * taking one set's lock at a time, then polls with no lock held, then writes back only the ready
 * handles. PollSockets is the only place that calls poll: it retries after signals against a fixed
 * deadline and turns failures into the stack's socket exceptions. A replaceable factory decides
 * which class NewSocketSet makes. The free functions wait on one to four sockets without a set.
 */
#include "net/socket_set.h"

#include <poll.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <vector>

#include "core/exceptions.h"
#include "core/messages.h"
#include "net/socket_binding.h"

namespace kiv {

namespace {

// Default factory held in SetClass, so NewSocketSet makes Linux sets until SetSocketSetClass
// installs another.
std::unique_ptr<TKvSocketList> NewLinuxSet() {
  return std::make_unique<TKvSocketListLinux>();
}

// Atomic so the factory can be swapped while other threads make sets; a swap only affects sets
// made afterwards.
std::atomic<TKvSocketListClass> SetClass{&NewLinuxSet};

// What poll reports for each condition; the same events select reports them for.
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLERR;
constexpr short kFailed = POLLPRI | POLLERR;

// Sets errno before RaiseLastError, so an argument error is translated and raised through the
// active stack exactly like a failed system call.
[[noreturn]] void RaiseErrno(int AErrno) {
  errno = AErrno;
  ActiveBSDStack().RaiseLastError();
}

// Waits on the entries; answers how many are ready. -2 waits without limit, 0
// polls; other negative time-outs, and a wait on nothing at all (which would never
// end), are invalid arguments. A signal does not cut the wait short.
int PollSockets(std::span<pollfd> VEntries, int ATimeout) {
  if (VEntries.empty() || (ATimeout < 0 && ATimeout != -2)) RaiseErrno(EINVAL);
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once so that retries after signals shrink the wait: a 1000 ms wait
  // interrupted after 300 ms retries with about 700 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeout < 0 ? 0 : ATimeout);
  // -2 becomes poll's -1, which waits without limit.
  int wait = ATimeout == -2 ? -1 : ATimeout;
  int result;
  while ((result = KvSocketApi.poll(VEntries.data(), static_cast<nfds_t>(VEntries.size()), wait)) ==
             -1 &&
         errno == EINTR) {
    // Only a finite, positive wait is shortened; 0 and the unlimited -1 are retried unchanged, and
    // a deadline already past retries as a single poll with 0.
    if (wait > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
  // Any failure other than an interrupt raises here.
  ActiveBSDStack().CheckResult(result);
  // A descriptor that is not open fails the wait, as it does with select.
  for (const pollfd& entry : VEntries) {
    if ((entry.revents & POLLNVAL) != 0) RaiseErrno(EBADF);
  }
  return result;
}

// Copies a set's sockets into poll entries asking for AEvents.
void AppendEntries(TKvSocketList& ASet, short AEvents, std::vector<pollfd>& VEntries) {
  // The lock is held across the count and every read, so no other thread can remove a socket
  // between SocketCount and SocketAt. The catch releases the lock if a read or push_back throws.
  ASet.LockSet();
  try {
    const int count = ASet.SocketCount();
    for (int i = 0; i < count; ++i) VEntries.push_back(pollfd{ASet.SocketAt(i), AEvents, 0});
  } catch (...) {
    ASet.UnlockSet();
    throw;
  }
  ASet.UnlockSet();
}

// Replaces a set's sockets with those of the entries [AFirst, ALast) that are ready
// for AReady; answers whether any was.
bool KeepReady(TKvSocketList& VSet, const std::vector<pollfd>& AEntries, std::size_t AFirst,
               std::size_t ALast, short AReady) {
  bool any = false;
  VSet.LockSet();
  try {
    // Sockets added to the set during the wait are dropped along with the rest; only the ready
    // entries of this slice come back.
    VSet.ClearSet();
    for (std::size_t i = AFirst; i < ALast; ++i) {
      if ((AEntries[i].revents & AReady) != 0) {
        VSet.AddSocket(AEntries[i].fd);
        any = true;
      }
    }
  } catch (...) {
    VSet.UnlockSet();
    throw;
  }
  VSet.UnlockSet();
  return any;
}

}  // namespace

TKvSocketListClass SocketSetClass() {
  return SetClass.load();
}

void SetSocketSetClass(TKvSocketListClass AClass) {
  SetClass.store(AClass);
}

std::unique_ptr<TKvSocketList> TKvSocketList::NewSocketSet() {
  const TKvSocketListClass make = SetClass.load();
  // A factory that was set to nullptr fails the check here.
  KV_CHECK(make != nullptr);
  return make();
}

bool TKvSocketList::WaitOnSets(TKvSocketList*, TKvSocketList*, int, TKvSocketList*) {
  return false;
}

TKvSocket TKvSocketListLinux::SocketAt(int AIndex) {
  rtl::CriticalSection::Guard guard(Lock_);
  if (AIndex < 0 || AIndex >= Sockets_.Count) {
    EKvStackSetSizeExceeded::RaiseNew(rs::SetSizeExceeded);
  }
  return Sockets_.Handles[static_cast<std::size_t>(AIndex)];
}

void TKvSocketListLinux::AddSocket(TKvSocket ASocket) {
  rtl::CriticalSection::Guard guard(Lock_);
  if (Sockets_.Count >= KvMaxSockets) EKvStackSetSizeExceeded::RaiseNew(rs::SetSizeExceeded);
  // Duplicates are not checked, so a socket added twice takes two slots.
  Sockets_.Handles[static_cast<std::size_t>(Sockets_.Count++)] = ASocket;
}

std::unique_ptr<TKvSocketList> TKvSocketListLinux::CloneSet() {
  auto clone = std::make_unique<TKvSocketListLinux>();
  // Snapshot copies under this set's lock; the new set is not shared yet, so it needs no lock of
  // its own.
  clone->Sockets_ = Snapshot();
  return clone;
}

int TKvSocketListLinux::SocketCount() {
  rtl::CriticalSection::Guard guard(Lock_);
  return Sockets_.Count;
}

void TKvSocketListLinux::RemoveSocket(TKvSocket ASocket) {
  rtl::CriticalSection::Guard guard(Lock_);
  for (int i = 0; i < Sockets_.Count; ++i) {
    if (Sockets_.Handles[static_cast<std::size_t>(i)] != ASocket) continue;
    const auto last = static_cast<std::size_t>(--Sockets_.Count);
    // Moves the last handle into the gap, so order is not kept: removing a from [a, b, c] leaves
    // [c, b]. Only the first match is removed, and a missing socket changes nothing.
    Sockets_.Handles[static_cast<std::size_t>(i)] = Sockets_.Handles[last];
    Sockets_.Handles[last] = KvInvalidSocket;
    return;
  }
}

void TKvSocketListLinux::ClearSet() {
  rtl::CriticalSection::Guard guard(Lock_);
  // Only the count is reset; handles past the count are never read.
  Sockets_.Count = 0;
}

bool TKvSocketListLinux::ContainsSocket(TKvSocket ASocket) {
  rtl::CriticalSection::Guard guard(Lock_);
  for (int i = 0; i < Sockets_.Count; ++i) {
    if (Sockets_.Handles[static_cast<std::size_t>(i)] == ASocket) return true;
  }
  return false;
}

TKvSocketListLinux::TKvSockets TKvSocketListLinux::Snapshot() {
  rtl::CriticalSection::Guard guard(Lock_);
  return Sockets_;
}

bool TKvSocketListLinux::WaitOnSets(TKvSocketList* AReadSet, TKvSocketList* AWriteSet, int ATimeout,
                                    TKvSocketList* AErrorSet) {
  // Each set is copied under its own lock in turn, never two locks at once.
  std::vector<pollfd> entries;
  // Entries bounds[k] up to bounds[k+1] belong to set k. With 3 read sockets, 2 write sockets and
  // no error set this gives {0, 3, 5, 5}.
  std::size_t bounds[4] = {0, 0, 0, 0};
  if (AReadSet != nullptr) AppendEntries(*AReadSet, POLLIN, entries);
  bounds[1] = entries.size();
  if (AWriteSet != nullptr) AppendEntries(*AWriteSet, POLLOUT, entries);
  bounds[2] = entries.size();
  if (AErrorSet != nullptr) AppendEntries(*AErrorSet, POLLPRI, entries);
  bounds[3] = entries.size();
  // If there is nothing at all to wait on, PollSockets raises EINVAL. On a time-out every given
  // set is emptied and false is answered.
  PollSockets(entries, ATimeout);
  bool any = false;
  if (AReadSet != nullptr) any |= KeepReady(*AReadSet, entries, bounds[0], bounds[1], kReadable);
  if (AWriteSet != nullptr) any |= KeepReady(*AWriteSet, entries, bounds[1], bounds[2], kWritable);
  if (AErrorSet != nullptr) any |= KeepReady(*AErrorSet, entries, bounds[2], bounds[3], kFailed);
  return any;
}

namespace {

// One poll entry per socket of the set, waiting to read.
template <class TSockets>
std::vector<pollfd> ReadEntries(const TSockets& ASockets) {
  std::vector<pollfd> entries;
  entries.reserve(static_cast<std::size_t>(ASockets.Count));
  for (int i = 0; i < ASockets.Count; ++i) {
    entries.push_back(pollfd{ASockets.Handles[static_cast<std::size_t>(i)], POLLIN, 0});
  }
  return entries;
}

}  // namespace

bool WaitSocketsReadable(std::span<const TKvSocket> ASockets, int ATimeout) {
  // At most four entries, held on the stack, so these waits allocate nothing.
  std::array<pollfd, 4> entries{};
  KV_CHECK(!ASockets.empty() && ASockets.size() <= entries.size());
  for (std::size_t i = 0; i < ASockets.size(); ++i) entries[i] = {ASockets[i], POLLIN, 0};
  const std::span<pollfd> used(entries.data(), ASockets.size());
  if (PollSockets(used, ATimeout) == 0) return false;
  for (const pollfd& entry : used) {
    if ((entry.revents & kReadable) != 0) return true;
  }
  return false;
}

bool WaitSocketWritable(TKvSocket ASocket, int ATimeout) {
  std::array<pollfd, 1> entries{{{ASocket, POLLOUT, 0}}};
  if (PollSockets(entries, ATimeout) == 0) return false;
  // A writable socket, an error or a hang-up all answer true.
  return (entries[0].revents & (kWritable | POLLHUP)) != 0;
}

bool TKvSocketListLinux::WaitAnyReadable(int ATimeout) {
  // Polls a copy, so the set may change during the wait; an empty set raises EINVAL.
  std::vector<pollfd> entries = ReadEntries(Snapshot());
  if (PollSockets(entries, ATimeout) == 0) return false;
  for (const pollfd& entry : entries) {
    if ((entry.revents & kReadable) != 0) return true;
  }
  return false;
}

bool TKvSocketListLinux::WaitReadableSubset(std::unique_ptr<TKvSocketList>& VResult, int ATimeout) {
  std::vector<pollfd> entries = ReadEntries(Snapshot());
  if (PollSockets(entries, ATimeout) == 0) return false;
  bool any = false;
  for (const pollfd& entry : entries) any = any || (entry.revents & kReadable) != 0;
  if (!any) return false;
  // A missing result set is made with the current factory, and only once some socket is ready.
  if (!VResult) VResult = NewSocketSet();
  KeepReady(*VResult, entries, 0, entries.size(), kReadable);
  return true;
}

}  // namespace kiv
