#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "http/authentication.h"
#include "http/header_list.h"
#include "rtl/date_time.h"
#include "rtl/string_list.h"

namespace kiv {

struct TKvHTTPRequestHead;

// The headers whose first values the typed properties of a request load, in the
// order LoadRequestValues takes them: the entity's first, then the request's own.
inline constexpr std::size_t KvEntityHeaderCount = 11;
inline constexpr std::string_view KvRequestHeaderNames[] = {
    "Connection",     "Content-Version", "Content-Encoding", "Content-Language",
    "Content-Type",   "Content-Length",  "Content-Range",    "Date",
    "Last-Modified",  "Expires",         "Pragma",           "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language",  "Host",
    "From",           "Referer",         "User-Agent",       "Range"};
inline constexpr std::size_t KvRequestHeaderCount = std::size(KvRequestHeaderNames);
// Where a name sits among them.
consteval std::size_t KvRequestHeaderSlot(std::string_view AName) {
  for (std::size_t i = 0; i < KvRequestHeaderCount; ++i) {
    if (KvRequestHeaderNames[i] == AName) return i;
  }
  throw "not a name the typed properties load";
}
inline constexpr std::size_t KvContentLengthSlot = KvRequestHeaderSlot("Content-Length");

// A list of a message (lines, cookies) made when it is first asked for: a
// message is made for every request and every answer, and most never use some
// of their lists.
template <class T>
class TKvOnDemand {
 public:
  T& Get() const {
    if (!List_) List_.emplace();
    return *List_;
  }
  // The list, or nothing when nobody asked for it yet: a reader that only
  // looks at what is there need not make it.
  const T* IfMade() const { return List_ ? &*List_ : nullptr; }
  void Clear() {
    if (List_) List_->Clear();
  }

 private:
  mutable std::optional<T> List_;
};

// The headers an HTTP request and response share, as typed properties over the
// raw header block RawHeaderLines. LoadFromRawHeaders fills the properties from
// the block, StoreToRawHeaders rebuilds the block from them; nothing else keeps
// the two in step. Dates are TDateTime, 0 meaning not set.
//
// ResetFields is the construction hook: create these objects (and every class
// derived from them) with NewComponent<T>(), which constructs and then runs
// InitializeComponent, so the most derived ResetFields sets the defaults. A
// header object belongs to its message and is used by the one thread serving it.
class TKvEntityHeaderInfo {
 public:
  TKvEntityHeaderInfo();
  virtual ~TKvEntityHeaderInfo() = default;
  TKvEntityHeaderInfo(const TKvEntityHeaderInfo&) = delete;
  TKvEntityHeaderInfo& operator=(const TKvEntityHeaderInfo&) = delete;

  // Runs ResetFields the first time it is called; NewComponent calls it.
  void InitializeComponent() {
    if (initialized_) return;
    initialized_ = true;
    ResetFields();
  }

  // Copies what ASource's class copies into a header object (see AssignTo).
  void Assign(const TKvEntityHeaderInfo& ASource);

  // Never raise for a malformed value: numbers that do not read load as -1
  // (length) or 0 (ranges), dates that do not read as 0.
  virtual void LoadFromRawHeaders();
  virtual void StoreToRawHeaders();
  virtual void ResetFields();

  const std::string& CacheControl() const { return CacheControl_; }
  void SetCacheControl(std::string AValue) { CacheControl_ = std::move(AValue); }
  const std::string& Connection() const {
    TakePendingHead();
    return Connection_;
  }
  void SetConnection(std::string AValue) {
    TakePendingHead();
    Connection_ = std::move(AValue);
  }
  const std::string& ContentEncoding() const {
    TakePendingHead();
    return ContentEncoding_;
  }
  void SetContentEncoding(std::string AValue) {
    TakePendingHead();
    ContentEncoding_ = std::move(AValue);
  }
  const std::string& ContentLanguage() const {
    TakePendingHead();
    return ContentLanguage_;
  }
  void SetContentLanguage(std::string AValue) {
    TakePendingHead();
    ContentLanguage_ = std::move(AValue);
  }
  // -1: no length.
  std::int64_t ContentLength() const {
    TakePendingHead();
    return ContentLength_;
  }
  void SetContentLength(std::int64_t AValue) {
    TakePendingHead();
    ContentLength_ = AValue;
    ContentLengthGiven_ = AValue >= 0;
  }
  std::int64_t ContentRangeEnd() const {
    TakePendingHead();
    return ContentRangeEnd_;
  }
  void SetContentRangeEnd(std::int64_t AValue) {
    TakePendingHead();
    ContentRangeEnd_ = AValue;
  }
  std::int64_t ContentRangeStart() const {
    TakePendingHead();
    return ContentRangeStart_;
  }
  void SetContentRangeStart(std::int64_t AValue) {
    TakePendingHead();
    ContentRangeStart_ = AValue;
  }
  std::int64_t ContentRangeInstanceLength() const {
    TakePendingHead();
    return ContentRangeInstanceLength_;
  }
  void SetContentRangeInstanceLength(std::int64_t AValue) {
    TakePendingHead();
    ContentRangeInstanceLength_ = AValue;
  }
  const std::string& ContentType() const {
    TakePendingHead();
    return ContentType_;
  }
  void SetContentType(std::string AValue) {
    TakePendingHead();
    ContentType_ = std::move(AValue);
  }
  const std::string& ContentVersion() const {
    TakePendingHead();
    return ContentVersion_;
  }
  void SetContentVersion(std::string AValue) {
    TakePendingHead();
    ContentVersion_ = std::move(AValue);
  }
  // Lines added after the typed headers when storing, as they are.
  TKvHeaderList& CustomHeaders() { return CustomHeaders_.Get(); }
  const TKvHeaderList& CustomHeaders() const { return CustomHeaders_.Get(); }
  void SetCustomHeaders(const rtl::StringList& AValue) { CustomHeaders_.Get().Assign(AValue); }
  TDateTime Date() const {
    TakePendingHead();
    return Date_;
  }
  void SetDate(TDateTime AValue) {
    TakePendingHead();
    Date_ = AValue;
  }
  TDateTime Expires() const {
    TakePendingHead();
    return Expires_;
  }
  void SetExpires(TDateTime AValue) {
    TakePendingHead();
    Expires_ = AValue;
  }
  TDateTime LastModified() const {
    TakePendingHead();
    return LastModified_;
  }
  void SetLastModified(TDateTime AValue) {
    TakePendingHead();
    LastModified_ = AValue;
  }
  const std::string& Pragma() const {
    TakePendingHead();
    return Pragma_;
  }
  void SetPragma(std::string AValue) {
    TakePendingHead();
    Pragma_ = std::move(AValue);
  }

  // The header block itself; folded at 1024 columns when written through HeaderValue.
  TKvHeaderList& RawHeaderLines() { return TakeRawHeaderLines(); }
  const TKvHeaderList& RawHeaderLines() const { return TakeRawHeaderLines(); }
  // The lines RawHeaderLines is to hold, copied into it the first time it is
  // asked for: most answers never look at the block a request came with. The
  // caller keeps the lines (and what they view) alive as long as this object.
  void SetPendingLines(std::span<const std::string_view> ALines) { PendingLines_ = ALines; }

  // Set by SetContentLength and LoadFromRawHeaders to (length >= 0); a reset
  // leaves it as it is.
  bool ContentLengthGiven() const {
    TakePendingHead();
    return ContentLengthGiven_;
  }
  bool ContentRangeGiven() const { return ContentRangeEnd() > 0; }
  bool ContentRangeInstanceGiven() const { return ContentRangeInstanceLength() > 0; }

  // The typed properties are loaded from AHead (the first value of each name
  // of KvRequestHeaderNames, and the body's length as its parser framed it)
  // the first time one of them is read or set: most handlers look at few of
  // them, or none. The caller keeps AHead alive as long as this object.
  void SetPendingHead(const TKvHTTPRequestHead* AHead) { PendingHead_ = AHead; }

 protected:
  // For an object whose every typed property its maker loads at once: the
  // defaults ResetFields would set first would only be overwritten.
  void SkipResetFields() { initialized_ = true; }
  // Whether RawHeaderLines folds a value written through it (see
  // TKvHeaderList::FoldOnWrite), from when the block is made.
  void SetRawFoldOnWrite(bool AValue);
  // CustomHeaders when something asked for them, else nothing.
  const TKvHeaderList* CustomHeadersIfMade() const { return CustomHeaders_.IfMade(); }
  // Copies into ADest what this class shares with it: the raw lines, the content
  // description except Connection, and the dates. CacheControl, Connection,
  // Pragma, CustomHeaders and ContentLengthGiven stay as they are.
  virtual void AssignTo(TKvEntityHeaderInfo& ADest) const;
  // Fills the entity's properties from the values of the first
  // KvEntityHeaderCount names of KvRequestHeaderNames (empty: no such header).
  void LoadEntityValues(std::span<const std::string_view> AValues);
  // Loads a pending head first, if there is one: whatever reads or writes the
  // typed properties' members itself calls this before.
  void TakePendingHead() const {
    if (PendingHead_ != nullptr) [[unlikely]]
      LoadPendingHead();
  }
  // The values of a pending head (see LoadRequestValues): the entity's here.
  virtual void LoadHeadValues(std::span<const std::string_view, KvRequestHeaderCount> AValues) {
    LoadEntityValues(AValues);
  }

 private:
  std::string CacheControl_;
  std::string Connection_;
  std::string ContentEncoding_;
  std::string ContentLanguage_;
  std::int64_t ContentLength_ = -1;
  bool ContentLengthGiven_ = false;
  std::int64_t ContentRangeEnd_ = 0;
  std::int64_t ContentRangeStart_ = 0;
  std::int64_t ContentRangeInstanceLength_ = 0;
  std::string ContentType_;
  std::string ContentVersion_;
  TDateTime Date_ = 0;
  TDateTime Expires_ = 0;
  TDateTime LastModified_ = 0;
  std::string Pragma_;
  void TakePendingLines() const {
    if (!PendingLines_.empty()) [[unlikely]]
      FillPendingLines();
  }
  void FillPendingLines() const;

  // In place rather than separate allocations: one of these objects is built
  // for every request and every response.
  TKvOnDemand<TKvHeaderList> CustomHeaders_;
  // Made, and filled from PendingLines_, when first asked for, also through a
  // const path.
  mutable std::optional<TKvHeaderList> RawHeaderLines_;
  bool RawFoldOnWrite_ = true;
  void MakeRawHeaderLines() const;
  TKvHeaderList& TakeRawHeaderLines() const {
    if (!RawHeaderLines_) MakeRawHeaderLines();
    TakePendingLines();
    return *RawHeaderLines_;
  }
  mutable std::span<const std::string_view> PendingLines_;
  void LoadPendingHead() const;
  mutable const TKvHTTPRequestHead* PendingHead_ = nullptr;
  bool initialized_ = false;
};

// The headers of a request. Username, Password and BasicAuthentication are only
// written (as "Authorization"), never loaded: a server decodes the credentials
// of a request itself.
class TKvRequestHeaderInfo : public TKvEntityHeaderInfo {
 public:
  TKvRequestHeaderInfo() = default;

  void LoadFromRawHeaders() override;
  // Raises what the authentication scheme raises.
  void StoreToRawHeaders() override;
  void ResetFields() override;
  // What LoadFromRawHeaders does once it has the first value of each name of
  // KvRequestHeaderNames (empty: no such header), for a reader that found them
  // itself.
  void LoadRequestValues(std::span<const std::string_view, KvRequestHeaderCount> AValues);

  const std::string& Accept() const {
    TakePendingHead();
    return Accept_;
  }
  void SetAccept(std::string AValue) {
    TakePendingHead();
    Accept_ = std::move(AValue);
  }
  const std::string& AcceptCharSet() const {
    TakePendingHead();
    return AcceptCharSet_;
  }
  void SetAcceptCharSet(std::string AValue) {
    TakePendingHead();
    AcceptCharSet_ = std::move(AValue);
  }
  const std::string& AcceptEncoding() const {
    TakePendingHead();
    return AcceptEncoding_;
  }
  void SetAcceptEncoding(std::string AValue) {
    TakePendingHead();
    AcceptEncoding_ = std::move(AValue);
  }
  const std::string& AcceptLanguage() const {
    TakePendingHead();
    return AcceptLanguage_;
  }
  void SetAcceptLanguage(std::string AValue) {
    TakePendingHead();
    AcceptLanguage_ = std::move(AValue);
  }
  bool BasicAuthentication() const { return BasicAuthentication_; }
  void SetBasicAuthentication(bool AValue) { BasicAuthentication_ = AValue; }
  const std::string& Host() const {
    TakePendingHead();
    return Host_;
  }
  void SetHost(std::string AValue) {
    TakePendingHead();
    Host_ = std::move(AValue);
  }
  const std::string& From() const {
    TakePendingHead();
    return From_;
  }
  void SetFrom(std::string AValue) {
    TakePendingHead();
    From_ = std::move(AValue);
  }
  const std::string& Password() const { return Password_; }
  void SetPassword(std::string AValue) { Password_ = std::move(AValue); }
  const std::string& Referer() const {
    TakePendingHead();
    return Referer_;
  }
  void SetReferer(std::string AValue) {
    TakePendingHead();
    Referer_ = std::move(AValue);
  }
  const std::string& UserAgent() const {
    TakePendingHead();
    return UserAgent_;
  }
  void SetUserAgent(std::string AValue) {
    TakePendingHead();
    UserAgent_ = std::move(AValue);
  }
  const std::string& Username() const { return Username_; }
  void SetUsername(std::string AValue) { Username_ = std::move(AValue); }
  const std::string& ProxyConnection() const { return ProxyConnection_; }
  void SetProxyConnection(std::string AValue) { ProxyConnection_ = std::move(AValue); }
  // The byte ranges without their unit: "0-499" for "bytes=0-499".
  const std::string& Range() const {
    TakePendingHead();
    return Range_;
  }
  void SetRange(std::string AValue) {
    TakePendingHead();
    Range_ = std::move(AValue);
  }

  // The scheme that writes "Authorization", or nullptr. A store with
  // BasicAuthentication set and no handler creates a Basic one from Username and
  // Password and keeps it, so later stores send those first credentials.
  TKvAuthentication* AuthHandler() const { return AuthHandler_.get(); }
  void SetAuthHandler(std::unique_ptr<TKvAuthentication> AValue) {
    AuthHandler_ = std::move(AValue);
  }

 protected:
  // Request into request copies only the request's own accept, identity,
  // credential and range fields; into any other header object, the entity's.
  void AssignTo(TKvEntityHeaderInfo& ADest) const override;
  void LoadHeadValues(std::span<const std::string_view, KvRequestHeaderCount> AValues) override {
    LoadRequestValues(AValues);
  }

 private:
  std::string AuthorizationText();

  std::string Accept_;
  std::string AcceptCharSet_;
  std::string AcceptEncoding_;
  std::string AcceptLanguage_;
  bool BasicAuthentication_ = false;
  std::string Host_;
  std::string From_;
  std::string Password_;
  std::string Referer_;
  std::string UserAgent_;
  std::string Username_;
  std::string ProxyConnection_;
  std::string Range_;
  // Declared last so that it goes first.
  std::unique_ptr<TKvAuthentication> AuthHandler_;
};

// The headers of a response. Location, Server, ProxyConnection and the two
// challenge lists are loaded but not stored: the server's response writes the
// ones it sends itself.
class TKvResponseHeaderInfo : public TKvEntityHeaderInfo {
 public:
  TKvResponseHeaderInfo() = default;

  void LoadFromRawHeaders() override;
  void StoreToRawHeaders() override;
  void ResetFields() override;

  // The Content-Range value of the range properties ("bytes 0-499/1234",
  // "bytes */1234", a "*" for what is not given); empty when neither is.
  std::string ContentRangeText() const;

  const std::string& AcceptRanges() const { return AcceptRanges_; }
  void SetAcceptRanges(std::string AValue) { AcceptRanges_ = std::move(AValue); }
  const std::string& Location() const { return Location_; }
  void SetLocation(std::string AValue) { Location_ = std::move(AValue); }
  const std::string& ProxyConnection() const { return ProxyConnection_; }
  void SetProxyConnection(std::string AValue) { ProxyConnection_ = std::move(AValue); }
  // One challenge per line.
  TKvHeaderList& ProxyAuthenticate() { return ProxyAuthenticate_.Get(); }
  const TKvHeaderList& ProxyAuthenticate() const { return ProxyAuthenticate_.Get(); }
  void SetProxyAuthenticate(const rtl::StringList& AValue) {
    ProxyAuthenticate_.Get().Assign(AValue);
  }
  const std::string& Server() const { return Server_; }
  void SetServer(std::string AValue) { Server_ = std::move(AValue); }
  TKvHeaderList& WWWAuthenticate() { return WWWAuthenticate_.Get(); }
  const TKvHeaderList& WWWAuthenticate() const { return WWWAuthenticate_.Get(); }
  void SetWWWAuthenticate(const rtl::StringList& AValue) { WWWAuthenticate_.Get().Assign(AValue); }

 private:
  std::string AcceptRanges_;
  std::string Location_;
  std::string ProxyConnection_;
  TKvOnDemand<TKvHeaderList> ProxyAuthenticate_;
  std::string Server_;
  TKvOnDemand<TKvHeaderList> WWWAuthenticate_;
};

}  // namespace kiv
