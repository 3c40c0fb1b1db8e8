#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "http/upgrade.h"
#include "rtl/bytes.h"
#include "rtl/locks.h"
#include "websocket/deflate.h"
#include "websocket/frame.h"
#include "websocket/frame_reader.h"

namespace kiv {

class TKvHTTPRequestInfo;
class TKvHTTPResponseInfo;
class TKvWebSocket;

// A misuse of the WebSocket API: text to send that is not UTF-8, a ping
// payload too long for a control frame, Accept on an object not held by a
// std::shared_ptr.
class EKvWebSocketError : public TKvExceptionOf<EKvWebSocketError, EKvException> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};

enum class TKvWebSocketState { wsConnecting, wsOpen, wsClosing, wsClosed };

// One whole message as the peer sent it, fragments joined and inflated.
struct TKvWebSocketMessage {
  TKvWebSocketOpcode Kind = TKvWebSocketOpcode::opText;  // opText or opBinary
  TBytes Data;

  bool IsText() const { return Kind == TKvWebSocketOpcode::opText; }
  // The bytes as text (valid UTF-8 when IsText).
  std::string_view Text() const {
    return {reinterpret_cast<const char*>(Data.data()), Data.size()};
  }
};

using TKvWebSocketEvent = std::function<void(TKvWebSocket& ASender)>;
using TKvWebSocketMessageEvent =
    std::function<void(TKvWebSocket& ASender, TKvWebSocketMessage& AMessage)>;
using TKvWebSocketCloseEvent =
    std::function<void(TKvWebSocket& ASender, std::uint16_t ACode, const std::string& AReason)>;
using TKvWebSocketErrorEvent =
    std::function<void(TKvWebSocket& ASender, const std::string& AMessage)>;
// VProtocol starts empty; set it to one of AOffered to choose that subprotocol.
using TKvWebSocketProtocolEvent = std::function<void(
    TKvWebSocket& ASender, const std::vector<std::string>& AOffered, std::string& VProtocol)>;

// One WebSocket connection on the server side. A request handler makes it
// (std::make_shared), sets its events and limits and calls Accept, which
// answers the request with a 101 that hands the connection over (or refuses
// it). The request cycle then drives it through Resume until it closes.
//
// Events run on the thread that drives the connection, one at a time and never
// under the object's lock, so a handler may send on this and on other
// WebSockets. OnOpen comes first, OnClose last and exactly once (code 1006
// when the connection ended without a close frame), OnError before it when the
// peer broke the protocol or the connection failed. A connection lost between
// the 101 and the first step raises neither OnOpen nor OnClose.
//
// Send, Ping and Close are safe from any thread while the connection is open
// (to broadcast): every use of the connection's I/O handler happens under the
// lock, so one message's frame never interleaves with another's, and a sender
// is not held up by a reader waiting for input (the wait happens outside it).
// Where the connection waits without a thread, a send never waits for the
// peer either: its frame is queued, and the connection is woken to send it as
// the peer takes more. Only a sender that finds the handler's output limit
// reached waits (outside the lock, so the connection is served meanwhile)
// until the peer has taken some, or ends the connection after SendTimeout
// without progress.
class TKvWebSocket : public TKvConnectionUpgrade,
                     public std::enable_shared_from_this<TKvWebSocket> {
 public:
  // Milliseconds the peer has to answer our close frame before the connection
  // is dropped.
  static constexpr std::int32_t KvDefaultCloseTimeout = 5000;
  // Milliseconds one send may block on a peer that does not read.
  static constexpr std::int32_t KvDefaultSendTimeout = 10000;

  TKvWebSocket();
  ~TKvWebSocket() override;
  TKvWebSocket(const TKvWebSocket&) = delete;
  TKvWebSocket& operator=(const TKvWebSocket&) = delete;

  // Answers the request through AResponse. An opening handshake gets a 101 with
  // the accept key, the subprotocol OnSelectProtocol chose and the compression
  // agreed, and the connection becomes this WebSocket's; anything else gets a
  // refusal (400, or 426 naming version 13) with a short text. Answers whether
  // it accepted. Call it from the request handler, with the object held by a
  // std::shared_ptr, after setting the properties.
  bool Accept(const TKvHTTPRequestInfo& ARequest, TKvHTTPResponseInfo& AResponse);

  // --- properties; set them before Accept ---------------------------------
  // A larger message, also after inflating, closes the connection with 1009.
  std::uint64_t MaximumMessageSize() const { return MaximumMessageSize_; }
  void SetMaximumMessageSize(std::uint64_t AValue) { MaximumMessageSize_ = AValue; }
  // Milliseconds without any byte from the peer after which a ping goes out;
  // when that interval passes again without a byte, the peer counts as gone
  // and the connection is dropped. 0: never.
  std::int32_t PingInterval() const { return PingInterval_; }
  void SetPingInterval(std::int32_t AValue) { PingInterval_ = AValue; }
  std::int32_t CloseTimeout() const { return CloseTimeout_; }
  void SetCloseTimeout(std::int32_t AValue) { CloseTimeout_ = AValue; }
  // 0: a send may block without limit.
  std::int32_t SendTimeout() const { return SendTimeout_; }
  void SetSendTimeout(std::int32_t AValue) { SendTimeout_ = AValue; }
  // permessage-deflate: whether to agree to it, and on what terms.
  const TKvDeflateSettings& Deflate() const { return Deflate_; }
  void SetDeflate(const TKvDeflateSettings& AValue) { Deflate_ = AValue; }

  // --- what Accept agreed to ---------------------------------------------
  // The subprotocol chosen, or empty.
  const std::string& Protocol() const { return Protocol_; }
  bool Compressed() const { return Compressed_; }
  // The decoded path the client asked for, and its address.
  const std::string& ResourcePath() const { return ResourcePath_; }
  const std::string& PeerAddress() const { return PeerAddress_; }
  TKvWebSocketState State() const { return State_.load(); }

  // --- sending, from any thread ----------------------------------------------
  // Each answers false, sending nothing, when the connection is not open (or the
  // send failed, which ends the connection). Text must be valid UTF-8.
  bool SendText(std::string_view AText);
  bool SendBinary(std::span<const std::uint8_t> AData);
  bool Send(const TKvWebSocketMessage& AMessage);
  // At most 125 bytes of payload.
  bool Ping(std::span<const std::uint8_t> APayload = {});
  // Starts the closing handshake: the close frame goes out, messages that
  // still come are dropped, and the connection ends when the peer answers or
  // CloseTimeout has passed. Does nothing when the connection is not open.
  void Close(std::uint16_t ACode = KvWebSocketClose::Normal, std::string_view AReason = {});

  TKvWebSocketEvent OnOpen;
  TKvWebSocketMessageEvent OnMessage;
  TKvWebSocketCloseEvent OnClose;
  TKvWebSocketErrorEvent OnError;
  TKvWebSocketProtocolEvent OnSelectProtocol;

  TKvUpgradeStep Resume(TKvContext& AContext, TKvIOHandler& AIO) override;
  void Abandon() noexcept override;

 protected:
  virtual void NotifyOpen();
  virtual void NotifyMessage(TKvWebSocketMessage& AMessage);
  virtual void NotifyClose(std::uint16_t ACode, const std::string& AReason);
  virtual void NotifyError(const std::string& AMessage);
  virtual void SelectProtocol(const std::vector<std::string>& AOffered, std::string& VProtocol);

 private:
  using Clock = std::chrono::steady_clock;

  // What one step under the lock found for the events.
  struct TStepEvent;
  // How far one Resume has read.
  struct TReading {
    std::int32_t Fills = 0;
    bool Drained = false;  // nothing more to read without waiting
  };

  // Takes the connection over at the first Resume.
  void Start(TKvContext& AContext, TKvIOHandler& AIO);
  // Under the lock: handles input and time limits until there is an event to
  // raise or nothing more to do now.
  TKvUpgradeStep AdvanceLocked(TStepEvent& VEvent, TReading& VReading);
  // Under the lock: sends a ping or ends a wait that took too long; answers the
  // time until the next limit (-1: none), or -2 when the state changed.
  std::int32_t CheckTimersLocked();
  // Under the lock: one frame to the peer; a failed send ends the connection.
  bool WriteLocked(TBytes AFrame);
  bool SendDataLocked(TKvWebSocketOpcode AKind, std::span<const std::uint8_t> AData);
  void SendCloseLocked(std::uint16_t ACode, std::string_view AReason);
  // Under the lock: no more I/O; OnClose is raised next, with ACode unless an
  // earlier close frame or failure set the code already.
  void EndLocked(std::uint16_t ACode, std::string AReason);
  // Raises one event, catching what a handler throws.
  void Raise(TStepEvent& AEvent);
  // Under the lock, before a frame is written: while the handler's queue is
  // over its limit, waits (letting the lock go) for the driver to send some;
  // false when the connection ended meanwhile. On the driver's own thread the
  // send itself waits for the peer, as there is nobody to wait for.
  bool AwaitRoomLocked(std::unique_lock<rtl::CriticalSection>& ALock);
  // Under the lock: sends what the queue holds that the peer takes now, and
  // wakes senders waiting for room.
  void FlushLocked();

  std::uint64_t MaximumMessageSize_ = KvWebSocketDefaultMaxMessageSize;
  std::int32_t PingInterval_ = 0;
  std::int32_t CloseTimeout_ = KvDefaultCloseTimeout;
  std::int32_t SendTimeout_ = KvDefaultSendTimeout;
  TKvDeflateSettings Deflate_;

  std::string Protocol_;
  bool Compressed_ = false;
  TKvDeflateAgreement Agreement_;
  std::string ResourcePath_;
  std::string PeerAddress_;
  std::atomic<TKvWebSocketState> State_{TKvWebSocketState::wsConnecting};

  // Everything below is guarded by Lock_.
  rtl::CriticalSection Lock_;
  std::condition_variable_any Room_;  // the queue went below its limit, or the end
  std::thread::id DriverThread_;      // the thread running Resume now
  TKvIOHandler* IO_ = nullptr;        // not owned: the connection's, while open or closing
  std::unique_ptr<TKvWebSocketReader> Reader_;
  std::unique_ptr<TKvMessageDeflater> Deflater_;
  Clock::time_point LastReceived_;
  Clock::time_point PingSentAt_;
  bool PingOutstanding_ = false;
  Clock::time_point CloseSentAt_;
  bool CloseSent_ = false;
  // What OnClose reports; a failure's code stays even when the peer answers.
  std::uint16_t CloseCode_ = KvWebSocketClose::Abnormal;
  std::string CloseReason_;
  bool CloseCodeKept_ = false;
  // An I/O failure another thread met, for the driver to raise OnError with.
  std::string PendingError_;
  bool CloseRaised_ = false;
  bool Started_ = false;
};

}  // namespace kiv
