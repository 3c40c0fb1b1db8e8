/*
 * Reads date and time formats and names from the C library's locale data and rewrites strftime
 * patterns into a letter notation (d, m, y, h, n, s, z, AMPM, quoted literals). It then renders
 * date-times in that notation. RegionalFormatsOfLocale converts D_FMT and T_FMT through
 * FormatFromStrftime, and it falls back to the English settings for the C locale or for a name the
 * system rejects. FormatDateTime walks a format once, expanding each letter run from the decoded
 * date and time. DateTimeToStr joins the short date with the long time and leaves the time out at
 * exactly midnight.
 */
#include "app/time_text.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>

#include "core/system_services.h"

namespace kiv {

namespace {

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool StartsWithText(std::string_view text, std::size_t at, std::string_view prefix) {
  // Callers keep at inside text, so the subtraction cannot wrap. Letters compare without case, so
  // "ampm" and "AmPm" both match "AMPM".
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiUpper(text[at + i]) != AsciiUpper(prefix[i])) return false;
  }
  return true;
}

std::string Digits(int value, int width) {
  std::string text = std::to_string(value);
  const auto wanted = static_cast<std::size_t>(width);
  // Pads with zeros up to width and never truncates: Digits(7, 2) is "07", while Digits(2024, 2)
  // stays "2024".
  if (text.size() < wanted) text.insert(0, wanted - text.size(), '0');
  return text;
}

// Whether hours are shown on the 12-hour clock: the format names an AM/PM
// marker somewhere outside quotes, before or after the hour.
bool UsesTwelveHourClock(std::string_view format) {
  // Quoted text is skipped, so a literal "AM" inside quotes does not switch the hours to the
  // 12-hour clock.
  char quote = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (StartsWithText(format, i, "AMPM") || StartsWithText(format, i, "AM/PM") ||
               StartsWithText(format, i, "A/P")) {
      return true;
    }
  }
  return false;
}

// The length of the run of letter `c` (either case) starting at `at`.
std::size_t RunLength(std::string_view format, std::size_t at) {
  // Counts without case, so for "hHmm" at 0 it gives 2. Callers pass only a letter position.
  const char letter = AsciiUpper(format[at]);
  std::size_t end = at;
  while (end < format.size() && AsciiUpper(format[end]) == letter) ++end;
  return end - at;
}

// Literal text in the notation: runs holding letters or quotes are quoted.
void AppendLiteral(std::string& out, std::string_view text) {
  // Each quote is wrapped in the other kind, because FormatDateTime ends a literal at the same
  // quote character that opened it.
  for (char c : text) {
    if (IsAsciiLetter(c)) {
      out += '"';
      out += c;
      out += '"';
    } else if (c == '"') {
      out += "'\"'";
    } else if (c == '\'') {
      out += "\"'\"";
    } else {
      out += c;
    }
  }
}

// The C library's conversions and what they become: the padded form, the form
// without padding, and which of the two the conversion gives without a flag.
struct TStrftimeConversion {
  char Letter;
  const char* Padded;
  const char* Plain;
  bool PadsByDefault;
};

// A conversion letter missing from this table, such as %j, adds nothing to the output.
// PadsByDefault is false for %e, %k and %l, which pad with blanks in C, so without a flag they
// take the unpadded form.
constexpr TStrftimeConversion kConversions[] = {
    {'d', "dd", "d", true},
    {'e', "dd", "d", false},
    {'m', "mm", "m", true},
    {'Y', "yyyy", "yyyy", true},
    {'G', "yyyy", "yyyy", true},
    {'y', "yy", "yy", true},
    {'g', "yy", "yy", true},
    {'b', "mmm", "mmm", true},
    {'h', "mmm", "mmm", true},
    {'B', "mmmm", "mmmm", true},
    {'a', "ddd", "ddd", true},
    {'A', "dddd", "dddd", true},
    {'H', "hh", "h", true},
    {'I', "hh", "h", true},
    {'k', "hh", "h", false},
    {'l', "hh", "h", false},
    {'M', "nn", "n", true},
    {'S', "ss", "s", true},
    {'p', "AMPM", "AMPM", true},
    {'P', "am/pm", "am/pm", true},
    {'T', "hh:nn:ss", "h:n:s", true},
    {'R', "hh:nn", "h:n", true},
    {'D', "mm/dd/yy", "m/d/yy", true},
    {'F', "yyyy-mm-dd", "yyyy-m-d", true},
    {'n', "\n", "\n", true},
    {'t', "\t", "\t", true},
    {'%', "%", "%", true},
};

std::string ConvertStrftime(std::string_view pattern, std::string_view am_pm_pattern,
                            bool allow_ampm_pattern) {
  std::string out;
  // Set when %Z or %z has no blank before it, so that the blank after it is dropped instead. The
  // zone itself is never written: "%H:%M %Z" gives "hh:nn" with the trailing blank popped.
  bool drop_next_blank = false;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '%') {
      if (!(drop_next_blank && pattern[i] == ' ')) AppendLiteral(out, pattern.substr(i, 1));
      drop_next_blank = false;
      ++i;
      continue;
    }
    drop_next_blank = false;
    ++i;
    // Flags, a field width and the E/O modifiers of the C library.
    char padding_flag = 0;
    // Any flag but '0' selects the plain form, and '0' selects the padded one. '^' and '#' leave
    // the choice alone.
    while (i < pattern.size() && std::string_view("-_0^#").find(pattern[i]) != std::string::npos) {
      if (pattern[i] != '^' && pattern[i] != '#') padding_flag = pattern[i];
      ++i;
    }
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
    if (i < pattern.size() && (pattern[i] == 'E' || pattern[i] == 'O')) ++i;
    // A pattern that ends inside a conversion, such as "%-", adds nothing more.
    if (i >= pattern.size()) break;
    const char letter = pattern[i++];

    // %r expands am_pm_pattern once. The nested call passes false, so a %r inside that pattern
    // expands to nothing.
    if (letter == 'r') {
      if (allow_ampm_pattern) out += ConvertStrftime(am_pm_pattern, {}, false);
    } else if (letter == 'Z' || letter == 'z') {
      if (!out.empty() && out.back() == ' ') {
        out.pop_back();
      } else {
        drop_next_blank = true;
      }
    } else {
      for (const TStrftimeConversion& conversion : kConversions) {
        if (conversion.Letter != letter) continue;
        // Worked cases: %-d gives "d", %0e gives "dd", and a bare %e gives "d" because its
        // PadsByDefault is false.
        const bool padded = padding_flag == 0 ? conversion.PadsByDefault : padding_flag == '0';
        out += padded ? conversion.Padded : conversion.Plain;
        break;
      }
    }
  }
  return out;
}

bool IsCLocaleName(const std::string& name) {
  // rfind(prefix, 0) can only match at position 0, which makes it a starts-with test; "C.UTF-8"
  // therefore counts as the C locale.
  return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0 ||
         name.rfind("POSIX.", 0) == 0;
}

}  // namespace

TKvRegionalFormats EnglishRegionalFormats() {
  TKvRegionalFormats formats;
  formats.ShortDateFormat = EnglishSettings.ShortDateFormat;
  formats.LongTimeFormat = EnglishSettings.LongTimeFormat;
  formats.TimeAMString = EnglishSettings.TimeAMString;
  formats.TimePMString = EnglishSettings.TimePMString;
  formats.DateSeparator = EnglishSettings.DateSeparator;
  formats.TimeSeparator = EnglishSettings.TimeSeparator;
  for (std::size_t i = 0; i < 12; ++i) {
    formats.ShortMonthNames[i] = EnglishSettings.ShortMonthNames[i];
    formats.LongMonthNames[i] = EnglishSettings.LongMonthNames[i];
  }
  for (std::size_t i = 0; i < 7; ++i) {
    formats.ShortDayNames[i] = EnglishSettings.ShortDayNames[i];
    formats.LongDayNames[i] = EnglishSettings.LongDayNames[i];
  }
  return formats;
}

std::string TimeLocaleName() {
  // The first non-empty variable wins, in the POSIX order of precedence for LC_TIME.
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

TKvRegionalFormats RegionalFormatsOfLocale(const std::string& ALocaleName) {
  // The C and POSIX locales use the English settings without asking the C library.
  if (IsCLocaleName(ALocaleName)) return EnglishRegionalFormats();
  locale_t locale = newlocale(LC_TIME_MASK, ALocaleName.c_str(), locale_t{});
  // newlocale gives a null handle for a name the system does not know, and the English settings
  // are used then.
  if (locale == locale_t{}) return EnglishRegionalFormats();

  // Each string is copied at once, because nl_langinfo_l's result belongs to the locale that is
  // freed below.
  auto item = [locale](nl_item AItem) { return std::string(nl_langinfo_l(AItem, locale)); };
  TKvRegionalFormats formats;
  formats.ShortDateFormat = FormatFromStrftime(item(D_FMT));
  formats.LongTimeFormat = FormatFromStrftime(item(T_FMT), item(T_FMT_AMPM));
  formats.TimeAMString = item(AM_STR);
  formats.TimePMString = item(PM_STR);
  for (std::size_t i = 0; i < 12; ++i) {
    // Adding i to the first item walks the months from January and the days from Sunday.
    formats.ShortMonthNames[i] = item(ABMON_1 + static_cast<int>(i));
    formats.LongMonthNames[i] = item(MON_1 + static_cast<int>(i));
  }
  for (std::size_t i = 0; i < 7; ++i) {
    formats.ShortDayNames[i] = item(ABDAY_1 + static_cast<int>(i));
    formats.LongDayNames[i] = item(DAY_1 + static_cast<int>(i));
  }
  freelocale(locale);
  return formats;
}

std::string FormatFromStrftime(std::string_view APattern, std::string_view AAmPmPattern) {
  return ConvertStrftime(APattern, AAmPmPattern, true);
}

std::string FormatDateTime(std::string_view AFormat, TDateTime AValue,
                           const TKvRegionalFormats& AFormats) {
  rtl::DateParts date;
  rtl::TimeParts time;
  rtl::DecodeDateTime(AValue, date, time);
  // The minus one turns DayOfWeek's result into a 0-based index for the 7 day-name entries.
  const auto day_of_week = static_cast<std::size_t>(rtl::DayOfWeek(AValue) - 1);
  // Decided once for the whole format, so "hh:nn AMPM" shows 14:05 as 02:05 PM even though the
  // marker comes after the hour.
  const bool twelve_hour = UsesTwelveHourClock(AFormat);

  std::string out;
  bool after_hour = false;  // "m" right after an hour means minutes
  std::size_t i = 0;
  while (i < AFormat.size()) {
    const char c = AFormat[i];
    // A quote opens literal text that runs to the next matching quote, or to the end if there is
    // none: 'at' hh gives "at 14".
    if (c == '"' || c == '\'') {
      const std::size_t close = AFormat.find(c, i + 1);
      const std::size_t end = close == std::string_view::npos ? AFormat.size() : close;
      out.append(AFormat.substr(i + 1, end - i - 1));
      i = end == AFormat.size() ? end : end + 1;
      continue;
    }
    // '/' and ':' stand for the locale's separators, not for themselves.
    if (c == '/') {
      out += AFormats.DateSeparator;
      ++i;
      continue;
    }
    if (c == ':') {
      out += AFormats.TimeSeparator;
      ++i;
      continue;
    }
    if (!IsAsciiLetter(c)) {
      out += c;
      ++i;
      continue;
    }
    const char letter = AsciiUpper(c);
    if (letter == 'A') {
      if (StartsWithText(AFormat, i, "AMPM")) {
        // AMPM uses the locale's strings. AM/PM and A/P use fixed English letters in the case of
        // the first letter written.
        out += time.hour < 12 ? AFormats.TimeAMString : AFormats.TimePMString;
        i += 4;
      } else if (StartsWithText(AFormat, i, "AM/PM")) {
        const bool lower = c == 'a';
        out += time.hour < 12 ? (lower ? "am" : "AM") : (lower ? "pm" : "PM");
        i += 5;
      } else if (StartsWithText(AFormat, i, "A/P")) {
        const bool lower = c == 'a';
        out += time.hour < 12 ? (lower ? "a" : "A") : (lower ? "p" : "P");
        i += 3;
      } else {
        out += c;
        ++i;
      }
      // A marker breaks the link to the hour, so in "h AMPM m" the m is a month.
      after_hour = false;
      continue;
    }
    const std::size_t count = RunLength(AFormat, i);
    i += count;
    switch (letter) {
      case 'D':
        if (count == 1) {
          out += std::to_string(date.day);
        } else if (count == 2) {
          out += Digits(date.day, 2);
        } else if (count == 3) {
          out += AFormats.ShortDayNames[day_of_week];
        } else {
          out += AFormats.LongDayNames[day_of_week];
        }
        break;
      case 'M':
        // The flag survives non-letters, so in "h:mm" the mm means minutes, while "mmm" after an
        // hour is still a month name.
        if (after_hour && count <= 2) {
          out += count == 1 ? std::to_string(time.minute) : Digits(time.minute, 2);
        } else if (count == 1) {
          out += std::to_string(date.month);
        } else if (count == 2) {
          out += Digits(date.month, 2);
        } else if (count == 3) {
          out += AFormats.ShortMonthNames[static_cast<std::size_t>(date.month - 1)];
        } else {
          out += AFormats.LongMonthNames[static_cast<std::size_t>(date.month - 1)];
        }
        break;
      case 'Y':
        // The year 2024 gives "24" for y or yy, and "2024" for yyy or longer.
        out += count <= 2 ? Digits(date.year % 100, 2) : Digits(date.year, 4);
        break;
      case 'H': {
        int hour = time.hour;
        if (twelve_hour) {
          // 13 becomes 1, and both 0 and 12 show as 12.
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        out += count == 1 ? std::to_string(hour) : Digits(hour, 2);
        break;
      }
      case 'N':
        out += count == 1 ? std::to_string(time.minute) : Digits(time.minute, 2);
        break;
      case 'S':
        out += count == 1 ? std::to_string(time.second) : Digits(time.second, 2);
        break;
      case 'Z':
        // z and zz write milliseconds without padding, and zzz pads them to 3 digits: 7 ms gives
        // "7" or "007".
        out += count < 3 ? std::to_string(time.msec) : Digits(time.msec, 3);
        break;
      default:
        // Unknown letters are copied as a run in the case of its first letter, so "qQ" gives "qq".
        out.append(count, c);
        break;
    }
    after_hour = letter == 'H';
  }
  return out;
}

std::string DateTimeToStr(TDateTime AValue, const TKvRegionalFormats& AFormats) {
  std::string text = FormatDateTime(AFormats.ShortDateFormat, AValue, AFormats);
  rtl::DateParts date;
  rtl::TimeParts time;
  rtl::DecodeDateTime(AValue, date, time);
  // Milliseconds are not checked, so 00:00:00.500 also prints the date alone.
  if (time.hour != 0 || time.minute != 0 || time.second != 0) {
    text += ' ';
    text += FormatDateTime(AFormats.LongTimeFormat, AValue, AFormats);
  }
  return text;
}

}  // namespace kiv
