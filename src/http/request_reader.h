#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_list.h"
#include "io/io_handler.h"
#include "rtl/stream.h"

namespace kiv {

// The largest request body the server reads by default: far above any form a
// person fills in or a photo a desktop user uploads, low enough that a few
// hundred clients at the limit fit in memory.
inline constexpr std::int64_t KvDefaultMaxRequestBodySize = 8 * 1024 * 1024;

// How the body of a request is delimited on the wire.
enum class TKvBodyFraming {
  bfNone,        // no body
  bfLength,      // Content-Length bytes
  bfChunked,     // Transfer-Encoding: chunked
  bfUntilClose,  // an HTTP/1.0 POST without a length: until the client closes
};

// A request that is not served as sent: the status it is answered with and a
// short reason, which becomes the answer's body. The connection is closed after
// the answer, since what follows on it can no longer be framed.
struct TKvHTTPRefusal {
  std::int32_t StatusCode = 0;  // 0: no refusal
  std::string Reason;

  bool Refused() const { return StatusCode != 0; }
};

// The request line and header block as read, and the framing they give the body.
struct TKvHTTPRequestHead {
  std::string RequestLine;  // as read, without its line end
  std::string Method;       // upper-cased
  std::string Target;
  std::string Version;  // the text after the line's last space
  TKvBodyFraming Framing = TKvBodyFraming::bfNone;
  std::int64_t ContentLength = 0;  // with bfLength
  bool ExpectContinue = false;     // the client waits for "100 Continue" before its body
};

// What the reader enforces; the server fills it from its properties.
struct TKvHTTPReaderSettings {
  // Full request syntax: a request line of exactly three parts with an
  // "HTTP/x.y" version, and one valid Host on HTTP/1.1. Without it the request
  // line is taken apart leniently (any version text, one-space lines) and only
  // the rules that keep framing unambiguous are enforced.
  bool StrictSyntax = false;
  // Body bytes one request may send; 0 or less means no limit.
  std::int64_t MaxBodySize = KvDefaultMaxRequestBodySize;
  // Header lines read before the limit is passed (one more is stored); 0 or
  // less means no limit.
  std::int32_t MaxHeaderLines = 1024;
};

// Whether the version text names HTTP/1.1 or a later 1.x: such a request is
// persistent unless it says otherwise, and may wait for "100 Continue".
bool IsHTTP11Version(std::string_view AVersion);

// Splits a request line into method (upper-cased), target and version: the
// version after the last space, the method before the first. A line without a
// space raises EKvHTTPErrorParsingCommand when lenient and is refused (400) when
// strict. Always refused: a control character in the target.
TKvHTTPRefusal ParseRequestLine(std::string_view ALine, bool AStrict, TKvHTTPRequestHead& VHead);

// Checks every header line (no folding, a token name directly followed by ":",
// no control character but tab in the value) and decides the body's framing:
// Transfer-Encoding must end in exactly one "chunked" and come alone (501 for a
// coding we do not know), Content-Length must be plain digits agreeing across
// lines and within MaxBodySize (413). Strict syntax also checks Host.
TKvHTTPRefusal CheckRequestHeaders(const TKvHeaderList& AHeaders,
                                   const TKvHTTPReaderSettings& ASettings,
                                   TKvHTTPRequestHead& VHead);

// Reads one request off a connection: the head through the I/O handler's line
// reading (its line length limit applies), then the body as framed, de-chunked
// into a stream under the body limit. Knows nothing of what the request means;
// refusals come back as values, I/O failures and the lenient parse errors as
// exceptions. Used by the thread serving the connection.
class TKvHTTPRequestReader {
 public:
  TKvHTTPRequestReader(TKvIOHandler& AIO, const TKvHTTPReaderSettings& ASettings)
      : IO_(AIO), Settings_(ASettings) {}

  // Reads the request line and the header block (into VHeaders, emptied first)
  // and checks them.
  TKvHTTPRefusal ReadHead(TKvHTTPRequestHead& VHead, TKvHeaderList& VHeaders);
  // Reads the body into AStream; answers "100 Continue" first when the client
  // waits for it. A body that passes the limit is refused with 413, a chunk
  // that breaks the syntax with 400.
  TKvHTTPRefusal ReadBody(const TKvHTTPRequestHead& AHead, rtl::Stream& AStream);

 private:
  enum class TLineResult { lrLine, lrTooLong, lrMalformed };

  // One line ended by CR LF exactly (a bare LF or CR is malformed), of at most
  // the handler's MaxLineLength bytes.
  TLineResult ReadCRLFLine(std::string& VLine);
  // Waits until ACount bytes are buffered.
  void FillTo(std::int32_t ACount);
  TKvHTTPRefusal ReadChunked(rtl::Stream& AStream);
  TKvHTTPRefusal ReadUntilClose(rtl::Stream& AStream);

  TKvIOHandler& IO_;
  const TKvHTTPReaderSettings& Settings_;
};

}  // namespace kiv
