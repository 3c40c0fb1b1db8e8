#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Single-byte text and number functions of the platform. Letter case means the
// ASCII letters only; every text is a string of bytes.
namespace kiv::rtl {

inline bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}
inline char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(std::string_view text);  // drops leading and trailing bytes <= 32
// The same without a copy: a view of the text between them.
inline std::string_view TrimView(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string UpperCase(std::string_view text);  // a-z -> A-Z, other bytes unchanged
std::string LowerCase(std::string_view text);  // A-Z -> a-z, other bytes unchanged
// Equal ignoring ASCII case. Inline: header names are compared this way many
// times per request, and most comparisons end at the lengths.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Integer conversion of text: optional blanks around the number, a sign, then
// decimal digits or hexadecimal digits after "$", "0x" or "0X". Hexadecimal
// reads up to 32 (or 64) bits and keeps the bit pattern, so "$FFFFFFFF" is -1.
// StrToInt raises EConvertError "'%s' is not a valid integer value".
bool TryStrToInt(std::string_view text, std::int32_t& value);
bool TryStrToInt64(std::string_view text, std::int64_t& value);
std::int32_t StrToInt(std::string_view text);
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);
std::int64_t StrToInt64(std::string_view text);
std::int64_t StrToInt64Def(std::string_view text, std::int64_t fallback);

std::string IntToStr(std::int64_t value);
// Upper-case hexadecimal of the value's bit pattern, padded with zeros to `digits`.
std::string IntToHex(std::uint64_t value, int digits);

// Case-sensitive replacement of every occurrence, or of the first only.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to);

// File-name helpers. Positions are 1-based as in the callers' algorithms; 0 means none.
std::size_t LastDelimiter(std::string_view delimiters, std::string_view text);
std::string ExtractFileExt(std::string_view file_name);  // ".txt", or empty
std::string ExtractFileName(std::string_view file_name);
std::string IncludeTrailingPathDelimiter(std::string_view path);
bool FileExists(const std::string& file_name);  // an existing file that is not a directory

}  // namespace kiv::rtl
