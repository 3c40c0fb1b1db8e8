#include "http/internet_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "rtl/date_time.h"
#include "rtl/exception.h"
#include "support/time_zone.h"

namespace kiv {
namespace {

// Before 30 December 1899 the day count is negative while the time of day still
// counts forward from midnight, so the time goes the other way.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  const TDateTime date = rtl::EncodeDate(y, mo, d);
  const TDateTime time = rtl::EncodeTime(h, mi, s, 0);
  return date < 0 ? date - time : date + time;
}

// Pins the process's zone for one test and puts the previous one back after it,
// so the results do not depend on the machine's zone.
using ZonePin = test::ScopedTimeZone;

constexpr double kSecond = 1.0 / 86400.0;

struct ParseCase {
  const char* text;
  TDateTime expected;  // 0: not a date
  const char* rest;    // nullptr: not checked
};

TEST(InternetDateTest, ParsesTheLayoutsHeadersUse) {
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), "GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), "GMT"},
      {"Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 8, 49, 37), ""},
      {"Nov 6 08:49:37 1994", At(1994, 11, 6, 8, 49, 37), ""},
      {"  sun, 06 nov 1994 08:49:37 GMT  ", At(1994, 11, 6, 8, 49, 37), "GMT"},
      {"Sun,06 Nov 1994", At(1994, 11, 6), ""},
      {"Nov-06-1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), "GMT"},
      {"06 Nov 1994 08:49:37 +0130", At(1994, 11, 6, 8, 49, 37), "+0130"},
      {"06 Nov 1994 08:49:37 EST", At(1994, 11, 6, 8, 49, 37), "EST"},
      {"Tue, 29 Feb 2000 23:59:59 GMT", At(2000, 2, 29, 23, 59, 59), "GMT"},
      {"Wed, 06 Nov 1850 08:49:37 GMT", At(1850, 11, 6, 8, 49, 37), "GMT"},
      {"06 Nov 94 12:15:00 AM GMT", At(1994, 11, 6, 0, 15, 0), ""},
      {"06 Nov 94 01:15:00 PM GMT", At(1994, 11, 6, 13, 15, 0), ""},
      {"06 Nov 94 12:00:00 PM", At(1994, 11, 6, 12, 0, 0), ""},
      {"06 Nov 94 8:5", At(1994, 11, 6, 8, 5, 0), ""},
      // Numbers are decimal: a day that is not one reads as the 1st.
      {"$10 Nov 1994", At(1994, 11, 1), ""},
      // Two-digit years: below 80 this century, 80 to 99 the last one.
      {"06 Nov 00", At(2000, 11, 6), ""},
      {"06 Nov 79", At(2079, 11, 6), ""},
      {"06 Nov 80", At(1980, 11, 6), ""},
      {"06 Nov 99", At(1999, 11, 6), ""},
      // A missing year reads as 1900; the year 1900 sends the reader to the asctime
      // layout, so the time is taken for the year's place.
      {"06 Nov", At(1900, 11, 6), ""},
      {"06 Nov 1900 08:49:37 GMT", At(1900, 11, 6), "1900"},
      {"", 0, ""},
      {"   ", 0, ""},
      {"06 November 1994", 0, nullptr},
      {"06 Nov 1994 25:00:00 GMT", 0, nullptr},
      {"06 Nov 1994 08:60:00 GMT", 0, nullptr},
      {"31 Apr 1994", 0, nullptr},
      {"06 Nov 10000", 0, nullptr},
      // No space, so the separator is a space and the whole text is taken as the day.
      {"06-Nov-1994", 0, nullptr},
      // Fields are unsigned 16-bit: a negative year must not become 1995.
      {"06 Nov -5", 0, nullptr},
      {"06 Nov 70000", 0, nullptr},
      {"06 Nov 1994 -1:00:00", 0, nullptr},
      {"Sun", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_DOUBLE_EQ(ParseInternetDate(text), c.expected);
    if (c.rest != nullptr) {
      EXPECT_EQ(text, c.rest);
    }
  }
}

TEST(InternetDateTest, DayAndMonthNamesAreThreeLettersInAnyCase) {
  EXPECT_EQ(DayNameIndex("sun"), 1);
  EXPECT_EQ(DayNameIndex("SAT"), 7);
  EXPECT_EQ(DayNameIndex("Sunday"), 0);
  EXPECT_EQ(MonthNameIndex("jan"), 1);
  EXPECT_EQ(MonthNameIndex("Dec"), 12);
  EXPECT_EQ(MonthNameIndex("November"), 0);
  EXPECT_EQ(MonthNameIndex(""), 0);
}

TEST(InternetDateTest, ZoneOffsets) {
  const struct {
    const char* text;
    TDateTime expected;
  } cases[] = {
      {"+0130", 1.5 / 24},
      {"-0800", -8.0 / 24},
      {"  +0130 trailing", 1.5 / 24},
      {"+0000", 0},
      {"GMT", 0},
      {"", 0},
      {"+01", 0},
      {"+0", 0},
      {"-", 0},
      {"+2400", 0},
      {"+0060", 0},
      {"+ab00", 0},
      {"-2359", -(23.0 + 59.0 / 60) / 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(ZoneOffsetToTime(c.text), c.expected, kSecond / 1000);
  }
}

TEST(InternetDateTest, ToLocalRemovesTheTextsZoneAndAddsTheLocalOne) {
  ZonePin zone("KVT-5:30");  // 5 hours 30 minutes ahead of UTC, no daylight time
  const struct {
    const char* text;
    TDateTime expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 14, 19, 37)},
      {"06 Nov 1994 08:49:37 +0130", At(1994, 11, 6, 12, 49, 37)},
      {"06 Nov 1994 08:49:37 -0100", At(1994, 11, 6, 15, 19, 37)},
      {"06 Nov 1994 08:49:37 EST", At(1994, 11, 6, 14, 19, 37)},
      {"Sun Nov  6 20:49:37 1994", At(1994, 11, 7, 2, 19, 37)},
      // Before 1900 the day count is negative; the time must still land on its day.
      {"Wed, 06 Nov 1850 20:49:37 GMT", At(1850, 11, 7, 2, 19, 37)},
      {"30 Dec 1899 20:00:00 GMT", At(1899, 12, 31, 1, 30, 0)},
      {"29 Dec 1899 20:00:00 GMT", At(1899, 12, 30, 1, 30, 0)},
      {"29 Dec 1899 20:00:00 +0600", At(1899, 12, 29, 19, 30, 0)},
      {"", 0},
      // An unreadable date stays "not set" instead of becoming 30 December 1899 05:30.
      {"not a date", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(InternetDateToLocal(c.text), c.expected, kSecond / 1000);
  }
}

TEST(InternetDateTest, LocalToUtcOffsetFollowsTheZone) {
  {
    ZonePin zone("KVT-5:30");
    EXPECT_NEAR(LocalToUtcOffset(), -5.5 / 24, kSecond / 1000);
  }
  {
    ZonePin zone("KVT+8");
    EXPECT_NEAR(LocalToUtcOffset(), 8.0 / 24, kSecond / 1000);
  }
  {
    ZonePin zone("UTC0");
    EXPECT_EQ(LocalToUtcOffset(), 0);
  }
}

TEST(InternetDateTest, FormatsHttpDates) {
  const struct {
    TDateTime value;
    const char* expected;
  } cases[] = {
      {At(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {At(2005, 1, 1), "Sat, 01 Jan 2005 00:00:00 GMT"},
      {At(1, 1, 1), "Mon, 01 Jan 0001 00:00:00 GMT"},
      {At(9999, 12, 31, 23, 59, 59), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {At(1899, 12, 29, 6, 0, 0), "Fri, 29 Dec 1899 06:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.value), c.expected);
}

TEST(InternetDateTest, FormatRefusesValuesOutsideTheCalendar) {
  for (const TDateTime value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e300,
        1e300, At(1, 1, 1) - 1, At(9999, 12, 31) + 1}) {
    EXPECT_THROW(FormatHttpDate(value), rtl::ERangeError) << value;
  }
}

TEST(InternetDateTest, FormattedDatesReadBack) {
  // Steps through the calendar at an odd stride so that weekdays, months, leap
  // days and times of day all vary. Years below 100 read as two-digit years and
  // the year 1900 as the asctime layout, so those do not come back.
  for (TDateTime value = At(100, 1, 1) + 0.25; value < At(9999, 12, 31); value += 997.3712) {
    const TDateTime whole_seconds = std::round(value * 86400.0) / 86400.0;
    std::string text = FormatHttpDate(whole_seconds);
    if (text.find(" 1900 ") != std::string::npos) continue;
    SCOPED_TRACE(text);
    EXPECT_NEAR(ParseInternetDate(text), whole_seconds, kSecond / 2);
    EXPECT_EQ(text, "GMT");
  }
}

TEST(InternetDateTest, EveryCutOfADateIsReadSafely) {
  // A header can end anywhere; no prefix or suffix of a date may read out of bounds
  // (the sanitizer build watches) or give a value outside the calendar.
  const std::string samples[] = {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                                 "Sun,06 Nov 94 12:15:00 AM +0130"};
  for (const auto& sample : samples) {
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
      for (std::string text : {sample.substr(0, cut), sample.substr(cut)}) {
        SCOPED_TRACE(text);
        const TDateTime value = ParseInternetDate(text);
        EXPECT_TRUE(value == 0 || (value >= At(1, 1, 1) && value < At(9999, 12, 31) + 1));
      }
    }
  }
}

}  // namespace
}  // namespace kiv
