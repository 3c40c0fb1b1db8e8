#pragma once

#include <signal.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/hand_over.h"
#include "app/listening.h"
#include "app/time_text.h"

namespace kiv {

// SIGINT, SIGTERM, SIGHUP and SIGUSR2 as a readable descriptor (a signalfd):
// blocked for the creating thread and so for every thread it starts later (the
// server's threads inherit the mask), they arrive as data instead of running a
// handler or ending the process. Create it on the main thread before any other
// thread exists; the destructor consumes the signals that came, closes the
// descriptor and restores the mask.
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

// Where the headless program listens, and what a hand-over to a new process
// needs.
struct TKvHeadlessStart {
  // The port text, read as the window reads its edit; none: only the Unix
  // sockets listen.
  std::optional<std::string> PortText;
  TKvUnixSockets UnixSockets;
  // What the process inherited: when it holds sockets they are served instead
  // of PortText and UnixSockets.
  TKvInheritance Inherited;
  // The program file and arguments SIGUSR2 starts anew with the listening
  // sockets; an empty Program turns the hand-over off.
  std::string Program;
  std::vector<std::string> Arguments;
};

// The program without a window: starts the server with the request handler and
// ASettings as the Start button does (or on the inherited sockets), writes
// "Listening on ADDRESS:PORT" for every binding to AOut, tells the process
// that handed it its sockets that it serves, and reads signals from
// AStopDescriptor (a signalfd of TKvStopSignals). SIGHUP reopens the access log
// and reads the TLS certificate and key again (a pair that fails to load is
// reported on AErr and the one in force stays). SIGUSR2 hands the listening
// sockets to a new process of the program; once it serves, this one stops
// listening and drains without closing a connection under a request that may
// be on its way: each waiting connection is answered once more with its end.
// A new process that fails is reported on AErr and this one serves on. The
// first SIGINT or SIGTERM drains the server: it stops listening, closes idle
// connections and lets the requests in progress finish for up to
// ASettings.DrainTimeout; a second one, or the end of that time, ends the rest
// at once. Then it answers 0. A failed start writes the failure text to AErr
// and answers 1.
int RunHeadless(const TKvHeadlessStart& AStart, const TKvRegionalFormats& AFormats,
                const TKvServerSettings& ASettings, int AStopDescriptor, std::ostream& AOut,
                std::ostream& AErr);

}  // namespace kiv
