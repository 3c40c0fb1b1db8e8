#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

// What a WebSocket client puts on the wire, written here from the protocol's
// rules rather than with the library's own writer, and a reader for what the
// server sends back.

// An opening handshake for APath with the key of the protocol's example, plus
// AExtra header lines (each ended by CR LF).
inline std::string Handshake(std::string_view APath = "/", std::string_view AExtra = {}) {
  std::string request = "GET ";
  request.append(APath).append(
      " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
  request.append(AExtra).append("\r\n");
  return request;
}

// One masked client frame: AHead is the first byte (FIN, RSV bits, opcode);
// the length takes its shortest form.
inline std::string ClientFrame(std::uint8_t AHead, std::string_view APayload) {
  static constexpr std::uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string frame(1, static_cast<char>(AHead));
  const std::size_t length = APayload.size();
  if (length <= 125) {
    frame += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < length; ++i) {
    frame += static_cast<char>(static_cast<std::uint8_t>(APayload[i]) ^ kMask[i % 4]);
  }
  return frame;
}

inline std::string Text(std::string_view AText) {
  return ClientFrame(0x81, AText);
}
inline std::string CloseFrame(int ACode, std::string_view AReason = {}) {
  std::string payload;
  payload += static_cast<char>(ACode >> 8);
  payload += static_cast<char>(ACode & 0xFF);
  payload.append(AReason);
  return ClientFrame(0x88, payload);
}

// One frame from the server, as read off the wire.
struct ServerFrame {
  std::uint8_t Head = 0;  // FIN, RSV bits and opcode
  std::string Payload;
  int Opcode() const { return Head & 0x0F; }
  bool Compressed() const { return (Head & 0x40) != 0; }
};

// Splits AWire (what followed the 101 head) into frames; sets VRest to bytes
// of an incomplete last frame. Server frames are never masked.
inline std::vector<ServerFrame> ServerFrames(std::string_view AWire, std::string* VRest = nullptr) {
  std::vector<ServerFrame> frames;
  for (;;) {
    if (AWire.size() < 2) break;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(AWire[i]); };
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t head = 2;
    if (length == 126) {
      if (AWire.size() < 4) break;
      length = (std::uint64_t{byte(2)} << 8) | byte(3);
      head = 4;
    } else if (length == 127) {
      if (AWire.size() < 10) break;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      head = 10;
    }
    if (AWire.size() < head + length) break;
    frames.push_back({byte(0), std::string(AWire.substr(head, length))});
    AWire.remove_prefix(head + length);
  }
  if (VRest != nullptr) *VRest = std::string(AWire);
  return frames;
}

// The close code of a close frame's payload, or 1005 when it has none.
inline int CloseCodeOf(const ServerFrame& AFrame) {
  if (AFrame.Payload.size() < 2) return 1005;
  return (static_cast<std::uint8_t>(AFrame.Payload[0]) << 8) |
         static_cast<std::uint8_t>(AFrame.Payload[1]);
}

}  // namespace kiv::test
