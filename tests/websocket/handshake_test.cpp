/*
 * Checks the SHA-1 digest, the accept key and the client-key check used by the opening handshake
 * against fixed expected values.
 */
#include "websocket/handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// Lowercase hexadecimal, high nibble first: 0x0a becomes "0a".
std::string Hex(const std::vector<std::uint8_t>& ABytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : ABytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// 55 bytes, plus SHA-1's one padding byte and eight length bytes, fill one 64-byte block exactly.
// 64 bytes need a second block for the padding, and the million-byte input runs through many
// blocks.
TEST(HandshakeTest, Sha1MatchesTheStandardVectors) {
  struct Case {
    std::string Input;
    const char* Digest;
  };
  // Lengths around the 55/56/64-byte padding boundaries too.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Input.size());
    EXPECT_EQ(row.Digest, Hex(Sha1Digest(row.Input)));
  }
}

TEST(HandshakeTest, AcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="));
}

// Twenty-two base64 characters carry 132 bits. With "==" the last four bits are padding, leaving
// exactly 16 bytes, and the count must be exactly 24 characters.
TEST(HandshakeTest, KeyMustBeSixteenBytesInBase64) {
  EXPECT_TRUE(IsValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="));
  // '+' and '/' belong to the alphabet and are accepted, unlike a blank or a byte above 0x7F.
  EXPECT_TRUE(IsValidWebSocketKey("AAAAAAAAAAAAAAAAAAAA+/=="));
  EXPECT_FALSE(IsValidWebSocketKey(""));
  EXPECT_FALSE(IsValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQ="));      // 23 characters
  EXPECT_FALSE(IsValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQ==="));    // 25
  EXPECT_FALSE(IsValidWebSocketKey("dGhlIHNhbXBsZSBub25jZQAA"));     // 18 bytes
  EXPECT_FALSE(IsValidWebSocketKey("dGhlIHNhbXBsZSBub25j ZQ=="));    // a blank
  EXPECT_FALSE(IsValidWebSocketKey("dGhlIHNhbXBsZSBub25jZ\xc3=="));  // not the alphabet
}

}  // namespace
}  // namespace kiv
