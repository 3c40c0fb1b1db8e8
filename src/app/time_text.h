#pragma once

#include <array>
#include <string>
#include <string_view>

#include "rtl/date_time.h"

// The user's regional date and time formats and the date-time text built from
// them. Formats use the toolkit's pattern notation (as in "M/d/yyyy" and
// "h:mm:ss AMPM"): d, dd, ddd, dddd; m, mm, mmm, mmmm (minutes right after an
// hour); yy, yyyy; h, hh (12-hour when an AM/PM marker follows); n, nn; s, ss;
// z, zzz; AMPM, AM/PM, A/P; "/" and ":" for the separators; quoted literals.
namespace kiv {

// Read once at start-up and read-only afterwards, so request threads share it.
struct TKvRegionalFormats {
  std::string ShortDateFormat;
  std::string LongTimeFormat;
  std::string TimeAMString;
  std::string TimePMString;
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;
};

// The fixed English settings: short date "M/d/yyyy", long time "h:mm:ss AMPM".
TKvRegionalFormats EnglishRegionalFormats();

// The locale that sets the time formats, as the C library chooses it: LC_ALL,
// else LC_TIME, else LANG, else "C".
std::string TimeLocaleName();

// The formats of a locale's LC_TIME data. The C and POSIX locales (any codeset)
// carry no regional formats, and a locale that is not installed cannot be read:
// both give the English settings.
TKvRegionalFormats RegionalFormatsOfLocale(const std::string& ALocaleName);

// The C library's date or time pattern ("%d.%m.%Y", "%r") in the toolkit's
// notation. AAmPmPattern is what %r stands for in that locale. The time zone
// (%Z, %z) has no place in a local date-time value and is left out together
// with the blank before it; other conversions without a counterpart are dropped.
std::string FormatFromStrftime(std::string_view APattern, std::string_view AAmPmPattern = {});

// AValue formatted with AFormat (see above).
std::string FormatDateTime(std::string_view AFormat, TDateTime AValue,
                           const TKvRegionalFormats& AFormats);

// The short date, then one blank and the long time unless hour, minute and
// second are all zero.
std::string DateTimeToStr(TDateTime AValue, const TKvRegionalFormats& AFormats);

}  // namespace kiv
