/*
 * Implements the server side of the WebSocket opening handshake: a self-contained SHA-1, a check
 * of the client key's shape, the derivation of Sec-WebSocket-Accept and the validation of the
 * upgrade request. CheckWebSocketRequest runs its checks in a fixed order and stops at the first
 * one that fails, so a request without the Upgrade token gets 426 before anything else is looked
 * at. One helper splits header values into comma-separated tokens for the Upgrade, Connection and
 * subprotocol checks. WebSocketAcceptKey hashes the key with Sha1Digest and encodes the digest
 * with the MIME encoder.
 */
#include "websocket/handshake.h"

#include <array>
#include <cstring>

#include "core/text_helpers.h"
#include "http/coder.h"
#include "http/request_info.h"
#include "http/request_parser.h"
#include "rtl/string_list.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// Callers in this file pass only 1, 5 and 30, so neither shift reaches 32.
std::uint32_t RotateLeft(std::uint32_t AValue, int ABits) {
  return (AValue << ABits) | (AValue >> (32 - ABits));
}

// Compresses one 64-byte block into the five-word state as SHA-1 defines it. VState carries over
// from block to block, so blocks must be fed in order.
void Sha1Block(std::array<std::uint32_t, 5>& VState, const std::uint8_t* ABlock) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Message words are read big-endian: the bytes 01 02 03 04 give 0x01020304.
    w[i] = static_cast<std::uint32_t>(ABlock[4 * i] << 24) |
           static_cast<std::uint32_t>(ABlock[4 * i + 1] << 16) |
           static_cast<std::uint32_t>(ABlock[4 * i + 2] << 8) | ABlock[4 * i + 3];
  }
  // Expands the 16 words to 80, each one the one-bit rotation of four earlier words XORed
  // together.
  for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = VState[0], b = VState[1], c = VState[2], d = VState[3], e = VState[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f;
    std::uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  // The block's result is added to the incoming state rather than replacing it.
  VState[0] += a;
  VState[1] += b;
  VState[2] += c;
  VState[3] += d;
  VState[4] += e;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Calls AEach with every comma-separated token of the header's values, trimmed
// and not empty.
template <class F>
void ForEachToken(const TKvHTTPRequestInfo& ARequest, std::string_view AName, F AEach) {
  // Each header line's value is split on commas. For "a, ,b" the callback sees "a" and "b"; the
  // blank middle token is skipped.
  rtl::StringList values;
  ARequest.RawHeaderLines().CollectValues(AName, &values);
  for (const std::string& value : values) {
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = rtl::TrimView(rest.substr(0, comma));
      if (!token.empty()) AEach(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

bool HasToken(const TKvHTTPRequestInfo& ARequest, std::string_view AName, std::string_view AToken) {
  bool found = false;
  ForEachToken(ARequest, AName,
               [&](std::string_view AValue) { found = found || TextMatches(AValue, AToken); });
  return found;
}

}  // namespace

std::vector<std::uint8_t> Sha1Digest(std::string_view AData) {
  std::array<std::uint32_t, 5> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* data = reinterpret_cast<const std::uint8_t*>(AData.data());
  std::size_t left = AData.size();
  // Whole 64-byte blocks are hashed straight from the input; only the remainder is copied for
  // padding.
  for (; left >= 64; left -= 64, data += 64) Sha1Block(state, data);
  // The last block(s): the rest, a 1 bit, zeros and the length in bits.
  std::uint8_t tail[128] = {};
  std::memcpy(tail, data, left);
  tail[left] = 0x80;
  // The padding needs the 0x80 byte plus 8 length bytes. When left is under 56 they fit in one
  // block; otherwise a second block is needed. A 24-character key plus the 36-character GUID
  // leaves left = 60, so it takes two blocks.
  const std::size_t tail_size = left < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(AData.size()) * 8;
  // Writes the bit length big-endian into the last eight bytes. A 60-byte input has 480 bits, so
  // the final two bytes become 0x01 0xE0.
  for (std::size_t i = 0; i < 8; ++i)
    tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t at = 0; at < tail_size; at += 64) Sha1Block(state, tail + at);
  std::vector<std::uint8_t> digest(20);
  for (std::size_t i = 0; i < 20; ++i) {
    // Each state word gives four bytes, high byte first; for example, byte 5 is bits 16 to 23 of
    // state[1].
    digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * static_cast<int>(i % 4)));
  }
  return digest;
}

bool IsValidWebSocketKey(std::string_view AKey) {
  // The length and the trailing "==" are checked first, so the loop only needs to look at the 22
  // leading characters.
  if (AKey.size() != 24 || AKey.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (!IsBase64Char(AKey[i])) return false;
  }
  return true;
}

std::string WebSocketAcceptKey(std::string_view AKey) {
  std::string text(AKey);
  // The protocol's fixed GUID, appended to every key before hashing.
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::vector<std::uint8_t> digest = Sha1Digest(text);
  return NewComponent<TKvEncoderMIME>()->EncodeText(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::int32_t CheckWebSocketRequest(const TKvHTTPRequestInfo& ARequest,
                                   TKvWebSocketRequest& VRequest, std::string& VReason) {
  const TKvHeaderList& headers = ARequest.RawHeaderLines();
  // A missing Upgrade token is tested first and answered with 426, which tells a plain HTTP client
  // that this resource needs an upgrade.
  if (!HasToken(ARequest, "Upgrade", "websocket")) {
    VReason = "This resource speaks WebSocket only.";
    return 426;
  }
  if (ARequest.Method() != "GET") {
    VReason = "A WebSocket opens with GET.";
    return 400;
  }
  if (!IsHTTP11Version(ARequest.ProtocolVersion())) {
    VReason = "A WebSocket opens on HTTP/1.1.";
    return 400;
  }
  if (!HasToken(ARequest, "Connection", "upgrade")) {
    VReason = "The Connection header does not name upgrade.";
    return 400;
  }
  if (rtl::TrimView(headers.HeaderValue("Sec-WebSocket-Version")) != "13") {
    VReason = "Only WebSocket version 13 is spoken here.";
    return 426;
  }
  rtl::StringList keys;
  headers.CollectValues("Sec-WebSocket-Key", &keys);
  // There must be exactly one key header; none or several are refused. Surrounding whitespace is
  // trimmed both here and when the key is stored.
  if (keys.Count() != 1 || !IsValidWebSocketKey(rtl::TrimView(keys.Strings(0)))) {
    VReason = "The Sec-WebSocket-Key is missing or not a 16-byte key.";
    return 400;
  }
  // VRequest is reset only once every check has passed, so a refusal leaves it as the caller
  // passed it in.
  VRequest = {};
  VRequest.Key = std::string(rtl::TrimView(keys.Strings(0)));
  ForEachToken(ARequest, "Sec-WebSocket-Protocol",
               [&](std::string_view AName) { VRequest.Protocols.emplace_back(AName); });
  rtl::StringList extensions;
  headers.CollectValues("Sec-WebSocket-Extensions", &extensions);
  for (const std::string& value : extensions) {
    // Several extension header lines become one comma-joined list, the same form a single combined
    // header would take.
    if (!VRequest.Extensions.empty()) VRequest.Extensions += ", ";
    VRequest.Extensions += value;
  }
  return 0;
}

}  // namespace kiv
