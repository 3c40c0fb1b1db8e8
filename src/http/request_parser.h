#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_info.h"
#include "rtl/recycled.h"

namespace kiv {

// The largest request body the server reads by default: far above any form a
// person fills in or a photo a desktop user uploads, low enough that a few
// hundred clients at the limit fit in memory.
inline constexpr std::int64_t KvDefaultMaxRequestBodySize = 8 * 1024 * 1024;
// The most bytes of one request's head (request line, header lines and their
// line ends) read by default: several times what a browser sends with a full
// jar of cookies, and a bound on what a client that never ends its head holds.
inline constexpr std::int32_t KvDefaultMaxRequestHeadSize = 64 * 1024;
// The longest line by default: a request line, a header line, a chunk line or
// a trailer line, its line end not counted.
inline constexpr std::int32_t KvDefaultMaxRequestLineLength = 16384;
// Empty lines strict reading passes over before a request line (left over
// after an earlier body by some clients).
inline constexpr int KvLeadingEmptyLines = 4;

// How the body of a request is delimited on the wire.
enum class TKvBodyFraming {
  bfNone,        // no body
  bfLength,      // Content-Length bytes
  bfChunked,     // Transfer-Encoding: chunked
  bfUntilClose,  // an HTTP/1.0 POST without a length: until the client closes
};

// How a refused request ends its connection: with an answer of the refusal's
// status, or, in lenient reading, without one, by the exception that names
// what was wrong with it.
enum class TKvRefusalKind {
  rkAnswer,
  rkErrorParsingCommand,  // EKvHTTPErrorParsingCommand: a request line without a space
  rkLineTooLong,          // EKvReadLnMaxLineLengthExceeded
  rkTooManyLines,         // EKvMaxCaptureLineExceeded
};

// A request that is not served as sent: the status it is answered with and a
// short reason, which becomes the answer's body. The connection is closed after
// the answer, since what follows on it can no longer be framed.
struct TKvHTTPRefusal {
  std::int32_t StatusCode = 0;  // 0: no refusal
  std::string Reason;
  TKvRefusalKind Kind = TKvRefusalKind::rkAnswer;

  bool Refused() const { return StatusCode != 0; }
  // For a refusal without an answer, raises its exception; otherwise nothing.
  void RaiseIfSilent() const;
};

// Where one header's value lies: its line among the head's header lines, and
// the value's bytes within that line without the blanks around it.
struct TKvHeaderSlice {
  std::int32_t Line = -1;  // -1: no such header
  std::uint32_t Start = 0;
  std::uint32_t Length = 0;

  bool Found() const { return Line >= 0; }
};

// The request line and header block of one request, as the parser found them:
// views into the parser's head block (valid until it starts the next request),
// the framing they give the body, and an index of the headers the request's
// meaning is read from.
struct TKvHTTPRequestHead {
  std::string_view RequestLine;  // without its line end
  std::string Method;            // upper-cased
  std::string_view Target;
  std::string_view Version;  // the text after the line's last space
  // The header lines as sent, without their line ends.
  std::vector<std::string_view> Lines;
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

  // The value a slice points at; empty for a slice of no header.
  std::string_view ValueOf(const TKvHeaderSlice& ASlice) const {
    if (!ASlice.Found()) return {};
    // Made by the parser inside its line: no bounds to check again.
    return {Lines[static_cast<std::size_t>(ASlice.Line)].data() + ASlice.Start, ASlice.Length};
  }
  // The first value of the typed header in ASlot (see KvRequestHeaderSlot).
  std::string_view LoadedValue(std::size_t ASlot) const { return ValueOf(Loaded[ASlot]); }
};

// What one request may cost, the same whatever serves its connection. A value
// of 0 or less means no limit.
struct TKvHTTPRequestLimits {
  // Full request syntax: a request line of exactly three parts with an
  // "HTTP/x.y" version and a target of URI characters ("*" for OPTIONS only),
  // and one valid Host on HTTP/1.1. Without it the request line is taken apart
  // leniently (any version text, one-space lines) and only the rules that keep
  // framing unambiguous are enforced.
  bool StrictSyntax = false;
  // Body bytes one request may send: past it, 413.
  std::int64_t MaxBodySize = KvDefaultMaxRequestBodySize;
  // Header lines read before the limit is passed (one more is stored); the
  // trailer of a chunked body has the same bound.
  std::int32_t MaxHeaderLines = 1024;
  // Bytes of the whole head, each line counted with a CR LF: past it, 431. A
  // chunked body's trailer has the same bound.
  std::int32_t MaxHeadSize = KvDefaultMaxRequestHeadSize;
  // Bytes of one line of the head, of a chunk's size line and of a trailer
  // line, its line end not counted.
  std::int32_t MaxLineLength = KvDefaultMaxRequestLineLength;
};

// Whether the version text names HTTP/1.1 or a later 1.x: such a request is
// persistent unless it says otherwise, and may wait for "100 Continue".
bool IsHTTP11Version(std::string_view AVersion);

// Splits a request line into method (upper-cased), target and version (views
// into ALine): the version after the last space, the method before the first.
// A line without a space is refused (400 when strict, rkErrorParsingCommand
// when lenient), as is a control character anywhere in it. ABytesChecked: the
// caller has looked at each byte already (no control byte; when strict, a
// token, then target bytes, then the version's shape), so only the line's
// parts are checked here.
TKvHTTPRefusal ParseRequestLine(std::string_view ALine, bool AStrict, TKvHTTPRequestHead& VHead,
                                bool ABytesChecked = false);

// Whether the text after a chunk's size is a valid list of chunk extensions
// (";" name ["=" token or quoted text], blanks only around ";" and "=").
bool IsChunkExtension(std::string_view AText);

// What Put found.
enum class TKvParseResult {
  prNeedMore,  // every byte given was taken, and more are needed
  prHead,      // the head is whole: Head() holds it
  prBody,      // Body() holds bytes of the body, a view into the bytes given
  prDone,      // the request is whole, body and trailer included
  prRefused,   // Refusal() says why; nothing more is read from the connection
};

// Reads requests from the bytes of a connection, without any I/O: bytes go in
// as they arrive, and out come the head, the body's bytes (de-chunked, as views
// into what was given), the request's end, or a refusal. It keeps where it
// stopped (in a line, in a chunk, in the trailer), so each byte is looked at
// about once however the bytes are split, and a head that trickles in costs
// what one that arrives whole does. Every limit of TKvHTTPRequestLimits is
// applied as soon as the bytes that pass it arrive: a line that grows past its
// limit is refused before it ends, and a request line that can no longer
// become valid at its first wrong byte.
//
// One parser serves the requests of one connection in turn (Reset between
// them) and belongs to the thread serving the connection. No clock: time
// limits are its driver's.
class TKvHTTPRequestParser : public rtl::RecycledOnThread<TKvHTTPRequestParser> {
 public:
  explicit TKvHTTPRequestParser(const TKvHTTPRequestLimits& ALimits = {});
  // Leaves its buffers to the next parser made on this thread.
  ~TKvHTTPRequestParser();
  TKvHTTPRequestParser(const TKvHTTPRequestParser&) = delete;
  TKvHTTPRequestParser& operator=(const TKvHTTPRequestParser&) = delete;

  const TKvHTTPRequestLimits& Limits() const { return Limits_; }
  // Takes effect at the next Reset.
  void SetLimits(const TKvHTTPRequestLimits& ALimits) { NextLimits_ = ALimits; }

  // Starts the next request. What the last one held is kept for reuse.
  void Reset();

  // A parser for a connection that wakes on this thread: the one the last
  // connection to wait here let go of (Reset, with ALimits), else a new one.
  static std::unique_ptr<TKvHTTPRequestParser> MakeOnThread(const TKvHTTPRequestLimits& ALimits);
  // Lets go of the parser of a connection that waits (if it has one): the thread keeps one, of
  // a common head's size, for MakeOnThread.
  static void KeepOnThread(std::unique_ptr<TKvHTTPRequestParser> AParser);

  // Takes bytes from AInput (what follows the bytes taken so far) and answers
  // what they gave; VUsed says how many it took, which the caller drops before
  // it calls again with what follows. After prHead and prBody the caller calls
  // again (with what is left, perhaps nothing) to go on; prDone and prRefused
  // stay the answer until Reset.
  TKvParseResult Put(std::string_view AInput, std::size_t& VUsed);
  // The peer has sent its last byte: true when that ends the request (a body
  // that runs until the close), false when the request is cut short.
  bool PutEnd();

  // Whether any byte of this request has been taken.
  bool Started() const { return State_ != TState::stRequestLine || !Block_.empty(); }
  bool HeadDone() const { return State_ > TState::stHeaders && State_ != TState::stRefused; }
  // Whole from prHead on, until the next Reset.
  const TKvHTTPRequestHead& Head() const { return Head_; }
  // The request line once it has come whole (also when it was refused), else
  // empty.
  std::string_view RequestLine() const { return BlockView(RequestLine_); }
  // The bytes of the last prBody.
  std::string_view Body() const { return Body_; }
  // Body bytes given out so far.
  std::int64_t BodyReceived() const { return BodyReceived_; }
  const TKvHTTPRefusal& Refusal() const { return Refusal_; }

 private:
  enum class TState {
    stRequestLine,
    stHeaders,
    stBody,       // counted bytes, or all until the close
    stChunkLine,  // a chunk's size line
    stChunkData,
    stChunkEnd,  // the CR LF after a chunk's data
    stTrailer,
    stDone,
    stRefused,
  };
  // A line of the head, as offsets into Block_ (the block moves as it grows).
  struct TSpan {
    std::uint32_t Start = 0;
    std::uint32_t Length = 0;
  };
  struct TSpare;
  static TSpare& Spare();
  // Its buffers are of a common head's size: a thread may keep them.
  bool FitsTheSpare() const;

  TKvParseResult Refuse(std::int32_t AStatus, const char* AReason,
                        TKvRefusalKind AKind = TKvRefusalKind::rkAnswer);
  // The head's bytes up to a line end or AInput's end: the line is taken as a
  // whole, or what came of it is checked against the limits.
  TKvParseResult PutHead(std::string_view AInput, std::size_t& VUsed);
  // CheckHeadLine for what came of a line that has not ended.
  TKvParseResult CheckPartialHeadLine();
  TKvParseResult TakeRequestLine(std::string_view ALine);
  TKvParseResult TakeHeaderLine(std::string_view ALine);
  // The empty line ended the head: its framing and checks, then the views.
  TKvParseResult EndHead();
  // A chunk's size line or a trailer line, gathered in Line_ across Puts:
  // answers whether it has ended (and is in Line_ without its line end).
  bool GatherLine(std::string_view AInput, std::size_t& VUsed);
  // A whole chunk line or trailer line: prNeedMore to go on, prDone at the
  // trailer's end, or a refusal.
  TKvParseResult TakeChunkLine();
  TKvParseResult TakeTrailerLine();
  // A view of the block's bytes.
  std::string_view BlockView(TSpan ASpan) const {
    return {Block_.data() + ASpan.Start, ASpan.Length};
  }
  TSpan SpanOf(std::string_view AText) const {
    return {static_cast<std::uint32_t>(AText.data() - Block_.data()),
            static_cast<std::uint32_t>(AText.size())};
  }
  // A line of the head (line end not counted), whole or not yet: a refusal
  // when it passes the head's or the line's limit or, for the request line,
  // when it can no longer become valid; else prNeedMore.
  TKvParseResult CheckHeadLine(std::string_view ALine);
  TKvParseResult CheckRequestLineStart(std::string_view ALine);
  // What Line_ holds of a chunk line or trailer line, against their limits.
  TKvParseResult CheckChunkLineLength();

  TKvHTTPRequestLimits Limits_;
  TKvHTTPRequestLimits NextLimits_ = Limits_;
  TState State_ = TState::stRequestLine;
  TKvHTTPRequestHead Head_;
  TKvHTTPRefusal Refusal_;
  // The head's bytes as they came, the request line's and header lines' places
  // in it, and where the line being read starts.
  std::string Block_;
  TSpan RequestLine_;
  std::vector<TSpan> LineSpans_;
  std::size_t LineStart_ = 0;
  // The head's size as its limit counts it: each whole line with a CR LF.
  std::int64_t HeadCounted_ = 0;
  int LeadingSkipped_ = 0;
  // How far the request line has been checked while it was not whole, and
  // which of its parts (method, target, version) that reached.
  std::size_t Checked_ = 0;
  int Part_ = 0;
  std::size_t PartLength_ = 0;
  // What the head's lines gave so far.
  int LengthLines_ = 0;
  int CodingLines_ = 0;
  int HostLines_ = 0;
  bool ValidHost_ = true;
  bool ExpectContinue_ = false;
  std::int64_t Length_ = 0;
  TSpan Codings_;  // the last Transfer-Encoding value
  TSpan Target_;
  TSpan Version_;
  bool CRSeen_ = false;  // the CR after a chunk's data
  // The body: what is left of a counted body or chunk, all given so far, and
  // the last piece.
  std::int64_t Left_ = 0;
  std::int64_t BodyReceived_ = 0;
  std::string_view Body_;
  // A chunk line or trailer line that has not ended yet, and what the trailer
  // has cost so far.
  std::string Line_;
  int TrailerLines_ = 0;
  std::int64_t TrailerCounted_ = 0;
};

}  // namespace kiv
