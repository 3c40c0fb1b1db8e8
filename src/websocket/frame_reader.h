#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "rtl/bytes.h"
#include "websocket/deflate.h"
#include "websocket/frame.h"
#include "websocket/utf8.h"

namespace kiv {

// The largest message a connection takes by default, after inflating: 16 MiB.
inline constexpr std::uint64_t KvWebSocketDefaultMaxMessageSize = 16u << 20;

struct TKvWebSocketReaderSettings {
  // Frames from a client must be masked.
  bool RequireMask = true;
  // A message (after inflating) or a compressed message on the wire larger
  // than this fails the connection with 1009.
  std::uint64_t MaximumMessageSize = KvWebSocketDefaultMaxMessageSize;
  // permessage-deflate was agreed: RSV1 on a message's first frame marks it
  // compressed. Otherwise RSV1 is a protocol error.
  bool Compression = false;
  std::int32_t InflateWindowBits = 15;
  bool InflateNoContextTakeover = false;
};

enum class TKvWebSocketReadResult {
  rrNeedMore,  // everything offered was taken, or the rest is an incomplete frame head
  rrMessage,   // a whole text or binary message, reassembled and inflated
  rrPing,
  rrPong,
  rrClose,  // the peer's close frame, its code and reason checked
  rrFailed  // the peer broke the protocol; close with FailureCode
};

// Turns the bytes a peer sends into messages and control frames, apart from
// any I/O: the caller offers what it has buffered, the reader takes what it
// can use and says what came of it. It checks everything a peer can get wrong
// (masking, reserved bits and opcodes, fragmentation with control frames
// between fragments, close codes, UTF-8 across fragments, the size limit, the
// compressed data) and answers the close code for the first fault. Payload
// bytes are taken as they arrive, so a partly received frame holds nothing in
// the caller's buffer; only a frame head that is not complete yet stays there.
//
// After a failure, or once told to discard, it skips data frames unread and
// reports only a close frame: what a closing connection waits for.
//
// One connection's; not thread-safe.
class TKvWebSocketReader {
 public:
  explicit TKvWebSocketReader(const TKvWebSocketReaderSettings& ASettings);
  ~TKvWebSocketReader();

  // Reads from the front of AInput up to the next event; VConsumed tells how
  // many bytes it took (the caller drops them and offers the rest again).
  TKvWebSocketReadResult Read(std::span<const std::uint8_t> AInput, std::size_t& VConsumed);

  // After rrMessage: opText or opBinary.
  TKvWebSocketOpcode MessageOpcode() const { return MessageOpcode_; }
  // After rrMessage, rrPing and rrPong: the payload, moved out.
  TBytes TakePayload();
  // After rrClose: the code (NoStatus when the frame had none) and reason.
  std::uint16_t CloseCode() const { return CloseCode_; }
  const std::string& CloseReason() const { return CloseReason_; }
  // After rrFailed: the code to close with and why, for the close frame.
  std::uint16_t FailureCode() const { return FailureCode_; }
  const std::string& FailureReason() const { return FailureReason_; }

  bool Discarding() const { return Discarding_; }
  void SetDiscarding(bool AValue);

 private:
  enum class TStage { stHead, stPayload };

  TKvWebSocketReadResult Fail(std::uint16_t ACode, std::string AReason);
  // Checks a complete frame head; rrNeedMore when it is sound.
  TKvWebSocketReadResult CheckHead(std::uint64_t ALength);
  // Takes payload bytes of the current data frame.
  TKvWebSocketReadResult TakeData(const std::uint8_t* AData, std::size_t ACount);
  // The current frame's payload is complete.
  TKvWebSocketReadResult EndFrame();
  TKvWebSocketReadResult EndControlFrame();

  TKvWebSocketReaderSettings Settings_;
  std::unique_ptr<TKvMessageInflater> Inflater_;  // made at the first compressed message

  TStage Stage_ = TStage::stHead;
  bool Discarding_ = false;
  // The frame being read.
  TKvWebSocketOpcode Opcode_ = TKvWebSocketOpcode::opContinuation;
  bool Final_ = false;
  std::uint8_t Reserved_ = 0;  // RSV1 to RSV3 as they came
  bool Masked_ = false;
  bool Skipping_ = false;  // the frame's payload is passed over unread
  std::uint8_t Mask_[4] = {};
  std::uint64_t Remaining_ = 0;
  std::uint64_t FrameOffset_ = 0;
  TBytes Control_;  // a control frame's payload
  TBytes Scratch_;  // compressed bytes, unmasked, on their way to the inflater

  // The message being reassembled.
  bool InMessage_ = false;
  bool MessageCompressed_ = false;
  TKvWebSocketOpcode MessageOpcode_ = TKvWebSocketOpcode::opText;
  std::uint64_t WireSize_ = 0;
  TBytes Message_;
  TKvUtf8Validator Validator_;

  TBytes Payload_;  // what TakePayload hands out
  std::uint16_t CloseCode_ = KvWebSocketClose::NoStatus;
  std::string CloseReason_;
  std::uint16_t FailureCode_ = 0;
  std::string FailureReason_;
};

}  // namespace kiv
