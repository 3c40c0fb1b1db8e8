/*
 * Checks the IPv6 text parser through two calls. CanonicalIPv6Text answers every group in
 * upper-case hex without leading zeros, or an empty string when it refuses the text.
 * IPv6TextToWords answers the eight 16-bit groups in order and raises EKvInvalidIPv6Address on
 * refused text.
 */
#include "core/ipv6_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/exceptions.h"

namespace kiv {
namespace {

struct CanonicalCase {
  const char* text;
  const char* canonical;  // "" when the text is refused
};

TEST(IPv6TextTest, CanonicalFormSpellsOutEveryGroup) {
  const CanonicalCase cases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"fe80::1", "FE80:0:0:0:0:0:0:1"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"2001:db8::ff00:42:8329", "2001:DB8:0:0:0:FF00:42:8329"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:DB8:0:0:0:0:0:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3", "1:2:3"},  // short without "::": accepted as it is
      {"::FFFF:1.2.3.4", "0:0:0:0:0:FFFF:0102:0304"},
      {"::ffff:192.168.0.255", "0:0:0:0:0:FFFF:C0A8:00FF"},
      {"::1.2.3.4", "0:0:0:0:0:0:0102:0304"},
      {"1:2:3:4:5:6:10.0.0.1", "1:2:3:4:5:6:0A00:0001"},
      // Refused.
      {"", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1", ""},
      {":", ""},
      {"12345::1", ""},
      {"1::g", ""},
      {"junk", ""},
      {"1:: 2", ""},
      {"::1.2.3", ""},
      {"::1.2.3.4.5", ""},
      {"::1.2.3.256", ""},
      {"::1.2.3.1234", ""},  // not 1.2.3.123
      {"::1.2.3.004", "0:0:0:0:0:0:0102:0304"},
      {"::1.2..4", ""},
      {"::1.2.3.a", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4::1", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CanonicalIPv6Text(c.text), c.canonical);
  }
}

TEST(IPv6TextTest, WordsAreTheGroupsInOrder) {
  EXPECT_EQ(IPv6TextToWords("::1"), (TKvIPv6Words{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(IPv6TextToWords("fe80::a:B"), (TKvIPv6Words{0xFE80, 0, 0, 0, 0, 0, 0xA, 0xB}));
  EXPECT_EQ(IPv6TextToWords("::ffff:1.2.3.4"),
            (TKvIPv6Words{0, 0, 0, 0, 0, 0xFFFF, 0x0102, 0x0304}));
  // Without "::", a short text is padded with zero groups at the end: 1:2:3 gives 1, 2, 3 and five
  // zeros.
  EXPECT_EQ(IPv6TextToWords("1:2:3"), (TKvIPv6Words{1, 2, 3, 0, 0, 0, 0, 0}));
}

TEST(IPv6TextTest, AnUnacceptableTextRaisesNamingIt) {
  for (const char* text : {"1::2::3", "junk", ""}) {
    try {
      IPv6TextToWords(text);
      ADD_FAILURE() << text;
    } catch (const EKvInvalidIPv6Address& e) {
      // The message quotes the text as given, even when it is empty.
      EXPECT_EQ(e.Message(), std::string(text) + " is not a valid IPv6 address");
    }
  }
}

}  // namespace
}  // namespace kiv
