/*
 * Turns IPv6 address text into its canonical group form and into eight 16-bit words.
 * CanonicalIPv6Text first scans the text for colons and dots and checks their counts and
 * positions. It then rebuilds the text group by group, expanding a single "::" into zero groups
 * and a trailing dotted IPv4 part into two groups. IPv6TextToWords raises on an empty canonical
 * text, then cuts the canonical text back into numbers.
 */
#include "core/ipv6_text.h"

#include <vector>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "core/text_helpers.h"

namespace kiv {

namespace {

bool IsHexLetter(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a number of the given base that must lie within 0..AMax.
bool ReadNumber(std::string_view AText, unsigned ABase, unsigned AMax, unsigned& VValue) {
  if (AText.empty()) return false;
  unsigned value = 0;
  for (char c : AText) {
    unsigned digit;
    if (IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (ABase == 16 && IsHexLetter(c)) {
      // OR-ing with 0x20 lower-cases an ASCII letter, so 'C' gives 12 just as 'c' does.
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    value = value * ABase + digit;
    // Checked after every digit, so a long digit run stops before the value can wrap. Leading
    // zeros are accepted: "0001" reads as 1.
    if (value > AMax) return false;
  }
  VValue = value;
  return true;
}

bool AppendGroup(std::string_view AGroup, std::string& VResult) {
  unsigned value = 0;
  if (!ReadNumber(AGroup, 16, 0xFFFF, value)) return false;
  VResult += rtl::IntToHex(value, 1);
  VResult += ':';
  return true;
}

}  // namespace

std::string CanonicalIPv6Text(std::string_view AText) {
  if (AText.empty()) return {};
  std::string s;
  s.reserve(AText.size() + 2);
  // A leading or trailing colon gets a 0 group, so "::1" becomes "0::1". Every group then lies
  // between two colons or an end.
  if (AText.front() == ':') s.push_back('0');
  s.append(AText);
  if (s.back() == ':') s.push_back('0');

  std::size_t dots[3] = {0, 0, 0};
  std::size_t dot_count = 0;
  std::vector<std::size_t> colons;
  colons.reserve(7);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (dot_count == 3) return {};
      dots[dot_count++] = i;
    } else if (c == ':') {
      if (colons.size() == 7) return {};
      colons.push_back(i);
    } else if (!IsDigit(c) && !(IsHexLetter(c) && dot_count == 0)) {
      return {};
    }
  }

  const std::size_t colon_count = colons.size();
  const bool dotted = dot_count == 3;
  if (dot_count != 0 && !dotted) return {};
  // A dotted tail must have its dots after the last colon. It allows at most six colons, since the
  // IPv4 part fills two of the eight groups.
  if (dotted && (colon_count < 2 || colon_count > 6 || dots[0] < colons.back())) return {};
  if (!dotted && (colon_count < 2 || colon_count > 7)) return {};

  const std::string_view text(s);
  std::string result;
  result.reserve(40);
  if (!AppendGroup(text.substr(0, colons[0]), result)) return {};

  bool seen_double = false;
  for (std::size_t i = 0; i + 1 < colon_count; ++i) {
    if (colons[i + 1] == colons[i] + 1) {
      if (seen_double) return {};
      seen_double = true;
      // For "1::2" the two colons give 8 - 2 = 6 zero groups, so the result is "1:0:0:0:0:0:0:2".
      const std::size_t missing = (dotted ? 7 : 8) - colon_count;
      for (std::size_t k = 0; k < missing; ++k) result += "0:";
    } else if (!AppendGroup(text.substr(colons[i] + 1, colons[i + 1] - colons[i] - 1), result)) {
      return {};
    }
  }

  if (!dotted) {
    if (!AppendGroup(text.substr(colons.back() + 1), result)) return {};
  } else {
    const std::string_view parts[4] = {
        text.substr(colons.back() + 1, dots[0] - colons.back() - 1),
        text.substr(dots[0] + 1, dots[1] - dots[0] - 1),
        text.substr(dots[1] + 1, dots[2] - dots[1] - 1),
        // The whole last part, like the others: reading only its first three
        // characters would take "1.2.3.1234" for 1.2.3.123.
        text.substr(dots[2] + 1),
    };
    unsigned octets[4];
    for (int k = 0; k < 4; ++k) {
      if (!ReadNumber(parts[k], 10, 255, octets[k])) return {};
    }
    result += rtl::IntToHex(octets[0], 2) + rtl::IntToHex(octets[1], 2) + ":";
    result += rtl::IntToHex(octets[2], 2) + rtl::IntToHex(octets[3], 2) + ":";
  }
  // Drops the colon that AppendGroup left after the last group.
  result.pop_back();
  return result;
}

TKvIPv6Words IPv6TextToWords(std::string_view AText) {
  std::string canonical = CanonicalIPv6Text(AText);
  if (canonical.empty()) {
    EKvInvalidIPv6Address::RaiseNew(
        TKvSysLinux::FormatEnglish(rs::InvalidIPv6Address, std::string(AText)));
  }
  TKvIPv6Words words{};
  for (auto& word : words) {
    // A group that does not read as a number, such as an empty one once the canonical text is used
    // up, becomes 0.
    const std::string group = CutToken(canonical, ":", true, true);
    unsigned value = 0;
    word = ReadNumber(group, 16, 0xFFFF, value) ? static_cast<std::uint16_t>(value) : 0;
  }
  return words;
}

}  // namespace kiv
