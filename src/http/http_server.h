#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/access_log.h"
#include "http/mime_table.h"
#include "http/request_info.h"
#include "http/request_parser.h"
#include "http/response_info.h"
#include "http/session.h"
#include "http/upgrade.h"
#include "server/tcp_server.h"

namespace kiv {

using TKvHTTPCommandEvent = std::function<void(
    TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo, TKvHTTPResponseInfo& AResponseInfo)>;
using TKvHTTPInvalidSessionEvent = std::function<void(
    TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo, TKvHTTPResponseInfo& AResponseInfo,
    bool& VContinueProcessing, const std::string& AInvalidSessionID)>;
// A handler may supply the session object; it is then constructed with the
// server's SessionStore as its owner list, its key and its client address.
using TOnCreateSession =
    std::function<void(TKvContext& ASender, std::shared_ptr<TKvHTTPSession>& VHTTPSession)>;
// A handler may supply the stream that receives the request body; the request owns it.
using TOnCreatePostStream =
    std::function<void(TKvContext& AContext, std::unique_ptr<rtl::Stream>& VPostStream)>;
// A handler may supply the stream that receives this request's body, knowing
// the request's head; the request owns it. Raised before OnCreatePostStream,
// which is asked only when this leaves the stream empty.
using TKvHTTPBodyStreamEvent = std::function<void(
    TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo, std::unique_ptr<rtl::Stream>& VStream)>;

// Makes the object that serves a connection in HTTP/2 from its first byte on
// (the layer above sets it; empty: every connection speaks HTTP/1.x).
using TKvHTTP2Handover = std::function<std::shared_ptr<TKvConnectionUpgrade>(TKvContext& AContext)>;

// The line a client that speaks HTTP/2 from its first byte opens with (the
// rest of its preface follows it).
inline constexpr std::string_view KvHTTP2PrefaceLine = "PRI * HTTP/2.0\r\n";

// Raised after each answer, refusals included, with what an access log records.
using TKvHTTPAccessEvent =
    std::function<void(TKvContext& AContext, const TKvHTTPAccessRecord& ARecord)>;

// How long a connection that closes after an answer keeps reading what its
// client still sends, so the answer is not lost to a reset (see LingeringClose).
inline constexpr std::int32_t KvLingerTime = 2000;
inline constexpr std::int32_t KvLingerBytes = 256 * 1024;

// The name of the cookie that carries the session key.
inline constexpr const char* KvSessionCookieName = "KVHTTPSESSIONID";
// Cookies read from one request; the rest are passed over. Browsers keep far
// fewer per site.
inline constexpr int KvMaxRequestCookies = 256;

// What the request cycle knows of its connection, found once for all its requests.
struct TKvHTTPConnectionFacts {
  std::string PeerAddress;
  bool Secure = false;
};

// Adds the cookies of one Cookie header value ("a=1; b=2") to VCookies until it
// holds KvMaxRequestCookies: pieces between ";", the first as it stands, the
// others without their leading blanks, the last without trailing ones too. Time
// in proportion to the value's length.
void AddRequestCookies(std::string_view AValue, TKvServerCookies& VCookies);

// An HTTP/1.1 server: the TCP server with the request cycle in place of
// ServeConnection. Each connection's requests are read, handed with a fresh
// response to OnCommandGet (HEAD, GET, POST) or OnCommandOther, and answered one
// after another on the connection's own thread, so handlers run on many threads
// at once. Owns its session store and MIME type table; properties are meant to be
// set while the server is inactive.
class TKvCustomHTTPServer : public TKvCustomTCPServer {
 public:
  using TKvCustomTCPServer::TKvCustomTCPServer;

  // Prepares sessions (and the sweeper when they are on) before the listeners
  // start; stops the sweeper and ends every session before they stop.
  void SetActive(bool AValue) override;

  std::int32_t MaximumHeaderLineCount() const { return MaximumHeaderLineCount_; }
  void SetMaximumHeaderLineCount(std::int32_t AValue) { MaximumHeaderLineCount_ = AValue; }
  // Bytes of one request's head, request line and line ends included (64 KiB
  // by default); 0 or less means no limit. Past it the request is answered 431
  // and the connection closed.
  std::int32_t MaximumHeaderSize() const { return MaximumHeaderSize_; }
  void SetMaximumHeaderSize(std::int32_t AValue) { MaximumHeaderSize_ = AValue; }
  // Body bytes one request may send (8 MiB by default); 0 or less means no
  // limit. A larger declared length is answered 413 before any body byte is
  // read; a chunked or unframed body that grows past it, as soon as it does.
  std::int64_t MaximumRequestBodySize() const { return MaximumRequestBodySize_; }
  void SetMaximumRequestBodySize(std::int64_t AValue) { MaximumRequestBodySize_ = AValue; }
  // Refuse requests that break the request syntax (400, or 505 for another
  // major version): a request line of exactly method, target and "HTTP/x.y",
  // a target of URI characters ("*" for OPTIONS only), and one valid Host on
  // HTTP/1.1. Off by default, where the request line is read leniently. Framing
  // is checked either way.
  bool StrictRequestSyntax() const { return StrictRequestSyntax_; }
  void SetStrictRequestSyntax(bool AValue) { StrictRequestSyntax_ = AValue; }
  // Time limits of every connection, in milliseconds; 0 or less turns one off.
  // They are the HTTP server's own rules and hold over any I/O handler (plain,
  // TLS). The head's: from the accept, or on a kept-alive connection from the
  // request's first byte, until its header block is whole; a total, so a head
  // trickled in byte by byte cannot stretch it. Past it the request is answered
  // 408 and the connection closed, or closed without a word when nothing came.
  std::int32_t HeaderTimeout() const { return HeaderTimeout_; }
  void SetHeaderTimeout(std::int32_t AValue) { HeaderTimeout_ = AValue; }
  // The longest wait for the next bytes of a body: past it, 408 and close.
  std::int32_t BodyTimeout() const { return BodyTimeout_; }
  void SetBodyTimeout(std::int32_t AValue) { BodyTimeout_ = AValue; }
  // How long a kept-alive connection waits for its next request: past it, a
  // silent close.
  std::int32_t IdleTimeout() const { return IdleTimeout_; }
  void SetIdleTimeout(std::int32_t AValue) { IdleTimeout_ = AValue; }
  // How long a send may take no byte (a client that reads nothing): past it the
  // connection is dropped.
  std::int32_t SendTimeout() const { return SendTimeout_; }
  void SetSendTimeout(std::int32_t AValue) { SendTimeout_ = AValue; }
  // Compressing answers on the fly (off by default): see
  // TKvHTTPResponseInfo::Compression for which answers, and Compressible for
  // turning it off for one.
  const TKvCompressionSettings& Compression() const { return Compression_; }
  void SetCompression(const TKvCompressionSettings& AValue) { Compression_ = AValue; }
  bool AutoStartSession() const { return AutoStartSession_; }
  void SetAutoStartSession(bool AValue) { AutoStartSession_ = AValue; }
  bool KeepAlive() const { return KeepAlive_; }
  void SetKeepAlive(bool AValue) { KeepAlive_ = AValue; }
  bool ParseParams() const { return ParseParams_; }
  void SetParseParams(bool AValue) { ParseParams_ = AValue; }
  const std::string& ServerSoftware() const { return ServerSoftware_; }
  void SetServerSoftware(std::string AValue) { ServerSoftware_ = std::move(AValue); }
  bool SessionState() const { return SessionState_; }
  // Raises EKvHTTPCannotSwitchSessionStateWhenActive while the server is active.
  void SetSessionState(bool AValue);
  // Milliseconds since last use; 0 turns sessions off at activation.
  std::int32_t SessionTimeOut() const { return SessionTimeOut_; }
  void SetSessionTimeOut(std::int32_t AValue) { SessionTimeOut_ = AValue; }

  // The path the session cookie is set for ("/"). Only requests under it have
  // sessions: the others are served without looking one up or starting one, so
  // they never wait on the session store, nor fail with it.
  const std::string& SessionPath() const { return SessionPath_; }
  void SetSessionPath(std::string AValue) { SessionPath_ = std::move(AValue); }

  TKvMimeTable& ContentTypeTable() { return *ContentTypeTable_; }
  TKvHTTPCustomSessionList& SessionStore() { return *SessionStore_; }
  // Replaces the in-memory store with another (one shared by several servers);
  // raises EKvHTTPCannotSwitchSessionStateWhenActive while the server is active.
  void SetSessionStore(std::unique_ptr<TKvHTTPCustomSessionList> AStore);

  // Finds the request's session from its session cookies (and, with
  // AutoStartSession, opens one); sets LinkedSession of both objects. The answer
  // keeps the session alive for the caller.
  std::shared_ptr<TKvHTTPSession> LookupSession(TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                                                bool& VContinueProcessing,
                                                TKvHTTPResponseInfo& AResponse);
  // A new session with its cookie on the response, or none while sessions are off.
  std::shared_ptr<TKvHTTPSession> OpenSession(TKvContext& AContext, TKvHTTPResponseInfo& AResponse,
                                              TKvHTTPRequestInfo& ARequest);

  TKvHTTPInvalidSessionEvent OnInvalidSession;
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;
  TOnCreateSession OnCreateSession;
  TKvHTTPCommandEvent OnCommandOther;
  TOnCreatePostStream OnCreatePostStream;
  // Raised once the head has been read, before any body byte is stored: the
  // request holds what its head gives (method, DocumentPath, QueryText, typed
  // headers, cookies, credentials), not yet BodyText nor a form body's
  // parameters. Body bytes go into the stream as they arrive.
  TKvHTTPBodyStreamEvent OnCreateBodyStream;
  TKvHTTPCommandEvent OnCommandGet;
  // Raised on the connection's thread after each answer has gone out.
  TKvHTTPAccessEvent OnAccess;

  // --- HTTP/2 ---------------------------------------------------------------
  // Set: a connection whose TLS handshake agreed on "h2", or that opens with
  // the HTTP/2 preface, is handed to what it makes before any request is
  // read, as a 101 hands a connection over; it then serves the connection's
  // streams through the three calls below. Set while the server is inactive.
  const TKvHTTP2Handover& HTTP2Handover() const { return HTTP2Handover_; }
  void SetHTTP2Handover(TKvHTTP2Handover AValue) { HTTP2Handover_ = std::move(AValue); }
  // A request that arrived in another framing, its head as the request parser
  // read it: the request object the handlers get, with the stream its body
  // goes into (OnCreateBodyStream, OnCreatePostStream, or BodyText, which
  // VBodyInText then says).
  std::unique_ptr<TKvHTTPRequestInfo> OpenRequest(TKvContext& AContext,
                                                  const TKvHTTPRequestHead& AHead,
                                                  const TKvHTTPConnectionFacts& AFacts,
                                                  bool& VBodyInText);
  // The request is whole: parameters, session, the handler and its answer,
  // sent on AContext's connection. Answers the response, sent.
  std::unique_ptr<TKvHTTPResponseInfo> AnswerRequest(TKvContext& AContext,
                                                     const TKvHTTPRequestHead& AHead,
                                                     TKvHTTPRequestInfo& ARequest);
  // Raises OnAccess with a record made elsewhere.
  void ReportAccess(TKvContext& AContext, const TKvHTTPAccessRecord& ARecord) {
    NotifyAccess(AContext, ARecord);
  }

 protected:
  void SetupComponent() override;
  // The request cycle: serves every request of the connection, then answers false.
  bool ServeConnection(TKvContext& AContext) override;
  // Past the connection cap: a short 503 that needs no thread of its own
  // (nothing on a TLS connection, whose answer would need a handshake here).
  void ConnectionLimitReached(TKvIOHandler& AIOHandler) override;
  virtual void NotifyAccess(TKvContext& AContext, const TKvHTTPAccessRecord& ARecord);

  virtual void FireCreateSession(TKvContext& AContext,
                                 std::shared_ptr<TKvHTTPSession>& VHTTPSession);
  virtual void FireInvalidSession(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                  TKvHTTPResponseInfo& AResponseInfo, bool& VContinueProcessing,
                                  const std::string& AInvalidSessionID);
  virtual void FireCommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                              TKvHTTPResponseInfo& AResponseInfo);
  // Without an OnCommandOther handler the method gets AnswerOtherMethod's answer.
  virtual void FireCommandOther(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                TKvHTTPResponseInfo& AResponseInfo);
  // The answer to a method nobody handles: OPTIONS gets the Allow list of what
  // the server answers itself (GET, HEAD, POST, OPTIONS); a standard method
  // (PUT, DELETE, CONNECT, TRACE, PATCH) 405 with that list, CONNECT also
  // closing; any other 501.
  virtual void AnswerOtherMethod(TKvHTTPRequestInfo& ARequestInfo,
                                 TKvHTTPResponseInfo& AResponseInfo);
  virtual void FireCreatePostStream(TKvContext& AContext,
                                    std::unique_ptr<rtl::Stream>& VPostStream);
  virtual void FireCreateBodyStream(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                    std::unique_ptr<rtl::Stream>& VStream);

 private:
  // How a request left its connection.
  enum class TRequestEnd { reKeep, reClose, reRefused, reUpgraded };
  // What the cycle keeps of a connection between its steps (the context owns it).
  struct TCycle;

  // The cycle from where it stands until the connection ends (false) or, with a
  // scheduler that lets connections wait without a thread, parks (true).
  // Parked: waiting for the next request, for more of a request, or for the
  // client to take an answer; a park that ends at its deadline ends the
  // connection, with a 408 when part of a request had come.
  bool RunCycle(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // Feeds what arrives to the parser until the request is whole (then served)
  // or refused: waiting for bytes on this thread, or parking (true) until they
  // come. Answers false when the request was served or refused (ACycle.End
  // says how), or the connection ended.
  bool ReadRequest(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // The head is whole: the request object from it, the stream its body goes
  // into, and the go-ahead a client that waits for it gets.
  void BeginRequest(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // The request is whole: what its body gives, the session, the handler, the
  // answer and its record.
  TRequestEnd FinishRequest(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // Hands the connection to HTTP/2 when its handshake or its first bytes say
  // so (true); settles MaySwitch once they cannot.
  bool SwitchesToHTTP2(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // Runs the protocol a 101 switched the connection to: on this thread until
  // it is done, or in steps that park between its messages. Answers true when
  // parked.
  bool DriveUpgrade(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // Drives a streamed answer's writer as DriveUpgrade drives a protocol: on
  // this thread, or in steps that park between pieces (true). Once its body
  // has ended the cycle goes on writing what is left (phWriting); an answer
  // whose client left stays in its phase, and the connection ends.
  bool DriveStream(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // Drops what a client sends after its answer until it closes, KvLingerBytes
  // are dropped or the linger time ends (false), parking between arrivals (true).
  bool Linger(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // Asks to park until bytes come (or, AForOutput, room for queued output) or
  // ADeadline (0: none); answers true.
  bool Park(TKvContext& AContext, TCycle& ACycle, std::int64_t ADeadline, bool AForOutput);
  // Answers a refusal and records it; the connection closes after it. A
  // refusal without an answer (lenient reading) raises its exception instead.
  TRequestEnd Refuse(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle,
                     const TKvHTTPRefusal& ARefusal);
  // The record OnAccess gets for an answer, raised once the answer has gone
  // out (EmitRecord), or at the connection's end when it could not.
  void RecordAccess(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle,
                    const TKvHTTPRequestInfo* ARequest, const TKvHTTPResponseInfo& AResponse);
  void EmitRecord(TKvContext& AContext, TKvIOHandler& AIO, TCycle& ACycle);
  // The limits a request on this connection is read under.
  TKvHTTPRequestLimits RequestLimits(const TKvIOHandler& AIO) const;
  // The request's properties from its head: typed headers, target, cookies,
  // document path and Basic credentials; the parameters come with the body.
  void BuildRequest(const TKvHTTPRequestHead& AHead, const TKvHTTPConnectionFacts& AFacts,
                    TKvHTTPRequestInfo& ARequest);
  // A fresh response for the request, with the connection's fate decided.
  std::unique_ptr<TKvHTTPResponseInfo> NewResponse(TKvContext& AContext,
                                                   const TKvHTTPRequestHead& AHead,
                                                   const TKvHTTPRequestInfo& ARequest);
  // The handler for the method, under the exception rules: a socket error goes
  // on, anything else becomes a 500 (or cuts an answer already started short).
  void Dispatch(TKvContext& AContext, TKvHTTPRequestInfo& ARequest, TKvHTTPResponseInfo& AResponse);

  std::int32_t MaximumHeaderLineCount_ = 1024;
  std::int32_t MaximumHeaderSize_ = KvDefaultMaxRequestHeadSize;
  std::int32_t HeaderTimeout_ = 20000;
  std::int32_t BodyTimeout_ = 20000;
  std::int32_t IdleTimeout_ = 10000;
  std::int32_t SendTimeout_ = 20000;
  std::int64_t MaximumRequestBodySize_ = KvDefaultMaxRequestBodySize;
  bool StrictRequestSyntax_ = false;
  TKvCompressionSettings Compression_;
  bool AutoStartSession_ = false;
  bool KeepAlive_ = false;
  bool ParseParams_ = true;
  std::string ServerSoftware_;
  bool SessionState_ = false;
  std::int32_t SessionTimeOut_ = 0;
  std::string SessionPath_ = "/";
  std::unique_ptr<TKvMimeTable> ContentTypeTable_;
  std::unique_ptr<TKvHTTPCustomSessionList> SessionStore_;
  std::unique_ptr<TKvHTTPSessionCleanerThread> SweeperThread_;
  TKvHTTP2Handover HTTP2Handover_;
};

// The server applications place: OnCommandGet answers HEAD, GET and POST.
class TKvHTTPServer : public TKvCustomHTTPServer {
 public:
  using TKvCustomHTTPServer::TKvCustomHTTPServer;
};

}  // namespace kiv
