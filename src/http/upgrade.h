#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace kiv {

class TKvContext;
class TKvIOHandler;

// What a connection switched to another protocol asks for after a step: to be
// resumed when bytes arrive or after WaitMs at the latest (-1: only for bytes;
// 0: at once, it stopped with work left), or nothing more (Done: the connection
// is to be closed).
struct TKvUpgradeStep {
  bool Done = false;
  std::int32_t WaitMs = -1;
  // Output is queued for a peer that has not taken it yet: room for it is
  // to wake the connection as bytes do.
  bool WaitsForOutput = false;

  static TKvUpgradeStep WaitForInput(std::int32_t AMilliseconds, bool AOutput = false) {
    return {false, AMilliseconds, AOutput};
  }
  static TKvUpgradeStep Finished() { return {true, -1, false}; }
};

// A connection that a 101 answer handed to another protocol. The request cycle
// drives it after the answer went out and closes the connection when it is
// done; the response carries it there (TKvHTTPResponseInfo::SetUpgrade).
//
// Resume never waits for input: it handles what is buffered and what can be
// read at once, and says when it wants to run again. So a scheduler that parks
// idle connections can hold one without a thread; RunUpgrade is the driver for
// a thread per connection. Shared (std::shared_ptr) between the driver and
// whoever else holds the object, e.g. to send from other threads.
class TKvConnectionUpgrade {
 public:
  virtual ~TKvConnectionUpgrade() = default;

  // One step, on the driving thread. The first call comes right after the 101
  // went out: bytes already in AIO's InboundBuffer belong to the new protocol.
  // Later calls come when the connection is readable, when the time asked for
  // has passed, or when RequestResume was called.
  virtual TKvUpgradeStep Resume(TKvContext& AContext, TKvIOHandler& AIO) = 0;
  // The driver gives up on the connection before Resume answered Done (its wait
  // failed: the connection is gone). Called once, on the driving thread; no I/O
  // is possible any more.
  virtual void Abandon() noexcept {}

  // From any thread: asks the driver for a Resume soon, e.g. because a time
  // limit started on another thread. Does nothing while nobody drives.
  void RequestResume();
  // How the driver is asked; set by the driver while it drives, empty otherwise.
  void SetResumeRequest(std::function<void()> AValue);

 private:
  std::mutex ResumeLock_;
  std::function<void()> ResumeRequest_;  // guarded by ResumeLock_
};

// Drives the upgrade on the calling thread until Resume answers Done: between
// steps the thread waits on the connection's socket (never on what a TLS
// handler buffered: the upgrade drains that itself) or for RequestResume.
void RunUpgrade(TKvConnectionUpgrade& AUpgrade, TKvContext& AContext);

}  // namespace kiv
