#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "rtl/bytes.h"
#include "rtl/date_time.h"
#include "rtl/stream.h"
#include "rtl/text.h"

namespace kiv {

// The fixed English settings every formatted message and status text uses,
// whatever the user's locale.
struct TKvFormatSettings {
  const char* CurrencyString;
  int CurrencyFormat, NegCurrFormat, CurrencyDecimals;
  char ThousandSeparator, DecimalSeparator, DateSeparator, TimeSeparator, ListSeparator;
  const char* ShortDateFormat;
  const char* LongDateFormat;
  const char* TimeAMString;
  const char* TimePMString;
  const char* LongTimeFormat;
  const char* ShortTimeFormat;
  const char* ShortMonthNames[12];
  const char* LongMonthNames[12];
  const char* ShortDayNames[7];
  const char* LongDayNames[7];
};

extern const TKvFormatSettings EnglishSettings;

namespace detail {
std::string FormatEnglishV(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

// What an argument reaches printf as: an int (after promotion), a 64-bit integer,
// a double, a C string, or another pointer.
enum class TFormatArgKind { fkInt, fkWideInt, fkDouble, fkText, fkPointer };

template <class T>
constexpr TFormatArgKind FormatArgKindOf() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                std::is_same_v<std::decay_t<U>, const char*> ||
                std::is_same_v<std::decay_t<U>, char*>) {
    return TFormatArgKind::fkText;
  } else if constexpr (std::is_floating_point_v<U>) {
    static_assert(!std::is_same_v<U, long double>, "FormatEnglish takes float or double");
    return TFormatArgKind::fkDouble;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return sizeof(U) > sizeof(int) ? TFormatArgKind::fkWideInt : TFormatArgKind::fkInt;
  } else {
    return TFormatArgKind::fkPointer;
  }
}

// Formats often come from tables (messages, status texts), out of the compiler's
// sight: every conversion is checked against its argument before printf sees it.
// Raises rtl::EConvertError "Format '<format>' invalid or incompatible with
// argument" for a mismatch, a missing argument, '*' widths and %n. Arguments left
// over are ignored, as status texts without a conversion get one.
void CheckFormat(const char* AFormat, std::initializer_list<TFormatArgKind> AKinds);

// %s needs NUL-terminated text, which a string_view need not be: it is copied into
// a temporary that lives until the formatting call has returned.
template <class T>
decltype(auto) HoldArg(const T& AValue) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    return std::string(AValue);
  } else {
    return (AValue);
  }
}

template <class T>
decltype(auto) FormatArg(const T& AValue) {
  if constexpr (std::is_same_v<T, std::string>) {
    return AValue.c_str();
  } else {
    // Any other class object would reach printf's variable arguments as raw bytes.
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
                      std::is_array_v<T> || std::is_null_pointer_v<T>,
                  "FormatEnglish takes numbers, pointers, C strings, std::string and string_view");
    return AValue;
  }
}
}  // namespace detail

// The system's services: text, number, date and file functions with the behaviour
// the libraries rely on, reached through one class family with class-level
// functions only (never instantiated). Each level may add to or replace what the
// one before offers; code names the most derived one, TKvSysLinux.
class TKvSysBase {
 public:
  TKvSysBase() = delete;

  // printf-like formatting (%s, %d, %.2d, %.4d, %f, ...) with EnglishSettings:
  // the decimal separator is "." whatever the process locale. %s takes
  // std::string, std::string_view or a C string.
  template <class... TArgs>
  static std::string FormatEnglish(const char* AFormat, const TArgs&... AArgs) {
    detail::CheckFormat(AFormat, {detail::FormatArgKindOf<TArgs>()...});
    return detail::FormatEnglishV(AFormat, detail::FormatArg(detail::HoldArg(AArgs))...);
  }

  static std::string Trim(std::string_view AText) { return rtl::Trim(AText); }
  static std::string TrimLeft(std::string_view AText) { return rtl::TrimLeft(AText); }
  static std::string TrimRight(std::string_view AText) { return rtl::TrimRight(AText); }
  static std::string UpperCase(std::string_view AText) { return rtl::UpperCase(AText); }
  static std::string LowerCase(std::string_view AText) { return rtl::LowerCase(AText); }
  static bool SameText(std::string_view A, std::string_view B) { return rtl::SameText(A, B); }

  static std::int32_t StrToInt(std::string_view AText) { return rtl::StrToInt(AText); }
  static std::int32_t StrToIntDef(std::string_view AText, std::int32_t ADefault) {
    return rtl::StrToIntDef(AText, ADefault);
  }
  static std::int64_t StrToInt64Def(std::string_view AText, std::int64_t ADefault) {
    return rtl::StrToInt64Def(AText, ADefault);
  }
  static std::string IntToStr(std::int64_t AValue) { return rtl::IntToStr(AValue); }
  static std::string IntToHex(std::uint64_t AValue, int ADigits) {
    return rtl::IntToHex(AValue, ADigits);
  }

  static std::string ReplaceAll(std::string_view AText, std::string_view AFrom,
                                std::string_view ATo) {
    return rtl::ReplaceAll(AText, AFrom, ATo);
  }
  static std::string ReplaceFirst(std::string_view AText, std::string_view AFrom,
                                  std::string_view ATo) {
    return rtl::ReplaceFirst(AText, AFrom, ATo);
  }

  static std::size_t LastDelimiter(std::string_view ADelimiters, std::string_view AText) {
    return rtl::LastDelimiter(ADelimiters, AText);
  }
  static std::string ExtractFileExt(std::string_view AFileName) {
    return rtl::ExtractFileExt(AFileName);
  }
  static std::string IncludeTrailingPathDelimiter(std::string_view APath) {
    return rtl::IncludeTrailingPathDelimiter(APath);
  }
  static bool FileExists(const std::string& AFileName) { return rtl::FileExists(AFileName); }

  static TDateTime Now() { return rtl::Now(); }
  static TDateTime EncodeDate(int AYear, int AMonth, int ADay) {
    return rtl::EncodeDate(AYear, AMonth, ADay);
  }
  static TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
    return rtl::EncodeTime(AHour, AMin, ASec, AMSec);
  }
  static void DecodeDate(TDateTime ADate, int& VYear, int& VMonth, int& VDay) {
    rtl::DecodeDate(ADate, VYear, VMonth, VDay);
  }
  static void DecodeTime(TDateTime ATime, int& VHour, int& VMin, int& VSec, int& VMSec) {
    rtl::DecodeTime(ATime, VHour, VMin, VSec, VMSec);
  }
  static int DayOfWeek(TDateTime ADate) { return rtl::DayOfWeek(ADate); }
};

class TKvSysPlatform : public TKvSysBase {};

class TKvSysNativePlatform : public TKvSysPlatform {
 public:
  // Local time minus UTC at the present moment, as a fraction of a day (positive
  // east of Greenwich), from the system's current zone rules. Raises
  // EKvFailedToRetreiveTimeZoneInfo when they cannot be read.
  static TDateTime UtcOffset();
};

class TKvSysLinux : public TKvSysNativePlatform {
 public:
  // Single-byte text: the process's code page has no lead bytes on this system.
  static bool HasLeadBytes() { return false; }
};

// Stream helpers with class-level functions only.
class TKvStreamHelperPlatform {
 public:
  TKvStreamHelperPlatform() = delete;

  // Reads up to ACount bytes (-1: the rest of the stream) into VBytes from AOffset,
  // growing VBytes to at least AOffset + ACount; answers the bytes actually read.
  static std::int64_t ReadStreamBytes(rtl::Stream* AStream, TBytes& VBytes, std::int64_t ACount,
                                      std::int64_t AOffset = 0);
  // Writes the first ACount bytes of ABytes (-1 or more than it holds: all of them).
  static void WriteStreamBytes(rtl::Stream* AStream, const TBytes& ABytes,
                               std::int64_t ACount = -1);
};

// A file opened for reading only. Other processes may still read it; a Linux
// file cannot be locked against writers that do not cooperate, so it takes a
// shared advisory lock that cooperating writers respect.
class TReadFileExclusiveStream : public rtl::FileStream {
 public:
  explicit TReadFileExclusiveStream(const std::string& AFileName);
};

}  // namespace kiv
