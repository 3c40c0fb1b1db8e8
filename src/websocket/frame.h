#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rtl/bytes.h"

namespace kiv {

// The frame types of the protocol; the other eight values are reserved.
enum class TKvWebSocketOpcode : std::uint8_t {
  opContinuation = 0x0,
  opText = 0x1,
  opBinary = 0x2,
  opClose = 0x8,
  opPing = 0x9,
  opPong = 0xA
};

// Status codes of a close frame.
namespace KvWebSocketClose {
inline constexpr std::uint16_t Normal = 1000;
inline constexpr std::uint16_t GoingAway = 1001;
inline constexpr std::uint16_t ProtocolError = 1002;
inline constexpr std::uint16_t UnsupportedData = 1003;
// Never sent: a close frame without a code reads as this one.
inline constexpr std::uint16_t NoStatus = 1005;
// Never sent: the connection ended without a close frame.
inline constexpr std::uint16_t Abnormal = 1006;
inline constexpr std::uint16_t InvalidPayload = 1007;
inline constexpr std::uint16_t PolicyViolation = 1008;
inline constexpr std::uint16_t MessageTooBig = 1009;
inline constexpr std::uint16_t InternalError = 1011;
}  // namespace KvWebSocketClose

// Payloads of control frames (close, ping, pong) are at most this long.
inline constexpr std::size_t KvWebSocketMaxControlPayload = 125;

bool IsControlOpcode(TKvWebSocketOpcode AOpcode);
// Whether a peer may send the code in a close frame: 1000 to 1003, 1007 to
// 1014, and 3000 to 4999 (registered and private use); 1005, 1006 and 1015
// only stand for missing codes and never travel.
bool IsValidCloseCode(std::uint16_t ACode);

// One frame on the wire: the head (FIN, RSV1 as given, the opcode, the length
// in its shortest form, the mask when AMask is not null) and the payload,
// masked with it, in one array ready for a single write.
TBytes ComposeFrame(TKvWebSocketOpcode AOpcode, std::span<const std::uint8_t> APayload,
                    bool AFinal = true, bool ACompressed = false,
                    const std::uint8_t* AMask = nullptr);
// A close frame's payload: the code in network order and the reason, cut to
// what a control frame can carry (never inside a UTF-8 character). Empty for
// NoStatus.
TBytes ClosePayload(std::uint16_t ACode, std::string_view AReason);

// Unmasks (or masks) the bytes in place; AOffset is the position of the first
// byte within the frame's payload.
void ApplyMask(std::uint8_t* VData, std::size_t ACount, const std::uint8_t (&AMask)[4],
               std::uint64_t AOffset);

}  // namespace kiv
