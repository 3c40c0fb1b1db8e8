#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "net/socket_activation.h"

// Handing the program's listening sockets to a new process of it (SIGUSR2):
// the new process starts with the same program file and arguments, takes the
// sockets (passed as socket activation passes them) instead of binding, and
// says on a pipe, passed the same way, once it serves. Only then does the old
// process stop listening and drain. The sockets stay open throughout, so no
// client is ever refused, and a new process that fails leaves the old one
// serving.
namespace kiv {

// The names the passed descriptors carry (LISTEN_FDNAMES).
// The pipe on which the new process reports that it serves.
inline constexpr const char* KvHandOverReadyName = "kiv-ready";
// A Unix socket whose file the process that serves it removes at its stop:
// the receiver takes that over once it serves. Any other name (a listening
// socket of the service manager's, say) leaves the file to whoever made it.
inline constexpr const char* KvHandOverOwnedFileName = "kiv-owned-file";
inline constexpr const char* KvHandOverSocketName = "kiv-listen";

// What this process was given at its start: listening sockets, and the pipe of
// a process that waits to hear that this one serves (-1: none).
struct TKvInheritance {
  std::vector<TKvPassedDescriptor> Sockets;
  int Ready = -1;
};

// Takes what was passed (TakePassedDescriptors): run it on the main thread
// before any other thread starts. Raises EKvException for malformed variables.
TKvInheritance TakeInheritance();

// Tells the process that handed this one its sockets that this one serves now,
// and makes the socket files it handed over this process's (removed at this
// one's stop). ABindings are the server's bindings made from ASockets, in
// their order. Closes AReady.
void ReportServing(int AReady, const std::vector<TKvPassedDescriptor>& ASockets,
                   TKvSocketHandles& ABindings);

// The path of this process's program file as it was started, so that a new
// process runs what is at that path now (an upgraded program); empty when the
// system does not tell.
std::string ProgramPath();

// The old process's side of one hand-over. Starting passes every listening
// binding of the server; the bindings are shared from then on, so closing them
// here never ends them for the new process. Poll Descriptor, and call Check
// when it is readable or the time limit has passed.
class TKvHandOver {
 public:
  enum class TOutcome { hoWaiting, hoServing, hoFailed };
  // How long the new process may take to report before it is given up.
  static constexpr std::chrono::seconds KvReportTimeLimit{30};

  // Raises EKvException with the reason when no process can be started.
  TKvHandOver(const std::string& AProgram, const std::vector<std::string>& AArguments,
              TKvHTTPServer& AServer);
  ~TKvHandOver();
  TKvHandOver(const TKvHandOver&) = delete;
  TKvHandOver& operator=(const TKvHandOver&) = delete;

  pid_t Process() const { return Process_; }
  // Readable when the new process has reported, or has ended.
  int Descriptor() const { return Ready_; }
  // Milliseconds left of the time limit (0 once it has passed).
  int MillisecondsLeft() const;
  // hoServing: the new process serves, and owns the socket files now.
  // hoFailed: it ended, or did not report in time and was ended; VReason says
  // how. hoWaiting: nothing yet.
  TOutcome Check(std::string& VReason);
  // Ends a new process that has not reported (the old one stops instead).
  void Abandon();

 private:
  TKvHTTPServer& Server_;
  pid_t Process_ = -1;
  bool Ended_ = false;  // it has ended, and its exit has been collected
  int Ready_ = -1;      // owned: the pipe's reading end
  std::chrono::steady_clock::time_point Deadline_;
};

}  // namespace kiv
