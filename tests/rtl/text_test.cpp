/*
 * Tests the text helpers: trimming, case handling that touches only ASCII letters, and reading
 * decimal and hexadecimal text as 32- and 64-bit integers in throwing, defaulting and try forms.
 * It also covers number formatting, substring replacement and file name helpers. Every StrToInt
 * case runs through all three forms, so the forms must agree on each input.
 */
#include "rtl/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "rtl/exception.h"

namespace kiv::rtl {
namespace {

TEST(RtlTextTest, TrimAndCaseTouchOnlyBlanksAndAsciiLetters) {
  // Length 11 takes in the literal's terminating NUL as well, so Trim strips that NUL and the \x01
  // along with tabs, spaces and line breaks.
  EXPECT_EQ(Trim(std::string("\t \x01 a b \r\n", 11)), "a b");
  EXPECT_EQ(TrimLeft("  a  "), "a  ");
  EXPECT_EQ(TrimRight("  a  "), "  a");
  EXPECT_EQ(Trim("   "), "");
  // Bytes above 0x7F pass through unchanged.
  EXPECT_EQ(UpperCase("abz-\xE4"), "ABZ-\xE4");
  EXPECT_EQ(LowerCase("ABZ-\xC4"), "abz-\xC4");
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  // SameText does not fold bytes above 0x7F either, so these two differ.
  EXPECT_FALSE(SameText("\xE4", "\xC4"));
}

struct IntCase {
  const char* text;
  bool valid;
  std::int32_t value;
};

TEST(RtlTextTest, StrToIntReadsDecimalAndHexOrRaises) {
  // "$", "0x" and "0X" mark hex. Hex text is taken as 32 bits, so $FFFFFFFF wraps to -1, while
  // decimal text past the int32 range is invalid. Leading blanks are allowed, but not a blank
  // after the sign.
  const IntCase cases[] = {
      {"81", true, 81},
      {" 81", true, 81},
      {"-5", true, -5},
      {"+7", true, 7},
      {"$1F", true, 31},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"-$10", true, -16},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"$FFFFFFFF", true, -1},
      {"$7FFFFFFF", true, INT32_MAX},
      {"81a", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"- 5", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"$100000000", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The value is checked only for valid input.
    std::int32_t value = 12345;
    EXPECT_EQ(TryStrToInt(c.text, value), c.valid);
    EXPECT_EQ(StrToIntDef(c.text, -99), c.valid ? c.value : -99);
    if (c.valid) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(StrToInt(c.text), c.value);
    } else {
      try {
        StrToInt(c.text);
        ADD_FAILURE() << "no EConvertError";
      } catch (const EConvertError& e) {
        // The message quotes the input exactly as given.
        EXPECT_EQ(e.Message(), std::string("'") + c.text + "' is not a valid integer value");
      }
    }
  }
}

TEST(RtlTextTest, StrToInt64CoversTheWideRange) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrToInt64("2147483648"), 2147483648LL);
  // 64-bit hex wraps the same way, so all ones give -1.
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  // One past INT64_MAX falls back to the default.
  EXPECT_EQ(StrToInt64Def("9223372036854775808", 7), 7);
  EXPECT_THROW(StrToInt64("12 34"), EConvertError);
}

TEST(RtlTextTest, NumberToText) {
  EXPECT_EQ(IntToStr(-42), "-42");
  EXPECT_EQ(IntToHex(0xAB, 4), "00AB");
  // The width is a minimum, so wider values are not cut.
  EXPECT_EQ(IntToHex(0x12345, 2), "12345");
  EXPECT_EQ(IntToHex(0, 1), "0");
  // All 32 bits are printed, giving eight digits.
  EXPECT_EQ(IntToHex(static_cast<std::uint32_t>(-1), 1), "FFFFFFFF");
}

TEST(RtlTextTest, ReplaceIsCaseSensitive) {
  EXPECT_EQ(ReplaceAll("a+b+c", "+", "%20"), "a%20b%20c");
  // Replacements do not overlap: after the first "aa" is replaced, only one "a" remains.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("Aa", "a", "x"), "Ax");
  // An empty pattern replaces nothing.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceFirst("a+b+c", "+", "-"), "a-b+c");
  EXPECT_EQ(ReplaceFirst("abc", "z", "-"), "abc");
}

TEST(RtlTextTest, FileNameHelpers) {
  // The answer is a 1-based position: the "." at zero-based index 8 gives 9, and 0 means no
  // delimiter was found.
  EXPECT_EQ(LastDelimiter("/.", "dir/name.txt"), 9u);
  EXPECT_EQ(LastDelimiter("/", "name"), 0u);
  EXPECT_EQ(ExtractFileExt("/www/index.HTML"), ".HTML");
  // The only dot belongs to a directory name, so the file has no extension.
  EXPECT_EQ(ExtractFileExt("/www.d/readme"), "");
  EXPECT_EQ(ExtractFileExt("archive.tar.gz"), ".gz");
  EXPECT_EQ(ExtractFileName("/www/index.html"), "index.html");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/www"), "/www/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/www/"), "/www/");

  const std::string file = ::testing::TempDir() + "kiv_rtl_text_test.txt";
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileExists(file));
  std::remove(file.c_str());
  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(FileExists(::testing::TempDir()));  // a directory is not a file
}

}  // namespace
}  // namespace kiv::rtl
