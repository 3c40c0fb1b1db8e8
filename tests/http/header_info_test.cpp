#include "http/header_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "http/internet_date.h"
#include "rtl/date_time.h"
#include "runtime/component.h"
#include "support/time_zone.h"

namespace kiv {
namespace {

using Lines = std::vector<std::string>;

Lines LinesOf(const rtl::StringList& AList) {
  return Lines(AList.begin(), AList.end());
}

template <class T>
std::unique_ptr<T> Loaded(const Lines& ARaw) {
  auto info = NewComponent<T>();
  for (const auto& line : ARaw) info->RawHeaderLines().Add(line);
  info->LoadFromRawHeaders();
  return info;
}

template <class T>
Lines Stored(T& AInfo) {
  AInfo.StoreToRawHeaders();
  return LinesOf(AInfo.RawHeaderLines());
}

// Pins the process's zone for one test, so that local dates do not depend on
// the machine's zone, and puts the previous one back after it.
using ZonePin = test::ScopedTimeZone;

TDateTime At(int y, int mo, int d, int h, int mi, int s) {
  return rtl::EncodeDate(y, mo, d) + rtl::EncodeTime(h, mi, s, 0);
}

constexpr const char* kRfcDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr double kSecond = 1.0 / 86400.0;

TEST(HeaderInfoTest, FreshObjectsStoreOnlyTheirDefaults) {
  auto entity = NewComponent<TKvEntityHeaderInfo>();
  auto request = NewComponent<TKvRequestHeaderInfo>();
  auto response = NewComponent<TKvResponseHeaderInfo>();
  EXPECT_EQ(Stored(*entity), Lines{});
  EXPECT_EQ(Stored(*request),
            (Lines{"Accept: text/html, */*", "User-Agent: Mozilla/3.0 (compatible; Kiv Library)"}));
  EXPECT_EQ(Stored(*response), Lines{"Content-Type: text/html"});
  for (const TKvEntityHeaderInfo* info : {static_cast<TKvEntityHeaderInfo*>(entity.get()),
                                          static_cast<TKvEntityHeaderInfo*>(request.get()),
                                          static_cast<TKvEntityHeaderInfo*>(response.get())}) {
    EXPECT_EQ(info->ContentLength(), -1);
    EXPECT_FALSE(info->ContentLengthGiven());
    EXPECT_EQ(info->RawHeaderLines().FoldWidth(), 1024);
  }
}

// The construction hook runs once, in the most derived class, through NewComponent.
TEST(HeaderInfoTest, CreationRunsTheMostDerivedResetOnce) {
  class TCountingResponse : public TKvResponseHeaderInfo {
   public:
    void ResetFields() override {
      TKvResponseHeaderInfo::ResetFields();
      ++Resets;
      SetServer("derived");
    }
    int Resets = 0;
  };
  auto info = NewComponent<TCountingResponse>();
  EXPECT_EQ(info->Resets, 1);
  EXPECT_EQ(info->Server(), "derived");
  EXPECT_EQ(info->ContentType(), "text/html");
  info->InitializeComponent();
  EXPECT_EQ(info->Resets, 1);
}

// Every text property: loaded from its header (any name case, value trimmed),
// missing loads as empty, and written back under its name when it is stored.
template <class T>
struct TextCase {
  const char* header;
  const std::string& (T::*get)() const;
  void (T::*set)(std::string);
  bool stored;
};

template <class T>
void CheckTextProperties(const std::vector<TextCase<T>>& ACases) {
  for (const auto& c : ACases) {
    SCOPED_TRACE(c.header);
    const std::string lower = rtl::LowerCase(c.header);
    auto info = Loaded<T>({"X-Other: 1", lower + ":   some value  ", "X-Last: 2"});
    EXPECT_EQ(((*info).*c.get)(), "some value");
    // Everything else loaded empty, so the property is all that is stored.
    EXPECT_EQ(Stored(*info), c.stored ? Lines{std::string(c.header) + ": some value"} : Lines{});

    auto fresh = NewComponent<T>();
    ((*fresh).*c.set)("before");
    fresh->RawHeaderLines().Add("X-Other: 1");
    fresh->LoadFromRawHeaders();
    EXPECT_EQ(((*fresh).*c.get)(), "");
  }
}

TEST(HeaderInfoTest, RequestTextPropertiesLoadAndStore) {
  using R = TKvRequestHeaderInfo;
  CheckTextProperties<R>({
      {"Connection", &R::Connection, &R::SetConnection, true},
      {"Content-Version", &R::ContentVersion, &R::SetContentVersion, true},
      {"Content-Encoding", &R::ContentEncoding, &R::SetContentEncoding, true},
      {"Content-Language", &R::ContentLanguage, &R::SetContentLanguage, true},
      {"Content-Type", &R::ContentType, &R::SetContentType, true},
      {"Pragma", &R::Pragma, &R::SetPragma, true},
      {"Accept", &R::Accept, &R::SetAccept, true},
      {"Accept-Charset", &R::AcceptCharSet, &R::SetAcceptCharSet, true},
      {"Accept-Encoding", &R::AcceptEncoding, &R::SetAcceptEncoding, true},
      {"Accept-Language", &R::AcceptLanguage, &R::SetAcceptLanguage, true},
      {"Host", &R::Host, &R::SetHost, true},
      {"From", &R::From, &R::SetFrom, true},
      {"Referer", &R::Referer, &R::SetReferer, true},
      {"User-Agent", &R::UserAgent, &R::SetUserAgent, true},
  });
}

TEST(HeaderInfoTest, ResponseTextPropertiesLoadAndSomeStore) {
  using R = TKvResponseHeaderInfo;
  CheckTextProperties<R>({
      {"Content-Type", &R::ContentType, &R::SetContentType, true},
      {"Accept-Ranges", &R::AcceptRanges, &R::SetAcceptRanges, true},
      {"Location", &R::Location, &R::SetLocation, false},
      {"Server", &R::Server, &R::SetServer, false},
      {"Proxy-Connection", &R::ProxyConnection, &R::SetProxyConnection, false},
  });
}

TEST(HeaderInfoTest, StoredOnlyPropertiesAreNotLoaded) {
  auto request = Loaded<TKvRequestHeaderInfo>(
      {"Cache-Control: no-cache", "Proxy-Connection: close", "Authorization: Basic Og=="});
  EXPECT_EQ(request->CacheControl(), "");
  EXPECT_EQ(request->ProxyConnection(), "");
  EXPECT_EQ(request->Username(), "");
  EXPECT_FALSE(request->BasicAuthentication());

  request->SetCacheControl("no-store");
  request->SetProxyConnection("keep-alive");
  request->SetAccept("");
  request->SetUserAgent("");
  EXPECT_EQ(Stored(*request), (Lines{"Cache-control: no-store", "Proxy-Connection: keep-alive"}));
}

TEST(HeaderInfoTest, RequestStoresInItsFixedOrderWithCustomHeadersInPlace) {
  auto request = NewComponent<TKvRequestHeaderInfo>();
  const TDateTime date = At(1994, 11, 6, 8, 49, 37);
  request->SetConnection("close");
  request->SetContentVersion("1");
  request->SetContentEncoding("gzip");
  request->SetContentLanguage("en");
  request->SetContentType("text/plain");
  request->SetContentLength(10);
  request->SetCacheControl("no-cache");
  request->SetDate(date);
  request->SetExpires(date + 1);
  request->SetLastModified(date - 1);
  request->SetPragma("no-cache");
  request->CustomHeaders().Add("X-One: 1");
  request->CustomHeaders().Add("host: custom");
  request->CustomHeaders().Add("X-One: 2");
  request->SetProxyConnection("keep-alive");
  request->SetHost("example.org");
  request->SetAcceptCharSet("utf-8");
  request->SetAcceptEncoding("identity");
  request->SetAcceptLanguage("de");
  request->SetFrom("me@example.org");
  request->SetReferer("http://example.org/");
  request->SetRange("0-499");
  request->SetBasicAuthentication(true);
  request->SetUsername("Aladdin");
  request->SetPassword("open sesame");
  EXPECT_EQ(Stored(*request), (Lines{
                                  "Connection: close",
                                  "Content-Version: 1",
                                  "Content-Encoding: gzip",
                                  "Content-Language: en",
                                  "Content-Type: text/plain",
                                  "Content-Length: 10",
                                  "Cache-control: no-cache",
                                  "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                                  "Expires: Mon, 07 Nov 1994 08:49:37 GMT",
                                  "Pragma: no-cache",
                                  "X-One: 1",
                                  "Host: example.org",
                                  "X-One: 2",
                                  "Proxy-Connection: keep-alive",
                                  "Accept: text/html, */*",
                                  "Accept-Charset: utf-8",
                                  "Accept-Encoding: identity",
                                  "Accept-Language: de",
                                  "From: me@example.org",
                                  "Referer: http://example.org/",
                                  "User-Agent: Mozilla/3.0 (compatible; Kiv Library)",
                                  "Range: bytes=0-499",
                                  "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT",
                                  "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
                              }));
  // The custom header keeps its own value when the typed one is empty.
  request->SetHost("");
  EXPECT_EQ(Stored(*request)[11], "host: custom");
}

TEST(HeaderInfoTest, ResponseStoresContentHeadersThenRangeHeaders) {
  auto response = NewComponent<TKvResponseHeaderInfo>();
  response->SetContentType("text/plain");
  response->SetConnection("close");
  response->SetContentLength(10);
  EXPECT_EQ(Stored(*response),
            (Lines{"Connection: close", "Content-Type: text/plain", "Content-Length: 10"}));

  response->CustomHeaders().Add("X-Custom: 1");
  response->SetAcceptRanges("bytes");
  response->SetContentRangeEnd(9);
  response->SetContentRangeInstanceLength(100);
  response->SetLocation("/elsewhere");
  response->SetServer("Kiv");
  response->WWWAuthenticate().Add("Basic realm=\"x\"");
  EXPECT_EQ(Stored(*response),
            (Lines{"Connection: close", "Content-Type: text/plain", "Content-Length: 10",
                   "X-Custom: 1", "Content-Range: bytes 0-9/100", "Accept-Ranges: bytes"}));
}

TEST(HeaderInfoTest, ContentLengthLoadsOnlyPlainDecimalsWithinThirtyTwoBits) {
  struct Case {
    const char* value;  // nullptr: no header
    std::int64_t length;
  };
  const Case cases[] = {
      {" \t42  ", 42},
      {"0", 0},
      {"+7", 7},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"99999999999999999999999999", -1},
      {"-1", -1},
      {"-5", -5},
      {"-2147483649", -1},
      {"0x10", -1},
      {"$10", -1},
      {"1e3", -1},
      {"4 2", -1},
      {"12a", -1},
      {"", -1},
      {"-", -1},
      {nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "missing" : c.value);
    Lines raw{"X-Other: 1"};
    if (c.value != nullptr) raw.push_back(std::string("Content-Length:") + c.value);
    auto info = Loaded<TKvEntityHeaderInfo>(raw);
    EXPECT_EQ(info->ContentLength(), c.length);
    EXPECT_EQ(info->ContentLengthGiven(), c.length >= 0);
  }
}

TEST(HeaderInfoTest, ContentLengthIsStoredFromZeroUpAndResetKeepsTheGivenFlag) {
  const std::pair<std::int64_t, const char*> cases[] = {{-1, nullptr},
                                                        {0, "Content-Length: 0"},
                                                        {10, "Content-Length: 10"},
                                                        {5000000000, "Content-Length: 5000000000"}};
  for (const auto& [length, line] : cases) {
    auto info = NewComponent<TKvEntityHeaderInfo>();
    info->SetContentLength(length);
    EXPECT_EQ(info->ContentLengthGiven(), length >= 0);
    EXPECT_EQ(Stored(*info), line == nullptr ? Lines{} : Lines{line});
  }

  auto info = NewComponent<TKvEntityHeaderInfo>();
  info->SetContentLength(10);
  info->ResetFields();
  EXPECT_EQ(info->ContentLength(), -1);
  EXPECT_TRUE(info->ContentLengthGiven());
}

TEST(HeaderInfoTest, ContentRangeLoadsItsThreeNumbers) {
  struct Case {
    const char* value;  // nullptr: no header
    std::int64_t start, end, instance;
  };
  const Case cases[] = {
      {"bytes 0-499/1234", 0, 499, 1234},
      {"bytes */1234", 0, 0, 1234},
      {"bytes 500-999/*", 500, 999, 0},
      {"bytes 9223372036854775807-9223372036854775807/9223372036854775807", INT64_MAX, INT64_MAX,
       INT64_MAX},
      {"bytes 1-99999999999999999999/2", 1, 0, 2},
      {"bytes 0x10-$20/1e3", 0, 0, 0},
      {"bytes 1-2-3/4/5", 1, 0, 0},
      {"bytes", 0, 0, 0},
      {"bytes ---///", 0, 0, 0},
      {"", 0, 0, 0},
      {nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "missing" : c.value);
    auto info = NewComponent<TKvResponseHeaderInfo>();
    info->SetContentRangeStart(7);
    info->SetContentRangeEnd(8);
    info->SetContentRangeInstanceLength(9);
    if (c.value != nullptr) info->RawHeaderLines().Add(std::string("Content-Range: ") + c.value);
    info->LoadFromRawHeaders();
    EXPECT_EQ(info->ContentRangeStart(), c.start);
    EXPECT_EQ(info->ContentRangeEnd(), c.end);
    EXPECT_EQ(info->ContentRangeInstanceLength(), c.instance);
  }
}

TEST(HeaderInfoTest, ContentRangeIsStoredWithStarsForWhatIsNotGiven) {
  struct Case {
    std::int64_t start, end, instance;
    const char* value;  // nullptr: no header
  };
  const Case cases[] = {
      {0, 499, 1234, "bytes 0-499/1234"},
      {0, 0, 1234, "bytes */1234"},
      {500, 999, 0, "bytes 500-999/*"},
      {5, 0, 0, nullptr},
      {0, 0, 0, nullptr},
      {-3, -1, -2, nullptr},
  };
  for (const Case& c : cases) {
    auto info = NewComponent<TKvResponseHeaderInfo>();
    info->SetContentType("");
    info->SetContentRangeStart(c.start);
    info->SetContentRangeEnd(c.end);
    info->SetContentRangeInstanceLength(c.instance);
    EXPECT_EQ(info->ContentRangeGiven(), c.end > 0);
    EXPECT_EQ(info->ContentRangeInstanceGiven(), c.instance > 0);
    EXPECT_EQ(Stored(*info),
              c.value == nullptr ? Lines{} : Lines{std::string("Content-Range: ") + c.value});
  }
}

TEST(HeaderInfoTest, ExpiresLoadsSecondsFromNowOrADate) {
  const ZonePin zone("IST-5:30");
  struct Case {
    const char* value;              // nullptr: no header
    std::optional<double> seconds;  // set: that many seconds after the load
    TDateTime date;                 // otherwise: this date
  };
  const Case cases[] = {
      {"3600", 3600, 0},         {"0", 0, 0},
      {" -60 ", -60, 0},         {nullptr, std::nullopt, 0},
      {"-1", std::nullopt, 0},   {"2147483648", std::nullopt, 0},
      {"soon", std::nullopt, 0}, {kRfcDate, std::nullopt, At(1994, 11, 6, 14, 19, 37)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "missing" : c.value);
    Lines raw;
    if (c.value != nullptr) raw.push_back(std::string("Expires: ") + c.value);
    const TDateTime before = rtl::Now();
    auto info = Loaded<TKvEntityHeaderInfo>(raw);
    const TDateTime after = rtl::Now();
    if (c.seconds) {
      EXPECT_GE(info->Expires(), before + *c.seconds * kSecond - kSecond / 1000);
      EXPECT_LE(info->Expires(), after + *c.seconds * kSecond + kSecond / 1000);
    } else {
      EXPECT_NEAR(info->Expires(), c.date, kSecond / 1000);
    }
  }
}

TEST(HeaderInfoTest, DatesLoadAsLocalTimeAndStoreAsTheyStand) {
  const ZonePin zone("IST-5:30");
  const TDateTime local = At(1994, 11, 6, 14, 19, 37);
  auto request = Loaded<TKvRequestHeaderInfo>(
      {std::string("Date: ") + kRfcDate, std::string("Last-Modified: ") + kRfcDate});
  EXPECT_NEAR(request->Date(), local, kSecond / 1000);
  EXPECT_NEAR(request->LastModified(), local, kSecond / 1000);

  auto bad = Loaded<TKvRequestHeaderInfo>({"Date: yesterday", "Last-Modified: "});
  EXPECT_EQ(bad->Date(), 0);
  EXPECT_EQ(bad->LastModified(), 0);

  // The entity never writes Last-Modified; the request writes it as If-Modified-Since.
  auto entity = NewComponent<TKvEntityHeaderInfo>();
  entity->SetLastModified(local);
  entity->SetDate(-1);
  EXPECT_EQ(Stored(*entity), Lines{});
  request->SetAccept("");
  request->SetUserAgent("");
  EXPECT_EQ(Stored(*request), (Lines{"Date: Sun, 06 Nov 1994 14:19:37 GMT",
                                     "If-Modified-Since: Sun, 06 Nov 1994 14:19:37 GMT"}));
}

TEST(HeaderInfoTest, RangeKeepsWhatFollowsTheFirstEquals) {
  const std::pair<const char*, const char*> cases[] = {
      {"bytes=0-499", "0-499"},
      {"bytes=0-1,5-9", "0-1,5-9"},
      {"a=b=c", "b=c"},
      {"bytes=", ""},
      {"0-499", ""},
      {nullptr, ""},
  };
  for (const auto& [value, range] : cases) {
    SCOPED_TRACE(value == nullptr ? "missing" : value);
    Lines raw;
    if (value != nullptr) raw.push_back(std::string("Range: ") + value);
    auto request = Loaded<TKvRequestHeaderInfo>(raw);
    EXPECT_EQ(request->Range(), range);
    request->StoreToRawHeaders();
    EXPECT_EQ(request->RawHeaderLines().HeaderValue("Range"),
              *range == '\0' ? std::string() : std::string("bytes=") + range);
  }
}

class FixedTextAuthentication : public TKvAuthentication {
 public:
  explicit FixedTextAuthentication(std::string AText) : text_(std::move(AText)) {}
  TKvAuthNextStep NextStep() override { return TKvAuthNextStep::nsGiveUp; }
  std::string AuthenticationText() override { return text_; }
  bool KeepsConnection() const override { return true; }

 private:
  std::string text_;
};

TEST(HeaderInfoTest, AuthorizationComesFromTheHandlerOrBasicCredentials) {
  struct Case {
    const char* handler_text;  // nullptr: no handler
    bool basic;
    const char* user;
    const char* password;
    const char* expected;  // nullptr: no header
  };
  const Case cases[] = {
      {nullptr, false, "joe", "secret", nullptr},
      {nullptr, true, "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {nullptr, true, "user", "pa:ss:word", "Basic dXNlcjpwYTpzczp3b3Jk"},
      {nullptr, true, "", "", "Basic Og=="},
      {"Custom abc", true, "joe", "secret", "Custom abc"},
      {"", true, "joe", "secret", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto request = NewComponent<TKvRequestHeaderInfo>();
    if (c.handler_text != nullptr) {
      request->SetAuthHandler(std::make_unique<FixedTextAuthentication>(c.handler_text));
    }
    request->SetBasicAuthentication(c.basic);
    request->SetUsername(c.user);
    request->SetPassword(c.password);
    request->StoreToRawHeaders();
    const auto& raw = request->RawHeaderLines();
    if (c.expected == nullptr) {
      EXPECT_EQ(raw.HeaderIndex("Authorization"), -1);
    } else {
      EXPECT_EQ(raw.Strings(raw.Count() - 1), std::string("Authorization: ") + c.expected);
    }
  }
}

TEST(HeaderInfoTest, BasicHandlerCreatedByAStoreKeepsItsFirstCredentials) {
  auto request = NewComponent<TKvRequestHeaderInfo>();
  request->SetBasicAuthentication(true);
  request->SetUsername("Aladdin");
  request->SetPassword("open sesame");
  request->StoreToRawHeaders();
  ASSERT_NE(dynamic_cast<TKvBasicAuthentication*>(request->AuthHandler()), nullptr);
  request->SetUsername("other");
  request->StoreToRawHeaders();
  EXPECT_EQ(request->RawHeaderLines().HeaderValue("Authorization"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(HeaderInfoTest, ChallengeListsCollectEveryLineOfTheirHeader) {
  auto response = Loaded<TKvResponseHeaderInfo>(
      {"WWW-Authenticate: Basic realm=\"a\"", "Proxy-Authenticate: Basic realm=\"p\"",
       "www-authenticate: Digest realm=\"b\",", "  nonce=\"n\""});
  EXPECT_EQ(LinesOf(response->WWWAuthenticate()),
            (Lines{"Basic realm=\"a\"", "Digest realm=\"b\", nonce=\"n\""}));
  EXPECT_EQ(LinesOf(response->ProxyAuthenticate()), Lines{"Basic realm=\"p\""});

  response->RawHeaderLines().Clear();
  response->LoadFromRawHeaders();
  EXPECT_TRUE(response->WWWAuthenticate().Empty());
  EXPECT_TRUE(response->ProxyAuthenticate().Empty());

  TKvHeaderList lines;
  lines.Add("Basic realm=\"c\"");
  response->SetWWWAuthenticate(lines);
  lines.Clear();
  EXPECT_EQ(LinesOf(response->WWWAuthenticate()), Lines{"Basic realm=\"c\""});
}

TEST(HeaderInfoTest, LoadingAgainLeavesNothingOfTheFirstBlockButCacheControl) {
  const Lines full = {"Connection: close",
                      "Content-Version: 1",
                      "Content-Encoding: gzip",
                      "Content-Language: en",
                      "Content-Type: text/plain",
                      "Content-Length: 10",
                      "Content-Range: bytes 0-9/100",
                      std::string("Date: ") + kRfcDate,
                      std::string("Last-Modified: ") + kRfcDate,
                      "Expires: 60",
                      "Pragma: no-cache",
                      "Accept: */*",
                      "Accept-Charset: utf-8",
                      "Accept-Encoding: gzip",
                      "Accept-Language: de",
                      "Host: example.org",
                      "From: me@example.org",
                      "Referer: http://example.org/",
                      "User-Agent: test",
                      "Range: bytes=0-9"};
  auto request = Loaded<TKvRequestHeaderInfo>(full);
  request->SetCacheControl("kept");
  request->RawHeaderLines().Clear();
  request->RawHeaderLines().Add("X-Only: 1");
  request->LoadFromRawHeaders();
  auto fresh = Loaded<TKvRequestHeaderInfo>({"X-Only: 1"});

  EXPECT_EQ(request->CacheControl(), "kept");
  EXPECT_EQ(request->ContentLength(), -1);
  EXPECT_FALSE(request->ContentLengthGiven());
  EXPECT_EQ(request->ContentRangeEnd(), 0);
  EXPECT_EQ(request->ContentRangeInstanceLength(), 0);
  EXPECT_EQ(request->Date(), 0);
  EXPECT_EQ(request->LastModified(), 0);
  EXPECT_EQ(request->Expires(), 0);
  EXPECT_EQ(request->Range(), "");
  // Every text property now loads as on a fresh object.
  request->SetCacheControl("");
  EXPECT_EQ(Stored(*request), Stored(*fresh));
  EXPECT_EQ(Stored(*fresh), Lines{});
}

TEST(HeaderInfoTest, ResetFieldsKeepsTheFieldsMarkedToSurviveIt) {
  auto request = Loaded<TKvRequestHeaderInfo>(
      {"Host: h", "Referer: r", "From: f", "Accept-Encoding: e", "Accept-Language: l", "Accept: a",
       "Accept-Charset: c", "User-Agent: u", "Range: bytes=1-2", "Content-Type: t", "Pragma: p",
       "Content-Length: 5"});
  request->SetUsername("user");
  request->SetPassword("pw");
  request->SetBasicAuthentication(true);
  request->SetProxyConnection("pc");
  request->SetCacheControl("cc");
  request->CustomHeaders().Add("X-Custom: 1");
  request->ResetFields();

  EXPECT_TRUE(request->RawHeaderLines().Empty());
  EXPECT_FALSE(request->BasicAuthentication());
  EXPECT_EQ(request->ContentLength(), -1);
  EXPECT_EQ(request->Username(), "user");
  EXPECT_EQ(request->Password(), "pw");
  EXPECT_EQ(Stored(*request), (Lines{
                                  "Cache-control: cc",
                                  "Pragma: p",
                                  "X-Custom: 1",
                                  "Proxy-Connection: pc",
                                  "Host: h",
                                  "Accept: text/html, */*",
                                  "Accept-Encoding: e",
                                  "Accept-Language: l",
                                  "From: f",
                                  "Referer: r",
                                  "User-Agent: Mozilla/3.0 (compatible; Kiv Library)",
                              }));

  auto response = Loaded<TKvResponseHeaderInfo>(
      {"Content-Type: text/plain", "Accept-Ranges: bytes", "Location: /x", "Server: s",
       "Proxy-Connection: pc", "WWW-Authenticate: Basic", "Proxy-Authenticate: Basic"});
  response->ResetFields();
  EXPECT_EQ(response->ContentType(), "text/html");
  EXPECT_EQ(response->AcceptRanges(), "");
  EXPECT_EQ(response->Location(), "");
  EXPECT_EQ(response->Server(), "");
  EXPECT_EQ(response->ProxyConnection(), "pc");
  EXPECT_TRUE(response->WWWAuthenticate().Empty());
  EXPECT_TRUE(response->ProxyAuthenticate().Empty());
}

// Fills every property either assignment could copy with a value of its own.
void FillRequest(TKvRequestHeaderInfo& VInfo, const std::string& ATag) {
  VInfo.RawHeaderLines().Clear();
  VInfo.RawHeaderLines().Add("X-Tag: " + ATag);
  VInfo.SetCacheControl(ATag);
  VInfo.SetConnection(ATag);
  VInfo.SetContentEncoding(ATag);
  VInfo.SetContentLanguage(ATag);
  VInfo.SetContentType(ATag);
  VInfo.SetContentVersion(ATag);
  VInfo.SetPragma(ATag);
  VInfo.CustomHeaders().Clear();
  VInfo.CustomHeaders().Add("X-Custom: " + ATag);
  VInfo.SetAccept(ATag);
  VInfo.SetAcceptCharSet(ATag);
  VInfo.SetAcceptEncoding(ATag);
  VInfo.SetAcceptLanguage(ATag);
  VInfo.SetHost(ATag);
  VInfo.SetFrom(ATag);
  VInfo.SetUsername(ATag);
  VInfo.SetPassword(ATag);
  VInfo.SetReferer(ATag);
  VInfo.SetUserAgent(ATag);
  VInfo.SetProxyConnection(ATag);
  VInfo.SetRange(ATag);
}

TEST(HeaderInfoTest, AssignmentCopiesWhatTheSourceClassShares) {
  auto source = NewComponent<TKvRequestHeaderInfo>();
  FillRequest(*source, "src");
  source->SetContentLength(10);
  source->SetContentRangeStart(1);
  source->SetContentRangeEnd(2);
  source->SetContentRangeInstanceLength(3);
  source->SetDate(4);
  source->SetExpires(5);
  source->SetLastModified(6);
  source->SetBasicAuthentication(true);

  // A request into a request: only the request's own fields.
  auto request = NewComponent<TKvRequestHeaderInfo>();
  FillRequest(*request, "dst");
  request->Assign(*source);
  for (const std::string* copied :
       {&request->Accept(), &request->AcceptCharSet(), &request->AcceptEncoding(),
        &request->AcceptLanguage(), &request->From(), &request->Username(), &request->Password(),
        &request->Referer(), &request->UserAgent(), &request->Range()}) {
    EXPECT_EQ(*copied, "src");
  }
  EXPECT_TRUE(request->BasicAuthentication());
  for (const std::string* kept :
       {&request->Host(), &request->ProxyConnection(), &request->ContentType(),
        &request->Connection(), &request->CacheControl(), &request->RawHeaderLines().Strings(0)}) {
    EXPECT_NE(kept->find("dst"), std::string::npos);
  }
  EXPECT_EQ(request->ContentLength(), -1);
  EXPECT_EQ(request->Date(), 0);

  // A request into a response, or anything into a request, copies the entity's fields.
  auto response = NewComponent<TKvResponseHeaderInfo>();
  response->SetConnection("dst");
  response->SetCacheControl("dst");
  response->SetPragma("dst");
  response->CustomHeaders().Add("X-Custom: dst");
  response->Assign(*source);
  auto entity_into_request = NewComponent<TKvRequestHeaderInfo>();
  FillRequest(*entity_into_request, "dst");
  entity_into_request->Assign(*response);
  for (TKvEntityHeaderInfo* target :
       {static_cast<TKvEntityHeaderInfo*>(response.get()),
        static_cast<TKvEntityHeaderInfo*>(entity_into_request.get())}) {
    EXPECT_EQ(LinesOf(target->RawHeaderLines()), Lines{"X-Tag: src"});
    EXPECT_EQ(target->RawHeaderLines().FoldWidth(), 1024);
    EXPECT_EQ(target->ContentEncoding(), "src");
    EXPECT_EQ(target->ContentLanguage(), "src");
    EXPECT_EQ(target->ContentType(), "src");
    EXPECT_EQ(target->ContentVersion(), "src");
    EXPECT_EQ(target->ContentLength(), 10);
    EXPECT_EQ(target->ContentRangeStart(), 1);
    EXPECT_EQ(target->ContentRangeEnd(), 2);
    EXPECT_EQ(target->ContentRangeInstanceLength(), 3);
    EXPECT_EQ(target->Date(), 4);
    EXPECT_EQ(target->Expires(), 5);
    EXPECT_EQ(target->LastModified(), 6);
    EXPECT_EQ(target->Connection(), "dst");
    EXPECT_EQ(target->CacheControl(), "dst");
    EXPECT_EQ(target->Pragma(), "dst");
    EXPECT_EQ(LinesOf(target->CustomHeaders()), Lines{"X-Custom: dst"});
  }
  EXPECT_EQ(entity_into_request->Accept(), "dst");

  response->Assign(*response);
  EXPECT_EQ(response->ContentType(), "src");
}

// A block loaded, stored with its dates turned to UTC as a caller should, and
// loaded again gives the same properties.
TEST(HeaderInfoTest, LoadStoreLoadKeepsEveryStoredProperty) {
  const ZonePin zone("EST5EDT");
  const Lines request_block = {"Connection: keep-alive",
                               "Content-Version: 2",
                               "Content-Encoding: gzip",
                               "Content-Language: en, de",
                               "Content-Type: text/plain; charset=utf-8",
                               "Content-Length: 1234",
                               std::string("Date: ") + kRfcDate,
                               "Expires: Mon, 07 Nov 1994 08:49:37 GMT",
                               "Pragma: no-cache",
                               "Accept: text/*",
                               "Accept-Charset: utf-8",
                               "Accept-Encoding: gzip, deflate",
                               "Accept-Language: de-CH",
                               "Host: example.org:8080",
                               "From: me@example.org",
                               "Referer: http://example.org/a?b=c",
                               "User-Agent: Tester/1.0 (" + std::string(1100, 'x') + ")",
                               "Range: bytes=0-1,5-"};
  const auto reloaded = [](auto& AFirst) {
    using T = std::remove_reference_t<decltype(AFirst)>;
    const TDateTime to_utc = LocalToUtcOffset();
    AFirst.SetDate(AFirst.Date() + to_utc);
    AFirst.SetExpires(AFirst.Expires() + to_utc);
    const Lines stored = Stored(AFirst);
    AFirst.SetDate(AFirst.Date() - to_utc);
    AFirst.SetExpires(AFirst.Expires() - to_utc);
    return Loaded<T>(stored);
  };
  const auto same_entity = [](const TKvEntityHeaderInfo& A, const TKvEntityHeaderInfo& B) {
    EXPECT_EQ(A.Connection(), B.Connection());
    EXPECT_EQ(A.ContentVersion(), B.ContentVersion());
    EXPECT_EQ(A.ContentEncoding(), B.ContentEncoding());
    EXPECT_EQ(A.ContentLanguage(), B.ContentLanguage());
    EXPECT_EQ(A.ContentType(), B.ContentType());
    EXPECT_EQ(A.ContentLength(), B.ContentLength());
    EXPECT_EQ(A.ContentRangeStart(), B.ContentRangeStart());
    EXPECT_EQ(A.ContentRangeEnd(), B.ContentRangeEnd());
    EXPECT_EQ(A.ContentRangeInstanceLength(), B.ContentRangeInstanceLength());
    EXPECT_NEAR(A.Date(), B.Date(), kSecond / 1000);
    EXPECT_NEAR(A.Expires(), B.Expires(), kSecond / 1000);
    EXPECT_EQ(A.Pragma(), B.Pragma());
  };

  auto request = Loaded<TKvRequestHeaderInfo>(request_block);
  EXPECT_GT(request->Date(), 0);
  EXPECT_EQ(request->UserAgent().size(), 1100u + 13u);
  auto request_again = reloaded(*request);
  same_entity(*request, *request_again);
  EXPECT_EQ(request->Accept(), request_again->Accept());
  EXPECT_EQ(request->AcceptCharSet(), request_again->AcceptCharSet());
  EXPECT_EQ(request->AcceptEncoding(), request_again->AcceptEncoding());
  EXPECT_EQ(request->AcceptLanguage(), request_again->AcceptLanguage());
  EXPECT_EQ(request->Host(), request_again->Host());
  EXPECT_EQ(request->From(), request_again->From());
  EXPECT_EQ(request->Referer(), request_again->Referer());
  EXPECT_EQ(request->UserAgent(), request_again->UserAgent());
  EXPECT_EQ(request->Range(), request_again->Range());

  auto response = Loaded<TKvResponseHeaderInfo>(
      {"Content-Type: text/html", "Content-Length: 0", "Content-Range: bytes 10-19/*",
       std::string("Date: ") + kRfcDate, "Accept-Ranges: bytes"});
  auto response_again = reloaded(*response);
  same_entity(*response, *response_again);
  EXPECT_EQ(response->AcceptRanges(), response_again->AcceptRanges());
}

// Client bytes of any kind load without failing, and the loaded numbers keep
// their invariants.
TEST(HeaderInfoTest, LoadingArbitraryBytesNeverFails) {
  const char* const names[] = {
      "Content-Length", "Content-Range",    "Expires", "Date", "Last-Modified",
      "Range",          "WWW-Authenticate", "Host",    "",     " "};
  const std::string alphabet = std::string("0123456789-+*/ =,:;\t\"xbytes$GMTMon", 34) +
                               std::string("\0\r\n\x7f\x80\xff", 6);
  std::mt19937 random(20240601);
  for (int round = 0; round < 500; ++round) {
    auto request = NewComponent<TKvRequestHeaderInfo>();
    auto response = NewComponent<TKvResponseHeaderInfo>();
    const int lines = static_cast<int>(random() % 6);
    for (int i = 0; i < lines; ++i) {
      std::string line = names[random() % std::size(names)];
      line += random() % 4 == 0 ? "" : ":";
      const std::size_t size = random() % 8 == 0 ? 4000 : random() % 40;
      for (std::size_t k = 0; k < size; ++k) line += alphabet[random() % alphabet.size()];
      request->RawHeaderLines().Add(line);
      response->RawHeaderLines().Add(line);
    }
    ASSERT_NO_THROW(request->LoadFromRawHeaders());
    ASSERT_NO_THROW(response->LoadFromRawHeaders());
    EXPECT_EQ(request->ContentLengthGiven(), request->ContentLength() >= 0);
    EXPECT_GE(request->ContentLength(), INT32_MIN);
    EXPECT_LE(request->ContentLength(), INT32_MAX);
  }
}

}  // namespace
}  // namespace kiv
