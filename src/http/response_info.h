#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "http/content_coding.h"
#include "http/cookie.h"
#include "http/header_info.h"
#include "rtl/bytes.h"
#include "rtl/owned_or_borrowed.h"
#include "rtl/recycled.h"
#include "rtl/stream.h"

namespace kiv {

class TKvConnectionUpgrade;
class TKvContext;
class TKvHTTPStreamWriter;
class TKvCustomHTTPServer;
class TKvHTTPSession;
class TKvIOHandler;
class TKvMimeTable;
class TKvTCPConnection;

// Whether a response with this status may carry a body: 1xx, 204 and 304 never do.
bool StatusAllowsBody(std::int32_t AStatus);

// Appends one chunk of a chunked body to VBytes: the count in hexadecimal, CR
// LF, the bytes, CR LF. A count of 0 is the last chunk, which ends the body.
void AppendChunk(TBytes& VBytes, const std::uint8_t* AData, std::size_t ACount);

// The answer to one HTTP request: the typed response headers plus a status, a body
// (text or stream), cookies to set and the connection's fate. The request cycle
// creates it for each request and hands it to the command handler; the handler or
// the cycle then writes it to TargetConnection as an HTTP/1.1 status line, header
// block and body. It lives for one request and belongs to the thread serving the
// connection.
//
// Create it with NewComponent<TKvHTTPResponseInfo>(AConnection, AServer), so that
// ResetFields sets the response defaults, or with New, which gives the same.
class TKvHTTPResponseInfo : public TKvResponseHeaderInfo,
                            public rtl::RecycledOnThread<TKvHTTPResponseInfo> {
 public:
  // Neither is owned; both must outlive the response.
  TKvHTTPResponseInfo(TKvTCPConnection* AConnection, TKvCustomHTTPServer* AServer);
  ~TKvHTTPResponseInfo() override;

  // A new response with its defaults: what NewComponent makes, without
  // clearing what is empty already (one is made for every request).
  static std::unique_ptr<TKvHTTPResponseInfo> New(TKvTCPConnection* AConnection,
                                                  TKvCustomHTTPServer* AServer);

  // Header defaults, then no content length, Server "Kiv/" and the version, Content-Type
  // "text/html" and status 200 "OK".
  void ResetFields() override;

  // The header block from the properties: the response headers, then Server,
  // Content-Type, Location, Content-Length and Last-Modified set in place or
  // appended. With BasicRealm set the response becomes a 401 challenge whose body
  // and Content-Length are those of the challenge page.
  void StoreToRawHeaders() override;

  // Writes the status line, the header lines, one "Set-Cookie" line per cookie
  // and the empty line in a single write. Without a length of its own the
  // response takes that of ReplyText, else of ReplyStream. Raises
  // EKvHTTPHeaderAlreadyWritten the second time, writing nothing.
  //
  // No CR, LF or NUL byte reaches the wire inside a line: each is sent as a space,
  // continuation lines are joined to their header and empty ones left out, so no
  // value can end the header block early or add lines of its own. Unless the
  // handler set one, a Date line with the current time goes last.
  //
  // How the body is delimited is decided here, once: by its length; by chunks
  // for a ReplyStream of unknown size (Size below 0) when ChunkedAllowed and the
  // connection stays open; otherwise by the close, so a head that frames no body
  // where one may follow says "Connection: close" and sets CloseAfterReply.
  void SendHeader();
  // Sends the header when it has not gone yet, then ReplyText, else ReplyStream
  // from its start, else a default page naming the status; then drops both. A
  // response to HEAD sends no body bytes.
  void SendBody();
  // Whether SendBody has a body of the response's own to send: ReplyText,
  // ReplyStream, or the challenge page that BasicRealm brings.
  bool HasReply() const { return !ReplyText_.empty() || ReplyStream_ || !BasicRealm_.empty(); }
  // What the request cycle calls once the handler is done: sends what has not
  // gone yet. A streamed answer's head goes alone, framing the body that its
  // writer brings later. A response with a body of its own goes as SendBody
  // sends it; one without gets its head alone, with "Content-Length: 0" where
  // a body may follow, since nothing will.
  void SendResponse();
  // Answers with the file: a type from ContentTypeTable when ContentType is empty,
  // the file's size as Content-Length, the header and the file's bytes (none for
  // HEAD). Answers the body bytes sent. A file that cannot be opened raises
  // rtl::EStreamError before anything is written. ReplyText and ReplyStream are
  // dropped: the file is the body.
  virtual std::uint32_t SendFileReply(TKvContext& AContext, const std::string& AFileName);

  // Frees ReplyStream when OwnsReplyStream, and forgets it either way.
  void ReleaseReplyStream();

  std::int32_t StatusCode() const { return StatusCode_; }
  // Also sets StatusText from the status table ("Unknown Response Code" for codes
  // outside it); 404 also sets CloseAfterReply.
  void SetStatusCode(std::int32_t AValue);
  const std::string& StatusText() const { return StatusText_; }
  void SetStatusText(std::string AValue) { StatusText_ = std::move(AValue); }

  // The body as text, one byte per character; wins over ReplyStream.
  const std::string& ReplyText() const { return ReplyText_; }
  void SetReplyText(std::string AValue) { ReplyText_ = std::move(AValue); }
  // The body as a stream, or none; freed by ReleaseReplyStream when
  // OwnsReplyStream. Setting another stream releases the current one first.
  rtl::Stream* ReplyStream() const { return ReplyStream_.get(); }
  void SetReplyStream(rtl::Stream* AValue);
  bool OwnsReplyStream() const { return OwnsReplyStream_; }
  void SetOwnsReplyStream(bool AValue) {
    OwnsReplyStream_ = AValue;
    ReplyStream_.SetOwned(AValue);
  }

  bool CloseAfterReply() const { return CloseAfterReply_; }
  // Also sets the Connection header: "close" or "keep-alive".
  void SetCloseAfterReply(bool AValue);
  bool HeaderSent() const { return HeaderSent_; }
  // Bytes of the head as sent; 0 before.
  std::int64_t HeadSize() const { return HeadSize_; }
  // True when the response answers a HEAD request: header exactly as for GET,
  // Content-Length included, and never a body. The request cycle sets it.
  bool HeadRequest() const { return HeadRequest_; }
  void SetHeadRequest(bool AValue) { HeadRequest_ = AValue; }

  // The request may be answered in chunks (HTTP/1.1 and later); the request
  // cycle sets it.
  bool ChunkedAllowed() const { return ChunkedAllowed_; }
  void SetChunkedAllowed(bool AValue) { ChunkedAllowed_ = AValue; }

  // Not empty: the response is sent as a Basic authentication challenge.
  const std::string& BasicRealm() const { return BasicRealm_; }
  void SetBasicRealm(std::string AValue) { BasicRealm_ = std::move(AValue); }

  // Sent as "Set-Cookie" lines after the header lines; owned.
  TKvServerCookies& CookiesToSet() { return CookiesToSet_.Get(); }
  const TKvServerCookies& CookiesToSet() const { return CookiesToSet_.Get(); }

  // With status 101: the protocol the connection switches to once the answer
  // is out; the request cycle then drives it until it is done and closes the
  // connection (see http/upgrade.h).
  const std::shared_ptr<TKvConnectionUpgrade>& Upgrade() const { return Upgrade_; }
  void SetUpgrade(std::shared_ptr<TKvConnectionUpgrade> AValue) { Upgrade_ = std::move(AValue); }
  // The writer of a body that follows the head over time (TKvHTTPStreamWriter::
  // Start sets it), or none; the request cycle drives it once the head is out.
  const std::shared_ptr<TKvHTTPStreamWriter>& StreamWriter() const { return StreamWriter_; }
  void SetStreamWriter(std::shared_ptr<TKvHTTPStreamWriter> AValue) {
    StreamWriter_ = std::move(AValue);
  }
  // The head that went out announced a chunked body.
  bool BodyChunked() const { return Chunked_; }

  // --- compression on the fly -------------------------------------------------
  // The server's settings and the request's Accept-Encoding; the request
  // cycle sets both. An answer the cycle writes (ReplyText, ReplyStream, a
  // streamed answer) is compressed when the settings are on, the handler left
  // Compressible and set no Content-Encoding of its own, the type is
  // compressible (IsCompressibleType), the body has at least
  // KvMinimumCompressedSize bytes (or a size not known yet), the status is
  // not 206 and carries a body, Cache-Control says nothing of "no-transform",
  // and the client accepts a coding. Such an answer says "Vary:
  // Accept-Encoding" whatever the client accepts, and its ETag gets the
  // coding's suffix (CodedEntityTag). A HEAD gets the headers its GET would.
  // What a handler writes itself (SendHeader, SendFileReply) goes as written.
  const TKvCompressionSettings& Compression() const { return Compression_; }
  void SetCompression(const TKvCompressionSettings& AValue) { Compression_ = AValue; }
  const std::string& AcceptedCodings() const { return AcceptedCodings_; }
  void SetAcceptedCodings(std::string AValue) { AcceptedCodings_ = std::move(AValue); }
  // Cleared by a handler for an answer that must go uncompressed: one that
  // reflects what the request sent beside a secret (a token in the page) may
  // let an attacker guess the secret from the compressed length.
  bool Compressible() const { return Compressible_; }
  void SetCompressible(bool AValue) { Compressible_ = AValue; }
  // Whether an answer of the type and body size (below 0: not known) could be
  // compressed by these rules, whatever the client accepts: it then varies by
  // Accept-Encoding.
  bool CouldCompress(std::string_view AContentType, std::int64_t ASize) const;
  // The coding such an answer gets for this client (identity when none).
  TKvContentCoding PlannedCoding(std::string_view AContentType, std::int64_t ASize) const;
  // The coding the head that went out announced.
  TKvContentCoding BodyCoding() const { return Coding_; }
  // The encoder of a body that is not known yet (a stream, a streamed
  // answer), made with the head; the caller owns it then.
  std::unique_ptr<TKvContentEncoder> TakeEncoder() { return std::move(Encoder_); }

  // The response's session, or none; the server's session store owns it.
  TKvHTTPSession* LinkedSession() const { return LinkedSession_; }
  void SetLinkedSession(TKvHTTPSession* AValue) { LinkedSession_ = AValue; }
  TKvTCPConnection* TargetConnection() const { return TargetConnection_; }
  TKvCustomHTTPServer* OwnerServer() const { return OwnerServer_; }
  // The server's MIME type table, which SendFileReply asks; none gives
  // "application/octet-stream".
  TKvMimeTable* ContentTypeTable() const { return ContentTypeTable_; }
  void SetContentTypeTable(TKvMimeTable* AValue) { ContentTypeTable_ = AValue; }

 private:
  // What ResetFields sets beyond clearing every property.
  void SetDefaults();
  // The status line, header lines, cookie lines and the empty line, with room
  // for ABodyRoom more bytes; marks the header sent. ANoBody: nothing will
  // follow the head, which then frames an empty body.
  // AMayEncode: the body is the response's own, written by the cycle, so it
  // may be compressed.
  TBytes ComposeHead(std::size_t ABodyRoom, bool ANoBody = false, bool AMayEncode = false);
  // Before the head is composed: the coding, its headers, and the text body
  // coded (a stream's encoder made).
  void PrepareCoding();
  // Sends ReplyStream from its start after AHead (which leaves in the same write
  // as the stream's first part), as a length or in chunks.
  void SendStreamBody(TKvIOHandler& AIO, TBytes AHead);

  std::int32_t StatusCode_ = 200;
  std::string StatusText_ = "OK";
  std::string ReplyText_;
  rtl::OwnedOrBorrowed<rtl::Stream> ReplyStream_;  // owned while OwnsReplyStream_
  bool OwnsReplyStream_ = true;
  bool CloseAfterReply_ = false;
  bool HeaderSent_ = false;
  std::int64_t HeadSize_ = 0;
  bool HeadRequest_ = false;
  bool ChunkedAllowed_ = false;
  bool Chunked_ = false;  // the head announced a chunked body
  std::string BasicRealm_;
  TKvOnDemand<TKvServerCookies> CookiesToSet_;
  TKvHTTPSession* LinkedSession_ = nullptr;   // not owned: the session store's
  TKvTCPConnection* TargetConnection_;        // not owned: the context's
  TKvCustomHTTPServer* OwnerServer_;          // not owned
  TKvMimeTable* ContentTypeTable_ = nullptr;  // not owned: the server's
  std::shared_ptr<TKvConnectionUpgrade> Upgrade_;
  std::shared_ptr<TKvHTTPStreamWriter> StreamWriter_;
  TKvCompressionSettings Compression_;
  std::string AcceptedCodings_;
  bool Compressible_ = true;
  TKvContentCoding Coding_ = TKvContentCoding::ccIdentity;
  std::unique_ptr<TKvContentEncoder> Encoder_;
};

}  // namespace kiv
