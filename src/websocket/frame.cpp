/*
 * Builds WebSocket frames and close payloads and masks payload bytes. ComposeFrame sizes the head
 * from the payload length, writes it, copies the payload in and masks it there with ApplyMask.
 * ClosePayload prepares the body of a close frame within the control-frame limit.
 */
#include "websocket/frame.h"

#include <algorithm>
#include <cstring>

namespace kiv {

bool IsControlOpcode(TKvWebSocketOpcode AOpcode) {
  // Control opcodes are those with the high bit of the four-bit opcode set, 0x8 to 0xF, so
  // reserved values in that range count as well.
  return (static_cast<std::uint8_t>(AOpcode) & 0x8) != 0;
}

bool IsValidCloseCode(std::uint16_t ACode) {
  return (ACode >= 1000 && ACode <= 1003) || (ACode >= 1007 && ACode <= 1014) ||
         (ACode >= 3000 && ACode <= 4999);
}

TBytes ComposeFrame(TKvWebSocketOpcode AOpcode, std::span<const std::uint8_t> APayload, bool AFinal,
                    bool ACompressed, const std::uint8_t* AMask) {
  const std::uint64_t length = APayload.size();
  std::size_t head = 2;
  // Example: up to 125 bytes fit the 7-bit field, 126 to 65535 take a 16-bit length after the
  // marker 126, and longer payloads take a 64-bit length after 127.
  if (length > 0xFFFF) {
    head += 8;
  } else if (length > 125) {
    head += 2;
  }
  if (AMask != nullptr) head += 4;

  TBytes frame(head + APayload.size());
  std::uint8_t* out = frame.data();
  out[0] = static_cast<std::uint8_t>((AFinal ? 0x80 : 0) | (ACompressed ? 0x40 : 0) |
                                     static_cast<std::uint8_t>(AOpcode));
  const std::uint8_t maskBit = AMask != nullptr ? 0x80 : 0;
  std::size_t at = 2;
  if (length > 0xFFFF) {
    out[1] = maskBit | 127;
    // The 64-bit length is written most significant byte first.
    for (int i = 7; i >= 0; --i) out[at++] = static_cast<std::uint8_t>(length >> (8 * i));
  } else if (length > 125) {
    out[1] = maskBit | 126;
    out[at++] = static_cast<std::uint8_t>(length >> 8);
    out[at++] = static_cast<std::uint8_t>(length);
  } else {
    out[1] = static_cast<std::uint8_t>(maskBit | length);
  }
  // The payload is copied before masking so ApplyMask works in place on the frame, never on the
  // caller's bytes.
  if (!APayload.empty()) std::memcpy(out + head, APayload.data(), APayload.size());
  if (AMask != nullptr) {
    std::uint8_t mask[4];
    std::memcpy(mask, AMask, 4);
    std::memcpy(out + at, mask, 4);
    // Offset 0, since the whole payload sits in this one frame.
    ApplyMask(out + head, APayload.size(), mask, 0);
  }
  return frame;
}

TBytes ClosePayload(std::uint16_t ACode, std::string_view AReason) {
  if (ACode == KvWebSocketClose::NoStatus) return {};
  // Two of the 125 bytes hold the code, which leaves 123 for the reason.
  std::size_t length = std::min(AReason.size(), KvWebSocketMaxControlPayload - 2);
  // Back to the start of a character when the cut fell inside one.
  if (length < AReason.size()) {
    while (length > 0 && (static_cast<std::uint8_t>(AReason[length]) & 0xC0) == 0x80) --length;
  }
  TBytes payload;
  payload.reserve(2 + length);
  payload.push_back(static_cast<std::uint8_t>(ACode >> 8));
  payload.push_back(static_cast<std::uint8_t>(ACode));
  payload.insert(payload.end(), AReason.begin(),
                 AReason.begin() + static_cast<std::ptrdiff_t>(length));
  return payload;
}

void ApplyMask(std::uint8_t* VData, std::size_t ACount, const std::uint8_t (&AMask)[4],
               std::uint64_t AOffset) {
  // The mask turned to this offset, repeated over a word: eight bytes per step.
  std::uint8_t turned[8];
  // Example: at offset 5 the pattern starts with AMask[1], so the first byte of VData gets the
  // mask byte for payload position 5.
  for (std::size_t i = 0; i < 8; ++i) turned[i] = AMask[(AOffset + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, turned, sizeof word);
  std::size_t i = 0;
  for (; i + 8 <= ACount; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, VData + i, sizeof chunk);
    chunk ^= word;
    std::memcpy(VData + i, &chunk, sizeof chunk);
  }
  // The tail uses turned[i % 8], which matches the word's bytes because the pattern repeats every
  // four bytes.
  for (; i < ACount; ++i) VData[i] ^= turned[i % 8];
}

}  // namespace kiv
