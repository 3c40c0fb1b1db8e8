/*
 * Wraps one epoll set and one eventfd waker registered in it under a tag no socket uses. Add,
 * Modify and Remove map straight onto epoll_ctl with the tag stored in the event data, and Wait
 * turns a batch of epoll events into tag and hangup pairs while filtering out the waker. Wake and
 * Drain move the eventfd counter between nonzero and zero, which decides whether every Wait
 * returns at once. Failures to build the set raise EKvException, and failures to watch a socket
 * raise EKvSocketError.
 */
#include "net/readiness_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "core/exceptions.h"
#include "net/socket_errors.h"

namespace kiv {

namespace {

// The waker's tag; no socket is added with it.
constexpr std::uint64_t kWakerTag = std::numeric_limits<std::uint64_t>::max();

// The text comes from errno at the moment of the call, so callers that close descriptors first
// save errno and put it back.
[[noreturn]] void RaiseSystemError(const char* AWhat) {
  EKvException::RaiseNew(std::string(AWhat) + ": " + std::strerror(errno));
}

// EPOLLRDHUP makes a peer's half-close count as readiness, and EPOLLET is set only for sockets
// registered on arrival.
std::uint32_t EventsFor(bool AOnArrival, bool AWritable) {
  return EPOLLIN | EPOLLRDHUP | (AOnArrival ? static_cast<std::uint32_t>(EPOLLET) : 0U) |
         (AWritable ? static_cast<std::uint32_t>(EPOLLOUT) : 0U);
}

}  // namespace

TKvReadinessSet::TKvReadinessSet() {
  Set_ = epoll_create1(EPOLL_CLOEXEC);
  if (Set_ < 0) RaiseSystemError("Cannot make a readiness set");
  Waker_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The epoll descriptor made above is closed before raising, so a failed constructor leaves no
  // descriptor open.
  if (Waker_ < 0) {
    const int error = errno;
    close(Set_);
    errno = error;
    RaiseSystemError("Cannot make a readiness set");
  }
  // Level-triggered and never read while it wakes: every waiting thread sees it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakerTag;
  if (epoll_ctl(Set_, EPOLL_CTL_ADD, Waker_, &event) != 0) {
    const int error = errno;
    close(Waker_);
    close(Set_);
    errno = error;
    RaiseSystemError("Cannot make a readiness set");
  }
}

TKvReadinessSet::~TKvReadinessSet() {
  close(Waker_);
  close(Set_);
}

void TKvReadinessSet::Add(TKvSocket ASocket, std::uint64_t ATag, bool AOnArrival, bool AWritable) {
  epoll_event event{};
  event.events = EventsFor(AOnArrival, AWritable);
  event.data.u64 = ATag;
  if (epoll_ctl(Set_, EPOLL_CTL_ADD, ASocket, &event) != 0) {
    throw EKvSocketError(std::string("Cannot watch a socket: ") + std::strerror(errno),
                         KvErrBadDescriptor);
  }
}

void TKvReadinessSet::Modify(TKvSocket ASocket, std::uint64_t ATag, bool AWritable) {
  epoll_event event{};
  // EPOLL_CTL_MOD always re-registers as edge-triggered, which rearms the socket, so a socket
  // already ready for the new mask reports at once.
  event.events = EventsFor(true, AWritable);
  event.data.u64 = ATag;
  if (epoll_ctl(Set_, EPOLL_CTL_MOD, ASocket, &event) != 0) {
    throw EKvSocketError(std::string("Cannot watch a socket: ") + std::strerror(errno),
                         KvErrBadDescriptor);
  }
}

void TKvReadinessSet::Remove(TKvSocket ASocket) {
  // The result is ignored, so removing a socket that is not watched passes without error.
  epoll_ctl(Set_, EPOLL_CTL_DEL, ASocket, nullptr);
}

int TKvReadinessSet::Wait(std::span<TKvReadiness> VReady, int ATimeout, bool& VWoken) {
  VWoken = false;
  constexpr int kBatch = 16;
  epoll_event events[kBatch];
  // At most 16 events per call: a span of 4 asks for 4, and a span of 64 still asks for 16.
  const int wanted = static_cast<int>(std::min<std::size_t>(VReady.size(), kBatch));
  int count = 0;
  do {
    count = epoll_wait(Set_, events, wanted, ATimeout);
  } while (count < 0 && errno == EINTR);
  if (count < 0) RaiseSystemError("Cannot wait for sockets");
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    // The waker's event takes a slot but is not copied, so 3 events including the waker answer 2.
    if (events[i].data.u64 == kWakerTag) {
      VWoken = true;
      continue;
    }
    VReady[static_cast<std::size_t>(ready)].Tag = events[i].data.u64;
    VReady[static_cast<std::size_t>(ready)].Hangup =
        (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
    ++ready;
  }
  return ready;
}

void TKvReadinessSet::Wake() {
  const std::uint64_t one = 1;
  // This adds 1 to the counter, which stays nonzero and so keeps the level-triggered waker ready
  // for every Wait until Drain.
  [[maybe_unused]] const ssize_t written = write(Waker_, &one, sizeof one);
}

void TKvReadinessSet::Drain() {
  std::uint64_t count = 0;
  // One read returns the whole counter and resets it to zero, and since the descriptor does not
  // block, a call with no Wake pending returns at once.
  [[maybe_unused]] const ssize_t got = read(Waker_, &count, sizeof count);
}

}  // namespace kiv
