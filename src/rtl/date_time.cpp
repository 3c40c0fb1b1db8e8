/*
 * Converts TDateTime values to and from calendar parts, weekdays and Unix seconds. Calendar dates
 * pass through day counts relative to 1970, computed in 400-year eras, and kUnixDateDelta moves
 * these counts onto the TDateTime scale. Split underlies every decode and the weekday. Now and
 * NowUTC read the realtime clock, and Now adds the local offset.
 */
#include "rtl/date_time.h"

#include <cmath>
#include <ctime>

#include "rtl/exception.h"

namespace kiv::rtl {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March, so a leap day ends its year. For 1970-01-01: y 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  // This is the inverse. For z=0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month
  // 1 and year 369+1600+1 = 1970.
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// Splits a date-time into whole days and milliseconds of the day. For dates
// before the epoch the fraction still counts forward from midnight.
void Split(TDateTime value, std::int64_t& days, std::int64_t& msecs) {
  const double whole = std::trunc(value);
  days = static_cast<std::int64_t>(whole);
  // For -1.25, whole is -1 and msecs is 21600000, so it decodes as 06:00 on the day before day 0.
  msecs = std::llround(std::fabs(value - whole) * kMSecsPerDay);
  // Rounding can reach a full day: 0.9999999999 gives 86400000, which carries into the day count,
  // away from zero.
  if (msecs >= static_cast<std::int64_t>(kMSecsPerDay)) {
    msecs -= static_cast<std::int64_t>(kMSecsPerDay);
    days += value < 0 ? -1 : 1;
  }
}

TDateTime FromTimespec(const std::timespec& ts, long offset_seconds) {
  const double seconds = static_cast<double>(ts.tv_sec + offset_seconds) +
                         static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
  return kUnixDateDelta + seconds / 86400.0;
}

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  // The month is range-checked first, because DaysInMonth indexes its table by month-1.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  date = static_cast<double>(
             DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
         kUnixDateDelta;
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999) {
    return false;
  }
  // 12:00:00.000 gives 43200000 / 86400000 = 0.5.
  time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) {
    throw EConvertError("Invalid argument to date encode");
  }
  return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime result = 0;
  if (!TryEncodeTime(hour, minute, second, msec, result)) {
    throw EConvertError("Invalid argument to time encode");
  }
  return result;
}

void DecodeDateTime(TDateTime value, DateParts& date, TimeParts& time) {
  std::int64_t days = 0;
  std::int64_t msecs = 0;
  Split(value, days, msecs);
  // 25569.5 splits into 25569 days and 43200000 ms, decoding as 1 January 1970, 12:00:00.000.
  CivilFromDays(days - static_cast<std::int64_t>(kUnixDateDelta), date.year, date.month, date.day);
  time.msec = static_cast<int>(msecs % 1000);
  time.second = static_cast<int>(msecs / 1000 % 60);
  time.minute = static_cast<int>(msecs / 60000 % 60);
  time.hour = static_cast<int>(msecs / 3600000);
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  DateParts d;
  TimeParts t;
  DecodeDateTime(date, d, t);
  year = d.year;
  month = d.month;
  day = d.day;
}

void DecodeTime(TDateTime time, int& hour, int& minute, int& second, int& msec) {
  DateParts d;
  TimeParts t;
  DecodeDateTime(time, d, t);
  hour = t.hour;
  minute = t.minute;
  second = t.second;
  msec = t.msec;
}

int DayOfWeek(TDateTime date) {
  std::int64_t days = 0;
  std::int64_t msecs = 0;
  Split(date, days, msecs);
  // Day 0, 30 December 1899, was a Saturday.
  const std::int64_t index = ((days + 6) % 7 + 7) % 7;  // 0 is Sunday
  return static_cast<int>(index) + 1;
}

TDateTime Now() {
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long offset = 0;
  // When the zone cannot be read, the offset stays 0 and Now equals NowUTC.
  LocalOffsetSeconds(ts.tv_sec, offset);
  return FromTimespec(ts, offset);
}

TDateTime NowUTC() {
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, 0);
}

TDateTime UnixToDateTime(std::int64_t seconds) {
  return kUnixDateDelta + static_cast<double>(seconds) / 86400.0;
}

std::int64_t DateTimeToUnix(TDateTime value) {
  return std::llround((value - kUnixDateDelta) * 86400.0);
}

bool LocalOffsetSeconds(std::time_t at, long& seconds) {
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) return false;
  // tm_gmtoff is the offset in effect at that moment, daylight saving included.
  seconds = local.tm_gmtoff;
  return true;
}

}  // namespace kiv::rtl
