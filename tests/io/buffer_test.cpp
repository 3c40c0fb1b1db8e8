/*
 * Tests the byte buffer. The first chunk appended to an empty buffer is taken over without a copy,
 * and later appends grow the storage by a 2048-byte step. Taking from the head moves an offset
 * until more than a step has been taken, and only then are the held bytes moved down. An optional
 * callback hears of every removal with its count. Other cases pin the exact error messages for
 * over-taking and bad searches, how TakeBytes overwrites or appends, and when ExtractAll hands its
 * storage over.
 */
#include "io/buffer.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/text_helpers.h"
#include "net/socket_stack.h"

namespace kiv {
namespace {

TBytes Bytes(std::string_view text) {
  return TextToBytes(text);
}

TEST(Buffer, HoldsTheSocketStackForItsLifetime) {
  // The stack has no users before the block, so the checks inside and after it show the buffer
  // alone held it.
  ASSERT_EQ(StackUsers(), 0);
  {
    TKvBuffer buffer;
    EXPECT_NE(ActiveStack(), nullptr);
  }
  EXPECT_EQ(ActiveStack(), nullptr);
}

TEST(Buffer, AppendToEmptyTakesTheChunkOverAndLaterAppendsLeaveAGrowthStep) {
  TKvBuffer buffer;
  TBytes chunk = Bytes("0123456789");
  const std::uint8_t* data = chunk.data();
  buffer.AppendBytes(std::move(chunk));
  EXPECT_EQ(buffer.ByteCount(), 10);
  EXPECT_EQ(buffer.StorageLength(), 10);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(buffer.View().data()), data) << "no copy";

  buffer.AppendBytes(Bytes("abcde"));
  EXPECT_EQ(buffer.ByteCount(), 15);
  // 15 held bytes plus the 2048-byte growth step gives 2063.
  EXPECT_EQ(buffer.StorageLength(), 2063);
  // Small appends fit into the spare room without growing again.
  buffer.AppendBytes(Bytes("xyz"));
  EXPECT_EQ(buffer.StorageLength(), 2063);
  EXPECT_EQ(buffer.View(), "0123456789abcdexyz");
}

TEST(Buffer, TakingFromTheHeadMovesAnIndexOnly) {
  TKvBuffer buffer;
  buffer.AppendBytes(Bytes("0123456789"));
  buffer.AppendBytes(Bytes("abcde"));
  TBytes dest;
  // With false the bytes are written from the start of dest; here dest is empty.
  buffer.TakeBytes(dest, 3, false);
  EXPECT_EQ(BytesToText(dest, 0, 100), "012");
  EXPECT_EQ(buffer.HeadOffset(), 3);
  EXPECT_EQ(buffer.StorageLength(), 2063);
  // "ab" sat at 10 before the take; 10 minus the head offset 3 gives 7.
  EXPECT_EQ(buffer.FindText("ab", 0), 7) << "positions are relative to the new head";

  // A count of -1 takes everything held.
  EXPECT_EQ(buffer.TakeText(-1), "3456789abcde");
  EXPECT_EQ(buffer.ByteCount(), 0);
  EXPECT_EQ(buffer.StorageLength(), 0) << "taking everything releases the storage";
}

TEST(Buffer, HeldBytesMoveDownOnceMoreThanAGrowthStepWasTaken) {
  TKvBuffer buffer;
  buffer.AppendBytes(TBytes(5000, 'a'));
  buffer.AppendBytes(Bytes("tail"));
  // 5004 bytes are held; 2048 taken is not more than a step, so only the offset moves.
  buffer.DropHead(2048);
  EXPECT_EQ(buffer.HeadOffset(), 2048);
  // 2049 taken exceeds the step: the 2955 remaining bytes move down and the storage is trimmed to
  // 2955 + 2048 = 5003.
  buffer.DropHead(1);
  EXPECT_EQ(buffer.HeadOffset(), 0);
  EXPECT_EQ(buffer.ByteCount(), 2955);
  EXPECT_EQ(buffer.StorageLength(), 2955 + 2048) << "trimmed back to ByteCount + GrowthStep";
  // "tail" ends the 2955 bytes, so it starts at 2955 - 4 = 2951.
  EXPECT_EQ(buffer.View().substr(2951), "tail");
}

TEST(Buffer, TakeBytesAppendsOrOverwritesTheDestination) {
  TKvBuffer buffer;
  buffer.AppendBytes(Bytes("abcdef"));
  TBytes dest = Bytes("XYZW");
  // Overwriting keeps dest's length 4; appending then adds "cd"; a count of 0 changes nothing, and
  // 2 of the 6 bytes stay held.
  buffer.TakeBytes(dest, 2, false);
  EXPECT_EQ(BytesToText(dest, 0, 100), "abZW") << "never shortened";
  buffer.TakeBytes(dest, 2, true);
  EXPECT_EQ(BytesToText(dest, 0, 100), "abZWcd");
  buffer.TakeBytes(dest, 0, true);
  EXPECT_EQ(dest.size(), 6u);
  EXPECT_EQ(buffer.ByteCount(), 2);
}

TEST(Buffer, TakingMoreThanHeldRaisesAndKeepsTheBytes) {
  TKvBuffer buffer;
  buffer.AppendBytes(Bytes("abcd"));
  TBytes dest;
  try {
    buffer.TakeBytes(dest, 5, false);
    FAIL() << "no exception";
  } catch (const EKvNotEnoughDataInBuffer& e) {
    // The message gives the count asked for and the count held.
    EXPECT_EQ(e.Message(), "Not enough data in buffer. (5/4)");
  }
  EXPECT_THROW(buffer.TakeText(10), EKvNotEnoughDataInBuffer);
  rtl::MemoryStream stream;
  EXPECT_THROW(buffer.TakeToStream(stream, 5), EKvNotEnoughDataInBuffer);
  EXPECT_EQ(buffer.View(), "abcd");
  EXPECT_TRUE(dest.empty());
}

TEST(Buffer, TakeToStreamWritesTheHeadBytes) {
  TKvBuffer buffer;
  buffer.AppendBytes(Bytes("hello"));
  buffer.AppendBytes(Bytes(" world"));
  buffer.DropHead(1);
  rtl::MemoryStream stream;
  buffer.TakeToStream(stream, 4);
  buffer.TakeToStream(stream, -1);
  stream.SetPosition(0);
  EXPECT_EQ(StreamToText(stream), "ello world");
  EXPECT_EQ(buffer.ByteCount(), 0);
}

TEST(Buffer, FindBytes) {
  TKvBuffer buffer;
  // An empty buffer answers -1 before the pattern is checked, so the empty pattern raises only
  // once bytes are held.
  EXPECT_EQ(buffer.FindText("", 100), -1) << "an empty buffer checks nothing";

  buffer.AppendBytes(Bytes("GET / HTTP/1.1\r\n"));
  struct Case {
    std::string_view pattern;
    std::int32_t start;
    std::int32_t expected;
  } cases[] = {
      {"\r\n", 0, 14},
      {"\r\n", 14, 14},
      {"\r\n", 15, -1},
      {"/", 4, 4},
      {"/", 5, 10},
      {"x", 0, -1},
      {"GET / HTTP/1.1\r\n+", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffer.FindText(c.pattern, c.start), c.expected) << c.pattern << " from " << c.start;
  }
  try {
    buffer.FindText("", 0);
    FAIL() << "no exception";
  } catch (const EKvException& e) {
    EXPECT_EQ(e.Message(), "Buffer terminator must be specified.");
  }
  // Valid starts run from 0 to 15; 16 equals the byte count and is refused like -1.
  for (std::int32_t start : {-1, 16}) {
    try {
      buffer.FindText("\n", start);
      FAIL() << "no exception for start " << start;
    } catch (const EKvException& e) {
      EXPECT_EQ(e.Message(), "Buffer start position is invalid.");
    }
  }
}

TEST(Buffer, ReportsEveryRemoval) {
  std::vector<std::int32_t> taken;
  TKvBuffer buffer([&](TKvBuffer&, std::int32_t count) { taken.push_back(count); });
  buffer.AppendBytes(Bytes("abcdefgh"));
  TBytes dest;
  buffer.TakeBytes(dest, 3, false);
  buffer.TakeText(2);
  // Only three bytes remain, yet the callback gets the 10 asked for.
  buffer.DropHead(10);
  EXPECT_EQ(taken, (std::vector<std::int32_t>{3, 2, 10}));
}

TEST(Buffer, ExtractAllHandsTheStorageOverWhenItStartsAtTheHead) {
  std::vector<std::int32_t> taken;
  TKvBuffer buffer([&](TKvBuffer&, std::int32_t count) { taken.push_back(count); });
  EXPECT_TRUE(buffer.ExtractAll().empty());
  buffer.AppendBytes(Bytes("head "));
  buffer.AppendBytes(Bytes("body"));
  const char* storage = buffer.View().data();
  TBytes all = buffer.ExtractAll();
  EXPECT_EQ(std::string(all.begin(), all.end()), "head body");
  EXPECT_EQ(reinterpret_cast<const char*>(all.data()), storage) << "no copy";
  EXPECT_EQ(buffer.ByteCount(), 0);
  EXPECT_EQ(buffer.StorageLength(), 0);

  buffer.AppendBytes(Bytes("abcdef"));
  buffer.DropHead(2);
  all = buffer.ExtractAll();
  EXPECT_EQ(std::string(all.begin(), all.end()), "cdef");
  // 9 from the first ExtractAll, 2 from DropHead, 4 from the second ExtractAll; the empty
  // ExtractAll reported nothing.
  EXPECT_EQ(taken, (std::vector<std::int32_t>{9, 2, 4}));
}

}  // namespace
}  // namespace kiv
