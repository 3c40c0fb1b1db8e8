#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_info.h"
#include "http/header_list.h"
#include "io/io_handler.h"
#include "rtl/stream.h"

namespace kiv {

// The largest request body the server reads by default: far above any form a
// person fills in or a photo a desktop user uploads, low enough that a few
// hundred clients at the limit fit in memory.
inline constexpr std::int64_t KvDefaultMaxRequestBodySize = 8 * 1024 * 1024;
// The most bytes of one request's head (request line, header lines and their
// line ends) read by default: several times what a browser sends with a full
// jar of cookies, and a bound on what a client that never ends its head holds.
inline constexpr std::int32_t KvDefaultMaxRequestHeadSize = 64 * 1024;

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

// Where one header's value lies: its line in the header list the head was read
// into, and the value's bytes within that line without the blanks around it.
struct TKvHeaderSlice {
  std::int32_t Line = -1;  // -1: no such header
  std::uint32_t Start = 0;
  std::uint32_t Length = 0;

  bool Found() const { return Line >= 0; }
};

// The request line and header block as read: the framing they give the body and
// an index of the headers the request's meaning is read from, both found in the
// one pass that checks the block. The lines themselves stay in the header list.
struct TKvHTTPRequestHead {
  std::string RequestLine;  // as read, without its line end
  std::string Method;       // upper-cased
  std::string Target;
  std::string Version;  // the text after the line's last space
  TKvBodyFraming Framing = TKvBodyFraming::bfNone;
  bool LengthGiven = false;         // a Content-Length header was there
  std::int64_t ContentLength = 0;   // its value, 64-bit
  bool ExpectContinue = false;      // the client waits for "100 Continue" before its body
  bool CloseRequested = false;      // "close" among the Connection options
  bool KeepAliveRequested = false;  // the first Connection value is "keep-alive"
  // The first line of each header the request's typed properties load, in the
  // order of KvRequestHeaderNames.
  std::array<TKvHeaderSlice, KvRequestHeaderCount> Loaded;
  TKvHeaderSlice Authorization;         // the first Authorization line
  std::vector<TKvHeaderSlice> Cookies;  // every Cookie line, in order

  // The value a slice points at in AHeaders, the list the head was read into.
  static std::string_view ValueOf(const TKvHeaderList& AHeaders, const TKvHeaderSlice& ASlice);
};

// What the reader enforces; the server fills it from its properties.
struct TKvHTTPReaderSettings {
  // Full request syntax: a request line of exactly three parts with an
  // "HTTP/x.y" version and a target of URI characters ("*" for OPTIONS only),
  // and one valid Host on HTTP/1.1. Without it the request line is taken apart
  // leniently (any version text, one-space lines) and only the rules that keep
  // framing unambiguous are enforced.
  bool StrictSyntax = false;
  // Body bytes one request may send; 0 or less means no limit.
  std::int64_t MaxBodySize = KvDefaultMaxRequestBodySize;
  // Header lines read before the limit is passed (one more is stored); 0 or
  // less means no limit.
  std::int32_t MaxHeaderLines = 1024;
  // Bytes of the whole head, line ends included; past it the request is
  // answered 431. 0 or less means no limit.
  std::int32_t MaxHeadSize = KvDefaultMaxRequestHeadSize;
  // The longest wait for the next bytes of a body, in milliseconds of the
  // handler's clock; past it the request is answered 408. 0 or less: no limit.
  std::int32_t BodyTimeout = 0;
};

// Whether the version text names HTTP/1.1 or a later 1.x: such a request is
// persistent unless it says otherwise, and may wait for "100 Continue".
bool IsHTTP11Version(std::string_view AVersion);

// Splits a request line into method (upper-cased), target and version: the
// version after the last space, the method before the first. A line without a
// space raises EKvHTTPErrorParsingCommand when lenient and is refused (400) when
// strict. Always refused: a control character in the target.
TKvHTTPRefusal ParseRequestLine(std::string_view ALine, bool AStrict, TKvHTTPRequestHead& VHead);

// Whether the bytes of a request line whose end has not arrived yet can still
// begin one that ParseRequestLine accepts; false lets the reader refuse at once
// instead of waiting for a line end that can make nothing valid.
bool CanStartRequestLine(std::string_view APrefix, bool AStrict);

// Checks every header line (no folding, a token name directly followed by ":",
// no control character but tab in the value), fills the head's index and
// decides the body's framing: Transfer-Encoding must end in exactly one
// "chunked" (400 otherwise) and come alone (501 for a coding we do not know),
// Content-Length must be plain digits agreeing across lines and within
// MaxBodySize (413). Strict syntax also checks Host.
TKvHTTPRefusal CheckRequestHeaders(const TKvHeaderList& AHeaders,
                                   const TKvHTTPReaderSettings& ASettings,
                                   TKvHTTPRequestHead& VHead);

// Whether reading a head from ABuffered can need no more bytes: the head is
// whole, or what is there already decides a refusal (too large, or no request
// line can begin so). For a reader that must not wait. VSearched: how many of
// the bytes earlier looks searched for the head's end (0 at the first), so that
// each byte is searched about once however the head trickles in.
bool HeadIsBuffered(std::string_view ABuffered, const TKvHTTPReaderSettings& ASettings,
                    std::size_t& VSearched);

// How far earlier looks found a chunked body whole, so that a look after more
// bytes came starts there instead of reading every chunk line again (a body of
// tiny chunks trickled in would cost time in the square of its length).
struct TKvChunkedScan {
  std::size_t Offset = 0;  // where the next chunk line, or trailer line, starts
  std::int64_t Total = 0;  // data bytes of the whole chunks before Offset
  bool InTrailer = false;  // the last chunk lies before Offset
};

// Whether a chunked body can be read from ABuffered without more bytes: it is
// whole up to the end of its trailer, or what is there already breaks its
// syntax or passes AMaxBody (0: no limit). ABuffered must start where it did
// for the earlier looks that VScan remembers.
bool ChunkedBodyIsBuffered(std::string_view ABuffered, std::int64_t AMaxBody,
                           TKvChunkedScan& VScan);

// Whether the text after a chunk's size is a valid list of chunk extensions
// (";" name ["=" token or quoted text], blanks only around ";" and "=").
bool IsChunkExtension(std::string_view AText);

// Reads one request off a connection: the head through the I/O handler's line
// reading (its line length limit and the head's size limit apply), then the body
// as framed, de-chunked into a stream under the body limit. Knows nothing of
// what the request means; refusals come back as values, I/O failures and the
// lenient parse errors as exceptions. Used by the thread serving the connection.
class TKvHTTPRequestReader {
 public:
  TKvHTTPRequestReader(TKvIOHandler& AIO, const TKvHTTPReaderSettings& ASettings)
      : IO_(AIO), Settings_(ASettings) {}

  // Reads the request line and the header block (into VHeaders, emptied first)
  // and checks them. A request line that cannot become valid is answered without
  // reading further. A head not whole by ADeadline (the handler's clock; 0:
  // none) is answered 408.
  TKvHTTPRefusal ReadHead(TKvHTTPRequestHead& VHead, TKvHeaderList& VHeaders,
                          std::int64_t ADeadline = 0);
  // Reads the body into AStream, which grows as the bytes arrive; answers "100
  // Continue" first when the client waits for it. A body that passes the limit
  // is refused with 413, a chunk that breaks the syntax with 400.
  // ATaken bytes of a counted body are in the stream already (TakeBuffered).
  TKvHTTPRefusal ReadBody(const TKvHTTPRequestHead& AHead, rtl::Stream& AStream,
                          std::int64_t ATaken = 0);
  // Moves what is buffered of a counted body, up to ALeft bytes, into the
  // stream without waiting; answers how many are still to come.
  std::int64_t TakeBuffered(rtl::Stream& AStream, std::int64_t ALeft);

 private:
  // One line of the head within what is left of the head's size limit;
  // VHeadFull tells that a line too long ran past that limit rather than the
  // line length.
  TKvLineStatus ReadHeadLine(std::string& VLine,
                             const std::function<bool(std::string_view)>* APartialCheck,
                             bool& VHeadFull);
  TKvHTTPRefusal ReadChunked(rtl::Stream& AStream);
  TKvHTTPRefusal ReadUntilClose(rtl::Stream& AStream);
  // Waits until ACount bytes are buffered, each wait within the body's time
  // limit; a peer that closes first raises EKvConnClosedGracefully.
  TKvHTTPRefusal AwaitBody(std::int32_t ACount);
  // ACount bytes of body into the stream, as they arrive.
  TKvHTTPRefusal ReadCounted(rtl::Stream& AStream, std::int64_t ACount);
  // The wait FillFromSource gets for body bytes.
  std::int32_t BodyWait() const { return Settings_.BodyTimeout > 0 ? Settings_.BodyTimeout : -1; }

  TKvIOHandler& IO_;
  const TKvHTTPReaderSettings& Settings_;
  std::int64_t HeadLeft_ = 0;      // bytes the head may still take
  std::int64_t HeadDeadline_ = 0;  // the handler's clock; 0: none
};

}  // namespace kiv
