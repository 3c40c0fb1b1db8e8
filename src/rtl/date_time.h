#pragma once

#include <cstdint>
#include <ctime>

namespace kiv {

// Days since 30 December 1899; the time of day is the fraction.
using TDateTime = double;

}  // namespace kiv

namespace kiv::rtl {

inline constexpr double kMSecsPerDay = 86400000.0;
inline constexpr TDateTime kUnixDateDelta = 25569.0;  // 1 January 1970 as a TDateTime

// Dates run from year 1 to 9999. The Try forms answer false for a date or time
// that does not exist; the others raise EConvertError ("Invalid argument to date
// encode", "Invalid argument to time encode").
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time);
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);

// The parts of a date-time, rounded to the millisecond.
struct DateParts {
  int year = 0, month = 0, day = 0;
};
struct TimeParts {
  int hour = 0, minute = 0, second = 0, msec = 0;
};
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime time, int& hour, int& minute, int& second, int& msec);
void DecodeDateTime(TDateTime value, DateParts& date, TimeParts& time);

// 1 is Sunday, 7 is Saturday.
int DayOfWeek(TDateTime date);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// The current local date-time, and the same moment in UTC.
TDateTime Now();
TDateTime NowUTC();

// Seconds since the Unix epoch (UTC) to and from a TDateTime in UTC.
TDateTime UnixToDateTime(std::int64_t seconds);
std::int64_t DateTimeToUnix(TDateTime value);

// Seconds the local zone is ahead of UTC at the moment given (negative west of
// Greenwich), from the system's current zone rules; false when they cannot be read.
bool LocalOffsetSeconds(std::time_t at, long& seconds);

}  // namespace kiv::rtl
