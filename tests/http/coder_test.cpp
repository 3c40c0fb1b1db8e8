/*
 * Tests the Base64 encoder and decoder components and the 3-to-4 and 4-to-3 bases under them.
 * Encode and Decode wrap one-shot component calls. The tests cover standard vectors, and round
 * trips of random bytes with their exact encoded length. They also cover stream encoding from the
 * current position, how the decoder treats partial groups, fill characters and foreign bytes, how
 * DecodeInto applies start and count, and the default and short tables.
 */
#include "http/coder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/exceptions.h"
#include "rtl/stream.h"

namespace kiv {
namespace {

using namespace std::string_literals;

// Each call builds a new component, so no state carries over between cases.
std::string Encode(std::string_view AText) {
  return NewComponent<TKvEncoderMIME>()->EncodeText(AText);
}

std::string Decode(std::string_view AText) {
  return NewComponent<TKvDecoderMIME>()->DecodeText(AText);
}

struct VectorCase {
  std::string plain;
  std::string encoded;
};

// RFC 4648 section 10, plus the three-letter examples.
const VectorCase kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
};

TEST(Base64Test, StandardVectorsEncodeAndDecode) {
  for (const auto& c : kVectors) {
    EXPECT_EQ(Encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(Decode(c.encoded), c.plain) << c.encoded;
  }
}

// A fixed seed gives the same bytes on every run. Lengths 0 to 199 cover every remainder modulo 3,
// and each started group of three takes four characters; for example, length 4 gives 4*((4+2)/3) =
// 8.
TEST(Base64Test, RandomBytesRoundTripWithExactSize) {
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length < 200; ++length) {
    std::string plain(length, '\0');
    for (auto& ch : plain) ch = static_cast<char>(byte(random));
    const std::string encoded = Encode(plain);
    ASSERT_EQ(encoded.size(), 4 * ((length + 2) / 3)) << length;
    ASSERT_EQ(Decode(encoded), plain) << length;
  }
}

// 1000 bytes make 334 started groups, and 4*334 = 1336 characters, with no line breaks inserted.
TEST(Base64Test, LongInputStaysOnOneLine) {
  const std::string encoded = Encode(std::string(1000, 'x'));
  EXPECT_EQ(encoded.size(), 1336u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

// EncodeStream reads from the current position and advances it. After position 1 and count 3, the
// next call continues at the fifth byte, and a count past the end takes the rest. Once at the end,
// the call without a count gives empty text.
TEST(Base64Test, EncodeStreamTakesCountFromPosition) {
  rtl::MemoryStream stream;
  stream.WriteBuffer("abcdef", 6);
  stream.SetPosition(1);
  auto encoder = NewComponent<TKvEncoderMIME>();
  EXPECT_EQ(encoder->EncodeStream(stream, 3), "YmNk");    // "bcd"
  EXPECT_EQ(encoder->EncodeStream(stream, 100), "ZWY=");  // the rest: "ef"
  EXPECT_EQ(encoder->EncodeStream(stream), "");
}

TEST(Base64Test, DecoderToleratesMalformedText) {
  // The decoder stops without error at a trailing partial group and at the first group holding the
  // fill character, after writing that group's bytes. It reads nothing beyond that point.
  const VectorCase cases[] = {
      {"abc", "YWJjZA"},          // trailing partial group ignored
      {"abc", "YWJjZ"},           //
      {"", "YQ="},                // no complete group
      {"a", "YQ==YWJj"},          // stops at the group holding the fill character
      {"ab", "YWI=YWJj"},         //
      {"a", "YQ=j"},              // fill in third place drops two bytes
      {"abc", "YWJj\x80"s},       // a high byte outside any complete group is never read
      {"abca", "YWJjYQ==\xff"s},  // nor one after the fill
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.encoded), c.plain) << c.encoded;

  // Characters outside the alphabet are neither skipped nor rejected.
  const std::string decoded = Decode("YW\r\nYWJj");
  EXPECT_EQ(decoded.size(), 6u);
  EXPECT_EQ(decoded.substr(3), "abc");
}

TEST(Base64Test, ByteOutsideAsciiFailsAndWritesNothing) {
  // A byte above 127 or a NUL inside a complete group throws ERangeError. DecodeInto writes
  // nothing before it throws, even when earlier groups are valid, as with the second text.
  for (const std::string& text : {"YW\x80j"s, "YWJjYWJ\xff"s, "YWJj\0WJj"s}) {
    auto decoder = NewComponent<TKvDecoderMIME>();
    rtl::MemoryStream target;
    decoder->BeginDecoding(&target);
    EXPECT_THROW(decoder->DecodeInto(text), rtl::ERangeError);
    EXPECT_EQ(target.Size(), 0);
    EXPECT_THROW(decoder->DecodeText(text), rtl::ERangeError);
  }
}

// DecodeText must call EndDecoding and clear the target stream both on success and when decoding
// throws; the counter shows one call per DecodeText.
TEST(Base64Test, DecodeTextEndsDecodingAndDropsItsStreamOnEveryPath) {
  struct CountingDecoder : TKvDecoderMIME {
    int ended = 0;
    void EndDecoding() override { ++ended; }
  };
  auto decoder = NewComponent<CountingDecoder>();
  EXPECT_EQ(decoder->DecodeText("YWJj"), "abc");
  EXPECT_EQ(decoder->ended, 1);
  EXPECT_EQ(decoder->TargetStream(), nullptr);
  EXPECT_THROW(decoder->DecodeText("\x80WJj"), rtl::ERangeError);
  EXPECT_EQ(decoder->ended, 2);
  EXPECT_EQ(decoder->TargetStream(), nullptr);
}

TEST(Base64Test, DecodeIntoHonoursStartAndCount) {
  struct Case {
    std::int64_t start;
    std::int64_t count;
    std::string expected;
  };
  // Start is a 1-based position in the text, and count caps the number of decoded bytes written.
  // Start 5 begins at the second group, giving "def", and start 7 leaves no complete group. Count
  // 4 gives "abcd", 0 gives nothing, and -1 means no cap.
  const Case cases[] = {
      {1, -1, "abcdef"}, {5, -1, "def"}, {7, -1, ""}, {20, -1, ""},  // "YWJjZGVm" = "abcdef"
      {1, 4, "abcd"},    {1, 3, "abc"},  {1, 0, ""},  {1, 50, "abcdef"},
  };
  for (const auto& c : cases) {
    auto decoder = NewComponent<TKvDecoderMIME>();
    rtl::MemoryStream target;
    decoder->BeginDecoding(&target);
    decoder->DecodeInto("YWJjZGVm", c.start, c.count);
    // The target is rewound before its contents are read back.
    target.SetPosition(0);
    std::string written(static_cast<std::size_t>(target.Size()), '\0');
    target.ReadBuffer(written.data(), target.Size());
    EXPECT_EQ(written, c.expected) << c.start << " " << c.count;
  }
}

TEST(Base64Test, ComponentsStartWithTheirDefaults) {
  auto encoder = NewComponent<TKvEncoderMIME>();
  EXPECT_EQ(encoder->CodingTable(), Base64Alphabet);
  EXPECT_EQ(encoder->FillChar(), '=');
  auto decoder = NewComponent<TKvDecoderMIME>();
  EXPECT_EQ(decoder->DecodeTable(), Base64DecodeTable);
  EXPECT_EQ(decoder->FillChar(), '=');

  // The bare 3-to-4 and 4-to-3 bases start with an empty coding table, an empty decode table and
  // no fill character; only the MIME subclasses set the Base64 ones.
  auto plain_encoder = NewComponent<TKvEncoder3to4>();
  EXPECT_EQ(plain_encoder->CodingTable(), "");
  EXPECT_EQ(plain_encoder->FillChar(), '\0');
  auto plain_decoder = NewComponent<TKvDecoder4to3>();
  EXPECT_EQ(plain_decoder->DecodeTable(), TKvDecodeTable{});
  EXPECT_EQ(plain_decoder->FillChar(), '\0');
}

TEST(Base64Test, DecodeTableMapsAlphabetAndMarksTheRest) {
  // The table is indexed by character code minus one; characters outside the alphabet, including
  // the fill character, map to 255.
  EXPECT_EQ(Base64DecodeTable['A' - 1], 0);
  EXPECT_EQ(Base64DecodeTable['a' - 1], 26);
  EXPECT_EQ(Base64DecodeTable['/' - 1], 63);
  EXPECT_EQ(Base64DecodeTable['=' - 1], 255);
  EXPECT_EQ(Base64DecodeTable[' ' - 1], 255);

  TKvDecodeTable table{};
  // BuildDecodeTable refuses a table with a byte above 127, a NUL, or more than 256 characters.
  for (const std::string& bad : {"AB\x80"s, "A\0B"s, std::string(257, 'A')}) {
    EXPECT_THROW(TKvDecoder4to3::BuildDecodeTable(bad, table), rtl::ERangeError);
  }
}

TEST(Base64Test, EncoderNeedsAFullCodingTable) {
  struct ShortTableEncoder : TKvEncoder3to4 {
    explicit ShortTableEncoder(std::string_view ATable) { SetCodingTable(ATable); }
  };
  // With no coding table, non-empty input fails an assertion, while empty input encodes to empty
  // text.
  EXPECT_THROW(NewComponent<TKvEncoder3to4>()->EncodeText("abc"), rtl::EAssertionFailed);
  EXPECT_EQ(NewComponent<TKvEncoder3to4>()->EncodeText(""), "");
  // With a four-character table, input whose 6-bit values go past index 3 throws ERangeError.
  EXPECT_THROW(NewComponent<ShortTableEncoder>("ABCD")->EncodeText("abc"), rtl::ERangeError);
  // Values that stay inside a short table encode normally: 0x00 gives index 0.
  EXPECT_EQ(NewComponent<ShortTableEncoder>("ABCD")->EncodeText("\0\0\0"s), "AAAA");
}

}  // namespace
}  // namespace kiv
