#include "app/headless.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>

#include "app/listening.h"
#include "app/request_handler.h"
#include "core/exceptions.h"
#include "runtime/component.h"
#include "tls/tls_server_io_handler.h"

namespace kiv {

TKvStopSignals::TKvStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGUSR2);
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

namespace {

// The failure's message on one line, as a log wants it.
std::string OneLine(std::string AText) {
  for (std::size_t at = AText.find('\n'); at != std::string::npos; at = AText.find('\n', at)) {
    AText.replace(at, 1, "; ");
  }
  return AText;
}

}  // namespace

int RunHeadless(const TKvHeadlessStart& AStart, const TKvRegionalFormats& AFormats,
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
  const TKvInheritance& inherited = AStart.Inherited;
  try {
    if (!inherited.Sockets.empty()) {
      StartInherited(*server, inherited.Sockets);
    } else {
      StartListening(*server, AStart.PortText, AStart.UnixSockets);
    }
  } catch (const std::exception& error) {
    AErr << StartFailureText(error.what(), AStart.PortText.value_or(""), SystemPortPrivileges())
         << std::endl;
    return 1;
  }
  for (const std::string& address : ListeningAddresses(*server)) {
    AOut << "Listening on " << address << '\n';
  }
  AOut << "Stop with Ctrl+C (SIGINT) or SIGTERM." << std::endl;
  ReportServing(inherited.Ready, inherited.Sockets, server->Bindings());

  // SIGHUP: the access log and the certificate are read anew.
  const auto reload = [&] {
    if (ASettings.AccessLog != nullptr) {
      try {
        ASettings.AccessLog->Reopen();
      } catch (const std::exception& error) {
        AErr << "Cannot reopen the access log: " << OneLine(error.what()) << std::endl;
      }
    }
    if (auto* tls = dynamic_cast<TKvServerIOHandlerTLS*>(ASettings.IOHandler)) {
      try {
        tls->ReloadCertificate();
        AOut << "Reloaded the certificate from " << tls->CertificateFile() << '.' << std::endl;
      } catch (const std::exception& error) {
        AErr << "Cannot reload the certificate, the one in force stays: " << OneLine(error.what())
             << std::endl;
      }
    }
  };
  // SIGUSR2: a new process of the program takes the sockets over.
  std::unique_ptr<TKvHandOver> hand_over;
  bool handed_over = false;
  const auto start_hand_over = [&] {
    if (server->Draining()) {
      AErr << "Cannot hand over while stopping." << std::endl;
    } else if (hand_over != nullptr) {
      AErr << "A hand-over to process " << hand_over->Process() << " is under way already."
           << std::endl;
    } else if (AStart.Program.empty()) {
      AErr << "Cannot hand over: the program's file is unknown." << std::endl;
    } else {
      try {
        hand_over = std::make_unique<TKvHandOver>(AStart.Program, AStart.Arguments, *server);
        AOut << "Handing over to a new process " << hand_over->Process() << '.' << std::endl;
      } catch (const std::exception& error) {
        AErr << "Cannot hand over: " << OneLine(error.what()) << std::endl;
      }
    }
  };
  enum class TNext { nxWait, nxStop, nxHandedOver };
  // Whether the new process has answered, now that it may have.
  const auto check_hand_over = [&] {
    std::string reason;
    switch (hand_over->Check(reason)) {
      case TKvHandOver::TOutcome::hoServing:
        handed_over = true;
        return TNext::nxHandedOver;
      case TKvHandOver::TOutcome::hoFailed:
        AErr << "The new process " << hand_over->Process() << " did not take over (" << reason
             << "); this one serves on." << std::endl;
        hand_over.reset();
        break;
      case TKvHandOver::TOutcome::hoWaiting:
        break;
    }
    return TNext::nxWait;
  };
  // Waits up to AWait ms (-1: no limit) for a signal or the new process's
  // report. Bytes of another kind of descriptor are a stop too.
  const auto await = [&](int AWait) {
    const bool watching = hand_over != nullptr && !handed_over;
    pollfd watched[2] = {{AStopDescriptor, POLLIN, 0},
                         {watching ? hand_over->Descriptor() : -1, POLLIN, 0}};
    int wait = AWait;
    if (watching) {
      const int left = hand_over->MillisecondsLeft();
      wait = wait < 0 ? left : std::min(wait, left);
    }
    if (poll(watched, 2, wait) < 0) return TNext::nxWait;
    if (watching && (watched[1].revents != 0 || hand_over->MillisecondsLeft() == 0) &&
        check_hand_over() == TNext::nxHandedOver) {
      return TNext::nxHandedOver;
    }
    if (watched[0].revents == 0) return TNext::nxWait;
    signalfd_siginfo info{};
    const ssize_t got = read(AStopDescriptor, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) return got > 0 ? TNext::nxStop : TNext::nxWait;
    switch (info.ssi_signo) {
      case SIGHUP:
        reload();
        return TNext::nxWait;
      case SIGUSR2:
        start_hand_over();
        return TNext::nxWait;
      default:
        return TNext::nxStop;
    }
  };
  TNext next;
  while ((next = await(-1)) == TNext::nxWait) {
  }
  if (next == TNext::nxStop && hand_over != nullptr) {
    // Stopped while a new process starts: one that has reported takes over,
    // one that has not is ended.
    if (check_hand_over() != TNext::nxHandedOver && hand_over != nullptr) hand_over->Abandon();
    next = handed_over ? TNext::nxHandedOver : TNext::nxStop;
  }
  // Draining before it says so: a client that reads the line finds it done.
  server->BeginDrain(next != TNext::nxHandedOver);
  const std::int32_t seconds = ASettings.DrainTimeout / 1000;
  if (next == TNext::nxHandedOver) {
    AOut << "Handed over to process " << hand_over->Process()
         << ": stopping; requests in progress have up to " << seconds
         << " s to finish and waiting connections are answered once more (signal again to "
            "stop at once)."
         << std::endl;
  } else {
    AOut << "Stopping: requests in progress have up to " << seconds
         << " s to finish (signal again to stop at once)." << std::endl;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ASettings.DrainTimeout);
  constexpr int kSlice = 50;
  while (!server->WaitDrained(0) && std::chrono::steady_clock::now() < deadline &&
         await(kSlice) != TNext::nxStop) {
  }
  server->SetActive(false);
  AOut << "Stopped." << std::endl;
  return 0;
}

}  // namespace kiv
