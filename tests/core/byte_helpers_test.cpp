/*
 * Tests the byte array helpers: packing integers into host-order bytes, reading them back at
 * offsets, and CopyBytes between or within arrays. It also checks that each broken precondition
 * raises rtl::EAssertionFailed and leaves the target unchanged.
 */
#include "core/byte_helpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>

#include "rtl/exception.h"

namespace kiv {
namespace {

TEST(ByteHelpersTest, NumbersPackInHostOrderAndReadBack) {
  // The expected byte lists are written little-endian, so on another byte order the file refuses
  // to compile instead of failing every check.
  static_assert(std::endian::native == std::endian::little, "the tests spell out little-endian");
  EXPECT_EQ(ByteToBytes(0xAB), TBytes{0xAB});
  EXPECT_EQ(IntegerToBytes(0x01020304), (TBytes{4, 3, 2, 1}));
  // -2 as a 32-bit two's complement value is FE FF FF FF, lowest byte first.
  EXPECT_EQ(IntegerToBytes(-2), (TBytes{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Int64ToBytes(0x0102030405060708), (TBytes{8, 7, 6, 5, 4, 3, 2, 1}));

  TBytes bytes(10, 0);
  // 0xBEEF lands at offset 1 as EF BE, and 0xDEADBEEF at offset 6 as EF BE AD DE, so the second
  // write ends exactly at the array's end.
  PutWord(0xBEEF, bytes, 1);
  PutLongWord(0xDEADBEEF, bytes, 6);
  EXPECT_EQ(bytes, (TBytes{0, 0xEF, 0xBE, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(WordAt(bytes, 1), 0xBEEF);
  // IntegerAt reads a signed value, so these bytes come back negative, hence the cast on the
  // expected side.
  EXPECT_EQ(IntegerAt(bytes, 6), static_cast<std::int32_t>(0xDEADBEEF));
  EXPECT_EQ(ByteAt(bytes, 9), '\xDE');
  StoreIntegerAt(bytes, -1);
  EXPECT_EQ(IntegerAt(bytes, 0), -1);
  EXPECT_EQ(bytes[4], 0);  // only bytes 0 to 3

  // INT64_MIN + 5 checks that the sign bit and the low bits both survive the round trip.
  const TBytes wide = Int64ToBytes(INT64_MIN + 5);
  EXPECT_EQ(Int64At(wide, 0), INT64_MIN + 5);
  EXPECT_EQ(LargerOf(-3, 2), 2);
  EXPECT_EQ(SmallerOf(-3, 2), -3);
}

TEST(ByteHelpersTest, CopyBytesStaysInsideBothArrays) {
  const TBytes source{1, 2, 3, 4};
  TBytes dest(5, 0);
  // Bytes 2, 3 and 4 go into dest offsets 2 to 4, ending exactly at dest's end.
  CopyBytes(source, 1, dest, 2, 3);
  EXPECT_EQ(dest, (TBytes{0, 0, 2, 3, 4}));
  CopyBytes(source, 4, dest, 5, 0);  // nothing, at the very ends
  TBytes overlap{1, 2, 3, 4, 5};
  // An overlapping copy forward by one shifts the bytes as a whole instead of repeating the first
  // byte.
  CopyBytes(overlap, 0, overlap, 1, 4);
  EXPECT_EQ(overlap, (TBytes{1, 1, 2, 3, 4}));
  TBytes empty;
  CopyBytes(TBytes{}, 0, empty, 0, 0);
  EXPECT_TRUE(empty.empty());
}

// A broken precondition is a programming error: a failed check, not a family exception,
// and the destination is left alone.
TEST(ByteHelpersTest, BrokenPreconditionsFailTheInternalCheck) {
  // Each lambda breaks one precondition on three, and the final check shows none of them wrote a
  // byte before failing.
  TBytes three(3, 7);
  const std::function<void()> broken[] = {
      [&] {
        CopyBytes(TBytes{1, 2}, 0, three, 0, 3);
      },  // longer than the source
      [&] {
        CopyBytes(TBytes{1, 2}, 1, three, 0, 2);
      },  // source range past its end
      [&] {
        CopyBytes(TBytes{1, 2}, 0, three, 2, 2);
      },  // destination is not grown
      [&] {
        CopyBytes(TBytes{1, 2}, -1, three, 0, 1);
      },
      [&] {
        CopyBytes(TBytes{1, 2}, 0, three, 0, -1);
      },
      [&] { PutWord(1, three, 2); },
      [&] { PutLongWord(1, three, 0); },
      [&] { StoreIntegerAt(three, 1); },
      [&] { (void)ByteAt(three, 3); },
      [&] { (void)ByteAt(three, -1); },
      [&] { (void)WordAt(three, 2); },
      [&] { (void)IntegerAt(three, 0); },
      [&] { (void)Int64At(TBytes(7), 0); },
  };
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    // SCOPED_TRACE names the index of a lambda that did not throw.
    SCOPED_TRACE(i);
    EXPECT_THROW(broken[i](), rtl::EAssertionFailed);
  }
  EXPECT_EQ(three, (TBytes{7, 7, 7}));
}

}  // namespace
}  // namespace kiv
