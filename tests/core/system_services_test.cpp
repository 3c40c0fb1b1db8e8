/*
 * Tests the platform services. FormatEnglish is a printf-like formatter that checks each argument
 * against its conversion and raises rtl::EConvertError on a mismatch, and it writes a decimal
 * point under both the C locale and a comma locale. The file also covers the fixed English format
 * settings, UtcOffset as a fraction of a day, the stream byte helpers, and the read-only exclusive
 * file stream. Tests that change process-wide state (the C locale, the time zone) restore it
 * through scoped objects.
 */
#include "core/system_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "core/exceptions.h"
#include "support/time_zone.h"

namespace kiv {
namespace {

TEST(SystemServicesTest, FormatEnglishIsPrintfLike) {
  // A std::string argument is accepted for %s, as well as a C string.
  EXPECT_EQ(TKvSysLinux::FormatEnglish("Socket Error # %d\r\n%s", 10061, std::string("Refused")),
            "Socket Error # 10061\r\nRefused");
  EXPECT_EQ(TKvSysLinux::FormatEnglish("%.2d:%.4d|%s", 7, 42, "c text"), "07:0042|c text");
  EXPECT_EQ(TKvSysLinux::FormatEnglish("no arguments"), "no arguments");
  EXPECT_EQ(TKvSysLinux::FormatEnglish("%.2f", 1234.5), "1234.50");
  const std::string long_text(1000, 'x');  // past any small first buffer
  EXPECT_EQ(TKvSysLinux::FormatEnglish("[%s]", long_text), "[" + long_text + "]");
  EXPECT_EQ(TKvSysLinux::FormatEnglish("%s", std::string()), "");
}

TEST(SystemServicesTest, FormatEnglishRefusesArgumentsThatDoNotFitTheFormat) {
  const long long wide = 1LL << 40;
  const std::string text = "text";
  // Runs the call and answers true only when it raises EConvertError with the argument-mismatch
  // message. A call that returns counts as not refused, and any other exception type escapes and
  // fails the test.
  const auto refused = [](auto format_call) {
    try {
      format_call();
    } catch (const rtl::EConvertError& e) {
      return std::string(e.Message()).find("invalid or incompatible with argument") !=
             std::string::npos;
    }
    return false;
  };
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("%s", 42); }));
  EXPECT_TRUE(refused([&] { return TKvSysLinux::FormatEnglish("%d", text); }));
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("%d and %d", 1); }));
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("%s"); }));
  // %d takes an int, so a long long is refused by its type even though %lld below accepts the same
  // value.
  EXPECT_TRUE(refused([&] { return TKvSysLinux::FormatEnglish("%d", wide); }));
  // The length modifier must match too: %ld wants a long, not an int.
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("%ld", 1); }));
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("%f", 1); }));
  // Widths and precisions taken from the arguments with "*" are refused rather than consumed.
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("%*d", 3, 1); }));
  // %n, which would write through its argument, is refused.
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("%n", 1); }));
  // A lone "%" at the end of the format is refused even with an argument to spare.
  EXPECT_TRUE(refused([] { return TKvSysLinux::FormatEnglish("100%", 1); }));
  // What fits is formatted; an argument left over is ignored.
  EXPECT_EQ(TKvSysLinux::FormatEnglish("%lld|%5.1f|%c|%%|%-3u|", wide, 2.25, 'x', 7u),
            "1099511627776|  2.2|x|%|7  |");
  EXPECT_EQ(TKvSysLinux::FormatEnglish("Connected.", ""), "Connected.");
}

TEST(SystemServicesTest, FormatEnglishTakesStringViews) {
  const std::string text = "abcdef";
  const std::string_view middle = std::string_view(text).substr(1, 3);  // not NUL-terminated
  EXPECT_EQ(TKvSysLinux::FormatEnglish("<%s>", middle), "<bcd>");
}

// Switches the process to a locale whose decimal separator is a comma, for one test.
class CommaLocale {
 public:
  // setlocale(LC_ALL, nullptr) only queries. Its answer is copied into old_ because a later
  // setlocale call may overwrite that text. The candidates are tried in order and the first one
  // the system accepts stays; when none is installed, active_ stays false and the locale is
  // unchanged.
  CommaLocale() {
    old_ = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de_DE@euro", "fr_FR.UTF-8",
                             "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        active_ = true;
        return;
      }
    }
  }
  // Restores the saved locale whether or not a candidate took.
  ~CommaLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string old_;
  bool active_ = false;
};

TEST(SystemServicesTest, FormatEnglishUsesAPointUnderTheCLocale) {
  // The test relies on the process starting in the C locale, where the native separator is already
  // a point.
  ASSERT_STREQ(std::localeconv()->decimal_point, ".");
  EXPECT_EQ(TKvSysLinux::FormatEnglish("%.3f|%g", 0.25, 1.5), "0.250|1.5");
}

TEST(SystemServicesTest, FormatEnglishUsesAPointUnderACommaLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma is installed";
  char native[32];
  std::snprintf(native, sizeof native, "%.2f", 1.5);
  ASSERT_STREQ(native, "1,50");  // the locale really is in force
  EXPECT_EQ(TKvSysLinux::FormatEnglish("%.2f", 1.5), "1.50");
  EXPECT_EQ(TKvSysLinux::FormatEnglish("%d", 1234567), "1234567");
  std::snprintf(native, sizeof native, "%.2f", 1.5);
  EXPECT_STREQ(native, "1,50");  // and FormatEnglish left it in force
}

TEST(SystemServicesTest, EnglishSettings) {
  // These values are fixed, whatever locale the process runs in.
  EXPECT_EQ(EnglishSettings.DecimalSeparator, '.');
  EXPECT_EQ(EnglishSettings.ThousandSeparator, ',');
  EXPECT_STREQ(EnglishSettings.ShortDateFormat, "M/d/yyyy");
  EXPECT_STREQ(EnglishSettings.LongTimeFormat, "h:mm:ss AMPM");
  EXPECT_STREQ(EnglishSettings.ShortMonthNames[0], "Jan");
  EXPECT_STREQ(EnglishSettings.ShortMonthNames[11], "Dec");
  EXPECT_STREQ(EnglishSettings.LongMonthNames[8], "September");
  EXPECT_STREQ(EnglishSettings.ShortDayNames[0], "Sun");
  EXPECT_STREQ(EnglishSettings.LongDayNames[6], "Saturday");
}

// Pins the process's zone for one test and puts the old one back.
using ScopedZone = test::ScopedTimeZone;

TEST(SystemServicesTest, UtcOffsetIsLocalTimeMinusUtc) {
  struct Case {
    const char* zone;  // POSIX zones without daylight saving: the sign is UTC minus local
    double hours;
  } const cases[] = {
      {"UTC-2", 2},       {"EST5", -5},   {"UTC0", 0},     {"IST-5:30", 5.5},
      {"NPT-5:45", 5.75}, {"HST10", -10}, {"LINT-14", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedZone zone(c.zone);
    // UtcOffset answers days, so multiplying by 24 gives hours: IST-5:30 is 5.5 hours ahead, about
    // 0.2292 of a day.
    EXPECT_NEAR(TKvSysLinux::UtcOffset() * 24, c.hours, 1e-9);
  }
}

TEST(SystemServicesTest, ReadStreamBytes) {
  rtl::MemoryStream stream;
  stream.WriteBuffer("abcdef", 6);
  TBytes bytes{'x'};

  // Right after writing, the position is at the end, so reading to the end (-1) gets nothing and
  // the array is left alone.
  EXPECT_EQ(TKvStreamHelperPlatform::ReadStreamBytes(&stream, bytes, -1, 0), 0);  // at the end
  EXPECT_EQ(bytes, TBytes{'x'});

  stream.SetPosition(0);
  EXPECT_EQ(TKvStreamHelperPlatform::ReadStreamBytes(&stream, bytes, 0, 5), 0);
  EXPECT_EQ(bytes, TBytes{'x'});  // a count of 0 leaves the array alone
  // Offset 1 puts the bytes after the kept 'x', and the array grows to offset plus count, 3.
  EXPECT_EQ(TKvStreamHelperPlatform::ReadStreamBytes(&stream, bytes, 2, 1), 2);
  EXPECT_EQ(bytes, (TBytes{'x', 'a', 'b'}));
  EXPECT_EQ(TKvStreamHelperPlatform::ReadStreamBytes(&stream, bytes, -1, 0), 4);  // the rest
  EXPECT_EQ(bytes, (TBytes{'c', 'd', 'e', 'f'}));
  stream.SetPosition(4);
  // Ten are asked for with two left: the answer is the count actually read, while the array still
  // grows to ten.
  EXPECT_EQ(TKvStreamHelperPlatform::ReadStreamBytes(&stream, bytes, 10, 0), 2);  // short read
  EXPECT_EQ(bytes.size(), 10u);  // grown to the count asked for, never shrunk
  EXPECT_EQ(bytes[0], 'e');
  // A null stream raises EAssertionFailed rather than being read.
  EXPECT_THROW(TKvStreamHelperPlatform::ReadStreamBytes(nullptr, bytes, 1, 0),
               rtl::EAssertionFailed);
}

TEST(SystemServicesTest, WriteStreamBytes) {
  // A count of -1 writes the whole array, a count past its size is clipped to it (99 writes 3),
  // and 0 writes nothing.
  struct Case {
    std::int64_t count;
    std::int64_t written;
  } const cases[] = {{-1, 3}, {2, 2}, {3, 3}, {99, 3}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    rtl::MemoryStream stream;
    TKvStreamHelperPlatform::WriteStreamBytes(&stream, TBytes{1, 2, 3}, c.count);
    EXPECT_EQ(stream.Size(), c.written);
  }
  rtl::MemoryStream stream;
  // An empty array writes nothing, whatever the count.
  TKvStreamHelperPlatform::WriteStreamBytes(&stream, TBytes{}, 5);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_THROW(TKvStreamHelperPlatform::WriteStreamBytes(nullptr, TBytes{1}),
               rtl::EAssertionFailed);
}

TEST(SystemServicesTest, ReadFileExclusiveStreamOnlyReads) {
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const std::string name = ::testing::TempDir() + "kiv_exclusive_" + std::to_string(::getpid());
  {
    rtl::FileStream file(name, rtl::FileMode::fmCreate);
    file.WriteBuffer("data", 4);
  }
  {
    TReadFileExclusiveStream reader(name);
    TReadFileExclusiveStream second(name);  // other readers may still open it
    char buffer[4];
    reader.ReadBuffer(buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "data");
    // The stream only reads, so a write raises EStreamError.
    EXPECT_THROW(reader.WriteBuffer("x", 1), rtl::EStreamError);
  }
  std::remove(name.c_str());
  // With the file removed, opening it raises EStreamError.
  EXPECT_THROW(TReadFileExclusiveStream missing(name), rtl::EStreamError);
}

}  // namespace
}  // namespace kiv
