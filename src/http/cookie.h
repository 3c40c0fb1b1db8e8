#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rtl/collection.h"
#include "rtl/component.h"
#include "rtl/date_time.h"
#include "rtl/locks.h"
#include "rtl/string_list.h"

namespace kiv {

// Whether a composed cookie carries its expiry as an "expires" attribute.
enum class TKvCookieStyle { csNetscape, csRFC2109 };

// How LockByDomain takes the by-domain lock.
enum class TKvCookieAccess { caRead, caReadWrite };

// "Sun, 6-Nov-1994 08:49:37 GMT": the value as it stands, no zone conversion, the
// day of the month without a leading zero. A value outside years 1..9999 (or not a
// number) raises rtl::ERangeError.
std::string FormatCookieDate(TDateTime AValue);

// Whether a cookie set for ACookiePath goes with a request for ARequestPath, as
// clients decide it: the same path, or one below it at a "/" ("/a" covers
// "/a/b" but not "/ab").
bool IsCookiePathOf(std::string_view ACookiePath, std::string_view ARequestPath);

// One cookie as a "Cookie" header piece or a "Set-Cookie" value carries it. A
// cookie made by a collection is owned by it and leaves it when freed; one made
// with no collection belongs to whoever made it. Used by the one thread that owns
// its collection.
//
// Parsing is total: any bytes give some cookie, in time linear in their length.
class TKvNetscapeCookie : public rtl::CollectionItem {
 public:
  // A non-null ACollection is passed only by the collection that appends the cookie.
  explicit TKvNetscapeCookie(rtl::Collection* ACollection = nullptr);
  ~TKvNetscapeCookie() override;

  // The text the cookie was last parsed from; writing a different text parses it.
  const std::string& SourceText() const { return SourceText_; }
  void SetSourceText(std::string_view AValue);

  const std::string& Name() const { return Name_; }
  void SetName(std::string AValue) { Name_ = std::move(AValue); }
  const std::string& Value() const { return Value_; }
  void SetValue(std::string AValue) { Value_ = std::move(AValue); }
  const std::string& Path() const { return Path_; }
  void SetPath(std::string AValue) { Path_ = std::move(AValue); }
  const std::string& Domain() const { return Domain_; }
  void SetDomain(std::string AValue) { Domain_ = std::move(AValue); }
  // The expires attribute, kept as text.
  const std::string& ExpiryText() const { return ExpiryText_; }
  virtual void SetExpiryText(std::string_view AValue);
  bool Secure() const { return Secure_; }
  void SetSecure(bool AValue) { Secure_ = AValue; }
  // Keeps the cookie from the page's scripts.
  bool HttpOnly() const { return HttpOnly_; }
  void SetHttpOnly(bool AValue) { HttpOnly_ = AValue; }
  // "Strict", "Lax" or "None" as sent; empty leaves the attribute out.
  const std::string& SameSite() const { return SameSite_; }
  void SetSameSite(std::string AValue) { SameSite_ = std::move(AValue); }
  TKvCookieStyle Style() const { return Style_; }
  void SetStyle(TKvCookieStyle AValue) { Style_ = AValue; }

  // "name=value; path=...; expires=...; domain=...; secure; HttpOnly;
  // SameSite=...", leaving out empty attributes. An empty value leaves out the
  // name too.
  virtual std::string ComposeCookie() const;
  // The value of a "Set-Cookie" header.
  virtual std::string ServerText() const { return ComposeCookie(); }
  // The piece of a "Cookie" header: name=value.
  virtual std::string ClientText() const { return Name_ + "=" + Value_; }
  // Takes the attributes from a list of NAME=value lines, names upper-cased.
  virtual void LoadAttributes(const rtl::StringList& AAttributes);
  // Whether the cookie's domain covers AHost. An IPv4 host must equal the domain;
  // a host name must end with it at a label boundary; a host starting with "."
  // must equal it ignoring case.
  virtual bool AcceptsHost(std::string_view AHost) const;

  // From a TKvCookieRFC2109 (or a descendant): parses the source's composed text
  // and takes its style. Any other source is ignored.
  void Assign(const rtl::CollectionItem& ASource) override;

 protected:
  // Stores without the setter's side effects; a server cookie refreshes its expiry
  // each time it is composed.
  void StoreExpiryText(std::string AValue) const { ExpiryText_ = std::move(AValue); }

 private:
  void Parse();

  std::string SourceText_;
  std::string Name_;
  std::string Value_;
  std::string Path_;
  std::string Domain_;
  mutable std::string ExpiryText_;
  bool Secure_ = false;
  bool HttpOnly_ = false;
  std::string SameSite_;
  TKvCookieStyle Style_ = TKvCookieStyle::csNetscape;
};

// A cookie that also knows max-age, version and comment. Written without
// "expires" unless it has no expiry of its own (then it switches to csNetscape).
class TKvCookieRFC2109 : public TKvNetscapeCookie {
 public:
  explicit TKvCookieRFC2109(rtl::Collection* ACollection = nullptr);

  // Seconds the cookie lives from now; -1: not set.
  std::int64_t MaxAgeSeconds() const { return MaxAgeSeconds_; }
  void SetMaxAgeSeconds(std::int64_t AValue) { MaxAgeSeconds_ = AValue; }
  const std::string& Version() const { return Version_; }
  void SetVersion(std::string AValue) { Version_ = std::move(AValue); }
  const std::string& Comment() const { return Comment_; }
  void SetComment(std::string AValue) { Comment_ = std::move(AValue); }

  // Also sets MaxAgeSeconds to the whole seconds from now to the date, when the
  // text is a readable date; otherwise MaxAgeSeconds stays as it is.
  void SetExpiryText(std::string_view AValue) override;
  // Adds max-age (when set and there is no expiry text), comment and version.
  std::string ComposeCookie() const override;
  // Reads MAX-AGE (32-bit decimal, else -1), VERSION and COMMENT. A cookie without
  // an expiry takes csNetscape and, given a max-age, an HTTP-date expiry in UTC.
  // Raises what TKvSysLinux::UtcOffset raises when the zone cannot be read.
  void LoadAttributes(const rtl::StringList& AAttributes) override;

 private:
  std::int64_t MaxAgeSeconds_ = -1;
  std::string Version_;
  std::string Comment_;
};

// The cookie a server sends: written with style csNetscape, its max-age turned
// into an "expires" date in the cookie date format each time it is composed.
class TKvServerCookie : public TKvCookieRFC2109 {
 public:
  explicit TKvServerCookie(rtl::Collection* ACollection = nullptr);

  // Raises what LocalToUtcOffset raises, and rtl::ERangeError for an expiry beyond
  // the year 9999.
  std::string ComposeCookie() const override;
};

// The cookie names of one domain: the object of a line of TKvCookieList.
class TKvCookieNames : public rtl::StringList, public rtl::Object {};

// One line per domain; the line's object is that domain's TKvCookieNames.
class TKvCookieList : public rtl::StringList {
 public:
  // The names of the domain at AIndex; nullptr when the line carries none. An index
  // outside the list raises EListError.
  TKvCookieNames* CookieNames(int AIndex) const;
};

// The cookies of one message, in order. Used by the thread serving the message;
// only the by-domain index has a lock, a many-readers/one-writer lock that each
// cookie takes for writing when it is freed. That lock is not re-entrant: do not
// free a cookie of this collection while holding LockByDomain.
class TKvCookies : public rtl::OwnedCollection<TKvCookieRFC2109> {
 public:
  explicit TKvCookies(rtl::Component* AOwner = nullptr);
  ~TKvCookies() override;

  // An index outside the collection raises EListError; an item that is not a
  // TKvCookieRFC2109 raises std::bad_cast.
  TKvCookieRFC2109& CookieAt(int AIndex) const;
  TKvCookieRFC2109& NewCookie() { return Add(); }
  // A new TKvCookieRFC2109 parsed from AText, whatever the collection's class.
  TKvCookieRFC2109& AddCookieFromText(std::string_view AText);
  // Index of the first cookie from AFirstIndex on named AName ignoring case; -1
  // when there is none. A negative AFirstIndex searches from the start.
  int FindCookie(int AFirstIndex, std::string_view AName) const;

  // Takes the by-domain lock for reading or writing and answers the index it guards;
  // UnlockByDomain with the same access releases it.
  TKvCookieList& LockByDomain(TKvCookieAccess AAccess);
  void UnlockByDomain(TKvCookieAccess AAccess);

 private:
  std::unique_ptr<TKvCookieList> CookiesByDomain_;
  std::unique_ptr<rtl::MultiReadExclusiveWrite> ByDomainLock_;
};

// The cookies of a request or a response.
class TKvServerCookies : public TKvCookies {
 public:
  using TKvCookies::TKvCookies;

  TKvServerCookie& NewServerCookie();
};

}  // namespace kiv
