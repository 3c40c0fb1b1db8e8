#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/bytes.h"

namespace kiv {

class TKvHTTPRequestInfo;

// The 20-byte SHA-1 digest of the bytes.
std::vector<std::uint8_t> Sha1Digest(std::string_view AData);

// A client's Sec-WebSocket-Key is 16 bytes in base64: 22 characters of the
// alphabet and "==".
bool IsValidWebSocketKey(std::string_view AKey);
// Sec-WebSocket-Accept for the key: base64 of the SHA-1 of the key and the
// protocol's fixed GUID.
std::string WebSocketAcceptKey(std::string_view AKey);

// What an opening handshake asked for, once it is known to be one.
struct TKvWebSocketRequest {
  std::string Key;
  // Sec-WebSocket-Protocol's names, in the client's order of preference.
  std::vector<std::string> Protocols;
  // Sec-WebSocket-Extensions' values joined with ", ".
  std::string Extensions;
};

// Checks that the request opens a WebSocket: GET on HTTP/1.1 or later, an
// Upgrade header naming websocket, a Connection header naming upgrade, a valid
// key and version 13. Answers 0 and fills VRequest, or the status to refuse it
// with: 426 for a request without the upgrade or with another version (the
// answer names version 13), 400 for the rest; VReason says why.
std::int32_t CheckWebSocketRequest(const TKvHTTPRequestInfo& ARequest,
                                   TKvWebSocketRequest& VRequest, std::string& VReason);

}  // namespace kiv
