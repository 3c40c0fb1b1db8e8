/*
 * Holds the fixed English format settings and the checked, locale-independent printf formatting
 * behind TKvSysBase::FormatEnglish. CheckFormat first matches each conversion in the format
 * against the argument kinds the template deduced and raises on a mismatch. FormatEnglishV then
 * formats under the "C" locale, switched in for the calling thread only. The file also computes
 * the present UTC offset, moves byte arrays to and from streams, and opens files for reading under
 * a shared advisory lock.
 */
#include "core/system_services.h"

#include <locale.h>
#include <sys/file.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/exceptions.h"
#include "core/messages.h"

namespace kiv {

// Values follow the field order of TKvFormatSettings, so a field added or moved in the struct must
// be matched here.
const TKvFormatSettings EnglishSettings = {
    "$",
    0,
    0,
    2,
    ',',
    '.',
    '/',
    ':',
    ',',
    "M/d/yyyy",
    "dddd, MMMM dd, yyyy",
    "AM",
    "PM",
    "h:mm:ss AMPM",
    "h:mm AMPM",
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September",
     "October", "November", "December"},
    {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}};

namespace detail {

namespace {

// The "C" locale's numbers are the English settings'. It is switched in for the
// calling thread only, so a program that set its own locale is not disturbed.
locale_t EnglishLocale() {
  // Created once on first use (static initialisation is thread-safe) and shared by every thread
  // for the life of the process.
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

class ScopedThreadLocale {
 public:
  // uselocale answers the thread's locale before the switch, possibly the global one; the
  // destructor puts it back even when formatting throws.
  explicit ScopedThreadLocale(locale_t locale) : previous_(::uselocale(locale)) {}
  ~ScopedThreadLocale() { ::uselocale(previous_); }
  ScopedThreadLocale(const ScopedThreadLocale&) = delete;
  ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

void CheckFormat(const char* AFormat, std::initializer_list<TFormatArgKind> AKinds) {
  const auto fail = [AFormat] {
    throw rtl::EConvertError("Format '" + std::string(AFormat) +
                             "' invalid or incompatible with argument");
  };
  // Arguments are consumed in order, one per conversion; '%%' takes none.
  const TFormatArgKind* next = AKinds.begin();
  for (const char* at = AFormat; *at != '\0'; ++at) {
    if (*at != '%') continue;
    // A '%' at the very end leaves at on the terminator, which the checks below reject as invalid.
    if (*++at == '%') continue;
    while (*at != '\0' && std::strchr("-+ #0", *at) != nullptr) ++at;
    while (*at >= '0' && *at <= '9') ++at;
    if (*at == '.') {
      ++at;
      while (*at >= '0' && *at <= '9') ++at;
    }
    // Counts every 'l', 'j', 'z' and 't' as a long. For example, "%lld" gives longs 2 and needs
    // fkWideInt, while "%ld" with an int argument fails.
    int longs = 0;
    bool shorts = false;
    for (; *at != '\0' && std::strchr("lhjzt", *at) != nullptr; ++at) {
      if (*at == 'h') {
        shorts = true;
      } else {
        ++longs;
      }
    }
    // A '*' width or an unknown letter stops the scan on a character the switch does not accept,
    // so fits stays false.
    if (*at == '\0' || next == AKinds.end()) fail();
    const TFormatArgKind kind = *next++;
    bool fits = false;
    switch (*at) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        // Any length modifier other than h asks for a 64-bit argument. For example, "%hd" takes an
        // int, but "%lhd" is refused.
        fits = longs == 0 ? kind == TFormatArgKind::fkInt
                          : !shorts && kind == TFormatArgKind::fkWideInt;
        break;
      case 'c':
        fits = longs == 0 && !shorts && kind == TFormatArgKind::fkInt;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // At most one 'l' is allowed, because "%lf" means double, while "%Lf" would expect a long
        // double, which FormatArgKindOf never yields.
        fits = longs <= 1 && !shorts && kind == TFormatArgKind::fkDouble;
        break;
      case 's':
        fits = longs == 0 && !shorts && kind == TFormatArgKind::fkText;
        break;
      case 'p':
        fits = longs == 0 && !shorts &&
               (kind == TFormatArgKind::fkPointer || kind == TFormatArgKind::fkText);
        break;
      default:
        break;
    }
    if (!fits) fail();
  }
}

std::string FormatEnglishV(const char* AFormat, ...) {
  ScopedThreadLocale english(EnglishLocale());
  char small[256];
  va_list args;
  va_start(args, AFormat);
  // Most texts fit the 256-byte stack buffer, so one pass suffices. vsnprintf answers the full
  // length even when it truncates, so a 300-byte text gives 300 and takes the second pass.
  const int needed = std::vsnprintf(small, sizeof small, AFormat, args);
  va_end(args);
  if (needed < 0) return {};
  if (static_cast<std::size_t>(needed) < sizeof small) {
    return std::string(small, static_cast<std::size_t>(needed));
  }
  // The string gets needed characters, and the size + 1 limit lets vsnprintf put its terminator in
  // the slot the string keeps past its end.
  std::string result(static_cast<std::size_t>(needed), '\0');
  // The first pass consumed args, so they are started again before reuse.
  va_start(args, AFormat);
  std::vsnprintf(result.data(), result.size() + 1, AFormat, args);
  va_end(args);
  return result;
}

}  // namespace detail

TDateTime TKvSysNativePlatform::UtcOffset() {
  long seconds = 0;
  if (!rtl::LocalOffsetSeconds(std::time(nullptr), seconds)) {
    EKvFailedToRetreiveTimeZoneInfo::RaiseNew(rs::FailedTimeZoneInfo);
  }
  // Whole minutes, as the zone rules state them; the sign says which side of UTC.
  const long minutes = std::labs(seconds) / 60;
  // Taking hours modulo 24 keeps EncodeTime in range. For example, 19800 s is 330 minutes, giving
  // 5 h 30 min, and -18000 s gives 5 h 0 min, then negated.
  const TDateTime offset =
      EncodeTime(static_cast<int>(minutes / 60 % 24), static_cast<int>(minutes % 60), 0, 0);
  return seconds < 0 ? -offset : offset;
}

std::int64_t TKvStreamHelperPlatform::ReadStreamBytes(rtl::Stream* AStream, TBytes& VBytes,
                                                      std::int64_t ACount, std::int64_t AOffset) {
  KV_CHECK(AStream != nullptr);
  // Resolves -1 to the bytes between the current position and the end.
  if (ACount == -1) ACount = AStream->Size() - AStream->Position();
  if (ACount <= 0) return 0;
  // VBytes only grows, never shrinks. Offset 4 with count 10 needs 14 bytes, and anything beyond
  // is left as it was.
  const auto needed = static_cast<std::size_t>(AOffset + ACount);
  if (VBytes.size() < needed) VBytes.resize(needed);
  return AStream->Read(VBytes.data() + AOffset, ACount);
}

void TKvStreamHelperPlatform::WriteStreamBytes(rtl::Stream* AStream, const TBytes& ABytes,
                                               std::int64_t ACount) {
  KV_CHECK(AStream != nullptr);
  if (ABytes.empty()) return;
  const auto size = static_cast<std::int64_t>(ABytes.size());
  // Counts above the array's size are cut to it.
  if (ACount == -1 || ACount > size) ACount = size;
  AStream->WriteBuffer(ABytes.data(), ACount);
}

TReadFileExclusiveStream::TReadFileExclusiveStream(const std::string& AFileName)
    : rtl::FileStream(AFileName, rtl::FileMode::fmOpenRead) {
  ::flock(Handle(), LOCK_SH | LOCK_NB);
}

}  // namespace kiv
