/*
 * Byte-string helpers for trimming, ASCII case mapping, integer parsing and formatting, substring
 * replacement and file-name splitting. Every integer conversion goes through ParseInteger. The Try
 * functions wrap it, and the throwing and defaulting forms build on those. Blanks are bytes up to
 * 32 throughout.
 */
#include "rtl/text.h"

#include <sys/stat.h>

#include <limits>

#include "rtl/exception.h"

namespace kiv::rtl {

namespace {

// Letters a-f and A-F count as digits only in hexadecimal; in decimal their values 10-15 are
// rejected as -1.
int DigitValue(char c, bool hex) {
  const int value = HexDigitValue(c);
  return hex || value < 10 ? value : -1;
}

// Reads a number into 64 bits. `bits` limits the width: decimal values must fit the
// signed range of that width, hexadecimal values the unsigned one (kept as bits).
bool ParseInteger(std::string_view text, int bits, std::int64_t& value) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  std::string_view s = text.substr(first, last - first);

  // The sign comes before the prefix, so "-$10" is -16 and "$-10" fails.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool hex = false;
  if (!s.empty() && s[0] == '$') {
    hex = true;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  }
  // A sign or prefix with no digits after it fails, as in "$" or "-".
  if (s.empty()) return false;

  const std::uint64_t base = hex ? 16 : 10;
  // The decimal limit allows one more for negatives: at 32 bits it is 2147483647, or 2147483648
  // with a minus. Hexadecimal allows the full unsigned width, 0xFFFFFFFF at 32 bits.
  const std::uint64_t limit = hex ? (bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                                : (std::uint64_t{1} << bits) - 1)
                                  : (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  std::uint64_t magnitude = 0;
  for (char c : s) {
    const int digit = DigitValue(c, hex);
    if (digit < 0) return false;
    // The check runs before multiplying, so it cannot overflow itself. Example at 32 bits:
    // magnitude 214748364 with digit 8 fails, since (2147483647 - 8) / 10 is 214748363, while
    // digit 7 gives 2147483647.
    if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / base) return false;
    magnitude = magnitude * base + static_cast<std::uint64_t>(digit);
  }

  // Sign-extends the 32-bit pattern so that TryStrToInt's later cast keeps it: "$FFFFFFFF" becomes
  // all ones, read as -1.
  if (hex && bits == 32) {
    magnitude = static_cast<std::uint64_t>(static_cast<std::int64_t>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude))));
  }
  const auto signed_value = static_cast<std::int64_t>(magnitude);
  // Negation in unsigned arithmetic wraps, and the cast reads the result back as signed: "-5"
  // gives 2^64 - 5, which is -5.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : signed_value;
  return true;
}

[[noreturn]] void RaiseNotInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

std::string Trim(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return std::string(text.substr(first, last - first));
}

std::string TrimLeft(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  return std::string(text.substr(first));
}

std::string TrimRight(std::string_view text) {
  std::size_t last = text.size();
  while (last > 0 && IsBlank(text[last - 1])) --last;
  return std::string(text.substr(0, last));
}

std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

bool TryStrToInt(std::string_view text, std::int32_t& value) {
  std::int64_t wide = 0;
  if (!ParseInteger(text, 32, wide)) return false;
  value = static_cast<std::int32_t>(wide);
  return true;
}

bool TryStrToInt64(std::string_view text, std::int64_t& value) {
  return ParseInteger(text, 64, value);
}

std::int32_t StrToInt(std::string_view text) {
  std::int32_t value = 0;
  if (!TryStrToInt(text, value)) RaiseNotInteger(text);
  return value;
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
  std::int32_t value = 0;
  return TryStrToInt(text, value) ? value : fallback;
}

std::int64_t StrToInt64(std::string_view text) {
  std::int64_t value = 0;
  if (!TryStrToInt64(text, value)) RaiseNotInteger(text);
  return value;
}

std::int64_t StrToInt64Def(std::string_view text, std::int64_t fallback) {
  std::int64_t value = 0;
  return TryStrToInt64(text, value) ? value : fallback;
}

std::string IntToStr(std::int64_t value) {
  return std::to_string(value);
}

std::string IntToHex(std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string result;
  // A do-while, so zero still yields "0"; digits are prepended from the lowest nibble. Example:
  // IntToHex(255, 4) gives "00FF".
  do {
    result.insert(result.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(result.size()) < digits) {
    result.insert(0, static_cast<std::size_t>(digits) - result.size(), '0');
  }
  return result;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match everywhere without advancing, so the text is returned unchanged.
  if (from.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t hit; (hit = text.find(from, start)) != std::string_view::npos;) {
    result.append(text.substr(start, hit - start)).append(to);
    // Matches do not overlap: replacing "aa" in "aaa" with "b" gives "ba".
    start = hit + from.size();
  }
  result.append(text.substr(start));
  return result;
}

std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  const std::size_t hit = from.empty() ? std::string_view::npos : text.find(from);
  if (hit == std::string_view::npos) return std::string(text);
  std::string result(text.substr(0, hit));
  result.append(to).append(text.substr(hit + from.size()));
  return result;
}

std::size_t LastDelimiter(std::string_view delimiters, std::string_view text) {
  const std::size_t hit = text.find_last_of(delimiters);
  // Converts to a 1-based position: in "a/b.txt" the last '.' is at index 3, answered as 4.
  return hit == std::string_view::npos ? 0 : hit + 1;
}

std::string ExtractFileExt(std::string_view file_name) {
  const std::size_t pos = LastDelimiter("./", file_name);
  // An extension exists only when the last delimiter found is a dot, so "dir.d/file" has none and
  // "a/b.txt" gives ".txt".
  if (pos == 0 || file_name[pos - 1] != '.') return {};
  return std::string(file_name.substr(pos - 1));
}

std::string ExtractFileName(std::string_view file_name) {
  return std::string(file_name.substr(LastDelimiter("/", file_name)));
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  if (result.empty() || result.back() != '/') result.push_back('/');
  return result;
}

bool FileExists(const std::string& file_name) {
  struct stat info {};
  // stat follows symbolic links, and any stat failure counts as not existing.
  return ::stat(file_name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace kiv::rtl
