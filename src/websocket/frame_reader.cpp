/*
 * Parses WebSocket frames from bytes as they arrive; each call to Read takes what it can and
 * reports how much it consumed. Read alternates between a head stage, where CheckHead validates
 * the frame and opens a message, and a payload stage. There, control payloads collect in Control_,
 * and data goes through TakeData into Message_, inflated and checked as UTF-8 as it comes.
 * EndFrame hands out a finished message, ping, pong or close through Payload_ and the close
 * fields. After Fail the reader discards data, and only a later close frame is still read.
 */
#include "websocket/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kiv {

namespace {

bool IsKnownOpcode(std::uint8_t AValue) {
  // Accepts 0 to 2 and 8 to 0xA, the values TKvWebSocketOpcode names.
  return AValue <= 0x2 || (AValue >= 0x8 && AValue <= 0xA);
}

}  // namespace

TKvWebSocketReader::TKvWebSocketReader(const TKvWebSocketReaderSettings& ASettings)
    : Settings_(ASettings) {}

TKvWebSocketReader::~TKvWebSocketReader() = default;

TBytes TKvWebSocketReader::TakePayload() {
  // Leaves Payload_ empty, so a later result never returns an old payload.
  return std::exchange(Payload_, TBytes());
}

void TKvWebSocketReader::SetDiscarding(bool AValue) {
  Discarding_ = AValue;
  if (!AValue) return;
  InMessage_ = false;
  Message_ = TBytes();
  // A data frame already in its payload stage stops being stored; a control frame in progress
  // still collects its payload.
  if (Stage_ == TStage::stPayload && !IsControlOpcode(Opcode_)) Skipping_ = true;
}

TKvWebSocketReadResult TKvWebSocketReader::Fail(std::uint16_t ACode, std::string AReason) {
  FailureCode_ = ACode;
  FailureReason_ = std::move(AReason);
  SetDiscarding(true);
  // The rest of the offending frame, if any, is passed over.
  Skipping_ = true;
  return TKvWebSocketReadResult::rrFailed;
}

TKvWebSocketReadResult TKvWebSocketReader::Read(std::span<const std::uint8_t> AInput,
                                                std::size_t& VConsumed) {
  VConsumed = 0;
  const std::uint8_t* const data = AInput.data();
  const std::size_t size = AInput.size();
  for (;;) {
    if (Stage_ == TStage::stHead) {
      const std::size_t left = size - VConsumed;
      // Nothing is consumed until the whole head, mask included, is present, so a partial head is
      // offered again with more bytes in the next call.
      if (left < 2) return TKvWebSocketReadResult::rrNeedMore;
      const std::uint8_t* head = data + VConsumed;
      const std::uint8_t short_length = head[1] & 0x7F;
      // Example: a second byte of 0xFE means masked with the marker 126, so the head is 2 + 2 + 4
      // = 8 bytes.
      std::size_t head_size = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0);
      const bool masked = (head[1] & 0x80) != 0;
      if (masked) head_size += 4;
      if (left < head_size) return TKvWebSocketReadResult::rrNeedMore;

      std::uint64_t length = short_length;
      std::size_t at = 2;
      if (short_length >= 126) {
        length = 0;
        for (const std::size_t end = at + (short_length == 126 ? 2 : 8); at < end; ++at) {
          length = (length << 8) | head[at];
        }
      }
      Final_ = (head[0] & 0x80) != 0;
      Reserved_ = head[0] & 0x70;
      Opcode_ = static_cast<TKvWebSocketOpcode>(head[0] & 0x0F);
      Masked_ = masked;
      if (masked) std::memcpy(Mask_, head + at, 4);
      VConsumed += head_size;
      Remaining_ = length;
      FrameOffset_ = 0;
      Control_.clear();
      Skipping_ = false;
      // The stage is set before CheckHead, so after a failure the frame's payload is still passed
      // over by the payload stage.
      Stage_ = length > 0 ? TStage::stPayload : TStage::stHead;
      const TKvWebSocketReadResult checked = CheckHead(length);
      if (checked != TKvWebSocketReadResult::rrNeedMore) return checked;
      // An empty frame ends at once, as no payload stage follows.
      if (length == 0) {
        const TKvWebSocketReadResult ended = EndFrame();
        if (ended != TKvWebSocketReadResult::rrNeedMore) return ended;
      }
      continue;
    }

    const std::size_t left = size - VConsumed;
    if (left == 0) return TKvWebSocketReadResult::rrNeedMore;
    // Remaining_ may exceed what this call holds; take stays within both, so a frame spans calls
    // and FrameOffset_ keeps the mask aligned.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, Remaining_));
    const std::uint8_t* payload = data + VConsumed;
    VConsumed += take;
    Remaining_ -= take;
    if (!Skipping_) {
      if (IsControlOpcode(Opcode_)) {
        const std::size_t old = Control_.size();
        Control_.insert(Control_.end(), payload, payload + take);
        // The mask offset is the position within the frame, since a control payload may arrive in
        // pieces.
        if (Masked_) ApplyMask(Control_.data() + old, take, Mask_, FrameOffset_);
      } else {
        const TKvWebSocketReadResult taken = TakeData(payload, take);
        // On failure, VConsumed already counts this chunk and Skipping_ passes over the frame's
        // remaining bytes.
        if (taken != TKvWebSocketReadResult::rrNeedMore) return taken;
      }
    }
    FrameOffset_ += take;
    if (Remaining_ == 0) {
      Stage_ = TStage::stHead;
      const TKvWebSocketReadResult ended = EndFrame();
      if (ended != TKvWebSocketReadResult::rrNeedMore) return ended;
    }
  }
}

TKvWebSocketReadResult TKvWebSocketReader::CheckHead(std::uint64_t ALength) {
  using enum TKvWebSocketReadResult;
  const bool control = IsControlOpcode(Opcode_);
  if (Discarding_) {
    // Only a close frame matters now; one too long to be sound is skipped too.
    Skipping_ = !(Opcode_ == TKvWebSocketOpcode::opClose && Final_ &&
                  ALength <= KvWebSocketMaxControlPayload);
    return rrNeedMore;
  }
  // RSV2 and RSV3 are never allowed; RSV1 is checked below by frame type.
  if ((Reserved_ & 0x30) != 0) return Fail(KvWebSocketClose::ProtocolError, "reserved bits set");
  if (!IsKnownOpcode(static_cast<std::uint8_t>(Opcode_))) {
    return Fail(KvWebSocketClose::ProtocolError, "reserved opcode");
  }
  if (!Masked_ && Settings_.RequireMask) {
    return Fail(KvWebSocketClose::ProtocolError, "frame not masked");
  }
  // A 64-bit length with its top bit set is not allowed on the wire.
  if ((ALength >> 63) != 0) return Fail(KvWebSocketClose::ProtocolError, "invalid length");
  if (control) {
    if (!Final_) return Fail(KvWebSocketClose::ProtocolError, "fragmented control frame");
    if (ALength > KvWebSocketMaxControlPayload) {
      return Fail(KvWebSocketClose::ProtocolError, "control frame too long");
    }
    // Compression applies only to data messages, so any reserved bit on a control frame fails.
    if (Reserved_ != 0) return Fail(KvWebSocketClose::ProtocolError, "reserved bits set");
    return rrNeedMore;
  }

  const bool compressed = (Reserved_ & 0x40) != 0;
  if (Opcode_ == TKvWebSocketOpcode::opContinuation) {
    if (!InMessage_) return Fail(KvWebSocketClose::ProtocolError, "continuation without a message");
    // RSV1 marks compression only on a message's first frame; continuations follow
    // MessageCompressed_.
    if (compressed) return Fail(KvWebSocketClose::ProtocolError, "reserved bits set");
  } else {
    if (InMessage_) {
      return Fail(KvWebSocketClose::ProtocolError, "new message inside a fragmented one");
    }
    if (compressed && !Settings_.Compression) {
      return Fail(KvWebSocketClose::ProtocolError, "reserved bits set");
    }
    InMessage_ = true;
    MessageOpcode_ = Opcode_;
    MessageCompressed_ = compressed;
    WireSize_ = 0;
    Message_.clear();
    Validator_.Reset();
    // The inflater is made at the first compressed message and kept, so its window carries over
    // between messages when context takeover is in use.
    if (compressed && Inflater_ == nullptr) {
      Inflater_ = std::make_unique<TKvMessageInflater>(Settings_.InflateWindowBits,
                                                       Settings_.InflateNoContextTakeover);
    }
  }
  // The limit counts wire bytes over the whole message, and min keeps the subtraction from
  // wrapping. Example: with a limit of 1000 and 900 bytes seen, a frame of 101 fails and one of
  // 100 passes.
  if (ALength > Settings_.MaximumMessageSize - std::min(WireSize_, Settings_.MaximumMessageSize)) {
    return Fail(KvWebSocketClose::MessageTooBig, "message too big");
  }
  WireSize_ += ALength;
  return rrNeedMore;
}

TKvWebSocketReadResult TKvWebSocketReader::TakeData(const std::uint8_t* AData, std::size_t ACount) {
  using enum TKvWebSocketReadResult;
  const std::size_t old = Message_.size();
  if (!MessageCompressed_) {
    Message_.insert(Message_.end(), AData, AData + ACount);
    if (Masked_) ApplyMask(Message_.data() + old, ACount, Mask_, FrameOffset_);
  } else {
    // Unmasking a copy in Scratch_ leaves the caller's input untouched.
    Scratch_.assign(AData, AData + ACount);
    if (Masked_) ApplyMask(Scratch_.data(), ACount, Mask_, FrameOffset_);
    // The same limit bounds the inflated size, so a small compressed frame cannot expand past it.
    switch (Inflater_->Inflate(Scratch_, Message_, Settings_.MaximumMessageSize)) {
      case TKvInflateResult::irOk:
        break;
      case TKvInflateResult::irTooBig:
        return Fail(KvWebSocketClose::MessageTooBig, "message too big");
      case TKvInflateResult::irCorrupt:
        return Fail(KvWebSocketClose::InvalidPayload, "invalid compressed data");
    }
  }
  // Only the bytes added by this call are fed, so validation runs across frames, and a character
  // split between chunks is carried in the validator's state.
  if (MessageOpcode_ == TKvWebSocketOpcode::opText &&
      !Validator_.Feed(Message_.data() + old, Message_.size() - old)) {
    return Fail(KvWebSocketClose::InvalidPayload, "invalid UTF-8 text");
  }
  return rrNeedMore;
}

TKvWebSocketReadResult TKvWebSocketReader::EndFrame() {
  using enum TKvWebSocketReadResult;
  // A skipped frame yields nothing; the flag is cleared for the next head.
  if (Skipping_) {
    Skipping_ = false;
    return rrNeedMore;
  }
  if (IsControlOpcode(Opcode_)) return EndControlFrame();
  // A non-final data frame keeps the message open for continuations.
  if (!Final_) return rrNeedMore;
  if (MessageCompressed_) {
    const std::size_t old = Message_.size();
    // Finish appends the output of the tail bytes the sender left out, which can still add text,
    // so that output is checked as UTF-8 too.
    switch (Inflater_->Finish(Message_, Settings_.MaximumMessageSize)) {
      case TKvInflateResult::irOk:
        break;
      case TKvInflateResult::irTooBig:
        return Fail(KvWebSocketClose::MessageTooBig, "message too big");
      case TKvInflateResult::irCorrupt:
        return Fail(KvWebSocketClose::InvalidPayload, "invalid compressed data");
    }
    if (MessageOpcode_ == TKvWebSocketOpcode::opText &&
        !Validator_.Feed(Message_.data() + old, Message_.size() - old)) {
      return Fail(KvWebSocketClose::InvalidPayload, "invalid UTF-8 text");
    }
  }
  // Complete fails when the text ends inside a character.
  if (MessageOpcode_ == TKvWebSocketOpcode::opText && !Validator_.Complete()) {
    return Fail(KvWebSocketClose::InvalidPayload, "invalid UTF-8 text");
  }
  InMessage_ = false;
  // Message_ is left empty for the next message.
  Payload_ = std::exchange(Message_, TBytes());
  return rrMessage;
}

TKvWebSocketReadResult TKvWebSocketReader::EndControlFrame() {
  using enum TKvWebSocketReadResult;
  switch (Opcode_) {
    case TKvWebSocketOpcode::opPing:
      // The payload is copied, and Control_ is cleared at the next head.
      Payload_ = Control_;
      return rrPing;
    case TKvWebSocketOpcode::opPong:
      Payload_ = Control_;
      return rrPong;
    default:
      break;
  }
  CloseCode_ = KvWebSocketClose::NoStatus;
  CloseReason_.clear();
  // A one-byte close body cannot hold a code; while discarding it reads as no status instead of
  // failing again.
  if (Control_.size() == 1 && !Discarding_) {
    return Fail(KvWebSocketClose::ProtocolError, "close frame of one byte");
  }
  if (Control_.size() >= 2) {
    CloseCode_ = static_cast<std::uint16_t>((Control_[0] << 8) | Control_[1]);
    CloseReason_.assign(Control_.begin() + 2, Control_.end());
    // While discarding, the code and reason are reported as received without checks, so a failure
    // already recorded is not replaced.
    if (!Discarding_) {
      if (!IsValidCloseCode(CloseCode_)) {
        return Fail(KvWebSocketClose::ProtocolError, "invalid close code");
      }
      if (!IsValidUtf8(CloseReason_)) {
        return Fail(KvWebSocketClose::InvalidPayload, "invalid UTF-8 text");
      }
    }
  }
  return rrClose;
}

}  // namespace kiv
