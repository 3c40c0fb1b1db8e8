#include "http/http_server.h"

#include <exception>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/text_helpers.h"
#include "http/coder.h"
#include "http/protocol_text.h"
#include "http/uri.h"
#include "net/socket_errors.h"
#include "net/socket_stack.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// Below this many bytes a response's head and body leave in one write; larger
// bodies are flushed as they are written.
constexpr std::int32_t kResponseBufferThreshold = 32768;

}  // namespace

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
  if (OnCommandOther) OnCommandOther(AContext, ARequestInfo, AResponseInfo);
}

void TKvCustomHTTPServer::FireCreatePostStream(TKvContext& AContext,
                                               std::unique_ptr<rtl::Stream>& VPostStream) {
  if (OnCreatePostStream) OnCreatePostStream(AContext, VPostStream);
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
  cookie.SetSecure(IsSecureConnection(AContext.Connection()));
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

void TKvCustomHTTPServer::ReadRequestCookies(TKvHTTPRequestInfo& ARequest) {
  rtl::StringList values;
  ARequest.RawHeaderLines().CollectValues("cookie", &values);
  for (const std::string& value : values) AddRequestCookies(value, ARequest.ReceivedCookies());
}

namespace {

// Whether the comma-separated Connection value names the option.
bool HasConnectionOption(std::string_view AValue, std::string_view AOption) {
  for (;;) {
    const std::size_t comma = AValue.find(',');
    if (TextMatches(rtl::Trim(AValue.substr(0, comma)), AOption)) return true;
    if (comma == std::string_view::npos) return false;
    AValue.remove_prefix(comma + 1);
  }
}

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

}  // namespace

void TKvCustomHTTPServer::WriteResponse(TKvIOHandler& AIO, TKvHTTPResponseInfo& AResponse) {
  // The head and a small body leave in one write.
  AIO.OpenSendBuffer(kResponseBufferThreshold);
  try {
    if (AResponse.HasReply()) {
      AResponse.SendBody();
    } else if (!AResponse.HeaderSent()) {
      AResponse.SendHeader();
    }
  } catch (...) {
    AIO.CancelSendBuffer();
    throw;
  }
  AIO.CloseSendBuffer();
}

void TKvCustomHTTPServer::SendRefusal(TKvContext& AContext, TKvIOHandler& AIO,
                                      const TKvHTTPRefusal& ARefusal) {
  auto response = NewComponent<TKvHTTPResponseInfo>(AContext.Connection(), this);
  response->SetStatusCode(ARefusal.StatusCode);
  response->SetCloseAfterReply(true);
  response->SetReplyText(ARefusal.Reason);
  if (!rtl::Trim(ServerSoftware_).empty()) response->SetServer(ServerSoftware_);
  WriteResponse(AIO, *response);
}

bool TKvCustomHTTPServer::ServeRequest(TKvContext& AContext, TKvIOHandler& AIO) {
  const TKvHTTPReaderSettings settings{StrictRequestSyntax_, MaximumRequestBodySize_,
                                       MaximumHeaderLineCount_};
  TKvHTTPRequestReader reader(AIO, settings);
  std::unique_ptr<TKvHTTPRequestInfo> request = NewComponent<TKvHTTPRequestInfo>();
  TKvHTTPRequestHead head;
  TKvHTTPRefusal refusal = reader.ReadHead(head, request->RawHeaderLines());
  if (refusal.Refused()) {
    SendRefusal(AContext, AIO, refusal);
    return true;
  }

  request->SetRequestLine(std::move(head.RequestLine));
  request->SetPeerAddress(PeerAddressOf(AContext.Connection()));
  request->SetSecure(IsSecureConnection(AContext.Connection()));
  request->SetMethodKind(MethodKindOf(head.Method));
  request->SetMethod(head.Method);
  request->LoadFromRawHeaders();

  // A body kept in memory is read straight into BodyText, which the body
  // stream then reads; a stream the application supplies is copied once into
  // BodyText after it has been filled.
  std::unique_ptr<rtl::Stream> body;
  FireCreatePostStream(AContext, body);
  const bool body_in_text = body == nullptr;
  if (body_in_text) {
    body = std::make_unique<rtl::TextStream>(request->BodyText());
    // Within the body limit: sized once instead of regrown (and briefly held
    // twice) while it arrives. Pages that are never written are never touched.
    if (head.Framing == TKvBodyFraming::bfLength) {
      request->BodyText().reserve(static_cast<std::size_t>(head.ContentLength));
    }
  }
  request->SetBodyStream(std::move(body));
  rtl::Stream& stream = *request->BodyStream();
  stream.SetPosition(0);
  refusal = reader.ReadBody(head, stream);
  if (refusal.Refused()) {
    SendRefusal(AContext, AIO, refusal);
    return true;
  }
  stream.SetPosition(0);
  if (!body_in_text) {
    request->SetBodyText(StreamToText(stream));
    stream.SetPosition(0);
  }

  std::string target = std::move(head.Target);
  const std::size_t question = target.find('?');
  if (question != std::string::npos) {
    request->SetQueryText(target.substr(question + 1));
    target.resize(question);
  }
  if (ParseParams_) {
    if (TextMatches(request->ContentType(), "application/x-www-form-urlencoded")) {
      request->DecodeParams(request->CombinedParamsText());
    } else {
      request->DecodeParams(request->QueryText());
    }
  }
  ReadRequestCookies(*request);
  request->SetProtocolVersion(head.Version);

  if (target == "*") {
    request->SetDocumentPath("*");
  } else {
    const TKvURI uri(target);
    request->SetDocumentPath(TKvURI::DecodeURLText(uri.PathPart()) +
                             TKvURI::DecodeURLText(uri.DocumentPart()) + uri.ParamsPart());
    if (!uri.HostPart().empty() && request->Host().empty()) request->SetHost(uri.HostPart());
  }

  const std::string authorization = request->RawHeaderLines().HeaderValue("Authorization");
  request->SetHasAuthorization(!authorization.empty());
  if (!authorization.empty()) {
    std::string credentials = authorization;
    EKvHTTPUnsupportedAuthorisationScheme::RaiseIfFalse(
        TextMatches(CutToken(credentials, " ", true, true), "Basic"),
        rs::HTTPUnsupportedAuthorisationScheme);
    std::string decoded = NewComponent<TKvDecoderMIME>()->DecodeText(credentials);
    request->SetCredentialUser(CutToken(decoded, ":", true, true));
    request->SetCredentialPassword(std::move(decoded));
  }

  auto response = NewComponent<TKvHTTPResponseInfo>(AContext.Connection(), this);
  response->SetContentTypeTable(ContentTypeTable_.get());
  // A response to HEAD carries the headers a GET would get, and no body.
  response->SetHeadRequest(request->MethodKind() == TKvHTTPMethodKind::mkHead);
  // HTTP/1.1 connections persist unless the client says otherwise; older ones
  // only when the client asks.
  const bool persistent = IsHTTP11Version(head.Version)
                              ? !HasConnectionOption(request->Connection(), "close")
                              : TextMatches(request->Connection(), "Keep-alive");
  response->SetCloseAfterReply(!(KeepAlive_ && persistent));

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
  if (!rtl::Trim(ServerSoftware_).empty()) response->SetServer(ServerSoftware_);

  if (continue_processing) {
    if (StrictRequestSyntax_ && head.Method == "CONNECT" && !OnCommandOther) {
      // Any 2xx to CONNECT tells a client its tunnel is open.
      response->SetStatusCode(405);
      response->SetCloseAfterReply(true);
      response->SetReplyText(rs::HTTPConnectNotAllowed);
    } else {
      try {
        switch (request->MethodKind()) {
          case TKvHTTPMethodKind::mkHead:
          case TKvHTTPMethodKind::mkGet:
          case TKvHTTPMethodKind::mkPost:
            FireCommandGet(AContext, *request, *response);
            break;
          default:
            FireCommandOther(AContext, *request, *response);
            break;
        }
      } catch (const EKvSocketError&) {
        throw;
      } catch (const EKvHTTPSessionStoreUnavailable&) {
        FailSessionStore(*response);  // a handler's own OpenSession
      } catch (const std::exception& failure) {
        const auto* known = dynamic_cast<const rtl::Exception*>(&failure);
        FailResponse(*response, known != nullptr ? known->Message() : failure.what());
      } catch (...) {
        FailResponse(*response, rs::HTTPUnknownException);
      }
    }
  }

  if (session != nullptr) {
    try {
      SessionStore_->WriteBack(*session);
    } catch (const EKvHTTPSessionStoreUnavailable&) {
      FailSessionStore(*response);
    }
  }

  // A response with nothing to frame its end would leave a persistent
  // connection's client waiting for more: an empty body says so.
  if (!response->CloseAfterReply() && !response->HeaderSent() && !response->HeadRequest() &&
      response->ContentLength() < 0 && !response->HasReply() &&
      StatusAllowsBody(response->StatusCode())) {
    response->SetContentLength(0);
  }
  WriteResponse(AIO, *response);
  return response->CloseAfterReply();
}

bool TKvCustomHTTPServer::ServeConnection(TKvContext& AContext) {
  TKvTCPConnection& connection = *AContext.Connection();
  std::exception_ptr failure;
  try {
    bool close_after = !KeepAlive_;
    do {
      close_after = ServeRequest(AContext, *connection.IOHandler());
    } while (!close_after);
  } catch (const EKvSocketError& e) {
    if (e.ErrorNumber() != KvErrConnectionReset) failure = std::current_exception();
  } catch (const EKvClosedSocket&) {
    try {
      connection.CloseConnection(true);
    } catch (...) {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  connection.CloseConnection(false);
  if (failure) std::rethrow_exception(failure);
  return false;
}

}  // namespace kiv
