// Feeds arbitrary bytes to the Internet date reader and the protocol text helpers.
// Besides crashes and out-of-bounds reads it checks that a date read is 0 or a real
// calendar date, that the rest never grows, that every date read formats and reads
// back to itself, and that LastPos answers a position where the text matches.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text_helpers.h"
#include "http/internet_date.h"
#include "http/protocol_text.h"
#include "rtl/text.h"

namespace {

constexpr double kFirstDay = -693593.0;     // 1 January 1
constexpr double kPastLastDay = 2958466.0;  // 1 January 10000

bool IsCalendarValue(double AValue) {
  return std::isfinite(AValue) && AValue > kFirstDay - 1 && AValue < kPastLastDay;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed zone keeps every run of an input the same.
  ::setenv("TZ", "KVT-5:30", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);

  std::string rest = text;
  const double value = kiv::ParseInternetDate(rest);
  if (value != 0 && !IsCalendarValue(value)) std::abort();
  if (rest.size() > kiv::rtl::Trim(text).size() + 1) std::abort();  // +1: "Sun,06" gains a blank

  if (value != 0) {
    // Years below 100 read as two-digit years and 1900 as asctime, so those two
    // do not come back as they were.
    std::string formatted = kiv::FormatHttpDate(value);
    const std::string year = formatted.substr(12, 4);
    if (year != "1900" && year.compare("0100") >= 0) {
      const double again = kiv::ParseInternetDate(formatted);
      if (std::fabs(again - std::round(value * 86400.0) / 86400.0) > 0.5 / 86400.0 &&
          std::fabs(again - value) > 1.0 / 86400.0) {
        std::abort();
      }
    }
  }

  const double zone = kiv::ZoneOffsetToTime(text);
  if (!(zone > -1 && zone < 1)) std::abort();

  const double local = kiv::InternetDateToLocal(text);
  if (!std::isfinite(local)) std::abort();
  if ((value == 0) != (local == 0) && value == 0) std::abort();

  // The helpers that take two texts get the input split at its first byte's value.
  const std::size_t split = ASize == 0 ? 0 : AData[0] % ASize;
  const std::string_view sub = std::string_view(text).substr(0, split);
  const std::string_view haystack = std::string_view(text).substr(split);
  const auto start = static_cast<std::int64_t>(ASize == 0 ? -1 : static_cast<int>(AData[0]) - 2);
  const std::size_t at = kiv::LastPos(sub, haystack, start);
  if (at != 0 && (at + sub.size() - 1 > haystack.size() ||
                  !kiv::TextMatches(haystack.substr(at - 1, sub.size()), sub))) {
    std::abort();
  }

  kiv::IsIPv4Text(text);
  kiv::IsHostText(text);
  if (kiv::DomainPart(text).size() > text.size()) std::abort();
  if (kiv::RightChars(text, start).size() > text.size()) std::abort();
  return 0;
}
