/*
 * Runs one server-side WebSocket connection after an HTTP upgrade. Accept checks the handshake,
 * settles the subprotocol and compression, and builds the frame reader and deflater. Resume,
 * called by the server's driver, then pumps inbound bytes through the reader, answers pings and
 * close frames, and enforces the close, send and ping time limits. Senders on any thread share
 * Lock_ with the driver; a sender blocked by a full output queue waits on Room_ until the driver
 * flushes or the connection ends. Failures found under the lock are parked in PendingError_ and
 * the close fields, and each locked step hands back at most one TStepEvent, which Resume raises
 * only after releasing the lock, so handlers may send or close. Accept must come before the first
 * Resume, which starts the connection and raises the open event.
 */
#include "websocket/websocket.h"

#include <algorithm>
#include <utility>

#include "http/request_info.h"
#include "http/response_info.h"
#include "server/connection.h"
#include "websocket/handshake.h"
#include "websocket/utf8.h"

namespace kiv {

namespace {

// Reads of one Resume before it lets its thread go (answering "again at
// once"), so one busy connection cannot keep a shared worker for itself.
constexpr std::int32_t kMaxFillsPerResume = 16;

// Prefers the library exception's own Message and falls back to what() for any other
// std::exception.
std::string MessageOf(const std::exception& AFailure) {
  const auto* own = dynamic_cast<const rtl::Exception*>(&AFailure);
  return own != nullptr ? own->Message() : std::string(AFailure.what());
}

// Whole milliseconds until ADeadline, rounded up: a wait that ends early would
// find nothing due and wait again for nothing.
std::int32_t MillisecondsUntil(std::chrono::steady_clock::time_point ADeadline,
                               std::chrono::steady_clock::time_point ANow) {
  // A deadline already past gives a negative count, which is clamped to 1; 0.3 ms left rounds up
  // to 1; the upper bound keeps the value within int32.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(ADeadline - ANow).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 1, 0x7FFFFFFF));
}

}  // namespace

// Carries one event out of a locked step, so that the handler call happens without Lock_ held.
struct TKvWebSocket::TStepEvent {
  enum TKind { ekNone, ekOpen, ekMessage, ekError, ekClose };
  TKind Kind = ekNone;
  TKvWebSocketMessage Message;
  std::uint16_t Code = 0;
  std::string Text;
};

TKvWebSocket::TKvWebSocket() = default;

TKvWebSocket::~TKvWebSocket() = default;

// ---------------------------------------------------------------------------
// Accepting

bool TKvWebSocket::Accept(const TKvHTTPRequestInfo& ARequest, TKvHTTPResponseInfo& AResponse) {
  // Without shared ownership the lock yields null and Accept throws. The shared pointer is what
  // the response is later handed for the upgrade.
  const std::shared_ptr<TKvWebSocket> self = weak_from_this().lock();
  EKvWebSocketError::RaiseIfUnset(self.get(),
                                  "A WebSocket must be held by a std::shared_ptr to accept");
  TKvWebSocketRequest request;
  std::string reason;
  const std::int32_t refusal = CheckWebSocketRequest(ARequest, request, reason);
  // Every refusal names version 13 and closes the connection after the reply; only a 426 also
  // advertises the Upgrade header.
  if (refusal != 0) {
    AResponse.SetStatusCode(refusal);
    if (refusal == 426) AResponse.CustomHeaders().SetHeaderValue("Upgrade", "websocket");
    AResponse.CustomHeaders().SetHeaderValue("Sec-WebSocket-Version", "13");
    AResponse.SetCloseAfterReply(true);
    AResponse.SetContentType("text/plain");
    AResponse.SetReplyText(reason + "\n");
    return false;
  }

  // Cleared first, so that when no protocol is offered, or the handler picks a name outside the
  // offer, the reply carries no Sec-WebSocket-Protocol header.
  Protocol_.clear();
  if (!request.Protocols.empty()) {
    std::string chosen;
    SelectProtocol(request.Protocols, chosen);
    // Only a name the client offered may be answered.
    if (std::find(request.Protocols.begin(), request.Protocols.end(), chosen) !=
        request.Protocols.end()) {
      Protocol_ = std::move(chosen);
    }
  }
  std::string extension;
  Compressed_ = NegotiateDeflate(request.Extensions, Deflate_, Agreement_, extension);
  ResourcePath_ = ARequest.DocumentPath();
  PeerAddress_ = ARequest.PeerAddress();

  TKvWebSocketReaderSettings settings;
  settings.MaximumMessageSize = MaximumMessageSize_;
  settings.Compression = Compressed_;
  // The reader inflates what the client compressed, so it takes the client's window settings; the
  // deflater below takes the server's.
  settings.InflateWindowBits = Agreement_.ClientMaxWindowBits;
  settings.InflateNoContextTakeover = Agreement_.ClientNoContextTakeover;
  {
    // Reader_ and Deflater_ are replaced under the lock because senders reach Deflater_ while
    // holding it.
    rtl::CriticalSection::Guard guard(Lock_);
    Reader_ = std::make_unique<TKvWebSocketReader>(settings);
    Deflater_.reset();
    if (Compressed_) {
      Deflater_ = std::make_unique<TKvMessageDeflater>(
          Agreement_.ServerMaxWindowBits, Deflate_.Level, Agreement_.ServerNoContextTakeover);
    }
  }

  AResponse.SetStatusCode(101);
  AResponse.SetReplyText({});
  AResponse.SetContentType({});
  AResponse.SetContentLength(-1);
  // No other request follows on this connection, whatever the protocol does.
  AResponse.SetCloseAfterReply(true);
  AResponse.SetConnection("Upgrade");
  TKvHeaderList& headers = AResponse.CustomHeaders();
  headers.SetHeaderValue("Upgrade", "websocket");
  headers.SetHeaderValue("Sec-WebSocket-Accept", WebSocketAcceptKey(request.Key));
  if (!Protocol_.empty()) headers.SetHeaderValue("Sec-WebSocket-Protocol", Protocol_);
  if (Compressed_) headers.SetHeaderValue("Sec-WebSocket-Extensions", extension);
  AResponse.SetUpgrade(self);
  return true;
}

// ---------------------------------------------------------------------------
// Sending

bool TKvWebSocket::SendText(std::string_view AText) {
  // Invalid text throws before the lock is taken, rather than returning false like a closed
  // connection does.
  EKvWebSocketError::RaiseIfFalse(IsValidUtf8(AText), "Text to send must be valid UTF-8");
  std::unique_lock<rtl::CriticalSection> lock(Lock_);
  // May release the lock while it waits, and returns false once the send time limit has ended the
  // connection.
  if (!AwaitRoomLocked(lock)) return false;
  return SendDataLocked(TKvWebSocketOpcode::opText,
                        {reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()});
}

bool TKvWebSocket::SendBinary(std::span<const std::uint8_t> AData) {
  std::unique_lock<rtl::CriticalSection> lock(Lock_);
  if (!AwaitRoomLocked(lock)) return false;
  return SendDataLocked(TKvWebSocketOpcode::opBinary, AData);
}

bool TKvWebSocket::Send(const TKvWebSocketMessage& AMessage) {
  return AMessage.IsText() ? SendText(AMessage.Text()) : SendBinary(AMessage.Data);
}

bool TKvWebSocket::Ping(std::span<const std::uint8_t> APayload) {
  // Control frames carry at most 125 payload bytes, so a larger ping throws instead of being sent.
  EKvWebSocketError::RaiseIfTrue(APayload.size() > KvWebSocketMaxControlPayload,
                                 "A ping carries at most 125 bytes");
  std::unique_lock<rtl::CriticalSection> lock(Lock_);
  // AwaitRoomLocked answers true for a connection that is not open, so the state check here is
  // what turns that into false.
  if (!AwaitRoomLocked(lock) || State_ != TKvWebSocketState::wsOpen) return false;
  return WriteLocked(ComposeFrame(TKvWebSocketOpcode::opPing, APayload));
}

void TKvWebSocket::Close(std::uint16_t ACode, std::string_view AReason) {
  EKvWebSocketError::RaiseIfFalse(IsValidCloseCode(ACode) || ACode == KvWebSocketClose::NoStatus,
                                  "Not a close code an endpoint may send");
  {
    rtl::CriticalSection::Guard guard(Lock_);
    // Only the first Close on an open connection sends a frame; later calls, and calls after the
    // peer closed, do nothing.
    if (State_ != TKvWebSocketState::wsOpen) return;
    SendCloseLocked(ACode, AReason);
  }
  // The closing time limit runs from now, also when the driver is asleep.
  RequestResume();
}

bool TKvWebSocket::SendDataLocked(TKvWebSocketOpcode AKind, std::span<const std::uint8_t> AData) {
  if (State_ != TKvWebSocketState::wsOpen) return false;
  // Messages shorter than MinimumSize are sent uncompressed even when deflate was agreed.
  if (Deflater_ != nullptr && AData.size() >= Deflate_.MinimumSize) {
    TBytes compressed;
    Deflater_->Compress(AData, compressed);
    return WriteLocked(ComposeFrame(AKind, compressed, true, true));
  }
  return WriteLocked(ComposeFrame(AKind, AData));
}

void TKvWebSocket::SendCloseLocked(std::uint16_t ACode, std::string_view AReason) {
  // CloseSent_ makes this idempotent. A null IO_ means the connection has not started or has
  // already ended, so there is nothing to write to.
  if (CloseSent_ || IO_ == nullptr) return;
  CloseSent_ = true;
  CloseSentAt_ = Clock::now();
  State_ = TKvWebSocketState::wsClosing;
  // Only the peer's close frame matters from now on.
  Reader_->SetDiscarding(true);
  WriteLocked(ComposeFrame(TKvWebSocketOpcode::opClose, ClosePayload(ACode, AReason)));
}

// Blocks only when all of these hold: the handler sends without waiting, its queue is over the
// limit, and the caller is not the driver thread. The driver waiting on itself could never be
// woken.
bool TKvWebSocket::AwaitRoomLocked(std::unique_lock<rtl::CriticalSection>& ALock) {
  for (;;) {
    // A connection that is not open answers the send itself.
    if (State_ != TKvWebSocketState::wsOpen || IO_ == nullptr) return true;
    if (!IO_->SendsWithoutWaiting() || IO_->OutputQueued() <= IO_->OutputLimit() ||
        DriverThread_ == std::this_thread::get_id()) {
      return true;
    }
    std::int64_t left = -1;
    if (SendTimeout_ > 0) {
      // Time left counts from the last output progress. For example, progress at 1000, a limit of
      // 5000 and now 4000 give 2000 ms to wait; at 6000 or later the connection ends.
      left = IO_->OutputProgressAt() + SendTimeout_ - IO_->ClockMilliseconds();
      if (left <= 0) {
        EndLocked(KvWebSocketClose::Abnormal, "the peer took nothing within the send time limit");
        PendingError_ = CloseReason_;
        RequestResume();
        return false;
      }
    }
    // The driver sends what the peer takes and wakes this wait.
    RequestResume();
    // With no send time limit, left stays -1 and the wait has no bound.
    if (left < 0) {
      Room_.wait(ALock);
    } else {
      Room_.wait_for(ALock, std::chrono::milliseconds(left));
    }
  }
}

void TKvWebSocket::FlushLocked() {
  if (IO_ == nullptr || !IO_->OutputPending()) return;
  try {
    IO_->FlushOutput();
  } catch (const std::exception& failure) {
    EndLocked(KvWebSocketClose::Abnormal, MessageOf(failure));
    PendingError_ = CloseReason_;
    return;
  }
  // Waiting senders are woken only once the queue has fallen back under the limit.
  if (IO_->OutputQueued() <= IO_->OutputLimit()) Room_.notify_all();
}

bool TKvWebSocket::WriteLocked(TBytes AFrame) {
  if (IO_ == nullptr) return false;
  try {
    IO_->SendBytes(std::move(AFrame));
    // What the peer did not take yet goes as it takes more: the driver,
    // parked for input only, is to wait for that too.
    if (IO_->OutputPending() && DriverThread_ != std::this_thread::get_id()) RequestResume();
    return true;
  } catch (const std::exception& failure) {
    EndLocked(KvWebSocketClose::Abnormal, MessageOf(failure));
  } catch (...) {
    EndLocked(KvWebSocketClose::Abnormal, "the send failed");
  }
  // The failure is raised later as an error event by the driver, outside the lock.
  PendingError_ = CloseReason_;
  // A sender on another thread: the driver raises the events.
  RequestResume();
  return false;
}

void TKvWebSocket::EndLocked(std::uint16_t ACode, std::string AReason) {
  // The first code recorded wins; later ends only change the state, so a failure after a close
  // handshake keeps the peer's code.
  if (!CloseCodeKept_) {
    CloseCode_ = ACode;
    CloseReason_ = std::move(AReason);
    CloseCodeKept_ = true;
  }
  State_ = TKvWebSocketState::wsClosed;
  // Clearing IO_ stops every later write and flush, since each of them checks for null first.
  IO_ = nullptr;
  // Senders waiting for room find it closed.
  Room_.notify_all();
}

// ---------------------------------------------------------------------------
// Driving

TKvUpgradeStep TKvWebSocket::Resume(TKvContext& AContext, TKvIOHandler& AIO) {
  // The first call starts the connection and raises the open event before any input is read, and
  // does so outside the lock.
  if (!Started_) {
    Start(AContext, AIO);
    TStepEvent open;
    open.Kind = TStepEvent::ekOpen;
    Raise(open);
  }
  TReading reading;
  {
    rtl::CriticalSection::Guard guard(Lock_);
    // Recording the driver thread lets its own sends skip the room wait. TEndDriving clears it on
    // every exit from Resume, including exceptions.
    DriverThread_ = std::this_thread::get_id();
  }
  struct TEndDriving {
    TKvWebSocket& Socket;
    ~TEndDriving() {
      rtl::CriticalSection::Guard guard(Socket.Lock_);
      Socket.DriverThread_ = {};
    }
  } end_driving{*this};
  // Each step runs under the lock, and its event is raised without it, so a handler may call Send
  // or Close; the loop goes on until a step yields no event.
  for (;;) {
    TStepEvent event;
    TKvUpgradeStep step;
    {
      rtl::CriticalSection::Guard guard(Lock_);
      step = AdvanceLocked(event, reading);
    }
    if (event.Kind == TStepEvent::ekNone) return step;
    Raise(event);
  }
}

void TKvWebSocket::Start(TKvContext& /*AContext*/, TKvIOHandler& AIO) {
  rtl::CriticalSection::Guard guard(Lock_);
  Started_ = true;
  IO_ = &AIO;
  LastReceived_ = Clock::now();
  State_ = TKvWebSocketState::wsOpen;
  // A peer that stops reading must not hold a sender (a broadcasting thread
  // among them) for ever: a send that cannot go on for this long fails.
  AIO.SetSendTimeout(SendTimeout_);
}

// Each pass goes in order: flush output, report a parked error, finish if closed, parse the
// buffered input, read more, then check the timers. Every event returns at once with an empty step
// so Resume can raise it.
TKvUpgradeStep TKvWebSocket::AdvanceLocked(TStepEvent& VEvent, TReading& VReading) {
  using enum TKvWebSocketReadResult;
  for (;;) {
    FlushLocked();
    if (!PendingError_.empty()) {
      VEvent.Kind = TStepEvent::ekError;
      VEvent.Text = std::exchange(PendingError_, std::string());
      return {};
    }
    if (State_ == TKvWebSocketState::wsClosed) {
      if (!CloseRaised_) {
        CloseRaised_ = true;
        VEvent.Kind = TStepEvent::ekClose;
        VEvent.Code = CloseCode_;
        VEvent.Text = CloseReason_;
      }
      return TKvUpgradeStep::Finished();
    }

    // IO_ is non-null here: State_ is not closed, and only EndLocked clears IO_, always together
    // with closing.
    TKvBuffer& input = *IO_->InboundBuffer();
    while (input.ByteCount() > 0) {
      const std::string_view view = input.View();
      std::size_t used = 0;
      const TKvWebSocketReadResult result =
          Reader_->Read({reinterpret_cast<const std::uint8_t*>(view.data()), view.size()}, used);
      // Only the bytes the reader took are dropped; an incomplete frame head stays at the front
      // for the next pass.
      input.DropHead(static_cast<std::int32_t>(used));
      switch (result) {
        case rrNeedMore:
          break;
        case rrMessage:
          VEvent.Kind = TStepEvent::ekMessage;
          VEvent.Message.Kind = Reader_->MessageOpcode();
          VEvent.Message.Data = Reader_->TakePayload();
          return {};
        case rrPing:
          // A pong echoes the ping's payload. A failed write has already ended the connection,
          // which the loop condition below notices.
          WriteLocked(ComposeFrame(TKvWebSocketOpcode::opPong, Reader_->TakePayload()));
          break;
        case rrPong:
          break;
        case rrClose:
          // If this side had already closed or failed, the code kept from that takes priority over
          // the peer's.
          if (!CloseCodeKept_) {
            CloseCode_ = Reader_->CloseCode();
            CloseReason_ = Reader_->CloseReason();
            CloseCodeKept_ = true;
          }
          // The answer echoes the code; the server then ends the connection.
          SendCloseLocked(Reader_->CloseCode(), {});
          // Ending here breaks the inner loop, and the outer continue then raises the close event.
          EndLocked(CloseCode_, CloseReason_);
          break;
        case rrFailed:
          // A protocol failure overrides any kept code. The connection moves to closing with the
          // reader discarding, and waits for the peer's close frame or the close time limit.
          CloseCode_ = Reader_->FailureCode();
          CloseReason_ = Reader_->FailureReason();
          CloseCodeKept_ = true;
          SendCloseLocked(CloseCode_, CloseReason_);
          VEvent.Kind = TStepEvent::ekError;
          VEvent.Text = CloseReason_;
          return {};
      }
      if (result == rrNeedMore || State_ == TKvWebSocketState::wsClosed) break;
    }
    if (State_ == TKvWebSocketState::wsClosed) continue;

    // After 16 reads this call yields with a zero wait, so the driver resumes it soon without
    // keeping the thread.
    if (VReading.Fills >= kMaxFillsPerResume) return TKvUpgradeStep::WaitForInput(0);
    std::int32_t received = -1;
    try {
      // Once input is known to be drained, no read is tried, received stays -1, and the pass goes
      // on to the timers.
      if (!VReading.Drained) received = IO_->FillFromSource(false, 0, false);
    } catch (const std::exception& failure) {
      EndLocked(KvWebSocketClose::Abnormal, MessageOf(failure));
      PendingError_ = CloseReason_;
      continue;
    }
    if (received > 0) {
      ++VReading.Fills;
      LastReceived_ = Clock::now();
      // Any received bytes count as liveness, not just a pong, so the outstanding ping is
      // forgotten.
      PingOutstanding_ = false;
      // A plain socket read that brought less than a full chunk took all there
      // was: the driver's wait finds what comes next, without a read that finds
      // nothing first. A TLS handler may hold decrypted records that the socket
      // no longer shows, so its input is drained until a read comes back empty.
      VReading.Drained = received < IO_->RecvBufferSize() && !IO_->IsSecure();
      continue;
    }
    // Zero bytes means the peer closed the stream without a close frame.
    if (received == 0) {
      EndLocked(KvWebSocketClose::Abnormal, "the connection ended without a close frame");
      continue;
    }
    const std::int32_t wait = CheckTimersLocked();
    // -2 means a timer ended the connection; the loop runs again to raise the close event.
    if (wait == -2) continue;
    // Passes whether output is still queued, so the driver also wakes when the peer can take more.
    return TKvUpgradeStep::WaitForInput(wait, IO_->OutputPending());
  }
}

// Answers -1 when no deadline is pending, -2 when a limit has ended the connection, and otherwise
// the milliseconds until the nearest deadline. For example, a close sent 1000 ms ago with a 3000
// ms limit gives 2000.
std::int32_t TKvWebSocket::CheckTimersLocked() {
  const Clock::time_point now = Clock::now();
  std::int32_t wait = -1;
  const auto wait_until = [&](Clock::time_point ADeadline) {
    const std::int32_t left = MillisecondsUntil(ADeadline, now);
    wait = wait < 0 ? left : std::min(wait, left);
  };
  if (State_ == TKvWebSocketState::wsClosing && CloseTimeout_ > 0) {
    const Clock::time_point deadline = CloseSentAt_ + std::chrono::milliseconds(CloseTimeout_);
    if (now >= deadline) {
      EndLocked(KvWebSocketClose::Abnormal, "no answer to the close frame");
      return -2;
    }
    wait_until(deadline);
  }
  // Queued output the peer does not take within the send time limit ends it.
  if (IO_ != nullptr && IO_->OutputPending() && SendTimeout_ > 0) {
    const std::int64_t left = IO_->OutputProgressAt() + SendTimeout_ - IO_->ClockMilliseconds();
    if (left <= 0) {
      EndLocked(KvWebSocketClose::Abnormal, "the peer took nothing within the send time limit");
      return -2;
    }
    const auto clamped = static_cast<std::int32_t>(std::min<std::int64_t>(left, 0x7FFFFFFF));
    wait = wait < 0 ? clamped : std::min(wait, clamped);
  }
  // The ping interval counts from the last received bytes. An idle connection gets a ping, and if
  // nothing arrives within one more interval, the connection ends.
  if (State_ == TKvWebSocketState::wsOpen && PingInterval_ > 0) {
    const auto interval = std::chrono::milliseconds(PingInterval_);
    if (PingOutstanding_) {
      if (now >= PingSentAt_ + interval) {
        EndLocked(KvWebSocketClose::Abnormal, "no answer to a ping");
        return -2;
      }
      wait_until(PingSentAt_ + interval);
    } else if (now >= LastReceived_ + interval) {
      // A failed ping write has already ended the connection, so the caller loops to report it.
      if (!WriteLocked(ComposeFrame(TKvWebSocketOpcode::opPing, {}))) return -2;
      PingOutstanding_ = true;
      PingSentAt_ = now;
      wait_until(now + interval);
    } else {
      wait_until(LastReceived_ + interval);
    }
  }
  return wait;
}

// Ends the connection if it is not already closed, and raises the close event once, and only for a
// connection that started; a socket that never started stays silent.
void TKvWebSocket::Abandon() noexcept {
  TStepEvent event;
  {
    rtl::CriticalSection::Guard guard(Lock_);
    if (State_ != TKvWebSocketState::wsClosed)
      EndLocked(KvWebSocketClose::Abnormal, "connection lost");
    if (!CloseRaised_ && Started_) {
      CloseRaised_ = true;
      event.Kind = TStepEvent::ekClose;
      event.Code = CloseCode_;
      event.Text = CloseReason_;
    }
  }
  if (event.Kind != TStepEvent::ekNone) Raise(event);
}

// ---------------------------------------------------------------------------
// Events

void TKvWebSocket::Raise(TStepEvent& AEvent) {
  bool failed = false;
  std::string failure;
  try {
    switch (AEvent.Kind) {
      case TStepEvent::ekOpen:
        NotifyOpen();
        break;
      case TStepEvent::ekMessage:
        NotifyMessage(AEvent.Message);
        break;
      case TStepEvent::ekError:
        NotifyError(AEvent.Text);
        break;
      case TStepEvent::ekClose:
        NotifyClose(AEvent.Code, AEvent.Text);
        break;
      case TStepEvent::ekNone:
        break;
    }
  } catch (const std::exception& error) {
    failed = true;
    failure = MessageOf(error);
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
  // A failing error or close handler is swallowed to avoid endless reporting. A failure in the
  // open or message handler is reported, and the connection is closed with InternalError.
  if (!failed || AEvent.Kind == TStepEvent::ekError || AEvent.Kind == TStepEvent::ekClose) return;
  // A handler that failed leaves the connection in no known state: it ends.
  try {
    NotifyError(failure);
  } catch (...) {
    // Nothing more can be told.
  }
  // Called without the lock held; Close takes it itself and does nothing if the connection is no
  // longer open.
  Close(KvWebSocketClose::InternalError, "internal error");
}

void TKvWebSocket::NotifyOpen() {
  if (OnOpen) OnOpen(*this);
}

void TKvWebSocket::NotifyMessage(TKvWebSocketMessage& AMessage) {
  if (OnMessage) OnMessage(*this, AMessage);
}

void TKvWebSocket::NotifyClose(std::uint16_t ACode, const std::string& AReason) {
  if (OnClose) OnClose(*this, ACode, AReason);
}

void TKvWebSocket::NotifyError(const std::string& AMessage) {
  if (OnError) OnError(*this, AMessage);
}

void TKvWebSocket::SelectProtocol(const std::vector<std::string>& AOffered,
                                  std::string& VProtocol) {
  // A name the handler chooses that the client did not offer is dropped by Accept.
  if (OnSelectProtocol) OnSelectProtocol(*this, AOffered, VProtocol);
}

}  // namespace kiv
