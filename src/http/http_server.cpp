#include "http/http_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/text_helpers.h"
#include "http/authentication.h"
#include "http/coder.h"
#include "http/internet_date.h"
#include "http/protocol_text.h"
#include "http/stream_writer.h"
#include "http/upgrade.h"
#include "http/uri.h"
#include "net/socket_errors.h"
#include "net/socket_stack.h"
#include "rtl/text.h"

namespace kiv {

void TKvCustomHTTPServer::SetupComponent() {
  TKvCustomTCPServer::SetupComponent();
  SessionState_ = false;
  SetDefaultPort(80);
  ParseParams_ = true;
  SessionStore_ = NewComponent<TKvHTTPDefaultSessionList>();
  ContentTypeTable_ = NewComponent<TKvMimeTable>();
  SessionTimeOut_ = 0;
  AutoStartSession_ = false;
  KeepAlive_ = false;
  MaximumHeaderLineCount_ = 1024;
  MaximumHeaderSize_ = KvDefaultMaxRequestHeadSize;
  HeaderTimeout_ = 20000;
  BodyTimeout_ = 20000;
  IdleTimeout_ = 10000;
  SendTimeout_ = 20000;
  MaximumRequestBodySize_ = KvDefaultMaxRequestBodySize;
  StrictRequestSyntax_ = false;
}

void TKvCustomHTTPServer::SetActive(bool AValue) {
  if (!BeingLoaded() && !AtDesignTime() && AValue != Active()) {
    if (AValue) {
      if (SessionTimeOut_ != 0) {
        SessionStore_->SetSessionTimeout(SessionTimeOut_);
      } else {
        SessionState_ = false;
      }
      SessionStore_->OnSessionStart = OnSessionStart;
      SessionStore_->OnSessionEnd = OnSessionEnd;
      if (SessionState_)
        SweeperThread_ = NewThread<TKvHTTPSessionCleanerThread>(SessionStore_.get());
    } else {
      if (SweeperThread_ != nullptr) {
        SweeperThread_->SetPriority(TThreadPriority::tpNormal);
        SweeperThread_->TerminateAndJoin();
        SweeperThread_.reset();
      }
      SessionStore_->CloseAll();
    }
  }
  TKvCustomTCPServer::SetActive(AValue);
}

void TKvCustomHTTPServer::SetSessionState(bool AValue) {
  if (!BeingLoaded() && !AtDesignTime()) {
    EKvHTTPCannotSwitchSessionStateWhenActive::RaiseIfTrue(
        Active(), rs::HTTPCannotSwitchSessionStateWhenActive);
  }
  SessionState_ = AValue;
}

void TKvCustomHTTPServer::SetSessionStore(std::unique_ptr<TKvHTTPCustomSessionList> AStore) {
  EKvHTTPCannotSwitchSessionStateWhenActive::RaiseIfTrue(
      Active(), rs::HTTPCannotSwitchSessionStateWhenActive);
  KV_CHECK(AStore != nullptr);
  SessionStore_ = std::move(AStore);
}

void TKvCustomHTTPServer::FireCreateSession(TKvContext& AContext,
                                            std::shared_ptr<TKvHTTPSession>& VHTTPSession) {
  VHTTPSession.reset();
  if (OnCreateSession) OnCreateSession(AContext, VHTTPSession);
}

void TKvCustomHTTPServer::FireInvalidSession(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                             TKvHTTPResponseInfo& AResponseInfo,
                                             bool& VContinueProcessing,
                                             const std::string& AInvalidSessionID) {
  if (OnInvalidSession) {
    OnInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing, AInvalidSessionID);
  }
}

void TKvCustomHTTPServer::FireCommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                         TKvHTTPResponseInfo& AResponseInfo) {
  if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TKvCustomHTTPServer::FireCommandOther(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                           TKvHTTPResponseInfo& AResponseInfo) {
  if (OnCommandOther) {
    OnCommandOther(AContext, ARequestInfo, AResponseInfo);
  } else {
    AnswerOtherMethod(ARequestInfo, AResponseInfo);
  }
}

void TKvCustomHTTPServer::FireCreatePostStream(TKvContext& AContext,
                                               std::unique_ptr<rtl::Stream>& VPostStream) {
  if (OnCreatePostStream) OnCreatePostStream(AContext, VPostStream);
}

void TKvCustomHTTPServer::FireCreateBodyStream(TKvContext& AContext,
                                               TKvHTTPRequestInfo& ARequestInfo,
                                               std::unique_ptr<rtl::Stream>& VStream) {
  if (OnCreateBodyStream) OnCreateBodyStream(AContext, ARequestInfo, VStream);
}

std::shared_ptr<TKvHTTPSession> TKvCustomHTTPServer::LookupSession(TKvContext& AContext,
                                                                   TKvHTTPRequestInfo& ARequest,
                                                                   bool& VContinueProcessing,
                                                                   TKvHTTPResponseInfo& AResponse) {
  VContinueProcessing = true;
  std::shared_ptr<TKvHTTPSession> session;
  // The default path covers every request, "*" and a lenient target without
  // its leading "/" too.
  if (SessionState_ &&
      (SessionPath_ == "/" || IsCookiePathOf(SessionPath_, ARequest.DocumentPath()))) {
    const TKvServerCookies& cookies = ARequest.ReceivedCookies();
    int index = cookies.FindCookie(0, KvSessionCookieName);
    while (session == nullptr && index >= 0) {
      const std::string key = cookies.CookieAt(index).Value();
      session = SessionStore_->FindSession(key, ARequest.PeerAddress());
      if (session == nullptr) {
        FireInvalidSession(AContext, ARequest, AResponse, VContinueProcessing, key);
      }
      index = cookies.FindCookie(index + 1, KvSessionCookieName);
    }
    if (AutoStartSession_ && VContinueProcessing && session == nullptr) {
      session = OpenSession(AContext, AResponse, ARequest);
    }
  }
  ARequest.SetLinkedSession(session.get());
  AResponse.SetLinkedSession(session.get());
  return session;
}

std::shared_ptr<TKvHTTPSession> TKvCustomHTTPServer::OpenSession(TKvContext& AContext,
                                                                 TKvHTTPResponseInfo& AResponse,
                                                                 TKvHTTPRequestInfo& ARequest) {
  if (!SessionState_) return nullptr;
  std::shared_ptr<TKvHTTPSession> session;
  FireCreateSession(AContext, session);
  if (session == nullptr) {
    session = SessionStore_->OpenUniqueSession(ARequest.PeerAddress());
  } else {
    SessionStore_->AdoptSession(session);
  }
  TKvServerCookie& cookie = AResponse.CookiesToSet().NewServerCookie();
  cookie.SetName(KvSessionCookieName);
  cookie.SetValue(session->SessionKey());
  cookie.SetPath(SessionPath_);
  cookie.SetMaxAgeSeconds(-1);
  // The key is the session: no script of the page reads it, no other site's
  // request carries it along, and over TLS it never travels in the clear.
  cookie.SetHttpOnly(true);
  cookie.SetSameSite("Lax");
  cookie.SetSecure(ARequest.Secure());
  AResponse.SetLinkedSession(session.get());
  ARequest.SetLinkedSession(session.get());
  return session;
}

void AddRequestCookies(std::string_view AValue, TKvServerCookies& VCookies) {
  std::string_view rest = AValue;
  for (;;) {
    if (VCookies.Count() >= KvMaxRequestCookies) return;
    const std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) break;
    VCookies.AddCookieFromText(rest.substr(0, semicolon));
    rest = rtl::TrimView(rest.substr(semicolon + 1));
  }
  if (!rest.empty()) VCookies.AddCookieFromText(rest);
}

namespace {

// A path of letters, digits, "/", ".", "-", "_" and "~" only, starting with a
// "/": it names its document as it stands, since nothing in it is escaped or
// separates parts of a URI (the common case, spared the URI parse).
bool IsPlainPath(std::string_view ATarget) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (std::size_t c = 'a'; c <= 'z'; ++c) plain[c] = true;
    for (std::size_t c = 'A'; c <= 'Z'; ++c) plain[c] = true;
    for (std::size_t c = '0'; c <= '9'; ++c) plain[c] = true;
    for (const char c : std::string_view("/.-_~")) plain[static_cast<unsigned char>(c)] = true;
    return plain;
  }();
  if (ATarget.empty() || ATarget.front() != '/' || ATarget.starts_with("//")) return false;
  for (const char c : ATarget) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// A handler failed: a response not yet started becomes a self-consistent 500
// carrying the message; one whose head is already out can only be cut short.
void FailResponse(TKvHTTPResponseInfo& AResponse, std::string AMessage) {
  AResponse.ReleaseReplyStream();
  // A streamed answer that never started ends for its writer as for a client
  // that left.
  if (const std::shared_ptr<TKvHTTPStreamWriter> writer = AResponse.StreamWriter()) {
    AResponse.SetStreamWriter(nullptr);
    writer->Abandon();
  }
  if (AResponse.HeaderSent()) {
    AResponse.SetReplyText({});
    AResponse.SetCloseAfterReply(true);
    return;
  }
  AResponse.SetStatusCode(500);
  AResponse.SetContentLength(-1);
  AResponse.SetContentType("text/html");
  AResponse.SetReplyText(std::move(AMessage));
}

// The session store could not be reached: 503, or a response already under way
// cut short, since what the handler changed was not kept.
void FailSessionStore(TKvHTTPResponseInfo& AResponse) {
  FailResponse(AResponse, rs::HTTPSessionStoreUnavailable);
  if (!AResponse.HeaderSent()) AResponse.SetStatusCode(503);
}

// The methods the cycle answers itself when no handler takes other methods.
constexpr const char* kAllowedMethods = "GET, HEAD, POST, OPTIONS";

// Methods every HTTP server knows of: without a handler for them they are not
// allowed here (405), where any other method is not implemented (501).
bool IsStandardMethod(std::string_view AMethod) {
  for (const std::string_view known : {"PUT", "DELETE", "CONNECT", "TRACE", "PATCH"}) {
    if (AMethod == known) return true;
  }
  return false;
}

// Whether a request begins on the connection within AWait ms (-1: no limit):
// bytes are buffered or arrive. A peer that closes with nothing sent, a
// connection closed under the cycle (a drain) and the wait's end all end the
// cycle here, quietly.
bool AwaitRequest(TKvIOHandler& AIO, std::int32_t AWait) {
  return !AIO.InboundIsEmpty() || AIO.FillFromSource(false, AWait, false) > 0;
}

// Room in a body kept in memory for AMore bytes. Doubling alone would copy the
// body late into a block twice as large (the last growth of a 64 MiB body held
// 128 MiB for a moment); growth goes straight to the most the body can be (its
// declared length, or the body limit; 0 or less: none) once doubling passes
// half of it, so the last copy is of a quarter of that and the rest is filled
// in place. Room is taken only for bytes that came.
void ReserveBody(std::string& VText, std::size_t AMore, std::int64_t AMost) {
  const std::size_t needed = VText.size() + AMore;
  if (needed <= VText.capacity()) return;
  std::size_t room = std::max(needed, VText.capacity() * 2);
  if (AMost > 0 && room > static_cast<std::size_t>(AMost) / 2) {
    room = std::max(needed, static_cast<std::size_t>(AMost));
  }
  VText.reserve(room);
}

// What one step of a connection reads or sends at most before it lets the
// other connections of a shared worker have theirs: a fast client is served
// in turns like any other.
constexpr std::int64_t kStepBudget = 512 * 1024;

// A limit in milliseconds as a wait: 0 or less means none.
std::int32_t WaitOf(std::int64_t ALimit) {
  return ALimit > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(ALimit, 0x7FFFFFFF)) : -1;
}

}  // namespace

TKvHTTPRequestLimits TKvCustomHTTPServer::RequestLimits(const TKvIOHandler& AIO) const {
  TKvHTTPRequestLimits limits;
  limits.StrictSyntax = StrictRequestSyntax_;
  limits.MaxBodySize = MaximumRequestBodySize_;
  limits.MaxHeaderLines = MaximumHeaderLineCount_;
  limits.MaxHeadSize = MaximumHeaderSize_;
  // The handler's line limit, which a program may have set on it.
  limits.MaxLineLength = AIO.MaxLineLength();
  return limits;
}

// What the cycle keeps of a connection between its steps.
struct TKvCustomHTTPServer::TCycle : TKvContextState {
  enum class TPhase {
    phIdle,       // waiting for the next request
    phRequest,    // part of a request has come: its head, or its body
    phWriting,    // answered: the answer goes out as the client takes it
    phStreaming,  // the answer's head is out, its writer brings the body over time
    phUpgraded,   // a 101 handed the connection to another protocol
    phLinger,     // answered and closing: what the client still sends is dropped
  };

  ~TCycle() override {
    if (Upgrade == nullptr) return;
    // Nobody drives the other protocol any more.
    Upgrade->SetResumeRequest({});
    if (!UpgradeDone) Upgrade->Abandon();
  }

  TKvHTTPConnectionFacts Facts;
  TPhase Phase = TPhase::phIdle;
  bool First = true;             // no request has begun yet
  bool Parked = false;           // the last step asked to park
  std::int64_t HeadStarted = 0;  // the head's time runs from here (the handler's clock)
  TRequestEnd End = TRequestEnd::reKeep;
  // The first bytes may still open HTTP/2 (a handover is set, and what came
  // so far begins its preface).
  bool MaySwitch = false;
  // Made at a request's first byte; a connection parked until its next
  // request holds none.
  std::unique_ptr<TKvHTTPRequestParser> Parser;
  // The body goes into BodyText (no stream of the application's).
  bool BodyInText = false;
  // The request in progress, from its head on.
  std::unique_ptr<TKvHTTPRequestInfo> Request;
  std::chrono::steady_clock::time_point Started;  // when logged
  std::int64_t SentBefore = 0;
  // The answer's record, made once it is written and raised once it has gone.
  std::unique_ptr<TKvHTTPAccessRecord> Record;
  std::int64_t RecordHeadSize = 0;
  // The protocol a 101 switched to, or the writer of a streamed answer
  // (Streaming), driven alike.
  std::shared_ptr<TKvConnectionUpgrade> Upgrade;
  bool UpgradeDone = false;
  bool Streaming = false;
  std::int64_t LingerUntil = 0;  // the handler's clock
  std::int64_t Lingered = 0;     // bytes dropped while lingering
};

void TKvCustomHTTPServer::BuildRequest(const TKvHTTPRequestHead& AHead,
                                       const TKvHTTPConnectionFacts& AFacts,
                                       TKvHTTPRequestInfo& ARequest) {
  // The header block is copied only for a handler that asks for it: the head
  // outlives the request.
  ARequest.SetPendingLines(AHead.Lines);
  ARequest.SetRequestLine(std::string(AHead.RequestLine));
  ARequest.SetPeerAddress(AFacts.PeerAddress);
  ARequest.SetSecure(AFacts.Secure);
  ARequest.SetMethodKind(MethodKindOf(AHead.Method));
  ARequest.SetMethod(AHead.Method);
  ARequest.SetProtocolVersion(std::string(AHead.Version));
  ARequest.SetTarget(std::string(AHead.Target));

  // The typed headers from the parser's index when first asked for; the length
  // as the parser framed the body, in 64 bits.
  ARequest.SetPendingHead(&AHead);

  std::string_view target = AHead.Target;
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    ARequest.SetQueryText(std::string(target.substr(question + 1)));
    target = target.substr(0, question);
  }
  for (const TKvHeaderSlice& cookie : AHead.Cookies) {
    AddRequestCookies(AHead.ValueOf(cookie), ARequest.ReceivedCookies());
  }

  if (target == "*" || IsPlainPath(target)) {
    ARequest.SetDocumentPath(std::string(target));
  } else {
    const TKvURI uri(target);
    ARequest.SetDocumentPath(TKvURI::DecodeURLText(uri.PathPart()) +
                             TKvURI::DecodeURLText(uri.DocumentPart()) + uri.ParamsPart());
    if (!uri.HostPart().empty() && ARequest.Host().empty()) ARequest.SetHost(uri.HostPart());
  }

  const std::string_view authorization = AHead.ValueOf(AHead.Authorization);
  ARequest.SetHasAuthorization(!authorization.empty());
  if (!authorization.empty()) {
    std::string user;
    std::string password;
    DecodeBasicCredentials(authorization, user, password);
    ARequest.SetCredentialUser(std::move(user));
    ARequest.SetCredentialPassword(std::move(password));
  }
}

std::unique_ptr<TKvHTTPResponseInfo> TKvCustomHTTPServer::NewResponse(
    TKvContext& AContext, const TKvHTTPRequestHead& AHead, const TKvHTTPRequestInfo& ARequest) {
  auto response = TKvHTTPResponseInfo::New(AContext.Connection(), this);
  response->SetContentTypeTable(ContentTypeTable_.get());
  // A response to HEAD carries the headers a GET would get, and no body.
  response->SetHeadRequest(ARequest.MethodKind() == TKvHTTPMethodKind::mkHead);
  const bool http11 = IsHTTP11Version(AHead.Version);
  // A stream of HTTP/2 ends its answer itself: chunk framing would be part of
  // the body there.
  response->SetChunkedAllowed(http11 && !AContext.Connection()->IOHandler()->EndsEachMessage());
  if (Compression_.Enabled) {
    response->SetCompression(Compression_);
    // From the head: asking the request would load all its typed headers.
    response->SetAcceptedCodings(
        std::string(AHead.LoadedValue(KvRequestHeaderSlot("Accept-Encoding"))));
  }
  // HTTP/1.1 connections persist unless the client says otherwise; older ones
  // only when the client asks.
  const bool persistent = !AHead.CloseRequested && (http11 || AHead.KeepAliveRequested);
  response->SetCloseAfterReply(!(KeepAlive_ && persistent));
  if (!rtl::TrimView(ServerSoftware_).empty()) response->SetServer(ServerSoftware_);
  return response;
}

void TKvCustomHTTPServer::Dispatch(TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                                   TKvHTTPResponseInfo& AResponse) {
  try {
    switch (ARequest.MethodKind()) {
      case TKvHTTPMethodKind::mkHead:
      case TKvHTTPMethodKind::mkGet:
      case TKvHTTPMethodKind::mkPost:
        FireCommandGet(AContext, ARequest, AResponse);
        break;
      default:
        FireCommandOther(AContext, ARequest, AResponse);
        break;
    }
  } catch (const EKvSocketError&) {
    throw;
  } catch (const EKvHTTPSessionStoreUnavailable&) {
    FailSessionStore(AResponse);  // a handler's own OpenSession
  } catch (const std::exception& failure) {
    const auto* known = dynamic_cast<const rtl::Exception*>(&failure);
    FailResponse(AResponse, known != nullptr ? known->Message() : failure.what());
  } catch (...) {
    FailResponse(AResponse, rs::HTTPUnknownException);
  }
}

void TKvCustomHTTPServer::AnswerOtherMethod(TKvHTTPRequestInfo& ARequest,
                                            TKvHTTPResponseInfo& AResponse) {
  if (ARequest.MethodKind() == TKvHTTPMethodKind::mkOptions) {
    AResponse.CustomHeaders().SetHeaderValue("Allow", kAllowedMethods);
    // An answer to OPTIONS without content says so.
    AResponse.SetContentLength(0);
    return;
  }
  if (!IsStandardMethod(ARequest.Method())) {
    AResponse.SetStatusCode(501);
    AResponse.SetReplyText(rs::HTTPMethodNotImplemented);
    return;
  }
  AResponse.SetStatusCode(405);
  AResponse.CustomHeaders().SetHeaderValue("Allow", kAllowedMethods);
  if (ARequest.Method() == "CONNECT") {
    // Any 2xx to CONNECT tells a client its tunnel is open; what it sends next
    // is no request of ours.
    AResponse.SetCloseAfterReply(true);
    AResponse.SetReplyText(rs::HTTPConnectNotAllowed);
  } else {
    AResponse.SetReplyText(rs::HTTPMethodNotAllowed);
  }
}

TKvCustomHTTPServer::TRequestEnd TKvCustomHTTPServer::Refuse(TKvContext& AContext,
                                                             TKvIOHandler& AIO, TCycle& ACycle,
                                                             const TKvHTTPRefusal& ARefusal) {
  ARefusal.RaiseIfSilent();
  auto response = TKvHTTPResponseInfo::New(AContext.Connection(), this);
  response->SetStatusCode(ARefusal.StatusCode);
  response->SetCloseAfterReply(true);
  response->SetReplyText(ARefusal.Reason);
  if (!rtl::TrimView(ServerSoftware_).empty()) response->SetServer(ServerSoftware_);
  response->SendResponse();
  RecordAccess(AContext, AIO, ACycle, nullptr, *response);
  return TRequestEnd::reRefused;
}

void TKvCustomHTTPServer::NotifyAccess(TKvContext& AContext, const TKvHTTPAccessRecord& ARecord) {
  if (OnAccess) OnAccess(AContext, ARecord);
}

void TKvCustomHTTPServer::RecordAccess(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle,
                                       const TKvHTTPRequestInfo* ARequest,
                                       const TKvHTTPResponseInfo& AResponse) {
  if (!OnAccess) return;
  auto record = std::make_unique<TKvHTTPAccessRecord>();
  record->PeerAddress = ACycle.Facts.PeerAddress;
  record->Status = AResponse.StatusCode();
  if (ARequest != nullptr) {
    record->RequestLine = ARequest->RequestLine();
    record->User = ARequest->CredentialUser();
    record->Referer = ARequest->Referer();
    record->UserAgent = ARequest->UserAgent();
  } else if (ACycle.Parser != nullptr) {
    // A refusal: what arrived of the request line, if it arrived whole.
    record->RequestLine = ACycle.Parser->RequestLine();
  }
  ACycle.Record = std::move(record);
  ACycle.RecordHeadSize = AResponse.HeadSize();
  // An answer the client has not taken yet is recorded once it has, with
  // what it took.
  if (!AIO.OutputPending() && !ACycle.Streaming) EmitRecord(AContext, AIO, ACycle);
}

void TKvCustomHTTPServer::EmitRecord(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  if (ACycle.Record == nullptr) return;
  const std::unique_ptr<TKvHTTPAccessRecord> record = std::move(ACycle.Record);
  const auto now = std::chrono::steady_clock::now();
  record->BodyBytes =
      std::max<std::int64_t>(AIO.BytesSent() - ACycle.SentBefore - ACycle.RecordHeadSize, 0);
  record->Duration = std::chrono::duration_cast<std::chrono::microseconds>(now - ACycle.Started);
  record->Received =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - ACycle.Started);
  NotifyAccess(AContext, *record);
}

void TKvCustomHTTPServer::BeginRequest(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  const TKvHTTPRequestHead& head = ACycle.Parser->Head();
  ACycle.Request = OpenRequest(AContext, head, ACycle.Facts, ACycle.BodyInText);

  // The client waits for the go-ahead before it sends the body; one that has
  // sent some already does not.
  if (head.ExpectContinue && AIO.InboundIsEmpty()) AIO.SendText("HTTP/1.1 100 Continue\r\n\r\n");
}

std::unique_ptr<TKvHTTPRequestInfo> TKvCustomHTTPServer::OpenRequest(
    TKvContext& AContext, const TKvHTTPRequestHead& AHead, const TKvHTTPConnectionFacts& AFacts,
    bool& VBodyInText) {
  auto made = TKvHTTPRequestInfo::NewReceived();
  TKvHTTPRequestInfo& request = *made;
  BuildRequest(AHead, AFacts, request);

  // The stream the body goes into: the application's, or BodyText, which the
  // body stream then reads (the body is held once). A stream the application
  // supplies gives BodyText only when that is asked for.
  std::unique_ptr<rtl::Stream> body;
  FireCreateBodyStream(AContext, request, body);
  if (body == nullptr) FireCreatePostStream(AContext, body);
  VBodyInText = body == nullptr;
  if (VBodyInText) {
    request.SetBodyStreamOnText();
  } else {
    request.SetBodyTextFromStream();
    request.SetBodyStream(std::move(body));
    request.RewindBodyStream();
  }
  return made;
}

TKvCustomHTTPServer::TRequestEnd TKvCustomHTTPServer::FinishRequest(TKvContext& AContext,
                                                                    TKvIOHandler& AIO,
                                                                    TCycle& ACycle) {
  // Taken from the cycle: nothing of this request outlives it.
  const std::unique_ptr<TKvHTTPRequestInfo> request = std::move(ACycle.Request);
  const std::unique_ptr<TKvHTTPResponseInfo> response =
      AnswerRequest(AContext, ACycle.Parser->Head(), *request);
  // A streamed answer's body comes from its writer: the cycle drives it once
  // the head is out, and records the answer when it has ended.
  if (const std::shared_ptr<TKvHTTPStreamWriter> writer = response->StreamWriter()) {
    if (writer->Begin(response->BodyChunked(),
                      !response->HeadRequest() && StatusAllowsBody(response->StatusCode()),
                      response->TakeEncoder())) {
      ACycle.Upgrade = writer;
      ACycle.UpgradeDone = false;
      ACycle.Streaming = true;
    } else if (writer->ClientGone()) {
      // Dropped before its head went: the body it announced never comes, so
      // the connection cannot carry another answer. Its writer hears of it.
      response->SetCloseAfterReply(true);
      writer->Abandon();
    }
  }
  RecordAccess(AContext, AIO, ACycle, request.get(), *response);
  if (response->StatusCode() == 101 && response->Upgrade() != nullptr) {
    // The connection now speaks the other protocol until that ends it.
    ACycle.Upgrade = response->Upgrade();
    return TRequestEnd::reUpgraded;
  }
  return response->CloseAfterReply() ? TRequestEnd::reClose : TRequestEnd::reKeep;
}

std::unique_ptr<TKvHTTPResponseInfo> TKvCustomHTTPServer::AnswerRequest(
    TKvContext& AContext, const TKvHTTPRequestHead& AHead, TKvHTTPRequestInfo& ARequest) {
  TKvHTTPRequestInfo* const request = &ARequest;
  const TKvHTTPRequestHead& head = AHead;
  request->RewindBodyStream();
  if (ParseParams_) {
    // From the head: asking the request would load all its typed headers.
    const std::string_view type = head.LoadedValue(KvRequestHeaderSlot("Content-Type"));
    if (TextMatches(type, "application/x-www-form-urlencoded")) {
      request->DecodeParams(request->CombinedParamsText());
    } else {
      request->DecodeParams(request->QueryText());
    }
  }
  std::unique_ptr<TKvHTTPResponseInfo> response = NewResponse(AContext, head, *request);

  bool continue_processing = true;
  // Held for the request, so the sweeper cannot free the session under the handler.
  std::shared_ptr<TKvHTTPSession> session;
  try {
    session = LookupSession(AContext, *request, continue_processing, *response);
  } catch (const EKvHTTPSessionStoreUnavailable&) {
    // The store tells the operator why; everything else keeps being served.
    FailSessionStore(*response);
    continue_processing = false;
  }
  if (continue_processing) Dispatch(AContext, *request, *response);
  if (session != nullptr) {
    try {
      SessionStore_->WriteBack(*session);
    } catch (const EKvHTTPSessionStoreUnavailable&) {
      FailSessionStore(*response);
    }
  }
  // A drain lets this answer go out, and then the connection ends: the client
  // reads that it does.
  if (Draining() && !response->HeaderSent()) response->SetCloseAfterReply(true);
  const std::shared_ptr<TKvHTTPStreamWriter> writer = response->StreamWriter();
  try {
    response->SendResponse();
  } catch (...) {
    if (writer != nullptr) writer->Abandon();
    throw;
  }
  return response;
}

bool TKvCustomHTTPServer::DriveUpgrade(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  TKvConnectionUpgrade& upgrade = *ACycle.Upgrade;
  if (!AContext.MayPark()) {
    RunUpgrade(upgrade, AContext);
    ACycle.UpgradeDone = true;
    return false;
  }
  upgrade.SetResumeRequest([&AContext] { AContext.RequestWake(); });
  for (;;) {
    const TKvUpgradeStep step = upgrade.Resume(AContext, AIO);
    if (step.Done) {
      ACycle.UpgradeDone = true;
      return false;
    }
    if (step.WaitMs == 0 || AIO.HasDecodedInput()) continue;
    // The next arrival is reported only when nothing is left at the source.
    if (AIO.SourceMayHoldMore() && AIO.FillFromSource(false, 0, false) != -1) continue;
    return Park(AContext, ACycle, step.WaitMs < 0 ? 0 : AIO.ClockMilliseconds() + step.WaitMs,
                step.WaitsForOutput);
  }
}

bool TKvCustomHTTPServer::DriveStream(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  const auto writer = std::static_pointer_cast<TKvHTTPStreamWriter>(ACycle.Upgrade);
  if (DriveUpgrade(AContext, AIO, ACycle)) return true;
  // Writes from now on wake nobody: the connection may be gone or serving
  // its next request.
  writer->SetResumeRequest({});
  ACycle.Upgrade.reset();
  ACycle.Streaming = false;
  // A client that left, or an answer dropped, ends the connection; an answer
  // that ended goes out to its last byte.
  if (writer->ClientGone()) {
    ACycle.End = TRequestEnd::reClose;
  } else {
    ACycle.Phase = TCycle::TPhase::phWriting;
  }
  return false;
}

bool TKvCustomHTTPServer::Park(TKvContext& AContext, TCycle& ACycle, std::int64_t ADeadline,
                               bool AForOutput) {
  // A handler's own limit (a TLS handshake's) ends the wait too: the step
  // that wakes for it finds it passed and ends the connection.
  const std::int64_t own = AContext.Connection()->IOHandler()->InputDeadline();
  if (own > 0 && (ADeadline <= 0 || own < ADeadline)) ADeadline = own;
  ACycle.Parked = true;
  AContext.RequestPark(ADeadline, AForOutput);
  return true;
}

bool TKvCustomHTTPServer::ReadRequest(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  TKvHTTPRequestParser& parser = *ACycle.Parser;
  TKvBuffer& in = *AIO.InboundBuffer();
  const bool may_park = AContext.MayPark();
  // A fill was made in this step: one more is needed only while the source
  // may hold more than it gave.
  bool looked = false;
  std::int64_t took = 0;  // bytes filled in this step
  for (;;) {
    std::size_t used = 0;
    if (ACycle.MaySwitch && SwitchesToHTTP2(AContext, AIO, ACycle)) return false;
    const TKvParseResult result =
        ACycle.MaySwitch ? TKvParseResult::prNeedMore : parser.Put(in.View(), used);
    switch (result) {
      case TKvParseResult::prBody:
        if (ACycle.BodyInText) {
          ReserveBody(ACycle.Request->BodyText(), parser.Body().size(),
                      parser.Head().Framing == TKvBodyFraming::bfLength
                          ? parser.Head().ContentLength
                          : MaximumRequestBodySize_);
        }
        // A view into the buffer: stored before the buffer lets it go.
        ACycle.Request->BodyStream()->WriteBuffer(parser.Body().data(),
                                                  static_cast<std::int64_t>(parser.Body().size()));
        in.DropHead(static_cast<std::int32_t>(used));
        continue;
      case TKvParseResult::prHead:
        in.DropHead(static_cast<std::int32_t>(used));
        BeginRequest(AContext, AIO, ACycle);
        continue;
      case TKvParseResult::prDone:
        // Most requests end with their head, which was taken already.
        if (used > 0) in.DropHead(static_cast<std::int32_t>(used));
        ACycle.End = FinishRequest(AContext, AIO, ACycle);
        return false;
      case TKvParseResult::prRefused:
        ACycle.End = Refuse(AContext, AIO, ACycle, parser.Refusal());
        return false;
      case TKvParseResult::prNeedMore:
        in.DropHead(static_cast<std::int32_t>(used));
        break;
    }
    // More bytes are needed, unless the source has ended.
    if (!AIO.PeerClosed()) {
      // The head's time is a total from its first byte; a body's each wait.
      const std::int64_t now = AIO.ClockMilliseconds();
      std::int64_t deadline = 0;
      if (!parser.HeadDone()) {
        if (HeaderTimeout_ > 0) deadline = ACycle.HeadStarted + HeaderTimeout_;
      } else if (BodyTimeout_ > 0) {
        deadline = now + BodyTimeout_;
      }
      if (deadline > 0 && deadline <= now) {
        ACycle.End = Refuse(AContext, AIO, ACycle, {408, rs::HTTPRequestTimeout});
        return false;
      }
      // Parked, a fill takes what has come and never waits. The connection
      // parks once the source holds nothing more: its next report is only for
      // bytes that arrive after that.
      if (may_park && looked && !AIO.SourceMayHoldMore() && !AIO.HasDecodedInput()) {
        return Park(AContext, ACycle, deadline, AIO.OutputPending());
      }
      if (may_park && took >= kStepBudget) {
        ACycle.Parked = true;
        AContext.RequestYield(deadline, AIO.OutputPending());
        return true;
      }
      const std::int32_t got = AIO.FillFromSource(
          false, may_park ? 0 : WaitOf(deadline > 0 ? deadline - now : 0), false);
      looked = true;
      took += std::max(got, 0);
      if (got > 0) continue;
      if (got < 0) {
        if (may_park) return Park(AContext, ACycle, deadline, AIO.OutputPending());
        ACycle.End = Refuse(AContext, AIO, ACycle, {408, rs::HTTPRequestTimeout});
        return false;
      }
    }
    // The source has ended (the peer's close, or a close under the cycle):
    // that completes a body that runs until it, and cuts anything else short.
    if (!parser.PutEnd()) TKvIOHandler::RaiseClosedGracefully();
  }
}

bool TKvCustomHTTPServer::SwitchesToHTTP2(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  const std::string_view view = AIO.InboundBuffer()->View();
  if (AIO.ApplicationProtocol() == "h2" || view.starts_with(KvHTTP2PrefaceLine)) {
    ACycle.MaySwitch = false;
    ACycle.Upgrade = HTTP2Handover_(AContext);
    ACycle.End = TRequestEnd::reUpgraded;
    return true;
  }
  // Undecided while the bytes so far begin the preface's line.
  if (view.size() >= KvHTTP2PrefaceLine.size() || !KvHTTP2PrefaceLine.starts_with(view)) {
    ACycle.MaySwitch = false;
  }
  return false;
}

bool TKvCustomHTTPServer::RunCycle(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  TKvTCPConnection& connection = *AContext.Connection();
  const bool may_park = AContext.MayPark();
  // After a park one receive takes what came; a report that was wrong (bytes a
  // step took before it parked) finds nothing, and the step parks again.
  bool resumed = std::exchange(ACycle.Parked, false);
  // The other protocol keeps its own time: a deadline is its turn to run.
  if (ACycle.Phase == TCycle::TPhase::phUpgraded) return DriveUpgrade(AContext, AIO, ACycle);
  if (ACycle.Phase == TCycle::TPhase::phLinger) return Linger(AContext, AIO, ACycle);
  if (resumed && AContext.ParkTimedOut() && ACycle.Phase != TCycle::TPhase::phStreaming) {
    // A client that took nothing of its answer within the send limit is
    // dropped.
    if (ACycle.Phase == TCycle::TPhase::phWriting) EKvWriteTimeout::RaiseNew(rs::WriteTimeout);
    // Nothing, or not the whole request, came in time.
    if (ACycle.Phase != TCycle::TPhase::phRequest) return false;
    ACycle.End = Refuse(AContext, AIO, ACycle, {408, rs::HTTPRequestTimeout});
    ACycle.Phase = TCycle::TPhase::phWriting;
  }
  // What a read left for the peer (records of a TLS handshake) goes as the
  // peer takes it.
  if (AIO.OutputPending() && ACycle.Phase != TCycle::TPhase::phWriting &&
      ACycle.Phase != TCycle::TPhase::phStreaming) {
    AIO.FlushOutput();
  }
  for (;;) {
    switch (ACycle.Phase) {
      case TCycle::TPhase::phWriting: {
        const std::int64_t sent = AIO.BytesSent();
        if (!AIO.FlushOutput(may_park ? kStepBudget : 0)) {
          const std::int64_t deadline =
              SendTimeout_ > 0 ? AIO.OutputProgressAt() + SendTimeout_ : 0;
          if (AIO.BytesSent() - sent < kStepBudget) return Park(AContext, ACycle, deadline, true);
          ACycle.Parked = true;
          AContext.RequestYield(deadline, true);
          return true;
        }
        if (ACycle.Streaming) {
          ACycle.Phase = TCycle::TPhase::phStreaming;
          break;
        }
        EmitRecord(AContext, AIO, ACycle);
        ACycle.Phase = TCycle::TPhase::phIdle;
        if (ACycle.End == TRequestEnd::reUpgraded) {
          ACycle.Phase = TCycle::TPhase::phUpgraded;
          return DriveUpgrade(AContext, AIO, ACycle);
        }
        if (ACycle.End != TRequestEnd::reKeep) return false;
        break;
      }
      case TCycle::TPhase::phIdle: {
        connection.EnterIdle();
        // A drain that serves waiting connections once more answers the next
        // request with the connection's end.
        if (Draining() && DrainClosesIdle()) return false;
        // A kept-alive connection waits for its next request up to the idle
        // limit; a new one's first byte is part of its head's time.
        std::int32_t wait = WaitOf(IdleTimeout_);
        if (ACycle.First) {
          const std::int64_t left = ACycle.HeadStarted + HeaderTimeout_ - AIO.ClockMilliseconds();
          if (HeaderTimeout_ > 0 && left <= 0) return false;
          wait = WaitOf(HeaderTimeout_ > 0 ? left : 0);
        }
        if (may_park && AIO.InboundIsEmpty() && !AIO.HasDecodedInput()) {
          // A new connection's request is often there already: one look,
          // which spares it a round through the scheduler's set.
          const std::int32_t got = resumed || ACycle.First || AIO.SourceMayHoldMore()
                                       ? AIO.FillFromSource(false, 0, false)
                                       : -1;
          if (got == 0) return false;
          if (got < 0) {
            // A connection that waits holds nothing of its last request.
            TKvHTTPRequestParser::KeepOnThread(std::move(ACycle.Parser));
            return Park(AContext, ACycle, wait < 0 ? 0 : AIO.ClockMilliseconds() + wait,
                        AIO.OutputPending());
          }
        } else if (!AwaitRequest(AIO, wait)) {
          return false;
        }
        if (!connection.LeaveIdle()) return false;
        // What a report brought is read now; a next request waits for its own.
        resumed = false;
        if (!ACycle.First) ACycle.HeadStarted = AIO.ClockMilliseconds();
        ACycle.First = false;
        ACycle.Phase = TCycle::TPhase::phRequest;
        // The request's record starts with its first byte.
        if (OnAccess) ACycle.Started = std::chrono::steady_clock::now();
        ACycle.SentBefore = AIO.BytesSent();
        if (ACycle.Parser == nullptr) {
          ACycle.Parser = TKvHTTPRequestParser::MakeOnThread(RequestLimits(AIO));
        } else {
          ACycle.Parser->SetLimits(RequestLimits(AIO));
          ACycle.Parser->Reset();
        }
        [[fallthrough]];
      }
      case TCycle::TPhase::phRequest:
        if (ReadRequest(AContext, AIO, ACycle)) return true;
        // Answered or refused: the answer goes out first.
        ACycle.Phase = TCycle::TPhase::phWriting;
        break;
      case TCycle::TPhase::phStreaming:
        if (DriveStream(AContext, AIO, ACycle)) return true;
        if (ACycle.Phase == TCycle::TPhase::phStreaming) return false;
        break;
      case TCycle::TPhase::phUpgraded:
        return DriveUpgrade(AContext, AIO, ACycle);
      case TCycle::TPhase::phLinger:
        return Linger(AContext, AIO, ACycle);
    }
  }
}

bool TKvCustomHTTPServer::Linger(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  // What LingeringClose does on a thread, between arrivals reported to the
  // scheduler: a worker is not held for the time a client takes to stop.
  for (;;) {
    ACycle.Lingered += AIO.InboundBuffer()->ByteCount();
    AIO.InboundBuffer()->ClearAll();
    if (ACycle.Lingered >= KvLingerBytes || AIO.PeerClosed()) return false;
    const std::int32_t got = AIO.FillFromSource(false, 0, false);
    if (got == 0) return false;
    if (got < 0) return Park(AContext, ACycle, ACycle.LingerUntil, false);
  }
}

bool TKvCustomHTTPServer::ServeConnection(TKvContext& AContext) {
  TKvTCPConnection& connection = *AContext.Connection();
  TKvIOHandler& io = *connection.IOHandler();
  auto* cycle = static_cast<TCycle*>(AContext.State());
  if (cycle == nullptr) {
    auto fresh = std::make_unique<TCycle>();
    // Asked once: every request of the connection has the same answers.
    fresh->Facts = {PeerAddressOf(&connection), IsSecureConnection(&connection)};
    // The first head's time runs from the accept, a silent client's included.
    fresh->HeadStarted = io.ClockMilliseconds();
    fresh->MaySwitch = static_cast<bool>(HTTP2Handover_);
    cycle = fresh.get();
    AContext.SetState(std::move(fresh));
    io.SetSendTimeout(SendTimeout_);
  }
  std::exception_ptr failure;
  try {
    if (RunCycle(AContext, io, *cycle)) return true;
  } catch (const EKvSocketError& e) {
    if (e.ErrorNumber() != KvErrConnectionReset) failure = std::current_exception();
  } catch (const EKvWriteTimeout&) {
    // A client that reads nothing: dropped.
  } catch (const EKvClosedSocket&) {
    try {
      connection.CloseConnection(true);
    } catch (...) {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // An answer cut short is recorded with what the client took of it.
  try {
    EmitRecord(AContext, io, *cycle);
  } catch (...) {
    // The record's reader failed: the connection closes either way.
  }
  // Closing with request bytes unread would reset the connection, and the reset
  // can destroy the answer on its way.
  const TRequestEnd end = cycle->End;
  if (!failure && cycle->Phase != TCycle::TPhase::phLinger &&
      (end == TRequestEnd::reRefused || (end == TRequestEnd::reClose && io.HasUnreadInput()))) {
    if (!AContext.MayPark()) {
      io.LingeringClose(KvLingerTime, KvLingerBytes);
    } else {
      cycle->Phase = TCycle::TPhase::phLinger;
      cycle->LingerUntil = io.ClockMilliseconds() + KvLingerTime;
      try {
        io.ShutdownSending();
        if (Linger(AContext, io, *cycle)) return true;
      } catch (...) {
        // A peer that is gone: the close goes on.
      }
    }
  }
  connection.CloseConnection(false);
  if (failure) std::rethrow_exception(failure);
  return false;
}

void TKvCustomHTTPServer::ConnectionLimitReached(TKvIOHandler& AIOHandler) {
  if (AIOHandler.IsSecure()) return;
  static constexpr std::string_view kBody = "Too many connections; try again shortly.";
  std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Type: text/plain\r\nContent-Length: ";
  answer.append(rtl::IntToStr(static_cast<std::int64_t>(kBody.size())));
  answer.append("\r\nDate: ").append(CurrentHttpDate()).append("\r\n\r\n").append(kBody);
  try {
    // A fresh connection's send buffer takes this at once; a client that makes
    // it wait anyway is not waited for.
    AIOHandler.SetSendTimeout(100);
    AIOHandler.SendText(answer);
    // What the client sent already would otherwise turn the close into a reset.
    AIOHandler.LingeringClose(0, KvLingerBytes);
  } catch (...) {
    // The listener goes on; this client is closed either way.
  }
}

}  // namespace kiv
