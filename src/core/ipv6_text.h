#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

using TKvIPv6Words = std::array<std::uint16_t, 8>;

// The canonical form of an IPv6 address text: colon-separated upper-case
// hexadecimal groups without leading zeros and without "::" compression, a
// trailing dotted IPv4 part written as two groups ("::FFFF:1.2.3.4" becomes
// "0:0:0:0:0:FFFF:0102:0304"). Empty when the text is not an acceptable address.
// A text with fewer than eight groups and no "::" keeps its group count.
std::string CanonicalIPv6Text(std::string_view AText);

// The eight groups of an address text; missing trailing groups are 0. Raises
// EKvInvalidIPv6Address "%s is not a valid IPv6 address" for an unacceptable text.
TKvIPv6Words IPv6TextToWords(std::string_view AText);

}  // namespace kiv
