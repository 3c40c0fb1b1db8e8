#include "app/hand_over.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/exceptions.h"
#include "rtl/pipe_signal.h"

namespace kiv {

namespace {

constexpr const char kServing[] = "serving\n";
// How long a new process that closed its pipe may take to end.
constexpr int kEndWait = 2000;

// "exit code N" or "signal N" for a wait status.
std::string EndText(int AStatus) {
  if (WIFEXITED(AStatus)) return "exit code " + std::to_string(WEXITSTATUS(AStatus));
  if (WIFSIGNALED(AStatus)) return "signal " + std::to_string(WTERMSIG(AStatus));
  return "status " + std::to_string(AStatus);
}

}  // namespace

TKvInheritance TakeInheritance() {
  TKvInheritance inheritance;
  for (TKvPassedDescriptor& passed : TakePassedDescriptors()) {
    if (passed.Name == KvHandOverReadyName) {
      // Not passed on to a process this one starts later.
      ::fcntl(passed.Descriptor, F_SETFD, FD_CLOEXEC);
      inheritance.Ready = passed.Descriptor;
    } else {
      inheritance.Sockets.push_back(std::move(passed));
    }
  }
  return inheritance;
}

void ReportServing(int AReady, const std::vector<TKvPassedDescriptor>& ASockets,
                   TKvSocketHandles& ABindings) {
  if (AReady < 0) return;
  bool told = false;
  {
    // A process that gave up waiting has closed its end: that must not end
    // this one with SIGPIPE.
    const rtl::PipeSignalHold hold;
    told = ::write(AReady, kServing, sizeof kServing - 1) == sizeof kServing - 1;
  }
  ::close(AReady);
  if (!told) return;
  for (std::size_t i = 0; i < ASockets.size() && i < static_cast<std::size_t>(ABindings.Count());
       ++i) {
    if (ASockets[i].Name == KvHandOverOwnedFileName) {
      ABindings.Items(static_cast<int>(i)).SetOwnsFile(true);
    }
  }
}

std::string ProgramPath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string text(path, static_cast<std::size_t>(length));
  // What the link shows once the file has been replaced at its path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

TKvHandOver::TKvHandOver(const std::string& AProgram, const std::vector<std::string>& AArguments,
                         TKvHTTPServer& AServer)
    : Server_(AServer), Deadline_(std::chrono::steady_clock::now() + KvReportTimeLimit) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    EKvException::RaiseNew(std::string("Cannot make a pipe: ") + std::strerror(errno));
  }
  ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
  Ready_ = pipe[0];
  std::vector<TKvPassedDescriptor> passed;
  TKvSocketHandles& bindings = AServer.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    TKvSocketHandle& binding = bindings.Items(i);
    if (!binding.IsAllocated()) continue;
    passed.push_back(
        {binding.OSHandle(), binding.OwnsFile() ? KvHandOverOwnedFileName : KvHandOverSocketName});
  }
  passed.push_back({pipe[1], KvHandOverReadyName});
  try {
    Process_ = StartWithDescriptors(AProgram, AArguments, passed);
  } catch (...) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    Ready_ = -1;
    throw;
  }
  ::close(pipe[1]);
  // From now on another process holds the sockets too.
  for (int i = 0; i < bindings.Count(); ++i) bindings.Items(i).SetShared(true);
}

TKvHandOver::~TKvHandOver() {
  if (Ready_ >= 0) ::close(Ready_);
}

int TKvHandOver::MillisecondsLeft() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      Deadline_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

TKvHandOver::TOutcome TKvHandOver::Check(std::string& VReason) {
  char report[sizeof kServing];
  const ssize_t got = ::read(Ready_, report, sizeof report);
  if (got > 0) {
    TKvSocketHandles& bindings = Server_.Bindings();
    for (int i = 0; i < bindings.Count(); ++i) bindings.Items(i).SetOwnsFile(false);
    return TOutcome::hoServing;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    if (MillisecondsLeft() > 0) return TOutcome::hoWaiting;
    Abandon();
    VReason = "it did not report within " + std::to_string(KvReportTimeLimit.count()) + " s";
    return TOutcome::hoFailed;
  }
  // Its end of the pipe closed without a report: it has ended, or is ending.
  int status = 0;
  // Called by number: this C library's header declares it without C linkage.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, Process_, 0));
  if (process >= 0) {
    pollfd ended{process, POLLIN, 0};
    ::poll(&ended, 1, kEndWait);
    ::close(process);
  }
  if (::waitpid(Process_, &status, WNOHANG) == Process_) {
    Ended_ = true;
    VReason = "it ended with " + EndText(status);
  } else {
    Abandon();
    VReason = "it closed its report pipe without reporting";
  }
  return TOutcome::hoFailed;
}

void TKvHandOver::Abandon() {
  if (Ended_) return;
  ::kill(Process_, SIGKILL);
  ::waitpid(Process_, nullptr, 0);
  Ended_ = true;
}

}  // namespace kiv
