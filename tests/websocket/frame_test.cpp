/*
 * Checks the frame writer's head encoding, the mask helper and the close payload builder against
 * hand-written bytes.
 */
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(FrameTest, LengthTakesItsShortestForm) {
  struct Case {
    std::size_t Length;
    TBytes Head;
  };
  // Up to 125, the length sits in the second byte. From 126 to 65535, the marker 0x7E is followed
  // by two big-endian bytes, so 65535 gives FF FF. From 65536 on, the marker 0x7F is followed by
  // eight bytes: 00 00 00 00 00 01 00 00. 0x81 is a final text frame.
  const Case cases[] = {
      {0, {0x81, 0x00}},
      {125, {0x81, 0x7D}},
      {126, {0x81, 0x7E, 0x00, 0x7E}},
      {65535, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, {0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Length);
    const TBytes payload(row.Length, 'x');
    const TBytes frame = ComposeFrame(TKvWebSocketOpcode::opText, payload);
    ASSERT_EQ(row.Head.size() + row.Length, frame.size());
    EXPECT_EQ(row.Head, TBytes(frame.begin(), frame.begin() + static_cast<long>(row.Head.size())));
  }
  // Not final, compressed, binary.
  EXPECT_EQ(0x42, ComposeFrame(TKvWebSocketOpcode::opBinary, {}, false, true)[0]);
}

TEST(FrameTest, MaskingInPiecesEqualsMaskingAtOnce) {
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  TBytes whole(37);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7);
  TBytes pieces = whole;
  ApplyMask(whole.data(), whole.size(), mask, 0);
  // The last argument is where the piece starts, so the mask cycle continues across pieces: the
  // byte at offset i is XORed with mask[i % 4].
  for (std::size_t at = 0; at < pieces.size(); at += 5) {
    ApplyMask(pieces.data() + at, std::min<std::size_t>(5, pieces.size() - at), mask, at);
  }
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(0 ^ 1, whole[0]);
  // 36 * 7 = 252, and 36 % 4 = 0, so byte 36 is XORed with mask[0], which is 1.
  EXPECT_EQ((36 * 7 % 256) ^ 1, whole[36]);
}

TEST(FrameTest, CloseReasonIsCutToFitAndNeverInsideACharacter) {
  // 1000 is 0x03E8, written high byte first ahead of the reason.
  EXPECT_EQ(TBytes({0x03, 0xE8, 'o', 'k'}), ClosePayload(1000, "ok"));
  EXPECT_TRUE(ClosePayload(KvWebSocketClose::NoStatus, "ignored").empty());
  // 61 two-byte characters: 122 bytes fit, the 62nd character would not.
  std::string reason;
  for (int i = 0; i < 62; ++i) reason += "\xce\xba";
  const TBytes payload = ClosePayload(1001, reason);
  // A control payload holds at most 125 bytes (the conformance rows refuse a ping of 126), which
  // leaves 123 for the reason. The 62nd character would take the reason to 124 bytes, and cutting
  // at 123 would end inside it, so the reason stops at 122.
  EXPECT_EQ(2u + 122u, payload.size());
}

}  // namespace
}  // namespace kiv
