#include "http/internet_date.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/exceptions.h"
#include "core/system_services.h"
#include "core/text_helpers.h"
#include "http/protocol_text.h"
#include "rtl/exception.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// Written in this case; read in any case.
constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The first and last day the date encoder accepts: 1 January 1 and 31 December 9999.
constexpr TDateTime kFirstDay = -693593.0;
constexpr TDateTime kLastDay = 2958465.0;

// Writes AValue as ACount decimal digits, with leading zeros, and answers
// where they end.
char* PutDigits(char* VAt, int AValue, int ACount) {
  for (int i = ACount - 1; i >= 0; --i) {
    VAt[i] = static_cast<char>('0' + AValue % 10);
    AValue /= 10;
  }
  return VAt + ACount;
}

template <std::size_t N>
int NameIndex(std::string_view AText, const std::string_view (&ANames)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (TextMatches(AText, ANames[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Before 30 December 1899 the day count is negative while the time of day still
// counts forward from midnight (-1.25 is 29 December 1899 06:00), so times and
// offsets are added on a plain count of days and converted back.
TDateTime ToDayCount(TDateTime AValue) {
  const TDateTime day = std::trunc(AValue);
  return day + std::fabs(AValue - day);
}

TDateTime FromDayCount(TDateTime ACount) {
  const TDateTime day = std::floor(ACount);
  return day < 0 ? day - (ACount - day) : ACount;
}

// Date and time fields are unsigned 16-bit: a number outside that range (a
// negative day, a six-digit year) makes the whole date unreadable rather than
// wrapping into some other valid-looking value.
bool ReadField(std::string_view AText, int ADefault, int& VField) {
  std::int32_t value = ADefault;
  TryDecimalToInt(AText, value);
  if (value < 0 || value > 65535) return false;
  VField = value;
  return true;
}

}  // namespace

int DayNameIndex(std::string_view AText) {
  return NameIndex(AText, kDayNames);
}

int MonthNameIndex(std::string_view AText) {
  return NameIndex(AText, kMonthNames);
}

TDateTime ParseInternetDate(std::string& VValue) {
  VValue = rtl::Trim(VValue);
  if (VValue.empty()) return 0;

  // A leading weekday, with or without a comma, says nothing the date does not.
  if (DayNameIndex(std::string_view(VValue).substr(0, 3)) != 0) {
    if (VValue.size() >= 4 && VValue[3] == ',' && (VValue.size() < 5 || VValue[4] != ' ')) {
      VValue.insert(4, 1, ' ');
    }
    CutToken(VValue, " ");
    VValue = rtl::TrimLeft(VValue);
  }

  // "06-Nov-94" (RFC 850) separates with dashes, everything else with blanks.
  const std::size_t dash = TextPos("-", VValue);
  const std::size_t space = TextPos(" ", VValue);
  const std::string_view separator = dash >= 2 && dash < space ? "-" : " ";

  int day = 0;
  int month = 0;
  const auto read_day = [&] {
    if (!ReadField(CutToken(VValue, separator), 1, day)) return false;
    VValue = rtl::TrimLeft(VValue);
    return true;
  };
  const auto read_month = [&] {
    month = MonthNameIndex(CutToken(VValue, separator));
    VValue = rtl::TrimLeft(VValue);
  };
  const std::size_t first_separator = TextPos(separator, VValue);
  const std::string_view first_word = first_separator == 0
                                          ? std::string_view(VValue)
                                          : std::string_view(VValue).substr(0, first_separator - 1);
  if (MonthNameIndex(first_word) != 0) {
    read_month();
    if (!read_day()) return 0;
  } else {
    if (!read_day()) return 0;
    read_month();
  }

  // asctime puts the time before the year: when the next word is no year, the
  // year is what remains and the word is the time.
  int year = 0;
  std::string piece = CutToken(VValue, " ");
  if (!ReadField(piece, 1900, year)) return 0;
  if (year == 1900) {
    if (!ReadField(VValue, 1900, year)) return 0;
    VValue = std::move(piece);
  }
  if (year < 80) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }

  TDateTime result = 0;
  if (!rtl::TryEncodeDate(year, month, day, result)) return 0;

  bool morning = false;
  bool afternoon = false;
  if (const std::size_t at = TextPos("AM", VValue); at != 0) {
    morning = true;
    VValue.resize(at - 1);
  }
  if (const std::size_t at = TextPos("PM", VValue); at != 0) {
    afternoon = true;
    VValue.resize(at - 1);
  }

  if (TextPos(":", VValue) != 0) {
    std::string time = CutToken(VValue, " ");
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!ReadField(CutToken(time, ":"), 0, hour) || !ReadField(CutToken(time, ":"), 0, minute) ||
        !ReadField(CutToken(time, " "), 0, second)) {
      return 0;
    }
    VValue = rtl::TrimLeft(VValue);
    if (morning && hour == 12) {
      hour = 0;
    } else if (afternoon && hour < 12) {
      hour += 12;
    }
    TDateTime time_of_day = 0;
    if (!rtl::TryEncodeTime(hour, minute, second, 0, time_of_day)) return 0;
    result = result < 0 ? result - time_of_day : result + time_of_day;
  }

  VValue = rtl::TrimLeft(VValue);
  return result;
}

TDateTime ZoneOffsetToTime(std::string_view AText) {
  const std::string zone = rtl::Trim(AText).substr(0, 5);
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return 0;
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  TDateTime offset = 0;
  // A short zone ("+1") leaves the minutes, or both fields, empty: not a number.
  const auto field = [&](std::size_t AFrom) {
    return AFrom < zone.size() ? std::string_view(zone).substr(AFrom, 2) : std::string_view();
  };
  if (!TryDecimalToInt(field(1), hours) || !TryDecimalToInt(field(3), minutes) ||
      !rtl::TryEncodeTime(hours, minutes, 0, 0, offset)) {
    return 0;
  }
  return zone[0] == '-' ? -offset : offset;
}

TDateTime InternetDateToLocal(std::string_view AText) {
  if (AText.empty()) return 0;
  std::string rest(AText);
  const TDateTime result = ParseInternetDate(rest);
  // 0 is "not set": shifting it by the zones would turn an unreadable date into
  // a real one in December 1899.
  if (result == 0) return 0;
  const TDateTime zone = rest.size() >= 5 ? ZoneOffsetToTime(rest) : 0;
  return FromDayCount(ToDayCount(result) - zone + TKvSysLinux::UtcOffset());
}

TKvDateTextFields DateTextFieldsOf(TDateTime AValue) {
  // The negated test also catches NaN.
  if (!(AValue > kFirstDay - 1 && AValue < kLastDay + 1)) throw rtl::ERangeError();
  rtl::DateParts date;
  rtl::TimeParts time;
  rtl::DecodeDateTime(AValue, date, time);
  char clock[8];
  PutDigits(clock, time.hour, 2);
  clock[2] = ':';
  PutDigits(clock + 3, time.minute, 2);
  clock[5] = ':';
  PutDigits(clock + 6, time.second, 2);
  return {date.year, date.month, date.day, rtl::DayOfWeek(AValue),
          std::string(clock, sizeof clock)};
}

// Written by hand: every file answer carries one, and a formatted print would
// cost more than the rest of its validators together.
std::string FormatHttpDate(TDateTime AValue) {
  const TKvDateTextFields f = DateTextFieldsOf(AValue);
  char text[29];  // "Sun, 06 Nov 1994 08:49:37 GMT"
  char* at = std::copy_n(kDayNames[f.DayOfWeek - 1].data(), 3, text);
  *at++ = ',';
  *at++ = ' ';
  at = PutDigits(at, f.Day, 2);
  *at++ = ' ';
  at = std::copy_n(kMonthNames[f.Month - 1].data(), 3, at);
  *at++ = ' ';
  at = PutDigits(at, f.Year, 4);
  *at++ = ' ';
  at = std::copy_n(f.Clock.data(), 8, at);
  std::copy_n(" GMT", 4, at);
  return std::string(text, sizeof text);
}

std::string_view CurrentHttpDate() {
  struct TCache {
    std::time_t Second = -1;
    char Text[96] = {};
    std::size_t Length = 0;
  };
  thread_local TCache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.Second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int length =
        std::snprintf(cache.Text, sizeof cache.Text, "%.3s, %.2d %.3s %.4d %.2d:%.2d:%.2d GMT",
                      kDayNames[utc.tm_wday].data(), utc.tm_mday, kMonthNames[utc.tm_mon].data(),
                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cache.Length = length > 0 ? static_cast<std::size_t>(length) : 0;
    cache.Second = now;
  }
  return {cache.Text, cache.Length};
}

TDateTime LocalToUtcOffset() {
  errno = 0;
  long seconds = 0;
  if (!rtl::LocalOffsetSeconds(std::time(nullptr), seconds)) {
    EKvException::RaiseNew(std::strerror(errno != 0 ? errno : EINVAL));
  }
  // The zone rules state whole minutes; a bias counts from local time to UTC.
  const long bias_minutes = -(seconds / 60);
  return static_cast<TDateTime>(bias_minutes) / 1440.0;
}

}  // namespace kiv
