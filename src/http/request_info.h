#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/cookie.h"
#include "http/header_info.h"
#include "rtl/recycled.h"
#include "rtl/stream.h"
#include "rtl/string_list.h"

namespace kiv {

class TKvHTTPSession;
class TKvTCPConnection;

// The methods the server tells apart; every other method is mkUnknown.
enum class TKvHTTPMethodKind {
  mkUnknown,
  mkHead,
  mkGet,
  mkPost,
  mkDelete,
  mkPut,
  mkTrace,
  mkOptions
};

// The kind of a method text, compared ignoring letter case; mkUnknown for any
// method outside the table.
TKvHTTPMethodKind MethodKindOf(std::string_view AMethod);

// The peer's IP address text as the connection's socket recorded it when the
// connection was accepted ("unix" for a client on a Unix socket); empty without
// a connection, a socket handler or a socket binding.
std::string PeerAddressOf(const TKvTCPConnection* AConnection);

// Whether the connection's I/O handler encrypts (HTTPS); false without one.
bool IsSecureConnection(const TKvTCPConnection* AConnection);

// One HTTP request as the server read it: the typed request headers plus what the
// request line, the body, the parameters, the cookies and the Authorization header
// gave. The request cycle fills it and hands it to the command handler, which reads
// it; it lives for one request and belongs to the thread serving the connection.
//
// Create it with NewComponent<TKvHTTPRequestInfo>(), so that ResetFields runs.
class TKvHTTPRequestInfo : public TKvRequestHeaderInfo,
                           public rtl::RecycledOnThread<TKvHTTPRequestInfo> {
 public:
  TKvHTTPRequestInfo();

  // A request read from a client: its maker gives it the head its typed header
  // properties are loaded from (SetPendingHead), so none of the defaults of a
  // request to be sent (its Accept, its User-Agent) is set first.
  static std::unique_ptr<TKvHTTPRequestInfo> NewReceived();

  // Header defaults, then MethodKind mkUnknown and no content length.
  void ResetFields() override;

  // Replaces ParamList with the parameters of AText ("a=1&b=2"): one line per
  // "&"-separated piece, "+" turned into a space and then percent-decoded. Lines
  // keep the name=value form as sent, repeated names included, so ParamList's
  // Values(name) reads a parameter. A trailing "&" adds nothing; an empty piece
  // elsewhere adds an empty line.
  virtual void DecodeParams(std::string_view AText);

  // The request line as read, without its line end.
  const std::string& RequestLine() const { return RequestLine_; }
  void SetRequestLine(std::string AValue) { RequestLine_ = std::move(AValue); }
  const std::string& PeerAddress() const { return PeerAddress_; }
  void SetPeerAddress(std::string AValue) { PeerAddress_ = std::move(AValue); }
  // The request came over TLS.
  bool Secure() const { return Secure_; }
  void SetSecure(bool AValue) { Secure_ = AValue; }
  // Upper-cased.
  const std::string& Method() const { return Method_; }
  void SetMethod(std::string AValue) { Method_ = std::move(AValue); }
  TKvHTTPMethodKind MethodKind() const { return MethodKind_; }
  void SetMethodKind(TKvHTTPMethodKind AValue) { MethodKind_ = AValue; }

  // The body bytes, at position 0 when the handler runs; none before the cycle
  // reads the body. Owned, also a stream the application supplied.
  rtl::Stream* BodyStream() const {
    if (BodyStream_ == nullptr && BodyStreamOnText_) {
      BodyStream_ = std::make_unique<rtl::TextStream>(BodyText_);
    }
    return BodyStream_.get();
  }
  void SetBodyStream(std::unique_ptr<rtl::Stream> AValue) {
    BodyStream_ = std::move(AValue);
    BodyStreamOnText_ = false;
  }
  // The body stream is one over BodyText, made when first asked for: most
  // requests have no body, and their handlers never look for one.
  void SetBodyStreamOnText() {
    BodyStream_.reset();
    BodyStreamOnText_ = true;
  }
  // Puts the body stream at its start (one not made yet starts there).
  void RewindBodyStream() {
    if (BodyStream_ != nullptr) BodyStream_->SetPosition(0);
  }
  // The body, one character per byte. The request cycle reads a body it keeps
  // in memory straight into this text, and BodyStream then reads from it, so
  // the body is held once. A body that went into a stream the application
  // supplied is read from it the first time the text is asked for (the
  // stream's position is kept): a body streamed to disk is held in memory only
  // for a handler that wants it so.
  const std::string& BodyText() const;
  std::string& BodyText();
  void SetBodyText(std::string AValue) {
    BodyText_ = std::move(AValue);
    BodyTextFromStream_ = false;
  }
  // BodyText is to be read from BodyStream when first asked for.
  void SetBodyTextFromStream() { BodyTextFromStream_ = true; }
  // The request target as sent (path, query and all), undecoded.
  const std::string& Target() const { return Target_; }
  void SetTarget(std::string AValue) { Target_ = std::move(AValue); }
  // The target's text after its first "?", undecoded.
  const std::string& QueryText() const { return QueryText_; }
  void SetQueryText(std::string AValue) { QueryText_ = std::move(AValue); }
  // BodyText and QueryText joined with "&" (either alone when the other is
  // empty), unless set otherwise. Derived when read: alone, either one is
  // answered itself; a joined copy is built only when both are there.
  const std::string& CombinedParamsText() const;
  void SetCombinedParamsText(std::string AValue) {
    CombinedParamsText_ = std::move(AValue);
    CombinedSet_ = true;
  }
  rtl::StringList& ParamList() { return ParamList_.Get(); }
  const rtl::StringList& ParamList() const { return ParamList_.Get(); }
  TKvServerCookies& ReceivedCookies() { return ReceivedCookies_.Get(); }
  const TKvServerCookies& ReceivedCookies() const { return ReceivedCookies_.Get(); }
  // The text after the request line's last space; not validated.
  const std::string& ProtocolVersion() const { return ProtocolVersion_; }
  void SetProtocolVersion(std::string AValue) { ProtocolVersion_ = std::move(AValue); }
  // The decoded path and document of the target, or "*".
  const std::string& DocumentPath() const { return DocumentPath_; }
  void SetDocumentPath(std::string AValue) { DocumentPath_ = std::move(AValue); }

  // An Authorization header with a value was present.
  bool HasAuthorization() const { return HasAuthorization_; }
  void SetHasAuthorization(bool AValue) { HasAuthorization_ = AValue; }
  // The Basic credentials, as decoded.
  const std::string& CredentialUser() const { return CredentialUser_; }
  void SetCredentialUser(std::string AValue) { CredentialUser_ = std::move(AValue); }
  const std::string& CredentialPassword() const { return CredentialPassword_; }
  void SetCredentialPassword(std::string AValue) { CredentialPassword_ = std::move(AValue); }

  // The request's session, or none; the server's session store owns it.
  TKvHTTPSession* LinkedSession() const { return LinkedSession_; }
  void SetLinkedSession(TKvHTTPSession* AValue) { LinkedSession_ = AValue; }

 private:
  std::string RequestLine_;
  std::string PeerAddress_;
  bool Secure_ = false;
  std::string Method_;
  TKvHTTPMethodKind MethodKind_ = TKvHTTPMethodKind::mkUnknown;
  // Declared in reverse of their freeing order: cookies, parameters, body.
  mutable std::unique_ptr<rtl::Stream> BodyStream_;
  bool BodyStreamOnText_ = false;
  mutable std::string BodyText_;
  mutable bool BodyTextFromStream_ = false;
  std::string Target_;
  std::string QueryText_;
  mutable std::string CombinedParamsText_;
  bool CombinedSet_ = false;
  TKvOnDemand<rtl::StringList> ParamList_;
  TKvOnDemand<TKvServerCookies> ReceivedCookies_;
  std::string ProtocolVersion_;
  std::string DocumentPath_;
  bool HasAuthorization_ = false;
  std::string CredentialUser_;
  std::string CredentialPassword_;
  TKvHTTPSession* LinkedSession_ = nullptr;  // not owned: the session store's
};

}  // namespace kiv
