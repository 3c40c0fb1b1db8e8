/*
 * Stands in for a socket by feeding the handler's inbound buffer from an in-memory string and
 * collecting every send in an output string, moving a private millisecond clock instead of
 * sleeping. FillFromSource first calls WaitThroughStall, which uses up the earliest stall once the
 * read position has reached it. It then appends one chunk capped by the next stall, ChunkSize and
 * RecvBufferSize. Writes go through SendDirect, or through WriteWithoutWaiting, which WriteRoom_
 * limits.
 */
#include "io/memory_io_handler.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"

namespace kiv {

void TKvIOHandlerMemory::SetInput(std::string AInput) {
  Input_ = std::move(AInput);
  InputPosition_ = 0;
}

void TKvIOHandlerMemory::StallAt(std::size_t AOffset, std::int64_t AMilliseconds) {
  Stalls_[AOffset] = AMilliseconds;
}

bool TKvIOHandlerMemory::WaitThroughStall(std::int32_t ATimeout) {
  for (;;) {
    // The end of Input counts as silence only when held open; otherwise the fill reads it as the
    // peer closing.
    const bool at_end = InputLeft() == 0 && HoldOpen_;
    const auto stall = Stalls_.begin();
    const bool stalled = stall != Stalls_.end() && stall->first <= InputPosition_;
    if (!at_end && !stalled) return true;
    // -1 and -2: no limit of the caller's (the read time-out is not kept here).
    if (ATimeout < 0) {
      if (!stalled) throw rtl::Exception("the peer stays silent and the read has no time limit");
      Clock_ += stall->second;
      Stalls_.erase(stall);
      continue;
    }
    // A 500 ms stall under a 200 ms limit moves the clock 200, leaves 300 in the stall and times
    // out; a later 400 ms wait uses up those 300 and loops with 100 left.
    if (!stalled || ATimeout <= stall->second) {
      Clock_ += ATimeout;
      if (stalled) stall->second -= ATimeout;
      return false;
    }
    Clock_ += stall->second;
    ATimeout -= static_cast<std::int32_t>(stall->second);
    Stalls_.erase(stall);
  }
}

std::int32_t TKvIOHandlerMemory::FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                                                bool ARaiseOnTimeout) {
  ProbeDisconnect(ARaiseIfDisconnected, false);
  if (!IsOpen() || InboundBuffer() == nullptr) {
    EKvException::RaiseIfTrue(ARaiseIfDisconnected, rs::NotConnected);
    return 0;
  }
  // With arrivals apart, a zero-time read straight after a fill times out once and clears the
  // flag, so the next read gets bytes.
  if (!WaitThroughStall(ATimeout) || (ATimeout == 0 && std::exchange(BetweenArrivals_, false))) {
    EKvReadTimeout::RaiseIfTrue(ARaiseOnTimeout, rs::ReadTimeout);
    return -1;
  }
  std::size_t count = InputLeft();
  // A stall further on ends this chunk, so the peer falls silent exactly there.
  if (!Stalls_.empty()) count = std::min(count, Stalls_.begin()->first - InputPosition_);
  if (ChunkSize_ > 0) count = std::min(count, static_cast<std::size_t>(ChunkSize_));
  if (RecvBufferSize() > 0) count = std::min(count, static_cast<std::size_t>(RecvBufferSize()));
  // Every cap is positive, so zero here means Input is used up.
  if (count == 0) {
    // Nothing more will come: what a socket reports as a 0-byte receive.
    SetPeerClosed(true);
    ProbeDisconnect(ARaiseIfDisconnected, false);
    return 0;
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(Input_.data() + InputPosition_);
  InboundBuffer()->AppendBytes(TBytes(first, first + count));
  InputPosition_ += count;
  BetweenArrivals_ = ArrivalsApart_;
  return static_cast<std::int32_t>(count);
}

void TKvIOHandlerMemory::ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) {
  RaiseIfGone(PeerClosed() || !IsOpen(), ARaise, AIgnoreBuffer);
}

void TKvIOHandlerMemory::PollSource(std::int32_t ATimeout) {
  if (IsConnected()) FillFromSource(false, ATimeout, false);
}

bool TKvIOHandlerMemory::WaitReadable(std::int32_t /*ATimeout*/) {
  // The time limit is ignored and the clock never moves.
  return InputLeft() > 0 && (Stalls_.empty() || Stalls_.begin()->first > InputPosition_);
}

void TKvIOHandlerMemory::SendDirect(TBytes& VBytes) {
  TKvIOHandler::SendDirect(VBytes);
  if (!IsOpen()) EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  if (SendStall_ > 0) {
    // With SendTimeout 100 and a 300 ms stall, the clock moves 100 and nothing is written; with no
    // send time-out it moves 300.
    if (SendTimeout() > 0 && SendTimeout() <= SendStall_) {
      Clock_ += SendTimeout();
      EKvWriteTimeout::RaiseNew(rs::WriteTimeout);
    }
    Clock_ += SendStall_;
  }
  if (VBytes.empty()) return;
  Output_.append(reinterpret_cast<const char*>(VBytes.data()), VBytes.size());
  ++WriteCount_;
  AddWork(TWorkMode::wmWrite, static_cast<std::int64_t>(VBytes.size()));
}

std::int32_t TKvIOHandlerMemory::WriteWithoutWaiting(const std::uint8_t* ABytes,
                                                     std::int32_t ACount) {
  if (!IsOpen()) EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  // With WriteRoom_ 10 and ACount 25, 10 bytes go out and the room drops to 0, so the next call
  // returns 0 and WaitWritable times out.
  const std::int32_t count =
      WriteRoom_ < 0 ? ACount
                     : static_cast<std::int32_t>(std::min<std::int64_t>(ACount, WriteRoom_));
  if (count == 0) return 0;
  if (WriteRoom_ > 0) WriteRoom_ -= count;
  Output_.append(reinterpret_cast<const char*>(ABytes), static_cast<std::size_t>(count));
  ++WriteCount_;
  AddWork(TWorkMode::wmWrite, count);
  return count;
}

bool TKvIOHandlerMemory::WaitWritable(std::int32_t ATimeout) {
  if (WriteRoom_ != 0) return true;
  if (ATimeout < 0) throw rtl::Exception("the peer reads nothing and the send has no time limit");
  Clock_ += ATimeout;
  return false;
}

}  // namespace kiv
