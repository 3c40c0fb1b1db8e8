/*
 * Maps HTTP header values to and from typed properties on header objects. Values arrive as spans
 * of first values in KvRequestHeaderNames order: the entity's eleven names come first, then the
 * request's own. They can come from the raw block, from a parsed request head, or from a reader
 * that found them itself. A pending head or set of pending lines is loaded the first time a
 * property or the block is touched. Numbers are read by a decimal reader that checks for overflow,
 * and text that does not read falls back to -1 or 0 instead of raising. Storing clears the block
 * and writes only the properties that are set.
 */
#include "http/header_info.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>

#include "core/system_services.h"
#include "http/internet_date.h"
#include "http/request_parser.h"
#include "rtl/exception.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// A property loaded from a header's value: most headers are absent, and most
// properties are empty already.
void LoadText(std::string& VField, std::string_view AValue) {
  // The result equals AValue either way; the assign is skipped only when both are empty.
  if (!AValue.empty() || !VField.empty()) VField.assign(AValue.data(), AValue.size());
}

// Seconds become days: an Expires of "3600" adds 3600 / 86400 ≈ 0.0417 to Now.
constexpr double kSecondsPerDay = 86400.0;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// An optionally signed run of decimal digits with optional blanks around it,
// within AMin..AMax. Only plain decimals: a length that one program reads as
// hexadecimal and another as decimal lets the two disagree on where a body ends.
// Digits are added with an overflow check, so any length of input is safe.
bool ReadDecimal(std::string_view AText, std::int64_t AMin, std::int64_t AMax,
                 std::int64_t& VValue) {
  AText = rtl::TrimView(AText);
  bool negative = false;
  if (!AText.empty() && (AText.front() == '+' || AText.front() == '-')) {
    negative = AText.front() == '-';
    AText.remove_prefix(1);
  }
  // A lone sign, or blanks only, is not a number.
  if (AText.empty()) return false;
  // The largest magnitude allowed on this side of zero.
  const std::uint64_t limit = negative
                                  ? (AMin < 0 ? static_cast<std::uint64_t>(-(AMin + 1)) + 1 : 0)
                                  : (AMax > 0 ? static_cast<std::uint64_t>(AMax) : 0);
  // The negative limit is built as -(AMin + 1) + 1 so that AMin = INT64_MIN gives 2^63 without
  // negating a value that has no positive counterpart.
  std::uint64_t magnitude = 0;
  for (const char c : AText) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This keeps magnitude * 10 + digit within limit. With limit 2147483647, magnitude 214748364
    // and digit 8, (2147483647 - 8) / 10 = 214748363, so the digit is refused. The digit > limit
    // test covers limits below 9, such as 0.
    if (digit > limit || magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // The magnitude is negated as -(m - 1) - 1, so 2^63 lands on INT64_MIN without overflow; "-0"
    // gives 0.
    VValue = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  } else {
    VValue = static_cast<std::int64_t>(magnitude);
  }
  // This is still needed when the range excludes zero. In that case a limit of 0 lets "0" through
  // the loop. VValue is then already set even though false is returned.
  return VValue >= AMin && VValue <= AMax;
}

// Anything that does not read, "*" included, gives 0.
std::int64_t RangeNumber(std::string_view AText) {
  std::int64_t value = 0;
  return ReadDecimal(AText, kInt64Min, kInt64Max, value) ? value : 0;
}

// The text before the first ADelim, taken off the front of VInput together with
// the delimiter; all of VInput when there is none.
std::string_view CutView(std::string_view& VInput, std::string_view ADelim) {
  const std::size_t hit = VInput.find(ADelim);
  const std::string_view piece = VInput.substr(0, hit);
  // With no delimiter, substr keeps the whole input and all of it is consumed.
  VInput.remove_prefix(hit == std::string_view::npos ? VInput.size() : hit + ADelim.size());
  return piece;
}

// Writes the header only when there is something to write.
void PutText(TKvHeaderList& VLines, std::string_view AName, std::string_view AValue) {
  if (!AValue.empty()) VLines.SetHeaderValue(AName, AValue);
}

void PutDate(TKvHeaderList& VLines, std::string_view AName, TDateTime AValue) {
  // A date of 0 or less is "not set" and is not written.
  if (AValue > 0) VLines.SetHeaderValue(AName, FormatHttpDate(AValue));
}

}  // namespace

// ---- entity ----

TKvEntityHeaderInfo::TKvEntityHeaderInfo() = default;

void TKvEntityHeaderInfo::MakeRawHeaderLines() const {
  TKvHeaderList& raw = RawHeaderLines_.emplace();
  // The fold setting is taken from RawFoldOnWrite_, so a setting made before the block exists
  // applies once it is made.
  raw.SetFoldWidth(1024);
  raw.SetFoldOnWrite(RawFoldOnWrite_);
}

void TKvEntityHeaderInfo::SetRawFoldOnWrite(bool AValue) {
  RawFoldOnWrite_ = AValue;
  if (RawHeaderLines_) RawHeaderLines_->SetFoldOnWrite(AValue);
}

void TKvEntityHeaderInfo::Assign(const TKvEntityHeaderInfo& ASource) {
  // The source's AssignTo is virtual, so the source's class decides what is copied.
  if (&ASource != this) ASource.AssignTo(*this);
}

void TKvEntityHeaderInfo::AssignTo(TKvEntityHeaderInfo& ADest) const {
  // Both pending heads are loaded first. Otherwise the source would copy unloaded defaults, and
  // the destination's head would later overwrite what is copied in.
  TakePendingHead();
  ADest.TakePendingHead();
  // Dropping the destination's pending lines keeps RawHeaderLines() from copying them in just
  // before Assign replaces them.
  ADest.PendingLines_ = {};
  ADest.RawHeaderLines().Assign(RawHeaderLines());
  ADest.ContentEncoding_ = ContentEncoding_;
  ADest.ContentLanguage_ = ContentLanguage_;
  ADest.ContentType_ = ContentType_;
  ADest.ContentVersion_ = ContentVersion_;
  ADest.ContentLength_ = ContentLength_;
  ADest.ContentRangeEnd_ = ContentRangeEnd_;
  ADest.ContentRangeStart_ = ContentRangeStart_;
  ADest.ContentRangeInstanceLength_ = ContentRangeInstanceLength_;
  ADest.Date_ = Date_;
  ADest.Expires_ = Expires_;
  ADest.LastModified_ = LastModified_;
}

void TKvEntityHeaderInfo::LoadPendingHead() const {
  // The head is cleared before it is used, so it loads only once even if something in the load
  // reaches TakePendingHead again.
  const TKvHTTPRequestHead& head = *std::exchange(PendingHead_, nullptr);
  std::string_view values[KvRequestHeaderCount];
  for (std::size_t i = 0; i < KvRequestHeaderCount; ++i) {
    // The Content-Length text is left empty here, because the length is taken from the parser's
    // framing below instead.
    if (i != KvContentLengthSlot) values[i] = head.LoadedValue(i);
  }
  // Only reading and writing the properties calls this: the object itself is
  // never one made const.
  auto& self = const_cast<TKvEntityHeaderInfo&>(*this);
  // LoadHeadValues is virtual, so a request object loads its own fields too.
  self.LoadHeadValues(values);
  // The length as the parser framed the body, in 64 bits.
  self.ContentLength_ = head.LengthGiven ? head.ContentLength : -1;
  self.ContentLengthGiven_ = self.ContentLength_ >= 0;
}

void TKvEntityHeaderInfo::FillPendingLines() const {
  // The span is cleared before the lines are added, so they are added only once.
  // TakeRawHeaderLines has already made the block, and each line is copied into its own string.
  const std::span<const std::string_view> lines = std::exchange(PendingLines_, {});
  for (const std::string_view line : lines) RawHeaderLines_->Add(std::string(line));
}

void TKvEntityHeaderInfo::LoadFromRawHeaders() {
  TakePendingHead();
  // Only the entity's names are read. The views below point into values, which outlive
  // LoadEntityValues, and LoadText copies from them.
  const std::span<const std::string_view> names(KvRequestHeaderNames, KvEntityHeaderCount);
  std::string values[KvEntityHeaderCount];
  RawHeaderLines().HeaderValues(names, values);
  std::string_view views[KvEntityHeaderCount];
  std::copy(std::begin(values), std::end(values), views);
  LoadEntityValues(views);
}

void TKvEntityHeaderInfo::LoadEntityValues(std::span<const std::string_view> AValues) {
  // A later access must not overwrite these values with those of a head set earlier.
  PendingHead_ = nullptr;
  KV_CHECK(AValues.size() >= KvEntityHeaderCount);
  LoadText(Connection_, AValues[0]);
  LoadText(ContentVersion_, AValues[1]);
  LoadText(ContentEncoding_, AValues[2]);
  LoadText(ContentLanguage_, AValues[3]);
  LoadText(ContentType_, AValues[4]);

  // A length outside 32 bits loads as no length at all, never as a wrapped one.
  std::int64_t length = -1;
  // A failed read can leave an out-of-range value in length, hence the reset. A negative value
  // that does read, such as "-5", is kept, and ContentLengthGiven is false.
  if (!ReadDecimal(AValues[KvContentLengthSlot], kInt32Min, kInt32Max, length)) length = -1;
  ContentLength_ = length;
  ContentLengthGiven_ = length >= 0;

  // "bytes 0-499/1234", "bytes */1234": a part that is not a number reads as 0.
  std::string_view rest = AValues[6];
  // All three are zero, so neither ContentRangeGiven nor ContentRangeInstanceGiven holds.
  if (rest.empty()) {
    ContentRangeStart_ = 0;
    ContentRangeEnd_ = 0;
    ContentRangeInstanceLength_ = 0;
  } else {
    CutView(rest, " ");
    std::string_view range = CutView(rest, "/");
    const std::string_view instance = CutView(rest, " ");
    ContentRangeStart_ = RangeNumber(CutView(range, "-"));
    ContentRangeEnd_ = RangeNumber(range);
    ContentRangeInstanceLength_ = RangeNumber(instance);
  }

  // Dates are converted to local time; an empty value means 0, "not set".
  Date_ = AValues[7].empty() ? 0 : InternetDateToLocal(AValues[7]);
  LastModified_ = AValues[8].empty() ? 0 : InternetDateToLocal(AValues[8]);

  // A number of seconds from now, or a date. -1 is the conventional "already
  // expired" and reads as a date, which it is not, so it loads as 0.
  const std::string_view expires = AValues[9];
  std::int64_t seconds = 0;
  if (expires.empty()) {
    Expires_ = 0;
  } else if (ReadDecimal(expires, kInt32Min, kInt32Max, seconds) && seconds != -1) {
    // The value is read as seconds from now, so "0" gives Now.
    Expires_ = TKvSysLinux::Now() + static_cast<double>(seconds) / kSecondsPerDay;
  } else {
    Expires_ = InternetDateToLocal(expires);
  }

  LoadText(Pragma_, AValues[10]);
}

void TKvEntityHeaderInfo::StoreToRawHeaders() {
  TakePendingHead();
  // Pending lines are dropped because the block is cleared next anyway, so copying them in would
  // be wasted work.
  PendingLines_ = {};
  TKvHeaderList& raw = RawHeaderLines();
  raw.Clear();
  PutText(raw, "Connection", Connection_);
  PutText(raw, "Content-Version", ContentVersion_);
  PutText(raw, "Content-Encoding", ContentEncoding_);
  PutText(raw, "Content-Language", ContentLanguage_);
  PutText(raw, "Content-Type", ContentType_);
  // A length of 0 is written; any negative length is not. Last-Modified is not written by this
  // store.
  if (ContentLength_ >= 0) raw.SetHeaderValue("Content-Length", rtl::IntToStr(ContentLength_));
  PutText(raw, "Cache-control", CacheControl_);
  // Written as they stand: whoever wants a correct header sets UTC values.
  PutDate(raw, "Date", Date_);
  PutDate(raw, "Expires", Expires_);
  PutText(raw, "Pragma", Pragma_);
  // As they are: duplicates kept, nothing folded.
  if (!CustomHeaders().Empty()) raw.AddStrings(CustomHeaders());
}

void TKvEntityHeaderInfo::ResetFields() {
  Connection_.clear();
  ContentEncoding_.clear();
  ContentLanguage_.clear();
  ContentLength_ = -1;
  ContentRangeEnd_ = 0;
  ContentRangeStart_ = 0;
  ContentRangeInstanceLength_ = 0;
  ContentType_.clear();
  ContentVersion_.clear();
  Date_ = 0;
  Expires_ = 0;
  LastModified_ = 0;
  PendingHead_ = nullptr;
  PendingLines_ = {};
  if (RawHeaderLines_) RawHeaderLines_->Clear();
}

// ---- request ----

void TKvRequestHeaderInfo::AssignTo(TKvEntityHeaderInfo& ADest) const {
  auto* dest = dynamic_cast<TKvRequestHeaderInfo*>(&ADest);
  // The destination is not a request, so only the entity's share is copied.
  if (dest == nullptr) {
    TKvEntityHeaderInfo::AssignTo(ADest);
    return;
  }
  // Both heads are loaded, for the same reason as in the entity's AssignTo.
  TakePendingHead();
  dest->TakePendingHead();
  dest->Accept_ = Accept_;
  dest->AcceptCharSet_ = AcceptCharSet_;
  dest->AcceptEncoding_ = AcceptEncoding_;
  dest->AcceptLanguage_ = AcceptLanguage_;
  dest->From_ = From_;
  dest->Username_ = Username_;
  dest->Password_ = Password_;
  dest->Referer_ = Referer_;
  dest->UserAgent_ = UserAgent_;
  dest->BasicAuthentication_ = BasicAuthentication_;
  dest->Range_ = Range_;
}

void TKvRequestHeaderInfo::LoadFromRawHeaders() {
  TakePendingHead();
  std::string values[KvRequestHeaderCount];
  RawHeaderLines().HeaderValues(KvRequestHeaderNames, values);
  std::string_view views[KvRequestHeaderCount];
  std::copy(std::begin(values), std::end(values), views);
  LoadRequestValues(views);
}

void TKvRequestHeaderInfo::LoadRequestValues(
    std::span<const std::string_view, KvRequestHeaderCount> AValues) {
  // The entity takes the first KvEntityHeaderCount values. values[0] below is overall slot 11
  // (Accept), and values[8] is Range.
  LoadEntityValues(AValues);
  const std::span<const std::string_view> values = AValues.subspan(KvEntityHeaderCount);
  LoadText(Accept_, values[0]);
  LoadText(AcceptCharSet_, values[1]);
  LoadText(AcceptEncoding_, values[2]);
  LoadText(AcceptLanguage_, values[3]);
  LoadText(Host_, values[4]);
  LoadText(From_, values[5]);
  LoadText(Referer_, values[6]);
  LoadText(UserAgent_, values[7]);
  // "bytes=0-499" keeps "0-499".
  const std::size_t equals = values[8].find('=');
  LoadText(Range_,
           equals == std::string_view::npos ? std::string_view() : values[8].substr(equals + 1));
}

void TKvRequestHeaderInfo::StoreToRawHeaders() {
  // The base clears the block and writes the entity's lines; the request's lines are added after
  // them, custom headers included.
  TKvEntityHeaderInfo::StoreToRawHeaders();
  TKvHeaderList& raw = RawHeaderLines();
  PutText(raw, "Proxy-Connection", ProxyConnection_);
  PutText(raw, "Host", Host_);
  PutText(raw, "Accept", Accept_);
  PutText(raw, "Accept-Charset", AcceptCharSet_);
  PutText(raw, "Accept-Encoding", AcceptEncoding_);
  PutText(raw, "Accept-Language", AcceptLanguage_);
  PutText(raw, "From", From_);
  PutText(raw, "Referer", Referer_);
  PutText(raw, "User-Agent", UserAgent_);
  // The unit that loading stripped is added back: "0-499" is sent as "bytes=0-499".
  if (!Range_.empty()) raw.SetHeaderValue("Range", "bytes=" + Range_);
  // The request sends its LastModified as If-Modified-Since.
  PutDate(raw, "If-Modified-Since", LastModified());
  PutText(raw, "Authorization", AuthorizationText());
}

std::string TKvRequestHeaderInfo::AuthorizationText() {
  // A handler is made only once. With no handler and BasicAuthentication off, no Authorization
  // header is written.
  if (!AuthHandler_ && BasicAuthentication_) {
    AuthHandler_ = std::make_unique<TKvBasicAuthentication>();
    AuthHandler_->SetUsername(Username_);
    AuthHandler_->SetPassword(Password_);
  }
  return AuthHandler_ ? AuthHandler_->AuthenticationText() : std::string();
}

void TKvRequestHeaderInfo::ResetFields() {
  // Only these request fields get defaults; Host, From, Referer and the credentials keep their
  // values.
  Accept_ = "text/html, */*";
  AcceptCharSet_.clear();
  BasicAuthentication_ = false;
  UserAgent_ = "Mozilla/3.0 (compatible; Kiv Library)";
  Range_.clear();
  TKvEntityHeaderInfo::ResetFields();
}

// ---- response ----

void TKvResponseHeaderInfo::LoadFromRawHeaders() {
  TKvEntityHeaderInfo::LoadFromRawHeaders();
  const TKvHeaderList& raw = RawHeaderLines();
  // These are read straight from the block on every load.
  Location_ = raw.HeaderValue("Location");
  Server_ = raw.HeaderValue("Server");
  ProxyConnection_ = raw.HeaderValue("Proxy-Connection");
  // The lists are cleared first, so repeated loads do not pile up challenges.
  WWWAuthenticate_.Clear();
  raw.CollectValues("WWW-Authenticate", &WWWAuthenticate());
  ProxyAuthenticate_.Clear();
  raw.CollectValues("Proxy-Authenticate", &ProxyAuthenticate());
  AcceptRanges_ = raw.HeaderValue("Accept-Ranges");
}

std::string TKvResponseHeaderInfo::ContentRangeText() const {
  if (!ContentRangeGiven() && !ContentRangeInstanceGiven()) return {};
  std::string value = "bytes ";
  if (ContentRangeGiven()) {
    value.append(rtl::IntToStr(ContentRangeStart()))
        .append("-")
        .append(rtl::IntToStr(ContentRangeEnd()));
  } else {
    value.append("*");
  }
  value.append("/").append(ContentRangeInstanceGiven() ? rtl::IntToStr(ContentRangeInstanceLength())
                                                       : std::string("*"));
  return value;
}

void TKvResponseHeaderInfo::StoreToRawHeaders() {
  TKvEntityHeaderInfo::StoreToRawHeaders();
  TKvHeaderList& raw = RawHeaderLines();
  // These lines come after the entity's lines and its custom headers.
  PutText(raw, "Content-Range", ContentRangeText());
  PutText(raw, "Accept-Ranges", AcceptRanges_);
}

void TKvResponseHeaderInfo::ResetFields() {
  TKvEntityHeaderInfo::ResetFields();
  AcceptRanges_.clear();
  Location_.clear();
  Server_.clear();
  ProxyAuthenticate_.Clear();
  WWWAuthenticate_.Clear();
  // This must come after the base reset, which clears ContentType. By then the pending head is
  // null, so the setter loads nothing.
  SetContentType("text/html");
}

}  // namespace kiv
