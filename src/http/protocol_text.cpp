/*
 * Small text and file helpers for the HTTP code. Positions follow a 1-based convention with 0
 * meaning "not found" (LastPos, and the TextPos result DomainPart uses). The numeric and address
 * checks build on each other: IsIPv4Text parses each dotted part with TryDecimalToInt, and
 * IsHostText is its negation with a leading-dot rule. FileSizeOf refuses anything but a regular
 * file before opening it.
 */
#include "http/protocol_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/system_services.h"
#include "core/text_helpers.h"
#include "rtl/stream.h"
#include "rtl/text.h"

namespace kiv {

// The process's code page is single-byte (TKvSysLinux::HasLeadBytes), so no byte
// opens a double-byte character.
std::string_view TrimOWS(std::string_view AText) {
  while (!AText.empty() && IsOWS(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && IsOWS(AText.back())) AText.remove_suffix(1);
  return AText;
}

// Always false, because every byte is a whole character in this process's code page.
bool IsLeadByte(char /*AByte*/) {
  return false;
}

// 1-based start of the last match of ASub beginning at or before AStart, where -1 means from the
// end. For example, "ab" in "abxab": last_start = 4, AStart -1 becomes 5 and is clamped to 4, and
// 4 is returned. An empty or too-long ASub gives 0.
std::size_t LastPos(std::string_view ASub, std::string_view AText, std::int64_t AStart) {
  if (ASub.empty() || ASub.size() > AText.size()) return 0;
  const auto last_start = static_cast<std::int64_t>(AText.size() - ASub.size()) + 1;
  if (AStart == -1) AStart = static_cast<std::int64_t>(AText.size());
  if (AStart >= last_start) AStart = last_start;
  for (std::int64_t i = AStart; i >= 1; --i) {
    if (TextMatches(AText.substr(static_cast<std::size_t>(i - 1), ASub.size()), ASub)) {
      return static_cast<std::size_t>(i);
    }
  }
  return 0;
}

std::int64_t FileSizeOf(const std::string& AFileName) {
  // Opening a directory succeeds here and a FIFO would block the open until a
  // writer comes, so anything but a regular file is refused up front.
  struct stat info {};
  // A path stat cannot read is left to the stream's open.
  if (::stat(AFileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    const char* reason = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    throw rtl::EStreamError("Cannot open file \"" + AFileName + "\". " + reason);
  }
  TReadFileExclusiveStream file(AFileName);
  return file.Size();
}

std::string RightChars(std::string_view AText, std::int64_t ACount) {
  // "abcdef" with 2 gives "ef". A negative or too large count gives the whole text.
  if (ACount < 0 || ACount >= static_cast<std::int64_t>(AText.size())) return std::string(AText);
  return std::string(AText.substr(AText.size() - static_cast<std::size_t>(ACount)));
}

bool TryDecimalToInt(std::string_view AText, std::int32_t& VValue) {
  AText = rtl::TrimView(AText);
  bool negative = false;
  if (!AText.empty() && (AText[0] == '+' || AText[0] == '-')) {
    negative = AText[0] == '-';
    AText.remove_prefix(1);
  }
  if (AText.empty()) return false;
  // The extra unit lets "-2147483648" through, while "2147483648" fails.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (const char c : AText) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Checked after every digit, so the int64 never overflows. VValue is left unchanged on
    // failure.
    if (magnitude > limit) return false;
  }
  VValue = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool IsIPv4Text(std::string_view AText) {
  std::string rest = rtl::Trim(AText);
  for (int i = 0; i < 4; ++i) {
    // -1 stays when a parse fails, so a bad part fails the range check.
    std::int32_t part = -1;
    TryDecimalToInt(CutToken(rest, "."), part);
    if (part < 0 || part > 255) return false;
  }
  return true;
}

bool IsHostText(std::string_view AText) {
  if (!AText.empty() && AText[0] == '.') return false;
  return !IsIPv4Text(AText);
}

std::string DomainPart(std::string_view AHost) {
  const std::size_t dot = TextPos(".", AHost);
  // "a.b" gives ".b", which keeps the dot. A host without a dot is returned whole.
  return std::string(dot == 0 ? AHost : AHost.substr(dot - 1));
}

}  // namespace kiv
