#include "app/headless.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>

#include "app/listening.h"
#include "app/request_handler.h"
#include "core/exceptions.h"
#include "runtime/component.h"

namespace kiv {

TKvStopSignals::TKvStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  const int blocked = pthread_sigmask(SIG_BLOCK, &stop, &SavedMask_);
  if (blocked != 0) {
    EKvException::RaiseNew(std::string("Cannot block the stop signals: ") + std::strerror(blocked));
  }
  Descriptor_ = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (Descriptor_ < 0) {
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &SavedMask_, nullptr);
    EKvException::RaiseNew(std::string("Cannot watch the stop signals: ") + std::strerror(error));
  }
}

TKvStopSignals::~TKvStopSignals() {
  // A signal that was waited for is still pending until read: unblocking it
  // would run its default action and end the process after all.
  signalfd_siginfo info;
  while (read(Descriptor_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  close(Descriptor_);
  pthread_sigmask(SIG_SETMASK, &SavedMask_, nullptr);
}

int RunHeadless(const std::string& APortText, const TKvRegionalFormats& AFormats,
                const TKvServerSettings& ASettings, int AStopDescriptor, std::ostream& AOut,
                std::ostream& AErr) {
  // Declared before the server, so the server (and its connection threads) is
  // gone before the handler they call.
  const TKvAppRequestHandler handler(AFormats);
  std::unique_ptr<TKvHTTPServer> server = NewComponent<TKvHTTPServer>();
  server->SetName("KvHTTPServer1");
  server->OnCommandGet = [&handler](TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                    TKvHTTPResponseInfo& AResponseInfo) {
    handler.CommandGet(AContext, ARequestInfo, AResponseInfo);
  };
  ApplyServerSettings(*server, ASettings);
  try {
    StartListening(*server, APortText);
  } catch (const std::exception& error) {
    AErr << StartFailureText(error.what(), APortText, SystemPortPrivileges()) << std::endl;
    return 1;
  }
  for (const std::string& address : ListeningAddresses(*server)) {
    AOut << "Listening on " << address << '\n';
  }
  AOut << "Stop with Ctrl+C (SIGINT) or SIGTERM." << std::endl;

  // Waits up to AWait ms (-1: no limit) for a signal: SIGHUP is handled here,
  // a stop answered true. Bytes of another kind of descriptor are a stop too.
  const auto await_stop = [&](int AWait) {
    pollfd signals{AStopDescriptor, POLLIN, 0};
    if (poll(&signals, 1, AWait) <= 0) return false;
    signalfd_siginfo info{};
    const ssize_t got = read(AStopDescriptor, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info) || info.ssi_signo != SIGHUP) return got > 0;
    if (ASettings.AccessLog != nullptr) {
      try {
        ASettings.AccessLog->Reopen();
      } catch (const std::exception& error) {
        AErr << "Cannot reopen the access log: " << error.what() << std::endl;
      }
    }
    return false;
  };
  while (!await_stop(-1)) {
  }
  AOut << "Stopping: requests in progress have up to " << ASettings.DrainTimeout / 1000
       << " s to finish (signal again to stop at once)." << std::endl;
  server->BeginDrain();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ASettings.DrainTimeout);
  constexpr int kSlice = 50;
  while (!server->WaitDrained(0) && std::chrono::steady_clock::now() < deadline &&
         !await_stop(kSlice)) {
  }
  server->SetActive(false);
  AOut << "Stopped." << std::endl;
  return 0;
}

}  // namespace kiv
