#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Small text and host-name helpers the HTTP layer shares. Plain reentrant functions.
namespace kiv {

// Optional white space of a header field (SP or HTAB).
inline bool IsOWS(char c) {
  return c == ' ' || c == '\t';
}
// The text without the optional white space around it.
std::string_view TrimOWS(std::string_view AText);

// The bytes of a token (a method, a header name, a parameter's name), as a
// table: every header name of every request is checked byte by byte.
inline constexpr auto KvTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();
inline bool IsTokenChar(char c) {
  return KvTokenChars[static_cast<unsigned char>(c)];
}

// Whether the byte starts a double-byte character in the process's code page.
// Text here is single-byte, so no byte does; callers keep the test so that their
// scans stay correct should that change.
bool IsLeadByte(char AByte);

// 1-based position of the last ASub in AText that starts at or before AStart (-1:
// anywhere), compared ignoring ASCII case; 0 when there is none or ASub is empty.
std::size_t LastPos(std::string_view ASub, std::string_view AText, std::int64_t AStart = -1);

// Size in bytes of the named regular file, opened for reading beside other readers.
// A file that cannot be opened, or a name that is not a regular file, raises
// rtl::EStreamError "Cannot open file "name". reason".
std::int64_t FileSizeOf(const std::string& AFileName);

// The last ACount bytes of AText; all of it when ACount is negative or too large.
std::string RightChars(std::string_view AText, std::int64_t ACount);

// Reads the text, trimmed of bytes up to 32, as a signed 32-bit decimal number
// (an optional sign, then digits only: no hexadecimal). False, with VValue
// untouched, when it is not one.
bool TryDecimalToInt(std::string_view AText, std::int32_t& VValue);

// Four dot-separated decimal integers 0..255 after trimming (what follows a fourth dot is
// not examined).
bool IsIPv4Text(std::string_view AText);
// A host name: not an IPv4 address and not starting with ".".
bool IsHostText(std::string_view AText);
// The host from its first "." on, the dot included; the whole host without a dot.
std::string DomainPart(std::string_view AHost);

}  // namespace kiv
