#include "http/cookie.h"

#include <cmath>
#include <utility>

#include "core/system_services.h"
#include "core/text_helpers.h"
#include "http/internet_date.h"
#include "http/protocol_text.h"
#include "rtl/exception.h"
#include "rtl/text.h"

namespace kiv {

namespace {

constexpr double kSecondsPerDay = 86400.0;

void AppendAttribute(std::string_view AName, std::string_view AValue, std::string& VText) {
  if (AValue.empty()) return;
  if (!VText.empty()) VText += "; ";
  VText.append(AName).append("=").append(AValue);
}

void AppendFlag(std::string_view AFlag, std::string& VText) {
  if (!VText.empty()) VText += "; ";
  VText.append(AFlag);
}

// Splits a cookie text into its attribute lines. Pieces between ";" are trimmed,
// and a trailing blank piece still counts as one; a text without ";" is taken line
// by line, untrimmed. One pass over the text.
void SplitAttributes(std::string_view AText, rtl::StringList& VLines) {
  if (AText.find(';') == std::string_view::npos) {
    VLines.SetText(AText);
    return;
  }
  std::string_view rest = AText;
  for (std::size_t semicolon = rest.find(';'); semicolon != std::string_view::npos;
       semicolon = rest.find(';')) {
    VLines.Add(rtl::Trim(rest.substr(0, semicolon)));
    rest.remove_prefix(semicolon + 1);
  }
  if (!rest.empty()) VLines.Add(rtl::Trim(rest));
}

// Upper-cases every name. A later line of a name already seen keeps its own
// value: lookups answer the first line of a name, and copying the first value
// into every duplicate would let a header of many repeats grow quadratically.
void UpperCaseNames(rtl::StringList& VLines) {
  for (int i = 0; i < VLines.Count(); ++i) {
    const std::string& line = VLines.Strings(i);
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      VLines.Put(i, rtl::UpperCase(line));
    } else {
      VLines.Put(i, rtl::UpperCase(std::string_view(line).substr(0, equals)) +
                        std::string(std::string_view(line).substr(equals)));
    }
  }
}

// A signed 32-bit decimal, blanks around it allowed; -1 for anything else.
std::int64_t ReadMaxAge(std::string_view AText) {
  const std::string text = rtl::Trim(AText);
  std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits == text.size()) return -1;
  for (; digits < text.size(); ++digits) {
    if (text[digits] < '0' || text[digits] > '9') return -1;
  }
  std::int32_t value = 0;
  return rtl::TryStrToInt(text, value) ? value : -1;
}

// Before 30 December 1899 the time of day counts forward from midnight while the
// day count is negative; differences are taken on a plain count of days.
double DayCount(TDateTime AValue) {
  const double day = std::trunc(AValue);
  return day + std::fabs(AValue - day);
}

// Ends a LockByDomain on every path out of a scope.
class ByDomainLock {
 public:
  ByDomainLock(TKvCookies& ACookies, TKvCookieAccess AAccess)
      : cookies_(ACookies), access_(AAccess), list_(ACookies.LockByDomain(AAccess)) {}
  ~ByDomainLock() { cookies_.UnlockByDomain(access_); }
  ByDomainLock(const ByDomainLock&) = delete;
  ByDomainLock& operator=(const ByDomainLock&) = delete;

  TKvCookieList& List() { return list_; }

 private:
  TKvCookies& cookies_;
  TKvCookieAccess access_;
  TKvCookieList& list_;
};

}  // namespace

std::string FormatCookieDate(TDateTime AValue) {
  const TKvDateTextFields f = DateTextFieldsOf(AValue);
  return TKvSysLinux::FormatEnglish("%s, %d-%s-%d %s GMT",
                                    EnglishSettings.ShortDayNames[f.DayOfWeek - 1], f.Day,
                                    EnglishSettings.ShortMonthNames[f.Month - 1], f.Year, f.Clock);
}

// TKvNetscapeCookie

TKvNetscapeCookie::TKvNetscapeCookie(rtl::Collection* ACollection)
    : rtl::CollectionItem(ACollection) {}

TKvNetscapeCookie::~TKvNetscapeCookie() {
  auto* cookies = dynamic_cast<TKvCookies*>(GetCollection());
  if (cookies == nullptr) return;
  // A destructor cannot report: should a change handler on the index throw, the
  // cookie still goes, and the lock has been released by then.
  try {
    ByDomainLock lock(*cookies, TKvCookieAccess::caReadWrite);
    const int domain = lock.List().IndexOf(Domain_);
    if (domain < 0) return;
    if (TKvCookieNames* names = lock.List().CookieNames(domain)) {
      if (const int name = names->IndexOf(Name_); name >= 0) names->Delete(name);
    }
  } catch (...) {
  }
}

void TKvNetscapeCookie::SetSourceText(std::string_view AValue) {
  if (AValue == SourceText_) return;
  SourceText_.assign(AValue);
  Parse();
}

void TKvNetscapeCookie::Parse() {
  rtl::StringList attributes;
  SplitAttributes(SourceText_, attributes);
  // The first attribute is the cookie itself; a text of nothing but line breaks
  // may leave no line at all.
  Name_.clear();
  Value_.clear();
  if (!attributes.Empty()) {
    Name_ = attributes.Names(0);
    Value_ = attributes.Values(Name_);
    attributes.Delete(0);
  }
  UpperCaseNames(attributes);
  LoadAttributes(attributes);
}

void TKvNetscapeCookie::SetExpiryText(std::string_view AValue) {
  ExpiryText_.assign(AValue);
}

std::string TKvNetscapeCookie::ComposeCookie() const {
  std::string text;
  AppendAttribute(Name_, Value_, text);
  AppendAttribute("path", Path_, text);
  if (Style_ == TKvCookieStyle::csNetscape) AppendAttribute("expires", ExpiryText_, text);
  AppendAttribute("domain", Domain_, text);
  if (Secure_) AppendFlag("secure", text);
  if (HttpOnly_) AppendFlag("HttpOnly", text);
  AppendAttribute("SameSite", SameSite_, text);
  return text;
}

void TKvNetscapeCookie::LoadAttributes(const rtl::StringList& AAttributes) {
  std::string path = AAttributes.Values("PATH");
  if (path.empty()) {
    path = "/";
  } else {
    // A lone quote leaves an empty path, as a pair of quotes does.
    if (path.front() == '"') path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();
  }
  Path_ = std::move(path);
  SetExpiryText(AAttributes.Values("EXPIRES"));
  Domain_ = AAttributes.Values("DOMAIN");
  Secure_ = AAttributes.IndexOf("SECURE") >= 0;
  HttpOnly_ = AAttributes.IndexOf("HTTPONLY") >= 0;
  SameSite_ = AAttributes.Values("SAMESITE");
}

bool TKvNetscapeCookie::AcceptsHost(std::string_view AHost) const {
  if (IsIPv4Text(AHost)) return AHost == Domain_;
  if (IsHostText(AHost)) {
    if (RightChars(AHost, static_cast<std::int64_t>(Domain_.size())) != Domain_) return false;
    // "example.com" covers "www.example.com" but not "badexample.com".
    return Domain_.empty() || Domain_.size() == AHost.size() || Domain_.front() == '.' ||
           AHost[AHost.size() - Domain_.size() - 1] == '.';
  }
  return TextMatches(Domain_, DomainPart(AHost));
}

void TKvNetscapeCookie::Assign(const rtl::CollectionItem& ASource) {
  const auto* source = dynamic_cast<const TKvCookieRFC2109*>(&ASource);
  if (source == nullptr) return;
  std::string text = source->ComposeCookie();
  const TKvCookieStyle style = source->Style();
  // Parsed even when the text equals the last one parsed: fields set since then
  // must not survive a copy.
  SourceText_ = std::move(text);
  Parse();
  Style_ = style;
}

// TKvCookieRFC2109

TKvCookieRFC2109::TKvCookieRFC2109(rtl::Collection* ACollection) : TKvNetscapeCookie(ACollection) {
  SetStyle(TKvCookieStyle::csRFC2109);
}

void TKvCookieRFC2109::SetExpiryText(std::string_view AValue) {
  if (!AValue.empty()) {
    try {
      const TDateTime expiry = InternetDateToLocal(AValue);
      // 0 is what an unreadable date answers.
      if (expiry != 0) {
        const double seconds = (DayCount(expiry) - DayCount(TKvSysLinux::Now())) * kSecondsPerDay;
        MaxAgeSeconds_ = static_cast<std::int64_t>(std::trunc(seconds));
      }
    } catch (const rtl::Exception&) {
      // The zone could not be read: the max-age stays as it was.
    }
  }
  TKvNetscapeCookie::SetExpiryText(AValue);
}

std::string TKvCookieRFC2109::ComposeCookie() const {
  std::string text = TKvNetscapeCookie::ComposeCookie();
  if (MaxAgeSeconds_ >= 0 && ExpiryText().empty()) {
    AppendAttribute("max-age", rtl::IntToStr(MaxAgeSeconds_), text);
  }
  AppendAttribute("comment", Comment_, text);
  AppendAttribute("version", Version_, text);
  return text;
}

void TKvCookieRFC2109::LoadAttributes(const rtl::StringList& AAttributes) {
  TKvNetscapeCookie::LoadAttributes(AAttributes);
  MaxAgeSeconds_ = ReadMaxAge(AAttributes.Values("MAX-AGE"));
  Version_ = AAttributes.Values("VERSION");
  Comment_ = AAttributes.Values("COMMENT");
  if (ExpiryText().empty()) {
    SetStyle(TKvCookieStyle::csNetscape);
    if (MaxAgeSeconds_ >= 0) {
      const TDateTime utc = TKvSysLinux::Now() - TKvSysLinux::UtcOffset() +
                            static_cast<double>(MaxAgeSeconds_) / kSecondsPerDay;
      SetExpiryText(FormatHttpDate(utc));
    }
  }
}

// TKvServerCookie

TKvServerCookie::TKvServerCookie(rtl::Collection* ACollection) : TKvCookieRFC2109(ACollection) {
  SetStyle(TKvCookieStyle::csNetscape);
}

std::string TKvServerCookie::ComposeCookie() const {
  if (MaxAgeSeconds() >= 0) {
    const TDateTime utc = TKvSysLinux::Now() + LocalToUtcOffset() +
                          static_cast<double>(MaxAgeSeconds()) / kSecondsPerDay;
    StoreExpiryText(FormatCookieDate(utc));
  }
  return TKvCookieRFC2109::ComposeCookie();
}

// TKvCookieList

TKvCookieNames* TKvCookieList::CookieNames(int AIndex) const {
  return dynamic_cast<TKvCookieNames*>(Objects(AIndex).get());
}

// TKvCookies

TKvCookies::TKvCookies(rtl::Component* AOwner) : rtl::OwnedCollection<TKvCookieRFC2109>(AOwner) {}

TKvCookies::~TKvCookies() {
  // The cookies leave while the index and its lock they update still exist.
  Clear();
}

TKvCookieRFC2109& TKvCookies::CookieAt(int AIndex) const {
  return dynamic_cast<TKvCookieRFC2109&>(ItemAt(AIndex));
}

TKvCookieRFC2109& TKvCookies::AddCookieFromText(std::string_view AText) {
  TKvCookieRFC2109& cookie = NewCookie();
  cookie.SetSourceText(AText);
  return cookie;
}

int TKvCookies::FindCookie(int AFirstIndex, std::string_view AName) const {
  for (int i = AFirstIndex < 0 ? 0 : AFirstIndex; i < Count(); ++i) {
    if (TextMatches(Items(i).Name(), AName)) return i;
  }
  return -1;
}

TKvCookieList& TKvCookies::LockByDomain(TKvCookieAccess AAccess) {
  std::call_once(ByDomainMade_, [this] {
    CookiesByDomain_ = std::make_unique<TKvCookieList>();
    ByDomainLock_ = std::make_unique<rtl::MultiReadExclusiveWrite>();
  });
  if (AAccess == TKvCookieAccess::caRead) {
    ByDomainLock_->BeginRead();
  } else {
    ByDomainLock_->BeginWrite();
  }
  return *CookiesByDomain_;
}

void TKvCookies::UnlockByDomain(TKvCookieAccess AAccess) {
  if (AAccess == TKvCookieAccess::caRead) {
    ByDomainLock_->EndRead();
  } else {
    ByDomainLock_->EndWrite();
  }
}

// TKvServerCookies

TKvServerCookie& TKvServerCookies::NewServerCookie() {
  return static_cast<TKvServerCookie&>(Append(std::make_unique<TKvServerCookie>(this)));
}

bool IsCookiePathOf(std::string_view ACookiePath, std::string_view ARequestPath) {
  if (!ARequestPath.starts_with(ACookiePath)) return false;
  return ARequestPath.size() == ACookiePath.size() || ACookiePath.ends_with('/') ||
         ARequestPath[ACookiePath.size()] == '/';
}

}  // namespace kiv
