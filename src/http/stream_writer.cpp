#include "http/stream_writer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "http/response_info.h"
#include "io/io_handler.h"

namespace kiv {

namespace {

// Reads of one step while the answer streams: what a client sends meanwhile
// is kept for after the answer, up to the limit.
constexpr int kFillsPerStep = 4;

// Whole milliseconds until ADeadline, rounded up, at least 1.
std::int32_t MillisecondsUntil(std::chrono::steady_clock::time_point ADeadline,
                               std::chrono::steady_clock::time_point ANow) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(ADeadline - ANow).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 1, 0x7FFFFFFF));
}

// Whether the client is still there and within bounds: takes what it sent
// (its next requests) into the buffer without waiting.
bool TakeInput(TKvIOHandler& AIO) {
  for (int fill = 0; fill < kFillsPerStep; ++fill) {
    if (AIO.PeerClosed()) return false;
    if (AIO.InboundBuffer()->ByteCount() >= TKvHTTPStreamWriter::KvMaxInputWhileStreaming)
      return false;
    const std::int32_t got = AIO.FillFromSource(false, 0, false);
    if (got == 0) return false;
    if (got < 0) return true;
  }
  return AIO.InboundBuffer()->ByteCount() < TKvHTTPStreamWriter::KvMaxInputWhileStreaming;
}

}  // namespace

void TKvHTTPStreamWriter::Start(TKvHTTPResponseInfo& AResponse) {
  EKvHTTPHeaderAlreadyWritten::RaiseIfTrue(AResponse.HeaderSent(), rs::HTTPHeaderAlreadyWritten);
  const std::shared_ptr<TKvHTTPStreamWriter> self = weak_from_this().lock();
  EKvException::RaiseIfUnset(self.get(),
                             "A streamed answer must be held by a std::shared_ptr to start");
  AResponse.SetReplyText({});
  AResponse.ReleaseReplyStream();
  AResponse.SetContentLength(-1);
  AResponse.SetStreamWriter(self);
}

TKvStreamWriteResult TKvHTTPStreamWriter::Write(std::string_view ABytes) {
  return Enqueue(TBytes(ABytes.begin(), ABytes.end()));
}

TKvStreamWriteResult TKvHTTPStreamWriter::Write(TBytes ABytes) {
  return Enqueue(std::move(ABytes));
}

TKvStreamWriteResult TKvHTTPStreamWriter::Enqueue(TBytes ABytes) {
  {
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ != TState::stWaiting && State_ != TState::stStreaming) {
      return TKvStreamWriteResult::swEnded;
    }
    if (ABytes.empty()) return TKvStreamWriteResult::swQueued;
    const auto size = static_cast<std::int64_t>(ABytes.size());
    if (Queued_ > 0 && Queued_ + size > QueueLimit_) {
      Refused_ = true;
      return TKvStreamWriteResult::swFull;
    }
    Queued_ += size;
    Queue_.push_back(std::move(ABytes));
    LastWrite_ = Clock::now();
    // The driver's own loop takes it before it waits again.
    if (DriverThread_ == std::this_thread::get_id()) return TKvStreamWriteResult::swQueued;
  }
  RequestResume();
  return TKvStreamWriteResult::swQueued;
}

void TKvHTTPStreamWriter::End() {
  {
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ != TState::stWaiting && State_ != TState::stStreaming) return;
    State_ = TState::stEnding;
  }
  RequestResume();
}

void TKvHTTPStreamWriter::Drop() {
  {
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ == TState::stEnded || State_ == TState::stGone) return;
    GoneLocked();
  }
  RequestResume();
}

bool TKvHTTPStreamWriter::WaitForRoom(std::size_t ASize, std::int32_t ATimeout) {
  std::unique_lock<std::mutex> lock(Lock_);
  const auto has_room = [&] {
    return (State_ != TState::stWaiting && State_ != TState::stStreaming) || Queued_ == 0 ||
           Queued_ + static_cast<std::int64_t>(ASize) <= QueueLimit_;
  };
  if (DriverThread_ != std::this_thread::get_id()) {
    if (ATimeout < 0) {
      Room_.wait(lock, has_room);
    } else {
      Room_.wait_for(lock, std::chrono::milliseconds(ATimeout), has_room);
    }
  }
  return (State_ == TState::stWaiting || State_ == TState::stStreaming) && has_room();
}

bool TKvHTTPStreamWriter::Active() const {
  std::lock_guard<std::mutex> lock(Lock_);
  return State_ == TState::stWaiting || State_ == TState::stStreaming;
}

bool TKvHTTPStreamWriter::ClientGone() const {
  std::lock_guard<std::mutex> lock(Lock_);
  return State_ == TState::stGone;
}

std::int64_t TKvHTTPStreamWriter::Queued() const {
  std::lock_guard<std::mutex> lock(Lock_);
  return Queued_;
}

std::int32_t TKvHTTPStreamWriter::QueueLimit() const {
  std::lock_guard<std::mutex> lock(Lock_);
  return QueueLimit_;
}

void TKvHTTPStreamWriter::SetQueueLimit(std::int32_t AValue) {
  std::lock_guard<std::mutex> lock(Lock_);
  QueueLimit_ = std::max(AValue, 1);
}

std::int32_t TKvHTTPStreamWriter::IdleInterval() const {
  std::lock_guard<std::mutex> lock(Lock_);
  return IdleInterval_;
}

void TKvHTTPStreamWriter::SetIdleInterval(std::int32_t AValue) {
  {
    std::lock_guard<std::mutex> lock(Lock_);
    IdleInterval_ = std::max(AValue, 0);
  }
  // A driver waiting without a limit learns the new one.
  RequestResume();
}

bool TKvHTTPStreamWriter::Begin(bool AChunked, bool ABody,
                                std::unique_ptr<TKvContentEncoder> AEncoder) {
  std::lock_guard<std::mutex> lock(Lock_);
  Chunked_ = AChunked;
  Encoder_ = std::move(AEncoder);
  LastWrite_ = Clock::now();
  if (State_ == TState::stGone) return false;
  if (!ABody) {
    // Nothing is sent, and nothing went wrong: the answer simply has no body.
    Queue_.clear();
    Queued_ = 0;
    State_ = TState::stEnded;
    Room_.notify_all();
    return false;
  }
  if (State_ == TState::stWaiting) State_ = TState::stStreaming;
  return true;
}

void TKvHTTPStreamWriter::GoneLocked() {
  State_ = TState::stGone;
  Queue_.clear();
  Queued_ = 0;
  Room_.notify_all();
}

TKvUpgradeStep TKvHTTPStreamWriter::Resume(TKvContext& /*AContext*/, TKvIOHandler& AIO) {
  {
    std::lock_guard<std::mutex> lock(Lock_);
    DriverThread_ = std::this_thread::get_id();
  }
  struct TEndDriving {
    TKvHTTPStreamWriter& Writer;
    ~TEndDriving() {
      std::lock_guard<std::mutex> lock(Writer.Lock_);
      Writer.DriverThread_ = {};
    }
  } end_driving{*this};
  for (;;) {
    TKvUpgradeStep step;
    const TEvent event = Advance(AIO, step);
    if (event == TEvent::evNone) return step;
    Raise(event);
  }
}

// Takes the lock itself for the queue and the state; the connection's I/O is
// used outside it (only this thread uses it), so a writer never waits for a
// send to the client.
TKvHTTPStreamWriter::TEvent TKvHTTPStreamWriter::Advance(TKvIOHandler& AIO, TKvUpgradeStep& VStep) {
  std::vector<TBytes> pieces;
  bool finish = false;
  {
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ == TState::stGone) {
      VStep = TKvUpgradeStep::Finished();
      if (GoneRaised_) return TEvent::evNone;
      GoneRaised_ = true;
      return TEvent::evGone;
    }
    if (State_ == TState::stEnded) {
      VStep = TKvUpgradeStep::Finished();
      return TEvent::evNone;
    }
    // Handed over as the connection's output has room: the answer's queue is
    // what a writer is measured against.
    std::int64_t room = AIO.SendsWithoutWaiting() ? AIO.OutputLimit() - AIO.OutputQueued()
                                                  : std::numeric_limits<std::int64_t>::max();
    std::size_t taken = 0;
    for (; taken < Queue_.size() && room > 0; ++taken) {
      const auto size = static_cast<std::int64_t>(Queue_[taken].size());
      room -= size;
      Queued_ -= size;
      pieces.push_back(std::move(Queue_[taken]));
    }
    Queue_.erase(Queue_.begin(), Queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!pieces.empty()) Room_.notify_all();
    finish = State_ == TState::stEnding && Queue_.empty();
  }

  bool gone = false;
  try {
    // A step that has pieces to send was woken by their writer: it reads
    // nothing (a send to a client that has gone fails, and a close already
    // seen counts); the socket is read in a step without pieces. One system
    // call less per piece, a good part of an event's cost when it goes to
    // many subscribers.
    if (pieces.empty() && !finish) {
      gone = !TakeInput(AIO);
    } else {
      gone = AIO.PeerClosed();
    }
    if (!gone) {
      for (TBytes& piece : pieces) Send(AIO, std::move(piece), false);
      if (finish) Send(AIO, {}, true);
      if (AIO.OutputPending()) AIO.FlushOutput();
      // A client that takes nothing within the send limit is let go.
      const std::int32_t limit = AIO.SendTimeout();
      if (AIO.OutputPending() && limit > 0 &&
          AIO.ClockMilliseconds() - AIO.OutputProgressAt() >= limit) {
        gone = true;
      }
    }
  } catch (...) {
    // The connection failed under the send: the client is gone.
    gone = true;
  }

  std::lock_guard<std::mutex> lock(Lock_);
  if (State_ == TState::stGone) gone = true;
  if (gone) {
    GoneLocked();
    VStep = TKvUpgradeStep::Finished();
    if (GoneRaised_) return TEvent::evNone;
    GoneRaised_ = true;
    return TEvent::evGone;
  }
  if (finish) {
    State_ = TState::stEnded;
    Room_.notify_all();
    VStep = TKvUpgradeStep::Finished();
    return TEvent::evNone;
  }
  if (Refused_ && Queue_.empty()) {
    Refused_ = false;
    return TEvent::evDrained;
  }
  // More came meanwhile, or End: again at once while the output has room.
  if ((!Queue_.empty() || State_ == TState::stEnding) &&
      (!AIO.SendsWithoutWaiting() || AIO.OutputQueued() < AIO.OutputLimit())) {
    VStep = TKvUpgradeStep::WaitForInput(0);
    return TEvent::evNone;
  }
  const Clock::time_point now = Clock::now();
  std::int32_t wait = -1;
  if (IdleInterval_ > 0) {
    const Clock::time_point due = LastWrite_ + std::chrono::milliseconds(IdleInterval_);
    if (now >= due) {
      LastWrite_ = now;
      return TEvent::evIdle;
    }
    wait = MillisecondsUntil(due, now);
  }
  if (AIO.OutputPending() && AIO.SendTimeout() > 0) {
    const std::int64_t left = AIO.OutputProgressAt() + AIO.SendTimeout() - AIO.ClockMilliseconds();
    const auto until = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 1, 0x7FFFFFFF));
    wait = wait < 0 ? until : std::min(wait, until);
  }
  VStep = TKvUpgradeStep::WaitForInput(wait, AIO.OutputPending());
  return TEvent::evNone;
}

void TKvHTTPStreamWriter::Send(TKvIOHandler& AIO, TBytes APiece, bool ALast) {
  if (Encoder_ != nullptr) {
    TBytes coded;
    Encoder_->Encode(APiece.data(), APiece.size(),
                     ALast ? TKvEncodeFlush::efFinish : TKvEncodeFlush::efFlush, coded);
    APiece = std::move(coded);
  }
  if (!Chunked_) {
    if (!APiece.empty()) AIO.SendBytes(std::move(APiece));
    return;
  }
  TBytes chunk;
  if (!APiece.empty()) AppendChunk(chunk, APiece.data(), APiece.size());
  if (ALast) AppendChunk(chunk, nullptr, 0);
  if (!chunk.empty()) AIO.SendBytes(std::move(chunk));
}

void TKvHTTPStreamWriter::Abandon() noexcept {
  bool raise = false;
  {
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_ == TState::stEnded) return;
    GoneLocked();
    raise = !GoneRaised_;
    GoneRaised_ = true;
  }
  if (raise) Raise(TEvent::evGone);
}

void TKvHTTPStreamWriter::Raise(TEvent AEvent) {
  try {
    switch (AEvent) {
      case TEvent::evDrained:
        NotifyDrained();
        break;
      case TEvent::evIdle:
        NotifyIdle();
        break;
      case TEvent::evGone:
        NotifyClientGone();
        break;
      case TEvent::evNone:
        break;
    }
  } catch (...) {
    // A handler that failed leaves the answer in no known state: it ends
    // (OnClientGone follows, unless this was it).
    Drop();
  }
}

void TKvHTTPStreamWriter::NotifyDrained() {
  if (OnDrained) OnDrained(*this);
}

void TKvHTTPStreamWriter::NotifyIdle() {
  if (OnIdle) OnIdle(*this);
}

void TKvHTTPStreamWriter::NotifyClientGone() {
  if (OnClientGone) OnClientGone(*this);
}

}  // namespace kiv
