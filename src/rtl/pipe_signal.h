#pragma once

#include <signal.h>

namespace kiv::rtl {

// While it lives, SIGPIPE is held back in the calling thread, and one that the
// thread's own writes raised meanwhile is taken off before the signal mask is
// restored. A write to a socket or pipe whose reader went away, by a call that
// cannot ask for MSG_NOSIGNAL (write, sendfile), then fails with EPIPE instead
// of ending the process.
class PipeSignalHold {
 public:
  PipeSignalHold();
  ~PipeSignalHold();
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

 private:
  sigset_t Previous_;
  bool WasPending_ = false;
};

}  // namespace kiv::rtl
