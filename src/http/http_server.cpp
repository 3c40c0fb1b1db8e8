#include "http/http_server.h"

#include <exception>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/text_helpers.h"
#include "http/coder.h"
#include "http/protocol_text.h"
#include "http/uri.h"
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
  if (SessionState_) {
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
  cookie.SetPath("/");
  cookie.SetMaxAgeSeconds(-1);
  AResponse.SetLinkedSession(session.get());
  ARequest.SetLinkedSession(session.get());
  return session;
}

void TKvCustomHTTPServer::ReadRequestCookies(TKvHTTPRequestInfo& ARequest) {
  rtl::StringList values;
  ARequest.RawHeaderLines().CollectValues("cookie", &values);
  for (const std::string& line : values) {
    std::string rest = line;
    while (rest.find(';') != std::string::npos) {
      ARequest.ReceivedCookies().AddCookieFromText(CutToken(rest, ";", true, true));
      rest = rtl::Trim(rest);
    }
    if (!rest.empty()) ARequest.ReceivedCookies().AddCookieFromText(rest);
  }
}

bool TKvCustomHTTPServer::ServeRequest(TKvContext& AContext, TKvIOHandler& AIO) {
  std::string line = AIO.ReceiveLine();
  KV_CHECK(!AIO.LastLineTimedOut());
  const std::string request_line = line;

  const std::size_t last_space = LastPos(" ", line);
  EKvHTTPErrorParsingCommand::RaiseIfTrue(last_space == 0, rs::HTTPErrorParsingCommand);
  std::string version = line.substr(last_space);
  line.resize(last_space - 1);
  std::string method = rtl::UpperCase(CutToken(line, " ", true, true));
  std::string target = std::move(line);

  std::unique_ptr<TKvHTTPRequestInfo> request = NewComponent<TKvHTTPRequestInfo>();
  request->SetRequestLine(request_line);
  request->SetPeerAddress(PeerAddressOf(AContext.Connection()));
  request->SetMethodKind(MethodKindOf(method));
  request->SetMethod(std::move(method));

  request->RawHeaderLines().Clear();
  AIO.SetCaptureLineLimit(MaximumHeaderLineCount_);
  std::int32_t header_lines = 0;
  AIO.ReceiveLines(&request->RawHeaderLines(), header_lines, true, "");
  request->LoadFromRawHeaders();

  std::unique_ptr<rtl::Stream> body;
  FireCreatePostStream(AContext, body);
  if (body == nullptr) body = std::make_unique<rtl::MemoryStream>();
  request->SetBodyStream(std::move(body));
  rtl::Stream& stream = *request->BodyStream();
  stream.SetPosition(0);
  if (request->ContentLength() > 0) {
    AIO.ReceiveToStream(stream, request->ContentLength(), false);
  } else if (request->MethodKind() == TKvHTTPMethodKind::mkPost && !request->ContentLengthGiven()) {
    AIO.ReceiveToStream(stream, -1, true);
  }
  stream.SetPosition(0);
  request->SetBodyText(StreamToText(stream));
  stream.SetPosition(0);

  request->SetCombinedParamsText(request->BodyText());
  std::string query = [&] {
    std::string rest = target;
    target = CutToken(rest, "?", true, true);
    return rest;
  }();
  if (!query.empty()) {
    request->SetCombinedParamsText(request->CombinedParamsText().empty()
                                       ? query
                                       : request->CombinedParamsText() + "&" + query);
  }
  request->SetQueryText(std::move(query));
  if (ParseParams_) {
    if (TextMatches(request->ContentType(), "application/x-www-form-urlencoded")) {
      request->DecodeParams(request->CombinedParamsText());
    } else {
      request->DecodeParams(request->QueryText());
    }
  }
  ReadRequestCookies(*request);
  request->SetProtocolVersion(std::move(version));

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
  response->SetCloseAfterReply(!(KeepAlive_ && TextMatches(request->Connection(), "Keep-alive")));

  bool continue_processing = true;
  // Held for the request, so the sweeper cannot free the session under the handler.
  const std::shared_ptr<TKvHTTPSession> session =
      LookupSession(AContext, *request, continue_processing, *response);
  if (!rtl::Trim(ServerSoftware_).empty()) response->SetServer(ServerSoftware_);

  if (continue_processing) {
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
    } catch (const std::exception& failure) {
      response->SetStatusCode(500);
      const auto* known = dynamic_cast<const rtl::Exception*>(&failure);
      response->SetReplyText(known != nullptr ? known->Message() : failure.what());
    }
  }

  // The head and a small body leave in one write.
  AIO.OpenSendBuffer(kResponseBufferThreshold);
  try {
    if (!response->HeaderSent()) response->SendHeader();
    if (!response->ReplyText().empty() || response->ReplyStream() != nullptr) {
      response->SendBody();
    }
  } catch (...) {
    AIO.CancelSendBuffer();
    throw;
  }
  AIO.CloseSendBuffer();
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
    if (e.ErrorNumber() != 10054) failure = std::current_exception();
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
