/*
 * Turns method text into a method kind, reads the peer address and TLS state from a connection,
 * and implements the request's parameter decoding and its body and combined parameter texts, which
 * are derived when read. BodyText loads the text from a supplied stream at most once, as flagged
 * by BodyTextFromStream_. CombinedParamsText calls BodyText first, so a streamed body is loaded
 * before it is joined with the query.
 */
#include "http/request_info.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text_helpers.h"
#include "http/uri.h"
#include "server/connection.h"

namespace kiv {

namespace {

struct TMethodEntry {
  std::string_view Text;
  TKvHTTPMethodKind Kind;
};

// Searched in order; the "UNKNOWN" entry gives the same kind a miss gives.
constexpr std::array<TMethodEntry, 8> kMethodTable{{
    {"UNKNOWN", TKvHTTPMethodKind::mkUnknown},
    {"HEAD", TKvHTTPMethodKind::mkHead},
    {"GET", TKvHTTPMethodKind::mkGet},
    {"POST", TKvHTTPMethodKind::mkPost},
    {"DELETE", TKvHTTPMethodKind::mkDelete},
    {"PUT", TKvHTTPMethodKind::mkPut},
    {"TRACE", TKvHTTPMethodKind::mkTrace},
    {"OPTIONS", TKvHTTPMethodKind::mkOptions},
}};

// Ends a string list update however the scope is left.
class TUpdateGuard {
 public:
  explicit TUpdateGuard(rtl::StringList& AList) : List_(AList) { List_.BeginUpdate(); }
  ~TUpdateGuard() { List_.EndUpdate(); }
  // A copy would call EndUpdate a second time for one BeginUpdate.
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

 private:
  rtl::StringList& List_;
};

}  // namespace

TKvHTTPMethodKind MethodKindOf(std::string_view AMethod) {
  // Most requests, as a parser hands them over.
  if (AMethod == "GET") return TKvHTTPMethodKind::mkGet;
  for (const TMethodEntry& entry : kMethodTable) {
    // The length test skips the case-blind comparison for most entries; "get" misses the exact
    // check above but matches the GET entry here.
    if (entry.Text.size() == AMethod.size() && TextMatches(entry.Text, AMethod)) return entry.Kind;
  }
  return TKvHTTPMethodKind::mkUnknown;
}

std::string PeerAddressOf(const TKvTCPConnection* AConnection) {
  if (AConnection == nullptr) return {};
  const TKvIOHandlerSocket* handler = AConnection->SocketHandler();
  // A connection may lack a handler, and a handler may lack a binding.
  if (handler == nullptr || handler->SocketBinding() == nullptr) return {};
  // A client on a local socket connects from no address of its own.
  if (handler->SocketBinding()->IPVersion() == TKvIPVersion::Kv_Unix) return "unix";
  return handler->SocketBinding()->RemoteIP();
}

bool IsSecureConnection(const TKvTCPConnection* AConnection) {
  return AConnection != nullptr && AConnection->IOHandler() != nullptr &&
         AConnection->IOHandler()->IsSecure();
}

TKvHTTPRequestInfo::TKvHTTPRequestInfo() = default;

std::unique_ptr<TKvHTTPRequestInfo> TKvHTTPRequestInfo::NewReceived() {
  auto request = std::make_unique<TKvHTTPRequestInfo>();
  request->SkipResetFields();
  return request;
}

void TKvHTTPRequestInfo::ResetFields() {
  TKvRequestHeaderInfo::ResetFields();
  MethodKind_ = TKvHTTPMethodKind::mkUnknown;
  SetContentLength(-1);
}

void TKvHTTPRequestInfo::DecodeParams(std::string_view AText) {
  // Nothing to decode into nothing: no change to announce either.
  const rtl::StringList* const made = ParamList_.IfMade();
  // IfMade is read so that an empty text with no list yet returns without creating one.
  if (AText.empty() && (made == nullptr || made->Empty())) return;
  rtl::StringList& params = ParamList();
  TUpdateGuard update(params);
  params.Clear();
  std::size_t pos = 0;
  while (pos < AText.size()) {
    std::size_t end = AText.find('&', pos);
    if (end == std::string_view::npos) end = AText.size();
    // "+" becomes a space before the escapes are decoded, so an encoded "%2B"
    // stays a plus.
    params.Add(TKvURI::DecodeURLText(AText.substr(pos, end - pos), true));
    // For "a=1&&b=2" the pieces are "a=1", "" and "b=2"; for "a=1&" the position reaches the size
    // after "a=1", so nothing more is added.
    pos = end + 1;
  }
}

const std::string& TKvHTTPRequestInfo::BodyText() const {
  if (BodyTextFromStream_) {
    // The flag is cleared first, so without a stream BodyText_ stays as it was and the load is not
    // tried again.
    BodyTextFromStream_ = false;
    if (BodyStream_ != nullptr) {
      const std::int64_t position = BodyStream_->Position();
      BodyStream_->SetPosition(0);
      BodyText_ = StreamToText(*BodyStream_);
      // The stream's position is restored, so a handler that is reading the stream keeps its
      // place.
      BodyStream_->SetPosition(position);
    }
  }
  return BodyText_;
}

std::string& TKvHTTPRequestInfo::BodyText() {
  // The const overload runs first so the stream is loaded before a writable reference is handed
  // out.
  std::as_const(*this).BodyText();
  return BodyText_;
}

const std::string& TKvHTTPRequestInfo::CombinedParamsText() const {
  const std::string& body = BodyText();
  if (CombinedSet_ || (!QueryText_.empty() && !body.empty())) {
    // With body "a=1" and query "b=2" the result is "a=1&b=2", body first.
    if (!CombinedSet_) CombinedParamsText_ = body + "&" + QueryText_;
    return CombinedParamsText_;
  }
  // With one side empty, the other is returned as it is, without a copy; with both empty, the
  // empty body is returned.
  return QueryText_.empty() ? body : QueryText_;
}

}  // namespace kiv
