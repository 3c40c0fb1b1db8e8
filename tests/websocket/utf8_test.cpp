/*
 * Checks the UTF-8 validator both as the whole-string IsValidUtf8 and as the incremental
 * TKvUtf8Validator, which must give the same answer when fed one byte at a time and must stay
 * failed once it has failed.
 */
#include "websocket/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// One named input with the expected verdict. Name is shown by SCOPED_TRACE when a row fails.
struct Utf8Case {
  const char* Name;
  std::string Text;
  bool Valid;
};

TEST(Utf8ValidatorTest, AcceptsTextAndRefusesWhatNoTextHolds) {
  // The rows sit at the edges: the smallest and largest value of each sequence length, the last
  // value before the surrogates, and the first value past each edge, which must be refused.
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ASCII", "plain text, long enough for the eight-byte steps", true},
      {"two bytes", "\xc2\x80\xdf\xbf", true},
      {"three bytes", "\xe0\xa0\x80\xef\xbf\xbf", true},
      {"four bytes up to U+10FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"stray continuation", "\x80", false},
      {"C0 and C1 are overlong", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 never starts a character", "\xf5\x80\x80\x80", false},
      {"cut short", "ab\xe2\x82", false},
      {"ASCII after a lead byte", "\xc3(", false},
  };
  for (const Utf8Case& row : cases) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Valid, IsValidUtf8(row.Text));
    // Fed one byte at a time, the answer is the same.
    TKvUtf8Validator validator;
    // One byte per Feed makes the validator hold a partial character between calls.
    for (const char byte : row.Text) {
      validator.Feed(reinterpret_cast<const std::uint8_t*>(&byte), 1);
    }
    // Complete gives the final verdict. For "cut short", every byte fed could still begin a valid
    // character, so only Complete can say false.
    EXPECT_EQ(row.Valid, validator.Complete());
  }
}

TEST(Utf8ValidatorTest, FailsAtTheFirstBadByteAndStaysFailed) {
  TKvUtf8Validator validator;
  const std::string bad = "ok\xff";
  // The third byte, 0xff, can never appear in UTF-8, so this Feed fails.
  EXPECT_FALSE(validator.Feed(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  const std::string good = "fine";
  // Valid bytes after the failure do not clear it.
  EXPECT_FALSE(validator.Feed(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
  EXPECT_FALSE(validator.Complete());
}

}  // namespace
}  // namespace kiv
