/*
 * Tests date and time conversion on a day-number scale where day 0 is 1899-12-30, 1970-01-01 is
 * 25569 and the fraction of a day is the time of day. The cases cover encoding, decoding and
 * weekdays from year 1 to 9999, refused inputs, millisecond round trips, negative days, Unix
 * seconds, and local versus UTC time under a pinned zone.
 */
#include "rtl/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "rtl/exception.h"
#include "support/time_zone.h"

namespace kiv::rtl {
namespace {

struct DateCase {
  int year, month, day;
  TDateTime value;
  int day_of_week;  // 1 is Sunday
};

TEST(DateTimeTest, EncodeDecodeAndDayOfWeek) {
  // Negative values lie before day 0: 1899-12-01 is 29 days before it, at -29, and 0001-01-01 is
  // -693593.
  const DateCase cases[] = {
      {1899, 12, 30, 0, 7},     {1899, 12, 31, 1, 1},   {1900, 1, 1, 2, 2},
      {1900, 3, 1, 61, 5},      {1970, 1, 1, 25569, 5}, {2000, 2, 29, 36585, 3},
      {2026, 12, 12, 46368, 7}, {1, 1, 1, -693593, 2},  {9999, 12, 31, 2958465, 6},
      {1899, 12, 1, -29, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day));
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.value);
    // Before day 0 the whole part is the day and the fraction still runs forward.
    const TDateTime evening = c.value < 0 ? c.value - 0.75 : c.value + 0.75;
    int y = 0, m = 0, d = 0;
    DecodeDate(evening, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
    EXPECT_EQ(DayOfWeek(c.value), c.day_of_week);
    EXPECT_EQ(DayOfWeek(evening), c.day_of_week);
  }
}

TEST(DateTimeTest, InvalidDatesAndTimesAreRefused) {
  const int bad_dates[][3] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 13, 1}, {2024, 4, 31},
                              {0, 1, 1},     {10000, 1, 1}, {2024, 1, 0}};
  for (const auto& d : bad_dates) {
    TDateTime out = 0;
    EXPECT_FALSE(TryEncodeDate(d[0], d[1], d[2], out)) << d[0] << "-" << d[1] << "-" << d[2];
  }
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(2100));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  try {
    EncodeDate(2023, 2, 29);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to date encode");
  }
  try {
    EncodeTime(24, 0, 0, 0);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to time encode");
  }
  TDateTime out = 0;
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, out));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, out));
}

TEST(DateTimeTest, TimesRoundTripToTheMillisecond) {
  // EncodeTime gives the fraction of a day: 12:00 is 0.5 and 06:00 is 0.25.
  EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  const int times[][4] = {{0, 0, 0, 0}, {23, 59, 59, 999}, {13, 7, 5, 1}, {9, 30, 0, 500}};
  for (const auto& t : times) {
    const TDateTime date = EncodeDate(2024, 3, 15);
    int h = -1, mi = -1, s = -1, ms = -1, y = 0, mo = 0, d = 0;
    DecodeTime(date + EncodeTime(t[0], t[1], t[2], t[3]), h, mi, s, ms);
    EXPECT_EQ(h, t[0]);
    EXPECT_EQ(mi, t[1]);
    EXPECT_EQ(s, t[2]);
    EXPECT_EQ(ms, t[3]);
    DecodeDate(date + EncodeTime(t[0], t[1], t[2], t[3]), y, mo, d);
    EXPECT_EQ(d, 15);  // 23:59:59.999 stays on its day
  }
  // Before day 0 the fraction still counts forward from midnight.
  int h = 0, mi = 0, s = 0, ms = 0, y = 0, mo = 0, d = 0;
  // -1.25 is day -1 (1899-12-29) plus a quarter day counted forward, so the time is 06:00, not
  // 18:00.
  DecodeTime(-1.25, h, mi, s, ms);
  DecodeDate(-1.25, y, mo, d);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(d, 29);
  // A value a hair before midnight rounds to the next day, not to 24:00.
  DecodeTime(1.0 - 1e-10, h, mi, s, ms);
  DecodeDate(1.0 - 1e-10, y, mo, d);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(d, 31);
}

TEST(DateTimeTest, UnixSecondsConvert) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  // 86400 + 43200 seconds is one and a half days after 25569.
  EXPECT_EQ(UnixToDateTime(86400 + 43200), 25570.5);
  // 2026-12-12 is day 46368, which is 20799 days after 25569. 20799 × 86400 = 1797033600, and
  // adding 3723 s for 01:02:03 gives 1797037323.
  EXPECT_EQ(DateTimeToUnix(EncodeDate(2026, 12, 12) + EncodeTime(1, 2, 3, 0)), 1797037323);
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(-12345)), -12345);
}

// Pins the process's zone for one test and puts the old one back.
using ScopedZone = test::ScopedTimeZone;

TEST(DateTimeTest, NowIsLocalTimeAndNowUtcIsUtc) {
  ScopedZone zone("UTC-3");  // three hours east of Greenwich
  long offset = 0;
  ASSERT_TRUE(LocalOffsetSeconds(std::time(nullptr), offset));
  EXPECT_EQ(offset, 3 * 3600);

  const TDateTime utc_before = NowUTC();
  const TDateTime local = Now();
  const TDateTime utc_after = NowUTC();
  const double hour = 1.0 / 24;
  // Now() must fall between the two UTC readings shifted by three hours, with 1e-9 of a day of
  // slack either way.
  EXPECT_GE(local, utc_before + 3 * hour - 1e-9);
  EXPECT_LE(local, utc_after + 3 * hour + 1e-9);
  EXPECT_NEAR(utc_before, UnixToDateTime(std::time(nullptr)), 2.0 / 86400);
}

}  // namespace
}  // namespace kiv::rtl
