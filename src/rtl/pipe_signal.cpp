#include "rtl/pipe_signal.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace kiv::rtl {

namespace {

sigset_t PipeSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool PipeSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

PipeSignalHold::PipeSignalHold() {
  const sigset_t pipe_signal = PipeSignalSet();
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &Previous_);
  // One that was already waiting is somebody else's: it is left as it is.
  WasPending_ = PipeSignalPending();
}

PipeSignalHold::~PipeSignalHold() {
  if (!WasPending_ && PipeSignalPending()) {
    const sigset_t pipe_signal = PipeSignalSet();
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &Previous_, nullptr);
}

}  // namespace kiv::rtl
