/*
 * Tests the date and time text. It covers the English regional formats and their output, the
 * letter notation that FormatDateTime reads, and how strftime patterns are turned into that
 * notation. It also covers how the locale name is chosen from the environment. For locales
 * installed on the machine, it checks that DateTimeToStr agrees with the C library's strftime_l on
 * the locale's own date and time patterns.
 */
#include "app/time_text.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kiv {
namespace {

// The day value from EncodeDate and the time-of-day value from EncodeTime are added to give one
// TDateTime.
TDateTime At(int year, int month, int day, int hour, int minute, int second, int msec = 0) {
  return rtl::EncodeDate(year, month, day) + rtl::EncodeTime(hour, minute, second, msec);
}

TEST(TimeText, EnglishDateAndTime) {
  const TKvRegionalFormats english = EnglishRegionalFormats();
  EXPECT_EQ(english.ShortDateFormat, "M/d/yyyy");
  // AMPM in the time format puts h on a 12-hour clock: 22:22:33 becomes 10:22:33 PM, hour 0
  // becomes 12 AM, and hour 12 stays 12 PM.
  EXPECT_EQ(english.LongTimeFormat, "h:mm:ss AMPM");
  struct Case {
    TDateTime value;
    const char* text;
  } cases[] = {
      {At(2026, 12, 11, 22, 22, 33), "12/11/2026 10:22:33 PM"},
      {At(2026, 1, 5, 9, 5, 3), "1/5/2026 9:05:03 AM"},
      {At(2026, 1, 5, 12, 0, 0), "1/5/2026 12:00:00 PM"},
      {At(2026, 1, 5, 0, 0, 1), "1/5/2026 12:00:01 AM"},
      {At(2026, 1, 5, 0, 1, 0), "1/5/2026 12:01:00 AM"},
      {At(1999, 12, 31, 23, 59, 59), "12/31/1999 11:59:59 PM"},
      // Exactly midnight, also with milliseconds left over: the date alone.
      {At(2026, 12, 11, 0, 0, 0), "12/11/2026"},
      {At(2026, 12, 11, 0, 0, 0, 400), "12/11/2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeToStr(c.value, english), c.text) << c.text;
}

TEST(TimeText, FormatNotation) {
  const TKvRegionalFormats english = EnglishRegionalFormats();
  // At 14:05:09.042 the cases show one or two digits, short and long names, and z against zzz:
  // milliseconds unpadded (42) or padded to three (042).
  const TDateTime value = At(2026, 3, 7, 14, 5, 9, 42);  // a Saturday
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"d dd ddd dddd", "7 07 Sat Saturday"},
      {"m mm mmm mmmm", "3 03 Mar March"},
      {"yy yyyy", "26 2026"},
      {"h hh n nn s ss z zzz", "14 14 5 05 9 09 42 042"},
      {"hh:mm", "14:05"},          // m after an hour means minutes
      {"hh \"h\" mm", "14 h 05"},  // quotes keep letters literal
      {"h:nn am/pm|A/P|AMPM", "2:05 pm|P|PM"},
      {"AMPM h", "PM 2"},  // a marker before the hour counts too
      {"'a' b, x/q: %", "a b, x/q: %"},
      {"yyyy-mm-dd\"T\"hh:nn", "2026-03-07T14:05"},
  };
  // Letters outside the notation, such as a, b, x and q, and the percent sign are copied as they
  // are; single or double quotes keep the enclosed text literal.
  for (const Case& c : cases)
    EXPECT_EQ(FormatDateTime(c.format, value, english), c.text) << c.format;

  // A slash or colon in a format is not copied as written; it prints DateSeparator or
  // TimeSeparator. With both set to a dot, d/m/yyyy h:nn gives day.month.year and 14.05.
  TKvRegionalFormats dotted = english;
  dotted.DateSeparator = '.';
  dotted.TimeSeparator = '.';
  EXPECT_EQ(FormatDateTime("d/m/yyyy h:nn", value, dotted), "7.3.2026 14.05");
}

// am_pm is the locale's 12-hour pattern, which %r expands to. Unpadded directives (%-d, %e, %l)
// become single letters and padded ones double. %O modifiers are ignored. %Z and %j have no
// equivalent and vanish, and the space beside %Z goes with it. %% becomes a literal percent sign.
// Letters such as h, m and s in the pattern are quoted so they stay literal, and other bytes are
// copied unchanged.
TEST(TimeText, StrftimePatternsInTheNotation) {
  struct Case {
    const char* pattern;
    const char* am_pm;
    const char* format;
  } cases[] = {
      {"%m/%d/%Y", "", "mm/dd/yyyy"},
      {"%d.%m.%Y", "", "dd.mm.yyyy"},
      {"%-d/%-m/%y", "", "d/m/yy"},
      {"%e %B %Y", "", "d mmmm yyyy"},
      {"%a %d %b %Y", "", "ddd dd mmm yyyy"},
      {"%T", "", "hh:nn:ss"},
      {"%H:%M", "", "hh:nn"},
      {"%r", "%I:%M:%S %p", "hh:nn:ss AMPM"},
      {"%l:%M:%S %p", "", "h:nn:ss AMPM"},
      {"%I:%M:%S %p %Z", "", "hh:nn:ss AMPM"},
      {"%Z %I:%M:%S %p", "", "hh:nn:ss AMPM"},
      {"%Hh%Mm%Ss", "", "hh\"h\"nn\"m\"ss\"s\""},
      {"%OH:%OM:%OS", "", "hh:nn:ss"},
      {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88", "", "yyyy\xE5\xB9\xB4mm\xE6\x9C\x88"},
      {"%d%%%j", "", "dd%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFromStrftime(c.pattern, c.am_pm), c.format) << c.pattern;
  }
}

TEST(TimeText, CLocaleAndMissingLocalesUseTheEnglishSettings) {
  // An empty name and a locale that does not exist fall back to English, as do C and POSIX, so a
  // missing locale never stops formatting.
  for (const char* name : {"C", "POSIX", "C.UTF-8", "C.utf8", "", "xx_NOWHERE.UTF-8"}) {
    const TKvRegionalFormats formats = RegionalFormatsOfLocale(name);
    EXPECT_EQ(formats.ShortDateFormat, "M/d/yyyy") << name;
    EXPECT_EQ(formats.LongTimeFormat, "h:mm:ss AMPM") << name;
    EXPECT_EQ(DateTimeToStr(At(2026, 12, 11, 22, 22, 33), formats), "12/11/2026 10:22:33 PM");
  }
}

// Saves the locale variables and puts them back when the test ends.
class ScopedLocaleEnvironment {
 public:
  // A variable that is unset stays an empty optional, so the destructor unsets it instead of
  // setting it to an empty string.
  ScopedLocaleEnvironment() {
    for (int i = 0; i < 3; ++i) {
      if (const char* value = std::getenv(kNames[i])) saved_[i] = value;
    }
  }
  ~ScopedLocaleEnvironment() {
    // Because this runs however the test ends, a failing expectation cannot leave changed locale
    // variables behind for later tests.
    for (int i = 0; i < 3; ++i) Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }

 private:
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_TIME", "LANG"};
  std::optional<std::string> saved_[3];
};

// A non-empty LC_ALL wins, then LC_TIME, then LANG, and "C" is used when none of them is set.
TEST(TimeText, LocaleNameFollowsTheCLibrarysOrder) {
  ScopedLocaleEnvironment environment;
  ScopedLocaleEnvironment::Set("LC_ALL", nullptr);
  ScopedLocaleEnvironment::Set("LC_TIME", nullptr);
  ScopedLocaleEnvironment::Set("LANG", nullptr);
  EXPECT_EQ(TimeLocaleName(), "C");
  ScopedLocaleEnvironment::Set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(TimeLocaleName(), "de_DE.UTF-8");
  ScopedLocaleEnvironment::Set("LC_TIME", "en_GB.UTF-8");
  EXPECT_EQ(TimeLocaleName(), "en_GB.UTF-8");
  ScopedLocaleEnvironment::Set("LC_ALL", "");  // empty counts as unset
  EXPECT_EQ(TimeLocaleName(), "en_GB.UTF-8");
  ScopedLocaleEnvironment::Set("LC_ALL", "POSIX");
  EXPECT_EQ(TimeLocaleName(), "POSIX");
}

// The C library formats the same moments with the locale's own patterns; our
// reading of those patterns must give the same text.
TEST(TimeText, InstalledLocalesMatchTheCLibrary) {
  int tested = 0;
  for (const char* name : {"en_US.UTF-8", "de_DE.UTF-8", "en_GB.UTF-8", "fr_FR.UTF-8"}) {
    // Locales missing from the machine are skipped, so only those that open are compared.
    locale_t locale = newlocale(LC_TIME_MASK, name, locale_t{});
    if (locale == locale_t{}) continue;
    ++tested;
    const TKvRegionalFormats formats = RegionalFormatsOfLocale(name);
    // The expected pattern is the locale's date pattern and time pattern joined by a space, the
    // same shape as DateTimeToStr's output.
    const std::string pattern =
        std::string(nl_langinfo_l(D_FMT, locale)) + " " + nl_langinfo_l(T_FMT, locale);
    for (TDateTime value : {At(2026, 12, 11, 22, 22, 33), At(2026, 1, 5, 9, 5, 3),
                            At(2026, 7, 1, 0, 0, 1), At(2026, 2, 28, 12, 30, 0)}) {
      rtl::DateParts date;
      rtl::TimeParts time;
      rtl::DecodeDateTime(value, date, time);
      // Only the fields the patterns can print are filled. tm_wday is one below DayOfWeek because
      // tm counts Sunday as 0.
      std::tm parts{};
      parts.tm_year = date.year - 1900;
      parts.tm_mon = date.month - 1;
      parts.tm_mday = date.day;
      parts.tm_hour = time.hour;
      parts.tm_min = time.minute;
      parts.tm_sec = time.second;
      parts.tm_wday = rtl::DayOfWeek(value) - 1;
      char expected[200];
      // strftime_l returns 0 when the text does not fit in 200 bytes, and the assertion stops the
      // test on that.
      ASSERT_GT(strftime_l(expected, sizeof expected, pattern.c_str(), &parts, locale), 0U);
      EXPECT_EQ(DateTimeToStr(value, formats), expected) << name;
    }
    freelocale(locale);
  }
  // When none of the four locales exists, the test is reported as skipped rather than passed.
  if (tested == 0) GTEST_SKIP() << "no regional locale is installed";
}

}  // namespace
}  // namespace kiv
