#pragma once

#include <string>
#include <string_view>

#include "rtl/date_time.h"

// Internet date texts as HTTP, mail and cookie headers carry them. Plain reentrant
// functions over read-only name tables; any thread may call them.
namespace kiv {

// 1 (SUN) .. 7 (SAT) for an exact three-letter day name in any letter case, else 0.
int DayNameIndex(std::string_view AText);
// 1 (JAN) .. 12 (DEC) for an exact three-letter month name in any letter case, else 0.
int MonthNameIndex(std::string_view AText);

// Reads a date and an optional time off the front of VValue and leaves what
// follows (normally the zone), left-trimmed, in VValue. Reads RFC 1123, RFC 850
// and asctime layouts, with or without weekday, month before or after the day,
// two-digit years, 12-hour times with AM/PM and a numeric zone after the time.
// Answers 0 for anything that is not a date; never raises.
TDateTime ParseInternetDate(std::string& VValue);

// "+hhmm" / "-hhmm" as a signed fraction of a day; 0 for a zone name, a malformed
// or an out-of-range offset. Never raises.
TDateTime ZoneOffsetToTime(std::string_view AText);

// The date of an Internet date text in the local zone of this moment: the text's
// numeric zone is taken off (a zone name counts as UTC), then the local offset
// added. Answers 0 for an empty text or one that does not parse. Raises
// EKvFailedToRetreiveTimeZoneInfo when the local zone cannot be read.
TDateTime InternetDateToLocal(std::string_view AText);

// "Sun, 06 Nov 1994 08:49:37 GMT": the value as it stands, no zone conversion.
// A value outside years 1..9999 (or not a number) raises rtl::ERangeError.
std::string FormatHttpDate(TDateTime AValue);

// Now in UTC as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), what every
// answer carries as its Date. Formatted at most once a second per thread: the
// text is kept and handed out until the second changes. Valid until the calling
// thread asks again.
std::string_view CurrentHttpDate();

// The fields a date text in GMT is written from: date, day of week (1 is Sunday)
// and "hh:mm:ss". Raises rtl::ERangeError outside the years 1 to 9999 (and for NaN).
struct TKvDateTextFields {
  int Year, Month, Day, DayOfWeek;
  std::string Clock;
};
TKvDateTextFields DateTextFieldsOf(TDateTime AValue);

// UTC minus local time at this moment, as a fraction of a day: add it to a local
// date-time to get UTC. Raises EKvException with the system's error text when the
// zone rules cannot be read.
TDateTime LocalToUtcOffset();

}  // namespace kiv
