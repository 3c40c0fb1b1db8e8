#include "http/http_server.h"

#include <algorithm>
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
    rest.remove_prefix(semicolon + 1);
    while (!rest.empty() && rtl::IsBlank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && rtl::IsBlank(rest.back())) rest.remove_suffix(1);
  }
  if (!rest.empty()) VCookies.AddCookieFromText(rest);
}

namespace {

// A handler failed: a response not yet started becomes a self-consistent 500
// carrying the message; one whose head is already out can only be cut short.
void FailResponse(TKvHTTPResponseInfo& AResponse, std::string AMessage) {
  AResponse.ReleaseReplyStream();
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

// The whole value only: one with parameters (a charset) is not decoded.
bool IsFormBody(const TKvHTTPRequestInfo& ARequest) {
  return TextMatches(ARequest.ContentType(), "application/x-www-form-urlencoded");
}

// A limit in milliseconds as a wait: 0 or less means none.
std::int32_t WaitOf(std::int64_t ALimit) {
  return ALimit > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(ALimit, 0x7FFFFFFF)) : -1;
}

}  // namespace

TKvHTTPReaderSettings TKvCustomHTTPServer::ReaderSettings() const {
  return TKvHTTPReaderSettings{StrictRequestSyntax_, MaximumRequestBodySize_,
                               MaximumHeaderLineCount_, MaximumHeaderSize_, BodyTimeout_};
}

// What the cycle keeps of a connection between its steps.
struct TKvCustomHTTPServer::TCycle : TKvContextState {
  enum class TPhase {
    phIdle,      // waiting for the next request
    phHead,      // part of its head has come
    phBody,      // its head is read; the body is next
    phUpgraded,  // a 101 handed the connection to another protocol
    phLinger,    // answered and closing: what the client still sends is dropped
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
  // The request in progress, from its head on.
  std::unique_ptr<TKvHTTPRequestInfo> Request;
  // From the request's head on; none while the connection waits idle.
  std::unique_ptr<TKvHTTPRequestHead> Head;
  std::chrono::steady_clock::time_point Started;  // when logged
  std::int64_t SentBefore = 0;
  bool BodyPrepared = false;
  bool BodyInText = true;
  std::int64_t BodyTaken = 0;  // bytes of a counted body already in its stream
  // Parked: how far the buffered head was searched, and a chunked body scanned.
  std::size_t HeadSearched = 0;
  TKvChunkedScan ChunkScan;
  std::shared_ptr<TKvConnectionUpgrade> Upgrade;
  bool UpgradeDone = false;
  std::int64_t LingerUntil = 0;  // the handler's clock
  std::int64_t Lingered = 0;     // bytes dropped while lingering
};

void TKvCustomHTTPServer::PrepareBody(TKvContext& AContext, TCycle& ACycle) {
  // A body kept in memory is read straight into BodyText, which the body stream
  // then reads, growing as the bytes arrive: a length declared and not sent
  // costs nothing. A stream the application supplies is copied once into
  // BodyText after it has been filled.
  TKvHTTPRequestInfo& request = *ACycle.Request;
  BuildRequest(*ACycle.Head, ACycle.Facts, request);
  std::unique_ptr<rtl::Stream> body;
  FireCreateBodyStream(AContext, request, body);
  if (body == nullptr) FireCreatePostStream(AContext, body);
  ACycle.BodyInText = body == nullptr;
  if (ACycle.BodyInText) body = std::make_unique<rtl::TextStream>(request.BodyText());
  request.SetBodyStream(std::move(body));
  request.BodyStream()->SetPosition(0);
  ACycle.BodyTaken = 0;
  ACycle.BodyPrepared = true;
}

void TKvCustomHTTPServer::FinishBody(TCycle& ACycle) {
  TKvHTTPRequestInfo& request = *ACycle.Request;
  rtl::Stream& stream = *request.BodyStream();
  stream.SetPosition(0);
  if (!ACycle.BodyInText) {
    request.SetBodyText(StreamToText(stream));
    stream.SetPosition(0);
  }
}

void TKvCustomHTTPServer::BuildRequest(TKvHTTPRequestHead& AHead,
                                       const TKvHTTPConnectionFacts& AFacts,
                                       TKvHTTPRequestInfo& ARequest) {
  const TKvHeaderList& raw = ARequest.RawHeaderLines();
  // Copied: a refusal of the body still logs the line from the head.
  ARequest.SetRequestLine(AHead.RequestLine);
  ARequest.SetPeerAddress(AFacts.PeerAddress);
  ARequest.SetSecure(AFacts.Secure);
  ARequest.SetMethodKind(MethodKindOf(AHead.Method));
  ARequest.SetMethod(AHead.Method);
  ARequest.SetProtocolVersion(AHead.Version);

  // The typed headers from the reader's index; the length as the reader framed
  // the body, in 64 bits.
  std::string values[KvRequestHeaderCount];
  for (std::size_t i = 0; i < KvRequestHeaderCount; ++i) {
    if (i != KvContentLengthSlot) values[i] = TKvHTTPRequestHead::ValueOf(raw, AHead.Loaded[i]);
  }
  ARequest.LoadRequestValues(values);
  ARequest.SetContentLength(AHead.LengthGiven ? AHead.ContentLength : -1);

  std::string target = std::move(AHead.Target);
  const std::size_t question = target.find('?');
  if (question != std::string::npos) {
    ARequest.SetQueryText(target.substr(question + 1));
    target.resize(question);
  }
  // A form body's parameters, with the query's, once the body is read.
  if (ParseParams_ && !IsFormBody(ARequest)) ARequest.DecodeParams(ARequest.QueryText());
  for (const TKvHeaderSlice& cookie : AHead.Cookies) {
    AddRequestCookies(TKvHTTPRequestHead::ValueOf(raw, cookie), ARequest.ReceivedCookies());
  }

  if (target == "*") {
    ARequest.SetDocumentPath("*");
  } else {
    const TKvURI uri(target);
    ARequest.SetDocumentPath(TKvURI::DecodeURLText(uri.PathPart()) +
                             TKvURI::DecodeURLText(uri.DocumentPart()) + uri.ParamsPart());
    if (!uri.HostPart().empty() && ARequest.Host().empty()) ARequest.SetHost(uri.HostPart());
  }

  const std::string_view authorization = TKvHTTPRequestHead::ValueOf(raw, AHead.Authorization);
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
  auto response = NewComponent<TKvHTTPResponseInfo>(AContext.Connection(), this);
  response->SetContentTypeTable(ContentTypeTable_.get());
  // A response to HEAD carries the headers a GET would get, and no body.
  response->SetHeadRequest(ARequest.MethodKind() == TKvHTTPMethodKind::mkHead);
  const bool http11 = IsHTTP11Version(AHead.Version);
  response->SetChunkedAllowed(http11);
  // HTTP/1.1 connections persist unless the client says otherwise; older ones
  // only when the client asks.
  const bool persistent = !AHead.CloseRequested && (http11 || AHead.KeepAliveRequested);
  response->SetCloseAfterReply(!(KeepAlive_ && persistent));
  if (!rtl::Trim(ServerSoftware_).empty()) response->SetServer(ServerSoftware_);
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
  auto response = NewComponent<TKvHTTPResponseInfo>(AContext.Connection(), this);
  response->SetStatusCode(ARefusal.StatusCode);
  response->SetCloseAfterReply(true);
  response->SetReplyText(ARefusal.Reason);
  if (!rtl::Trim(ServerSoftware_).empty()) response->SetServer(ServerSoftware_);
  response->SendResponse();
  RecordAccess(AContext, AIO, ACycle, nullptr, *response);
  return TRequestEnd::reRefused;
}

void TKvCustomHTTPServer::NotifyAccess(TKvContext& AContext, const TKvHTTPAccessRecord& ARecord) {
  if (OnAccess) OnAccess(AContext, ARecord);
}

void TKvCustomHTTPServer::RecordAccess(TKvContext& AContext, TKvIOHandler& AIO,
                                       const TCycle& ACycle, const TKvHTTPRequestInfo* ARequest,
                                       const TKvHTTPResponseInfo& AResponse) {
  if (!OnAccess) return;
  const auto now = std::chrono::steady_clock::now();
  TKvHTTPAccessRecord record;
  record.PeerAddress = ACycle.Facts.PeerAddress;
  record.Status = AResponse.StatusCode();
  record.BodyBytes =
      std::max<std::int64_t>(AIO.BytesSent() - ACycle.SentBefore - AResponse.HeadSize(), 0);
  record.Duration = std::chrono::duration_cast<std::chrono::microseconds>(now - ACycle.Started);
  record.Received =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - ACycle.Started);
  if (ARequest != nullptr) {
    record.RequestLine = ARequest->RequestLine();
    record.User = ARequest->CredentialUser();
    record.Referer = ARequest->Referer();
    record.UserAgent = ARequest->UserAgent();
  } else {
    // A refusal: what arrived of the request line, if it arrived whole.
    if (ACycle.Head != nullptr) record.RequestLine = ACycle.Head->RequestLine;
  }
  NotifyAccess(AContext, record);
}

TKvCustomHTTPServer::TRequestEnd TKvCustomHTTPServer::BeginRequest(TKvContext& AContext,
                                                                   TKvIOHandler& AIO,
                                                                   TCycle& ACycle) {
  ACycle.BodyPrepared = false;
  ACycle.Request = NewComponent<TKvHTTPRequestInfo>();
  ACycle.Head = std::make_unique<TKvHTTPRequestHead>();
  const TKvHTTPReaderSettings settings = ReaderSettings();
  TKvHTTPRequestReader reader(AIO, settings);
  const TKvHTTPRefusal refusal =
      reader.ReadHead(*ACycle.Head, ACycle.Request->RawHeaderLines(),
                      HeaderTimeout_ > 0 ? ACycle.HeadStarted + HeaderTimeout_ : 0);
  if (refusal.Refused()) return Refuse(AContext, AIO, ACycle, refusal);
  return TRequestEnd::reKeep;
}

TKvCustomHTTPServer::TRequestEnd TKvCustomHTTPServer::FinishRequest(TKvContext& AContext,
                                                                    TKvIOHandler& AIO,
                                                                    TCycle& ACycle) {
  if (!ACycle.BodyPrepared) PrepareBody(AContext, ACycle);
  const TKvHTTPReaderSettings settings = ReaderSettings();
  TKvHTTPRequestReader reader(AIO, settings);
  const TKvHTTPRefusal refusal =
      reader.ReadBody(*ACycle.Head, *ACycle.Request->BodyStream(), ACycle.BodyTaken);
  if (refusal.Refused()) return Refuse(AContext, AIO, ACycle, refusal);
  FinishBody(ACycle);
  // Taken from the cycle: nothing of this request outlives it.
  const std::unique_ptr<TKvHTTPRequestInfo> request = std::move(ACycle.Request);
  if (ParseParams_ && IsFormBody(*request)) request->DecodeParams(request->CombinedParamsText());
  std::unique_ptr<TKvHTTPResponseInfo> response = NewResponse(AContext, *ACycle.Head, *request);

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
  response->SendResponse();
  RecordAccess(AContext, AIO, ACycle, request.get(), *response);
  // Nothing of the request stays with a connection that waits for the next.
  ACycle.Head.reset();
  if (response->StatusCode() == 101 && response->Upgrade() != nullptr) {
    // The connection now speaks the other protocol until that ends it.
    ACycle.Upgrade = response->Upgrade();
    return TRequestEnd::reUpgraded;
  }
  return response->CloseAfterReply() ? TRequestEnd::reClose : TRequestEnd::reKeep;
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
    return Park(AContext, ACycle, step.WaitMs < 0 ? 0 : AIO.ClockMilliseconds() + step.WaitMs);
  }
}

bool TKvCustomHTTPServer::Park(TKvContext& AContext, TCycle& ACycle, std::int64_t ADeadline) {
  ACycle.Parked = true;
  AContext.RequestPark(ADeadline);
  return true;
}

bool TKvCustomHTTPServer::BodyIsReady(TKvIOHandler& AIO, TCycle& ACycle) {
  const TKvHTTPRequestHead& head = *ACycle.Head;
  switch (head.Framing) {
    case TKvBodyFraming::bfNone:
      return true;
    case TKvBodyFraming::bfLength: {
      const TKvHTTPReaderSettings settings = ReaderSettings();
      TKvHTTPRequestReader reader(AIO, settings);
      const std::int64_t left = head.ContentLength - ACycle.BodyTaken;
      ACycle.BodyTaken =
          head.ContentLength - reader.TakeBuffered(*ACycle.Request->BodyStream(), left);
      return ACycle.BodyTaken == head.ContentLength;
    }
    case TKvBodyFraming::bfChunked:
      return ChunkedBodyIsBuffered(AIO.InboundBuffer()->View(), MaximumRequestBodySize_,
                                   ACycle.ChunkScan);
    case TKvBodyFraming::bfUntilClose:
      return AIO.PeerClosed() || (MaximumRequestBodySize_ > 0 &&
                                  AIO.InboundBuffer()->ByteCount() > MaximumRequestBodySize_);
  }
  return true;
}

bool TKvCustomHTTPServer::RunCycle(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle) {
  TKvTCPConnection& connection = *AContext.Connection();
  const bool may_park = AContext.MayPark();
  // After a park one receive takes what came; a report that was wrong (bytes a
  // step took before it parked) finds nothing, and the step parks again.
  bool resumed = std::exchange(ACycle.Parked, false);
  // The other protocol keeps its own time: a deadline is its turn to run.
  if (ACycle.Phase == TCycle::TPhase::phUpgraded) return DriveUpgrade(AContext, AIO, ACycle);
  if (resumed && AContext.ParkTimedOut()) {
    // Nothing, or not the whole request, came in time.
    if (ACycle.Phase != TCycle::TPhase::phIdle && ACycle.Phase != TCycle::TPhase::phLinger) {
      ACycle.End = Refuse(AContext, AIO, ACycle, {408, rs::HTTPRequestTimeout});
    }
    return false;
  }
  // After a park in the middle of a request, or when the last receive may have
  // left bytes behind: what came, without waiting (the step may also run for
  // a drain); false when the peer has closed. A park relies on the next
  // arrival being reported, so nothing may be left at the source.
  const auto take_what_came = [&] {
    return !(resumed || AIO.SourceMayHoldMore()) || AIO.FillFromSource(false, 0, false) != 0;
  };
  for (;;) {
    switch (ACycle.Phase) {
      case TCycle::TPhase::phIdle: {
        connection.EnterIdle();
        if (Draining()) return false;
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
          if (got < 0) return Park(AContext, ACycle, wait < 0 ? 0 : AIO.ClockMilliseconds() + wait);
        } else if (!AwaitRequest(AIO, wait)) {
          return false;
        }
        if (!connection.LeaveIdle()) return false;
        if (!ACycle.First) ACycle.HeadStarted = AIO.ClockMilliseconds();
        ACycle.First = false;
        ACycle.Phase = TCycle::TPhase::phHead;
        // The request's record starts with its first byte.
        if (OnAccess) ACycle.Started = std::chrono::steady_clock::now();
        ACycle.SentBefore = AIO.BytesSent();
        ACycle.Head.reset();
        ACycle.HeadSearched = 0;
        ACycle.ChunkScan = {};
        resumed = false;
        [[fallthrough]];
      }
      case TCycle::TPhase::phHead: {
        // Once the peer has closed, the reader finds what is missing itself,
        // without waiting, and ends the request as it would on a thread.
        const TKvHTTPReaderSettings settings = ReaderSettings();
        const auto head_is_buffered = [&] {
          return HeadIsBuffered(AIO.InboundBuffer()->View(), settings, ACycle.HeadSearched);
        };
        if (may_park && !head_is_buffered()) {
          bool open = take_what_came();
          resumed = false;
          bool whole = false;
          while (open && !(whole = head_is_buffered()) && AIO.SourceMayHoldMore()) {
            open = take_what_came();
          }
          if (open && !whole) {
            return Park(AContext, ACycle,
                        HeaderTimeout_ > 0 ? ACycle.HeadStarted + HeaderTimeout_ : 0);
          }
        }
        ACycle.End = BeginRequest(AContext, AIO, ACycle);
        if (ACycle.End != TRequestEnd::reKeep) return false;
        ACycle.Phase = TCycle::TPhase::phBody;
        [[fallthrough]];
      }
      case TCycle::TPhase::phBody: {
        if (may_park) {
          if (!ACycle.BodyPrepared) {
            PrepareBody(AContext, ACycle);
            // The client waits for the go-ahead before it sends the body.
            if (ACycle.Head->ExpectContinue && AIO.InboundIsEmpty()) {
              AIO.SendText("HTTP/1.1 100 Continue\r\n\r\n");
            }
            ACycle.Head->ExpectContinue = false;
          }
          bool open = take_what_came();
          resumed = false;
          bool ready = !open || BodyIsReady(AIO, ACycle);
          while (!ready && AIO.SourceMayHoldMore()) {
            open = take_what_came();
            ready = !open || BodyIsReady(AIO, ACycle);
          }
          if (!ready) {
            return Park(AContext, ACycle,
                        BodyTimeout_ > 0 ? AIO.ClockMilliseconds() + BodyTimeout_ : 0);
          }
        }
        ACycle.End = FinishRequest(AContext, AIO, ACycle);
        ACycle.Phase = TCycle::TPhase::phIdle;
        if (ACycle.End == TRequestEnd::reUpgraded) {
          ACycle.Phase = TCycle::TPhase::phUpgraded;
          return DriveUpgrade(AContext, AIO, ACycle);
        }
        if (ACycle.End != TRequestEnd::reKeep) return false;
        break;
      }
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
    if (got < 0) return Park(AContext, ACycle, ACycle.LingerUntil);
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
