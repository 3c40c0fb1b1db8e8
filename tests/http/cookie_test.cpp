/*
 * Checks the cookie classes. Source text is parsed into fields and composed back for each class.
 * RFC 2109 cookies read max-age and expires. The tests also cover cookie-date formatting, domain
 * and path matching, name lookup in a collection, the collection's factories and domain index, and
 * copying through Assign. Tests that depend on the clock use CookieZoneTest to fix the process
 * zone, and they bound expected moments by clock readings taken before and after the call under
 * test. Make builds cookies from a table row, setting the expiry before the max-age for RFC 2109
 * kinds.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "http/internet_date.h"
#include "rtl/date_time.h"
#include "rtl/exception.h"
#include "support/time_zone.h"

namespace kiv {
namespace {

// One second as a fraction of a day, the unit TDateTime counts in.
constexpr double kSecond = 1.0 / 86400.0;

// For a negative date the time is subtracted, so a time of day moves the value away from zero just
// as it does for a positive date.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  const TDateTime date = rtl::EncodeDate(y, mo, d);
  const TDateTime time = rtl::EncodeTime(h, mi, s, 0);
  return date < 0 ? date - time : date + time;
}

// Pins the process's zone for one test. A zone half an hour off a whole hour and
// far from UTC shows a local time taken for UTC, or an offset applied twice.
class CookieZoneTest : public ::testing::Test {
 private:
  // The zone stays pinned for the whole life of each fixture test and is restored when the fixture
  // is destroyed.
  test::ScopedTimeZone zone_{"IST-5:30"};
};

// The UTC moment an HTTP or cookie date text names; the text must be nothing else.
TDateTime UtcOf(const std::string& AText) {
  // ParseInternetDate reads the date from the front of rest and leaves the remainder there.
  // Requiring exactly "GMT" rejects any text with another zone or trailing words.
  std::string rest = AText;
  const TDateTime value = ParseInternetDate(rest);
  EXPECT_EQ(rest, "GMT") << AText;
  return value;
}

struct ParseCase {
  std::string text, name, value, path, domain, expiry;
  bool secure;
};

TEST(CookieParseTest, ReadsNameValueAndAttributes) {
  // Name and value split at the first "=", so "a=b=c" has the value "b=c". A missing path or
  // "path=" defaults to "/", but a quoted empty path stays empty, and a quote is stripped from
  // either end alone. NUL and high bytes pass through as plain bytes.
  const ParseCase cases[] = {
      {"SID=abc; path=/docs; domain=d1; secure", "SID", "abc", "/docs", "d1", "", true},
      {"SID=abc", "SID", "abc", "/", "", "", false},
      {"a=b=c;PATH=/x;DOMAIN=.example.com;SECURE", "a", "b=c", "/x", ".example.com", "", true},
      {"a=1; Path=\"/q\"", "a", "1", "/q", "", "", false},
      {"a=1; path=\"/q", "a", "1", "/q", "", "", false},
      {"a=1; path=/q\"", "a", "1", "/q", "", "", false},
      {"a=1; path=\"\"", "a", "1", "", "", "", false},
      {"a=1; path=\"", "a", "1", "", "", "", false},
      {"a=1; path=", "a", "1", "/", "", "", false},
      {"a=\"x y\"", "a", "\"x y\"", "/", "", "", false},
      // Pieces are trimmed, the text around "=" is not.
      {"  a = b ;  path=/p  ;\tsecure\t", "a ", " b", "/p", "", "", true},
      // The first of repeated attributes counts.
      {"a=1; path=/x; PATH=/y; domain=d1; Domain=d2", "a", "1", "/x", "d1", "", false},
      {"a=1; secure=yes", "a", "1", "/", "", "", false},
      {"a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", "a", "1", "/", "",
       "Sun, 06 Nov 1994 08:49:37 GMT", false},
      // Without ";" the text is read line by line.
      {"a=1\r\npath=/x\nsecure", "a", "1", "/x", "", "", true},
      {"flag; path=/x", "", "", "/x", "", "", false},
      {";", "", "", "/", "", "", false},
      {";;;=;", "", "", "/", "", "", false},
      {"=v", "", "v", "/", "", "", false},
      {"\r\n", "", "", "/", "", "", false},
      {"a=1; ", "a", "1", "/", "", "", false},
      {std::string("a\0=b\0;path=\0", 12), std::string("a\0", 2), "b", "/", "", "", false},
      {"\xff=\x80; \x81; PATH=\xfe", "\xff", "\x80", "\xfe", "", "", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    TKvNetscapeCookie cookie;
    cookie.SetSourceText(c.text);
    // The source text is kept exactly as given, whatever parsing made of it.
    EXPECT_EQ(cookie.SourceText(), c.text);
    EXPECT_EQ(cookie.Name(), c.name);
    EXPECT_EQ(cookie.Value(), c.value);
    EXPECT_EQ(cookie.Path(), c.path);
    EXPECT_EQ(cookie.Domain(), c.domain);
    EXPECT_EQ(cookie.ExpiryText(), c.expiry);
    EXPECT_EQ(cookie.Secure(), c.secure);
  }
}

// Setting the text that was parsed last does not parse it again, so the SetPath value survives.
// The empty text a cookie starts with counts as parsed, so its path is "" rather than "/". An
// empty text set after another one is parsed and gives "/".
TEST(CookieParseTest, ParsesOnlyATextItHasNotParsedLast) {
  TKvNetscapeCookie cookie;
  cookie.SetSourceText("");
  EXPECT_EQ(cookie.Path(), "") << "the text a cookie starts with is not parsed";

  cookie.SetSourceText("SID=abc; domain=d1; secure");
  cookie.SetPath("/kept");
  cookie.SetSourceText("SID=abc; domain=d1; secure");
  EXPECT_EQ(cookie.Path(), "/kept");

  // A new text replaces every field, also with nothing.
  cookie.SetSourceText("b=2");
  EXPECT_EQ(cookie.Name(), "b");
  EXPECT_EQ(cookie.Path(), "/");
  EXPECT_EQ(cookie.Domain(), "");
  EXPECT_FALSE(cookie.Secure());
  cookie.SetSourceText("");
  EXPECT_EQ(cookie.Name(), "");
  EXPECT_EQ(cookie.Value(), "");
  EXPECT_EQ(cookie.Path(), "/");
}

// A request's cookie header comes from any client: many attributes, and repeats
// of one long attribute, must not cost more than a pass or two over the text.
TEST(CookieParseTest, LongHeadersCostTimeInProportionToTheirLength) {
  std::string many;
  // Only the first pair becomes the name and value; the other 49,999 pairs are read as unknown
  // attributes.
  for (int i = 0; i < 50000; ++i) many += "n" + std::to_string(i) + "=v;";
  // A 32 KiB attribute value followed by 20,000 empty repeats of it, with the path placed last, so
  // the parser has to get through them all.
  std::string repeats = "a=1; x=" + std::string(32768, 'v');
  for (int i = 0; i < 20000; ++i) repeats += "; x=";
  repeats += "; path=/end";

  const auto start = std::chrono::steady_clock::now();
  TKvCookieRFC2109 cookie;
  cookie.SetSourceText(many);
  EXPECT_EQ(cookie.Name(), "n0");
  EXPECT_EQ(cookie.Path(), "/");
  cookie.SetSourceText(repeats);
  EXPECT_EQ(cookie.Path(), "/end");
  // Linear work takes well under a second even under the thread sanitizer on a
  // loaded machine; the quadratic kind takes minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

struct ExpiryCase {
  const char* text;
  TKvCookieStyle style;
  std::int64_t min_age, max_age;
  const char* expiry;  // nullptr: an HTTP date max_age seconds ahead
};

TEST_F(CookieZoneTest, RFC2109CookiesReadMaxAgeAndExpires) {
  // Each row bounds MaxAgeSeconds between min_age and max_age. An expires attribute switches the
  // style to RFC 2109. When both are given, max-age wins the age and the expiry text stays as
  // written. A max-age that is not a plain decimal in range leaves -1 and no expiry text, while a
  // negative one is kept with no expiry text.
  const ExpiryCase cases[] = {
      {"a=b; max-age=3600", TKvCookieStyle::csNetscape, 3598, 3600, nullptr},
      {"a=b; Max-Age= 60 ", TKvCookieStyle::csNetscape, 58, 60, nullptr},
      {"a=b; max-age=0", TKvCookieStyle::csNetscape, -1, 0, nullptr},
      {"a=b; expires=Sun, 06 Nov 1994 08:49:37 GMT", TKvCookieStyle::csRFC2109, -1, -1,
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"a=b; expires=Wed, 01 Jan 2070 00:00:00 GMT; max-age=10", TKvCookieStyle::csRFC2109, 10, 10,
       "Wed, 01 Jan 2070 00:00:00 GMT"},
      {"a=b; expires=never", TKvCookieStyle::csRFC2109, -1, -1, "never"},
      {"a=b", TKvCookieStyle::csNetscape, -1, -1, ""},
      {"a=b; max-age=-5", TKvCookieStyle::csNetscape, -5, -5, ""},
      {"a=b; max-age=soon", TKvCookieStyle::csNetscape, -1, -1, ""},
      {"a=b; max-age=0x10", TKvCookieStyle::csNetscape, -1, -1, ""},
      {"a=b; max-age=$10", TKvCookieStyle::csNetscape, -1, -1, ""},
      {"a=b; max-age=2147483648", TKvCookieStyle::csNetscape, -1, -1, ""},
      {"a=b; max-age=", TKvCookieStyle::csNetscape, -1, -1, ""},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.text);
    TKvCookieRFC2109 cookie;
    const TDateTime before = rtl::NowUTC();
    cookie.SetSourceText(c.text);
    const TDateTime after = rtl::NowUTC();
    EXPECT_EQ(cookie.Style(), c.style);
    EXPECT_GE(cookie.MaxAgeSeconds(), c.min_age);
    EXPECT_LE(cookie.MaxAgeSeconds(), c.max_age);
    if (c.expiry != nullptr) {
      EXPECT_EQ(cookie.ExpiryText(), c.expiry);
      continue;
    }
    // With no expiry in the row, the cookie wrote a GMT date max_age seconds ahead. The lower
    // bound allows one second less because the date carries whole seconds only.
    const TDateTime expiry = UtcOf(cookie.ExpiryText());
    EXPECT_EQ(FormatHttpDate(expiry), cookie.ExpiryText());
    EXPECT_GE(expiry, before + static_cast<double>(c.max_age - 1) * kSecond);
    EXPECT_LE(expiry, after + static_cast<double>(c.max_age) * kSecond);
  }

  TKvCookieRFC2109 cookie;
  // Version and comment are kept as text.
  cookie.SetSourceText("a=b; version=1; comment=for you");
  EXPECT_EQ(cookie.Version(), "1");
  EXPECT_EQ(cookie.Comment(), "for you");
}

TEST_F(CookieZoneTest, ExpiryTextSetsMaxAgeFromEveryDateLayout) {
  // Expected ages are measured from the current clock, so the check allows 2 seconds of drift. A
  // row expecting 77, the age set before, is one whose text must leave the age unchanged. Each
  // layout names the same moment, including a two-digit year and a +0530 offset.
  const std::int64_t until_2070 = rtl::DateTimeToUnix(rtl::EncodeDate(2070, 1, 1)) -
                                  static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t until_1994 = rtl::DateTimeToUnix(At(1994, 11, 6, 8, 49, 37)) -
                                  static_cast<std::int64_t>(std::time(nullptr));
  const struct {
    const char* text;
    std::int64_t expected;  // 77: unchanged
  } cases[] = {
      {"Wed, 01 Jan 2070 00:00:00 GMT", until_2070},
      {"Wednesday, 01-Jan-70 00:00:00 GMT", until_2070},
      {"Wed Jan  1 00:00:00 2070", until_2070},
      {"Wed, 1-Jan-2070 00:00:00 GMT", until_2070},
      {"Wed, 01 Jan 2070 05:30:00 +0530", until_2070},
      {"Sun, 06 Nov 1994 08:49:37 GMT", until_1994},
      {"tomorrow", 77},
      {"Wed, 32 Jan 2070 00:00:00 GMT", 77},
      {"", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TKvCookieRFC2109 cookie;
    cookie.SetMaxAgeSeconds(77);
    cookie.SetExpiryText(c.text);
    EXPECT_EQ(cookie.ExpiryText(), c.text);
    EXPECT_NEAR(static_cast<double>(cookie.MaxAgeSeconds()), static_cast<double>(c.expected), 2.0);
  }
}

enum class Kind { kNetscape, kRFC2109, kServer };

struct ComposeCase {
  Kind kind;
  const char* name;
  const char* value;
  const char* path;
  const char* expiry;
  const char* domain;
  bool secure;
  TKvCookieStyle style;
  std::int64_t max_age;
  const char* comment;
  const char* version;
  const char* expected;
};

// Returns the cookie under its base class whatever kind the row names. Setters that only the RFC
// 2109 classes have are called before the move.
std::unique_ptr<TKvNetscapeCookie> Make(const ComposeCase& c) {
  std::unique_ptr<TKvNetscapeCookie> cookie;
  if (c.kind == Kind::kNetscape) {
    cookie = std::make_unique<TKvNetscapeCookie>();
  } else {
    auto rfc = c.kind == Kind::kServer ? std::make_unique<TKvServerCookie>()
                                       : std::make_unique<TKvCookieRFC2109>();
    // The expiry first: an RFC 2109 cookie reads a max-age from it.
    rfc->SetExpiryText(c.expiry);
    rfc->SetMaxAgeSeconds(c.max_age);
    rfc->SetComment(c.comment);
    rfc->SetVersion(c.version);
    cookie = std::move(rfc);
  }
  // A Netscape cookie has no max-age, so its expiry is set here instead.
  if (c.kind == Kind::kNetscape) cookie->SetExpiryText(c.expiry);
  cookie->SetName(c.name);
  cookie->SetValue(c.value);
  cookie->SetPath(c.path);
  cookie->SetDomain(c.domain);
  cookie->SetSecure(c.secure);
  cookie->SetStyle(c.style);
  return cookie;
}

TEST(CookieComposeTest, WritesTheAttributesEachClassKnows) {
  constexpr auto ns = TKvCookieStyle::csNetscape;
  constexpr auto rfc = TKvCookieStyle::csRFC2109;
  constexpr const char* date = "Sun, 6-Nov-1994 08:49:37 GMT";
  // A Netscape style cookie writes expires, while RFC 2109 style leaves it out. With an empty
  // value the name=value pair is left out, an empty path writes no path, and "secure" can stand
  // alone.
  const ComposeCase cases[] = {
      {Kind::kNetscape, "SID", "abc", "/docs", date, "d1", true, ns, -1, "", "",
       "SID=abc; path=/docs; expires=Sun, 6-Nov-1994 08:49:37 GMT; domain=d1; secure"},
      {Kind::kNetscape, "SID", "abc", "/docs", date, "d1", true, rfc, -1, "", "",
       "SID=abc; path=/docs; domain=d1; secure"},
      {Kind::kNetscape, "SID", "", "/", "", "d1", false, ns, -1, "", "", "path=/; domain=d1"},
      {Kind::kNetscape, "", "", "", "", "", true, ns, -1, "", "", "secure"},
      {Kind::kNetscape, "", "", "", "", "", false, ns, -1, "", "", ""},
      {Kind::kRFC2109, "a", "b", "/", "", "", false, rfc, 60, "c", "1",
       "a=b; path=/; max-age=60; comment=c; version=1"},
      {Kind::kRFC2109, "a", "b", "", "", "", false, rfc, 0, "", "", "a=b; max-age=0"},
      // An expiry text stops max-age; the RFC 2109 style does not write it either.
      {Kind::kRFC2109, "a", "b", "/", date, "", false, rfc, 60, "", "", "a=b; path=/"},
      {Kind::kRFC2109, "a", "b", "/", date, "", false, ns, 60, "", "",
       "a=b; path=/; expires=Sun, 6-Nov-1994 08:49:37 GMT"},
      {Kind::kServer, "KVHTTPSESSIONID", "0123abc", "/", "", "", false, ns, -1, "", "",
       "KVHTTPSESSIONID=0123abc; path=/"},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto cookie = Make(c);
    EXPECT_EQ(cookie->ComposeCookie(), c.expected);
    // ServerText matches ComposeCookie for every row, while ClientText is always name=value, even
    // "SID=" with an empty value.
    EXPECT_EQ(cookie->ServerText(), c.expected);
    EXPECT_EQ(cookie->ClientText(), std::string(c.name) + "=" + c.value);
  }
}

// A server cookie defaults to Netscape style with no max-age. ServerText turns the max-age into an
// expires date counted from the moment it is called, written by FormatCookieDate. An age of about
// 9000 years runs past the last date FormatCookieDate can write, so ServerText throws.
TEST_F(CookieZoneTest, ServerCookiesWriteMaxAgeAsAnExpiryDate) {
  TKvServerCookie cookie;
  EXPECT_EQ(cookie.Style(), TKvCookieStyle::csNetscape);
  EXPECT_EQ(cookie.MaxAgeSeconds(), -1);
  cookie.SetName("KVHTTPSESSIONID");
  cookie.SetValue("x");
  cookie.SetPath("/");
  cookie.SetMaxAgeSeconds(60);

  const TDateTime before = rtl::NowUTC();
  const std::string text = cookie.ServerText();
  const TDateTime after = rtl::NowUTC();
  EXPECT_EQ(text, "KVHTTPSESSIONID=x; path=/; expires=" + cookie.ExpiryText());
  const TDateTime expiry = UtcOf(cookie.ExpiryText());
  EXPECT_EQ(FormatCookieDate(expiry), cookie.ExpiryText());
  EXPECT_GE(expiry, before + 59 * kSecond);
  EXPECT_LE(expiry, after + 60 * kSecond);

  cookie.SetMaxAgeSeconds(std::int64_t{9000} * 366 * 86400);
  EXPECT_THROW(cookie.ServerText(), rtl::ERangeError);
}

// The day has no leading zero, the year is not padded ("1-Jan-1"), and the clock always has two
// digits per field. Anything past 31 Dec 9999, a huge negative value or NaN throws ERangeError.
TEST(CookieDateTest, WritesDayWithoutLeadingZeroAndAFixedClock) {
  const struct {
    TDateTime value;
    const char* expected;
  } cases[] = {
      {At(1994, 11, 6, 8, 49, 37), "Sun, 6-Nov-1994 08:49:37 GMT"},
      {At(2024, 12, 25), "Wed, 25-Dec-2024 00:00:00 GMT"},
      // Rounded to the millisecond, the day and its name move on together.
      {At(2000, 2, 29, 23, 59, 59) + 0.9996 * kSecond, "Wed, 1-Mar-2000 00:00:00 GMT"},
      {At(1, 1, 1), "Mon, 1-Jan-1 00:00:00 GMT"},
      {At(1899, 12, 29, 6), "Fri, 29-Dec-1899 06:00:00 GMT"},
      {At(9999, 12, 31, 23, 59, 59), "Fri, 31-Dec-9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCookieDate(c.value), c.expected);
  EXPECT_THROW(FormatCookieDate(At(9999, 12, 31) + 1), rtl::ERangeError);
  EXPECT_THROW(FormatCookieDate(-1e300), rtl::ERangeError);
  EXPECT_THROW(FormatCookieDate(std::numeric_limits<double>::quiet_NaN()), rtl::ERangeError);
}

// An IP address host needs the same text as the domain. A name host matches its domain or any name
// under it at a dot, with or without a leading dot on the domain. An empty domain accepts any name
// host but no IP address.
TEST(CookieAcceptsHostTest, MatchesTheDomainByTheKindOfHost) {
  const struct {
    const char* domain;
    const char* host;
    bool expected;
  } cases[] = {
      {"192.168.0.1", "192.168.0.1", true},
      {"192.168.0.1", "192.168.0.10", false},
      {".0.1", "192.168.0.1", false},
      {"", "192.168.0.1", false},
      {"example.com", "www.example.com", true},
      {"example.com", "example.com", true},
      {".example.com", "www.example.com", true},
      {"", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {"www.example.com", "example.com", false},
      {"Example.com", "www.example.com", false},
      {".EXAMPLE.com", ".example.com", true},
      {"example.com", ".example.com", false},
      {".example.com", ".www.example.com", false},
  };
  for (const auto& c : cases) {
    TKvNetscapeCookie cookie;
    cookie.SetDomain(c.domain);
    EXPECT_EQ(cookie.AcceptsHost(c.host), c.expected) << c.domain << " / " << c.host;
  }
}

TEST(CookiesTest, FindCookieSearchesNamesIgnoringCaseFromAnIndex) {
  TKvServerCookies cookies;
  // The cookies land at indexes 0 to 3, in the order added.
  for (const char* text : {"KVHTTPSESSIONID=1", "a=2", "B=3", "A=4"}) {
    cookies.AddCookieFromText(text);
  }
  const struct {
    int first;
    const char* name;
    // The search starts at index first, and names are compared ignoring case. A negative first
    // starts at 0, a first past the end gives -1, and so do an unknown or empty name.
    int expected;
  } cases[] = {
      {0, "kvhttpsessionid", 0},
      {0, "a", 1},
      {2, "a", 3},
      {3, "A", 3},
      {-5, "b", 2},
      {4, "a", -1},
      {9, "a", -1},
      {0, "zz", -1},
      {0, "", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookies.FindCookie(c.first, c.name), c.expected) << c.first << " " << c.name;
  }
}

// A collection that also holds an item of the base cookie class.
class MixedCookies : public TKvCookies {
 public:
  // The cookie is built with this collection as its owner, yet it is a plain Netscape cookie,
  // which CookieAt cannot return as an RFC 2109 cookie.
  void AddNetscapeCookie() { Append(std::make_unique<TKvNetscapeCookie>(this)); }
};

// AddCookieFromText parses into an RFC 2109 cookie, NewServerCookie adds a Netscape-style server
// cookie, and NewCookie adds an RFC 2109-style one. Each lands at the next index with this
// collection as its owner. An index outside 0 to Count - 1 throws EListError.
TEST(CookiesTest, EachFactoryMakesItsOwnClass) {
  MixedCookies cookies;
  TKvServerCookies server_cookies;
  TKvCookieRFC2109& parsed = server_cookies.AddCookieFromText("SID=abc; max-age=5");
  EXPECT_EQ(typeid(parsed), typeid(TKvCookieRFC2109));
  EXPECT_EQ(&server_cookies.CookieAt(0), &parsed);
  EXPECT_EQ(parsed.Name(), "SID");
  TKvServerCookie& made = server_cookies.NewServerCookie();
  EXPECT_EQ(&server_cookies.CookieAt(1), &made);
  EXPECT_EQ(made.GetCollection(), &server_cookies);
  EXPECT_EQ(made.Style(), TKvCookieStyle::csNetscape);
  EXPECT_EQ(server_cookies.NewCookie().Style(), TKvCookieStyle::csRFC2109);
  EXPECT_EQ(server_cookies.NewCookie().Index(), 3);

  EXPECT_THROW(server_cookies.CookieAt(4), rtl::EListError);
  EXPECT_THROW(server_cookies.CookieAt(-1), rtl::EListError);
  cookies.AddNetscapeCookie();
  EXPECT_THROW(cookies.CookieAt(0), std::bad_cast);
}

TEST(CookiesTest, AFreedCookieLeavesTheDomainIndex) {
  auto names = std::make_shared<TKvCookieNames>();
  {
    TKvCookies cookies;
    cookies.AddCookieFromText("SID=1; domain=Example.com");
    cookies.AddCookieFromText("other=2; domain=example.com");
    cookies.AddCookieFromText("b=3; domain=bare.org");
    // The domain index is taken with a read-write lock, and every Lock must be paired with an
    // Unlock of the same access. A domain line holds a shared list of cookie names; the "bare.org"
    // line has none.
    TKvCookieList& index = cookies.LockByDomain(TKvCookieAccess::caReadWrite);
    names->Add("sid");
    names->Add("other");
    index.AddObject("EXAMPLE.COM", names);
    index.Add("bare.org");
    cookies.UnlockByDomain(TKvCookieAccess::caReadWrite);

    // Deleting the first cookie shifts the rest down, so index 1 now holds "b=3". Deleting a
    // cookie removes its name from its domain's name list, matching the domain ignoring case. The
    // domain lines themselves stay, so the count is still 2.
    cookies.Delete(0);
    cookies.Delete(1);  // its domain line has no name list
    const TKvCookieList& read = cookies.LockByDomain(TKvCookieAccess::caRead);
    EXPECT_EQ(read.Count(), 2);
    EXPECT_EQ(read.CookieNames(1), nullptr);
    EXPECT_EQ(names->Text(), "other\r\n");
    cookies.UnlockByDomain(TKvCookieAccess::caRead);
  }
  EXPECT_EQ(names->Text(), "") << "freeing the collection freed its cookies first";
}

// Attribute names are read in any case and written back as "HttpOnly" and "SameSite". A path of
// "/" is added by default, so parsing the composed text and composing it again gives the same
// text.
TEST(CookieRoundTripTest, HttpOnlyAndSameSiteAreReadAndWrittenBack) {
  struct Case {
    const char* text;
    bool http_only;
    const char* same_site;
    const char* composed;
  };
  const Case cases[] = {
      {"SID=k; path=/; secure; HttpOnly; SameSite=Lax", true, "Lax",
       "SID=k; path=/; secure; HttpOnly; SameSite=Lax"},
      {"a=b; httponly; samesite=Strict", true, "Strict", "a=b; path=/; HttpOnly; SameSite=Strict"},
      {"a=b; SameSite=None; Secure", false, "None", "a=b; path=/; secure; SameSite=None"},
      // A flag with a value is not the flag, as with "secure=yes".
      {"a=b; HttpOnly=1; SameSite=", false, "", "a=b; path=/"},
      {"a=b", false, "", "a=b; path=/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TKvNetscapeCookie cookie;
    cookie.SetSourceText(c.text);
    EXPECT_EQ(cookie.HttpOnly(), c.http_only);
    EXPECT_EQ(cookie.SameSite(), c.same_site);
    EXPECT_EQ(cookie.ComposeCookie(), c.composed);

    TKvNetscapeCookie again;
    again.SetSourceText(cookie.ComposeCookie());
    EXPECT_EQ(again.HttpOnly(), c.http_only);
    EXPECT_EQ(again.SameSite(), c.same_site);
    EXPECT_EQ(again.ComposeCookie(), c.composed);
  }
}

// Assign copies an RFC 2109 cookie by parsing its composed text, so the target's source text
// equals that text. Unlike SetSourceText, Assign parses again even when the text is unchanged. A
// plain Netscape source leaves the target as it was. A server cookie's computed expiry and its
// Netscape style carry over.
TEST(CookieAssignTest, CopiesRFC2109CookiesThroughTheirText) {
  TKvCookieRFC2109 source;
  source.SetSourceText("SID=abc; path=/docs; domain=d1; secure; comment=hi");
  source.SetStyle(TKvCookieStyle::csRFC2109);

  TKvNetscapeCookie target;
  target.Assign(source);
  EXPECT_EQ(target.SourceText(), source.ComposeCookie());
  EXPECT_EQ(target.Name(), "SID");
  EXPECT_EQ(target.Value(), "abc");
  EXPECT_EQ(target.Path(), "/docs");
  EXPECT_EQ(target.Domain(), "d1");
  EXPECT_TRUE(target.Secure());
  EXPECT_EQ(target.Style(), TKvCookieStyle::csRFC2109);

  // The same text again still overwrites what was changed since.
  target.SetValue("changed");
  target.Assign(source);
  EXPECT_EQ(target.Value(), "abc");

  TKvNetscapeCookie plain;
  plain.SetSourceText("x=y");
  target.Assign(plain);
  EXPECT_EQ(target.Name(), "SID") << "a plain Netscape cookie is no source";

  TKvServerCookie server;
  server.SetSourceText("KVHTTPSESSIONID=1; max-age=60");
  TKvCookieRFC2109 copy;
  copy.Assign(server);
  EXPECT_EQ(copy.ExpiryText(), server.ExpiryText());
  EXPECT_EQ(copy.Style(), TKvCookieStyle::csNetscape);
  EXPECT_EQ(copy.ServerText(), "KVHTTPSESSIONID=1; path=/; expires=" + copy.ExpiryText());
}

// A cookie path matches the same path, or a longer one when the next character is "/" or the
// cookie path itself ends in "/". So "/visits" takes "/visits/2" but not "/visitsx", and an empty
// request path matches nothing.
TEST(CookiePathTest, ACookieGoesWithItsPathAndTheOnesBelowIt) {
  const struct {
    const char* cookie;
    const char* request;
    bool goes;
  } cases[] = {
      {"/", "/", true},
      {"/", "/anything", true},
      {"/visits", "/visits", true},
      {"/visits", "/visits/2", true},
      {"/visits", "/visitsx", false},
      {"/visits", "/", false},
      {"/visits/", "/visits/a", true},
      {"/visits/", "/visits", false},
      {"/a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCookiePathOf(c.cookie, c.request), c.goes) << c.cookie << " " << c.request;
  }
}

}  // namespace
}  // namespace kiv
