#include "http/upgrade.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <utility>

#include "server/connection.h"

namespace kiv {

namespace {

// The descriptor through which another thread cuts the driver's wait short.
// Read only after a signal, so an ordinary wake-up by the socket costs no
// system call for it.
class TKvWakeSignal {
 public:
  TKvWakeSignal() : Descriptor_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TKvWakeSignal() {
    if (Descriptor_ >= 0) close(Descriptor_);
  }
  TKvWakeSignal(const TKvWakeSignal&) = delete;
  TKvWakeSignal& operator=(const TKvWakeSignal&) = delete;

  // Below 0 when the system gave none; the driver then wakes only for its socket
  // and its time limits.
  int Descriptor() const { return Descriptor_; }

  void Signal() {
    Signalled_.store(true);
    const std::uint64_t one = 1;
    // A counter that cannot take more is already signalled.
    if (Descriptor_ >= 0 && write(Descriptor_, &one, sizeof one) < 0) return;
  }

  void Clear() {
    if (!Signalled_.exchange(false) || Descriptor_ < 0) return;
    std::uint64_t count = 0;
    // Nothing to read means another Clear came first; the counter is zero either way.
    if (read(Descriptor_, &count, sizeof count) < 0) return;
  }

 private:
  int Descriptor_;
  std::atomic<bool> Signalled_{false};
};

}  // namespace

void TKvConnectionUpgrade::RequestResume() {
  std::lock_guard<std::mutex> lock(ResumeLock_);
  if (ResumeRequest_) ResumeRequest_();
}

void TKvConnectionUpgrade::SetResumeRequest(std::function<void()> AValue) {
  std::lock_guard<std::mutex> lock(ResumeLock_);
  ResumeRequest_ = std::move(AValue);
}

void RunUpgrade(TKvConnectionUpgrade& AUpgrade, TKvContext& AContext) {
  TKvTCPConnection& connection = *AContext.Connection();
  TKvIOHandler& io = *connection.IOHandler();
  TKvWakeSignal wake;
  AUpgrade.SetResumeRequest([&wake] { wake.Signal(); });
  try {
    for (;;) {
      const TKvUpgradeStep step = AUpgrade.Resume(AContext, io);
      if (step.Done) break;
      if (step.WaitMs == 0) continue;
      const std::int32_t timeout = step.WaitMs < 0 ? -2 : step.WaitMs;
      // The source alone: a TLS handler's own readiness check would look into
      // its session, which another thread may be sending on.
      io.WaitSourceReadable(timeout, wake.Descriptor());
      wake.Clear();
    }
  } catch (...) {
    // The wait failed: the socket is gone (closed by the server's deactivation).
    AUpgrade.SetResumeRequest({});
    AUpgrade.Abandon();
    return;
  }
  AUpgrade.SetResumeRequest({});
}

}  // namespace kiv
