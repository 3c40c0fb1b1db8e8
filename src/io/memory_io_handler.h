#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "io/io_handler.h"

namespace kiv {

// An I/O handler over bytes in memory, for running protocol code without a
// socket (unit tests, fuzzing). Reads come from Input, handed out at most
// ChunkSize bytes per fill so a caller can make a message arrive split at any
// point; the end of Input reads as the peer closing its sending side, after
// which sending still works, as on a half-closed socket. Everything sent
// collects in Output. One thread, like every handler.
//
// Time is the handler's own clock, which only waits move: a stall makes the
// peer silent for a while at a point of Input, and a wait with a time limit
// that the stall outlasts moves the clock by that limit and times out, so time
// limits can be tested without waiting.
class TKvIOHandlerMemory : public TKvIOHandler {
 public:
  using TKvIOHandler::TKvIOHandler;

  // Replaces what is left to read.
  void SetInput(std::string AInput);
  // Bytes per fill; 0 or less means as many as RecvBufferSize allows.
  std::int32_t ChunkSize() const { return ChunkSize_; }
  void SetChunkSize(std::int32_t AValue) { ChunkSize_ = AValue; }
  // Bytes of Input not handed out yet.
  std::size_t InputLeft() const { return Input_.size() - InputPosition_; }
  // The peer says nothing for AMilliseconds once Input has been handed out up to
  // AOffset (one stall per offset; a later one replaces it).
  void StallAt(std::size_t AOffset, std::int64_t AMilliseconds);
  // The end of Input leaves the connection open and silent instead of closing
  // it: a wait with a time limit then times out; one without raises, so a test
  // fails instead of waiting for ever.
  void SetHoldOpen(bool AValue) { HoldOpen_ = AValue; }
  // Each fill's bytes arrive apart from the next: between two, a read that
  // does not wait finds nothing, as a socket between a client's packets. What
  // lets a connection wait without a thread runs that way.
  void SetArrivalsApart(bool AValue) { ArrivalsApart_ = AValue; }
  // Every send takes this long; past SendTimeout it raises EKvWriteTimeout
  // with nothing written, as a peer that reads nothing makes a socket do.
  void SetSendStall(std::int64_t AMilliseconds) { SendStall_ = AMilliseconds; }
  std::int64_t ClockMilliseconds() const override { return Clock_; }
  // Time passes with nothing happening (a connection parked until a deadline).
  void AdvanceClockTo(std::int64_t AMilliseconds) { Clock_ = std::max(Clock_, AMilliseconds); }
  // How many more bytes the peer takes from sends that do not wait (each park
  // of the connection may give more); -1: all.
  void SetWriteRoom(std::int64_t AValue) { WriteRoom_ = AValue; }
  // ShutdownSending was called.
  bool SendingShutDown() const { return SendingShutDown_; }
  void ShutdownSending() override { SendingShutDown_ = true; }
  const std::string& Output() const { return Output_; }
  // How many separate writes reached Output.
  std::int32_t WriteCount() const { return WriteCount_; }

  std::int32_t FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                              bool ARaiseOnTimeout) override;
  void ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) override;
  void PollSource(std::int32_t ATimeout) override;
  bool WaitReadable(std::int32_t ATimeout) override;
  void SendDirect(TBytes& VBytes) override;

 protected:
  std::int32_t WriteWithoutWaiting(const std::uint8_t* ABytes, std::int32_t ACount) override;
  // A peer that takes nothing more lets the clock run to the wait's end; one
  // without an end raises, so a test fails instead of waiting for ever.
  bool WaitWritable(std::int32_t ATimeout) override;

 private:
  // Lets the clock run through a stall at the input's position, or up to
  // ATimeout ms of it: false when the wait timed out.
  bool WaitThroughStall(std::int32_t ATimeout);

  std::string Input_;
  std::size_t InputPosition_ = 0;
  std::map<std::size_t, std::int64_t> Stalls_;  // offset: milliseconds left
  bool HoldOpen_ = false;
  bool ArrivalsApart_ = false;
  bool BetweenArrivals_ = false;
  std::int64_t SendStall_ = 0;
  std::int64_t Clock_ = 0;
  bool SendingShutDown_ = false;
  std::int32_t ChunkSize_ = 0;
  std::string Output_;
  std::int32_t WriteCount_ = 0;
  std::int64_t WriteRoom_ = -1;
};

}  // namespace kiv
