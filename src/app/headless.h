#pragma once

#include <signal.h>

#include <iosfwd>
#include <string>

#include "app/listening.h"
#include "app/time_text.h"

namespace kiv {

// SIGINT and SIGTERM as a readable descriptor (a signalfd): both are blocked for
// the creating thread and so for every thread it starts later, and arrive as data
// instead of running a handler. Create it on the main thread before any other
// thread exists; the destructor consumes the signals that came, closes the
// descriptor and restores the mask.
// SIGINT, SIGTERM and SIGHUP, blocked for the whole process (the server's
// threads inherit the mask) and read from a descriptor instead.
class TKvStopSignals {
 public:
  // Raises EKvException when the descriptor cannot be made.
  TKvStopSignals();
  ~TKvStopSignals();
  TKvStopSignals(const TKvStopSignals&) = delete;
  TKvStopSignals& operator=(const TKvStopSignals&) = delete;

  int Descriptor() const { return Descriptor_; }

 private:
  int Descriptor_ = -1;
  sigset_t SavedMask_{};
};

// The program without a window: starts the server with the request handler and
// ASettings on APortText as the Start button does, writes "Listening on ADDRESS:PORT" for
// every binding to AOut, and reads signals from AStopDescriptor (a signalfd of
// TKvStopSignals). SIGHUP reopens the access log. The first SIGINT or SIGTERM
// drains the server: it stops listening, closes idle connections and lets the
// requests in progress finish for up to ASettings.DrainTimeout; a second one, or
// the end of that time, ends the rest at once. Then it answers 0. A failed
// start writes the failure text to AErr and answers 1.
int RunHeadless(const std::string& APortText, const TKvRegionalFormats& AFormats,
                const TKvServerSettings& ASettings, int AStopDescriptor, std::ostream& AOut,
                std::ostream& AErr);

}  // namespace kiv
