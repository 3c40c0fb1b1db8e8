#include "http/request_reader.h"

#include <array>
#include <limits>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/text_helpers.h"
#include "http/protocol_text.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// A request may be preceded by a few empty lines (left over after an earlier
// body); strict reading passes over this many.
constexpr int kLeadingEmptyLines = 4;
// Chunk sizes beyond this many hexadecimal digits would overflow 64 bits; no
// body limit comes near.
constexpr std::size_t kMaxChunkSizeDigits = 15;

TKvHTTPRefusal Refuse(std::int32_t AStatus, const char* AReason) {
  return TKvHTTPRefusal{AStatus, AReason};
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The bytes of a token, as a table: every header name of every request is
// checked byte by byte.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

bool IsTokenChar(char c) {
  return kTokenChars[static_cast<unsigned char>(c)];
}

bool IsToken(std::string_view AText) {
  if (AText.empty()) return false;
  for (const char c : AText) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsOWS(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimOWS(std::string_view AText) {
  while (!AText.empty() && IsOWS(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && IsOWS(AText.back())) AText.remove_suffix(1);
  return AText;
}

// 1*DIGIT, and small enough for 64 bits.
bool ReadLength(std::string_view AText, std::int64_t& VValue) {
  if (AText.empty()) return false;
  std::int64_t value = 0;
  for (const char c : AText) {
    if (!IsDigit(c)) return false;
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  VValue = value;
  return true;
}

// uri-host [ ":" port ]: a bracketed IP literal, or a name of URI host
// characters (percent escapes included); never user information.
bool IsValidHost(std::string_view AHost) {
  std::string_view rest;
  if (!AHost.empty() && AHost.front() == '[') {
    const std::size_t close = AHost.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (const char c : AHost.substr(1, close - 1)) {
      if (rtl::HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
    }
    rest = AHost.substr(close + 1);
  } else {
    const std::size_t colon = AHost.find(':');
    const std::string_view name = AHost.substr(0, colon);
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '%') {
        if (i + 2 >= name.size() || rtl::HexDigitValue(name[i + 1]) < 0 ||
            rtl::HexDigitValue(name[i + 2]) < 0) {
          return false;
        }
        i += 2;
      } else if (!IsAlpha(c) && !IsDigit(c) &&
                 std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
    rest = colon == std::string_view::npos ? std::string_view() : AHost.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (const char c : rest.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// "HTTP/" DIGIT "." DIGIT, letter case as written.
bool IsVersionSyntax(std::string_view AVersion) {
  return AVersion.size() == 8 && AVersion.substr(0, 5) == "HTTP/" && IsDigit(AVersion[5]) &&
         AVersion[6] == '.' && IsDigit(AVersion[7]);
}

// Transfer-Encoding: a list of codings that must end in exactly one "chunked".
TKvHTTPRefusal CheckTransferCodings(std::string_view AValue) {
  if (AValue.empty()) return Refuse(400, rs::HTTPBadTransferEncoding);
  int chunked = 0;
  bool last_is_chunked = false;
  bool unknown = false;
  while (true) {
    const std::size_t comma = AValue.find(',');
    const std::string_view element = TrimOWS(AValue.substr(0, comma));
    // A coding's name, then parameters after ";".
    const std::string_view name = TrimOWS(element.substr(0, element.find(';')));
    if (!IsToken(name)) return Refuse(400, rs::HTTPBadTransferEncoding);
    last_is_chunked = TextMatches(name, "chunked");
    if (last_is_chunked) {
      ++chunked;
    } else {
      unknown = true;
    }
    if (comma == std::string_view::npos) break;
    AValue.remove_prefix(comma + 1);
  }
  if (unknown) return Refuse(501, rs::HTTPUnknownTransferCoding);
  if (chunked != 1 || !last_is_chunked) return Refuse(400, rs::HTTPBadTransferEncoding);
  return {};
}

}  // namespace

bool IsHTTP11Version(std::string_view AVersion) {
  return IsVersionSyntax(AVersion) && AVersion[5] == '1' && AVersion[7] >= '1';
}

TKvHTTPRefusal ParseRequestLine(std::string_view ALine, bool AStrict, TKvHTTPRequestHead& VHead) {
  VHead.RequestLine.assign(ALine);
  const std::size_t last_space = ALine.rfind(' ');
  if (last_space == std::string_view::npos) {
    if (AStrict) return Refuse(400, rs::HTTPBadRequestLine);
    EKvHTTPErrorParsingCommand::RaiseNew(rs::HTTPErrorParsingCommand);
  }
  VHead.Version.assign(ALine.substr(last_space + 1));
  const std::string_view rest = ALine.substr(0, last_space);
  const std::size_t first_space = rest.find(' ');
  VHead.Method = rtl::UpperCase(rest.substr(0, first_space));
  VHead.Target.assign(first_space == std::string_view::npos ? std::string_view()
                                                            : rest.substr(first_space + 1));

  // A control byte in the line (a CR that was no line end, NUL, ...) is read
  // differently by every program that handles it: none is let through.
  for (const char c : ALine) {
    if (IsControl(c)) return Refuse(400, rs::HTTPBadTarget);
  }
  if (AStrict) {
    if (first_space == std::string_view::npos || first_space == 0 || VHead.Target.empty() ||
        VHead.Target.find(' ') != std::string::npos || !IsToken(rest.substr(0, first_space))) {
      return Refuse(400, rs::HTTPBadRequestLine);
    }
    if (!IsVersionSyntax(VHead.Version)) return Refuse(400, rs::HTTPBadVersion);
    if (VHead.Version[5] != '1') return Refuse(505, rs::HTTPUnsupportedVersion);
  }
  return {};
}

TKvHTTPRefusal CheckRequestHeaders(const TKvHeaderList& AHeaders,
                                   const TKvHTTPReaderSettings& ASettings,
                                   TKvHTTPRequestHead& VHead) {
  int length_lines = 0;
  std::int64_t length = 0;
  int coding_lines = 0;
  std::string_view codings;
  int host_lines = 0;
  bool valid_host = true;
  bool expect_continue = false;

  for (const std::string& line : AHeaders) {
    const std::string_view text = line;
    // A continuation line (obsolete folding) or a name that is not a token
    // (space before the colon included) is how one header hides from a proxy
    // and reaches us as another.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !IsToken(text.substr(0, colon))) {
      return Refuse(400, rs::HTTPBadHeaderLine);
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = TrimOWS(text.substr(colon + 1));
    for (const char c : value) {
      if (IsControl(c) && c != '\t') return Refuse(400, rs::HTTPBadHeaderLine);
    }
    if (TextMatches(name, "Content-Length")) {
      std::int64_t this_length = 0;
      if (!ReadLength(value, this_length) || (length_lines > 0 && this_length != length)) {
        return Refuse(400, rs::HTTPBadContentLength);
      }
      length = this_length;
      ++length_lines;
    } else if (TextMatches(name, "Transfer-Encoding")) {
      codings = value;
      ++coding_lines;
    } else if (TextMatches(name, "Host")) {
      ++host_lines;
      valid_host = valid_host && IsValidHost(value);
    } else if (TextMatches(name, "Expect")) {
      expect_continue = expect_continue || TextMatches(value, "100-continue");
    }
  }

  if (ASettings.StrictSyntax) {
    const bool host_required = IsHTTP11Version(VHead.Version);
    if (host_lines > 1 || !valid_host || (host_required && host_lines == 0)) {
      return Refuse(400, rs::HTTPBadHost);
    }
  }

  const bool http10 = TextMatches(VHead.Version, "HTTP/1.0");
  VHead.Framing = TKvBodyFraming::bfNone;
  VHead.ContentLength = 0;
  if (coding_lines > 0) {
    // HTTP/1.0 has no transfer codings, and a length beside one is the classic
    // way to make two servers in a row disagree on where the body ends.
    if (http10 || coding_lines > 1) return Refuse(400, rs::HTTPBadTransferEncoding);
    if (length_lines > 0) return Refuse(400, rs::HTTPLengthWithTransferEncoding);
    const TKvHTTPRefusal refusal = CheckTransferCodings(codings);
    if (refusal.Refused()) return refusal;
    VHead.Framing = TKvBodyFraming::bfChunked;
  } else if (length_lines > 0) {
    if (ASettings.MaxBodySize > 0 && length > ASettings.MaxBodySize) {
      return Refuse(413, rs::HTTPBodyTooLarge);
    }
    if (length > 0) VHead.Framing = TKvBodyFraming::bfLength;
    VHead.ContentLength = length;
  } else if (http10 && VHead.Method == "POST") {
    VHead.Framing = TKvBodyFraming::bfUntilClose;
  }
  VHead.ExpectContinue =
      expect_continue && IsHTTP11Version(VHead.Version) && VHead.Framing != TKvBodyFraming::bfNone;
  return {};
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadHead(TKvHTTPRequestHead& VHead, TKvHeaderList& VHeaders) {
  const bool strict = Settings_.StrictSyntax;
  std::string line;
  try {
    line = IO_.ReceiveLine();
    for (int skipped = 0; strict && line.empty() && skipped < kLeadingEmptyLines; ++skipped) {
      line = IO_.ReceiveLine();
    }
  } catch (const EKvReadLnMaxLineLengthExceeded&) {
    if (!strict) throw;
    return Refuse(414, rs::HTTPRequestLineTooLong);
  }
  KV_CHECK(!IO_.LastLineTimedOut());
  const TKvHTTPRefusal line_refusal = ParseRequestLine(line, strict, VHead);

  // The header block is read also for a refused line, so the answer follows a
  // request that has been taken whole.
  VHeaders.Clear();
  IO_.SetCaptureLineLimit(Settings_.MaxHeaderLines);
  std::int32_t count = 0;
  try {
    IO_.ReceiveLines(&VHeaders, count, true, "");
  } catch (const EKvReadLnMaxLineLengthExceeded&) {
    if (!strict) throw;
    return Refuse(400, rs::HTTPHeaderTooLarge);
  } catch (const EKvMaxCaptureLineExceeded&) {
    if (!strict) throw;
    return Refuse(400, rs::HTTPHeaderTooLarge);
  }
  if (line_refusal.Refused()) return line_refusal;
  return CheckRequestHeaders(VHeaders, Settings_, VHead);
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadBody(const TKvHTTPRequestHead& AHead,
                                              rtl::Stream& AStream) {
  // A client that already sent body bytes is not waiting for the go-ahead.
  if (AHead.ExpectContinue && IO_.InboundIsEmpty()) IO_.SendText("HTTP/1.1 100 Continue\r\n\r\n");
  switch (AHead.Framing) {
    case TKvBodyFraming::bfNone:
      return {};
    case TKvBodyFraming::bfLength:
      IO_.ReceiveToStream(AStream, AHead.ContentLength, false);
      return {};
    case TKvBodyFraming::bfChunked:
      return ReadChunked(AStream);
    case TKvBodyFraming::bfUntilClose:
      return ReadUntilClose(AStream);
  }
  return {};
}

TKvHTTPRequestReader::TLineResult TKvHTTPRequestReader::ReadCRLFLine(std::string& VLine) {
  TKvBuffer* in = IO_.InboundBuffer();
  KV_CHECK(in != nullptr);
  const std::int32_t limit = IO_.MaxLineLength();
  std::int32_t searched = 0;
  for (;;) {
    const std::int32_t found = in->ByteCount() > searched ? in->FindText("\n", searched) : -1;
    if (found >= 0) {
      if (limit > 0 && found - 1 > limit) return TLineResult::lrTooLong;
      const std::string_view view = in->View();
      if (found == 0 || view[static_cast<std::size_t>(found - 1)] != '\r') {
        return TLineResult::lrMalformed;
      }
      VLine.assign(view.substr(0, static_cast<std::size_t>(found - 1)));
      in->DropHead(found + 1);
      return VLine.find('\r') == std::string::npos ? TLineResult::lrLine : TLineResult::lrMalformed;
    }
    searched = in->ByteCount();
    if (limit > 0 && searched > limit + 1) return TLineResult::lrTooLong;
    FillTo(searched + 1);
  }
}

void TKvHTTPRequestReader::FillTo(std::int32_t ACount) {
  while (IO_.InboundBuffer()->ByteCount() < ACount) {
    // A peer that closed raises here, even with part of what we wait for buffered.
    IO_.ProbeDisconnect(true, true);
    IO_.FillFromSource(true, -1, true);
  }
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadChunked(rtl::Stream& AStream) {
  const std::int64_t limit = Settings_.MaxBodySize;
  std::int64_t total = 0;
  std::string line;
  for (;;) {
    // chunk-size [ chunk-ext ] CRLF, the size in hexadecimal
    if (ReadCRLFLine(line) != TLineResult::lrLine) return Refuse(400, rs::HTTPBadChunk);
    std::size_t digits = 0;
    std::int64_t size = 0;
    while (digits < line.size() && rtl::HexDigitValue(line[digits]) >= 0) {
      if (digits == kMaxChunkSizeDigits) return Refuse(400, rs::HTTPBadChunk);
      size = size * 16 + rtl::HexDigitValue(line[digits]);
      ++digits;
    }
    const std::string_view extension = TrimOWS(std::string_view(line).substr(digits));
    if (digits == 0 || (!extension.empty() && extension.front() != ';')) {
      return Refuse(400, rs::HTTPBadChunk);
    }
    for (const char c : extension) {
      if (IsControl(c) && c != '\t') return Refuse(400, rs::HTTPBadChunk);
    }
    if (size == 0) break;
    if (limit > 0 && size > limit - total) return Refuse(413, rs::HTTPBodyTooLarge);
    IO_.ReceiveToStream(AStream, size, false);
    total += size;
    FillTo(2);
    if (IO_.InboundBuffer()->View().substr(0, 2) != "\r\n") return Refuse(400, rs::HTTPBadChunk);
    IO_.InboundBuffer()->DropHead(2);
  }
  // The trailer section: header lines up to an empty one, read and let go.
  for (std::int32_t count = 0;; ++count) {
    if (ReadCRLFLine(line) != TLineResult::lrLine) return Refuse(400, rs::HTTPBadChunk);
    if (line.empty()) return {};
    if (Settings_.MaxHeaderLines > 0 && count > Settings_.MaxHeaderLines) {
      return Refuse(400, rs::HTTPHeaderTooLarge);
    }
  }
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadUntilClose(rtl::Stream& AStream) {
  const std::int64_t limit = Settings_.MaxBodySize;
  TKvBuffer& in = *IO_.InboundBuffer();
  std::int64_t total = 0;
  for (;;) {
    const std::int32_t count = in.ByteCount();
    if (count > 0) {
      if (limit > 0 && count > limit - total) return Refuse(413, rs::HTTPBodyTooLarge);
      in.TakeToStream(AStream, count);
      total += count;
    }
    // 0: the peer closed its side (or the connection was closed under us).
    if (IO_.PeerClosed() || IO_.FillFromSource(false, -1, true) == 0) return {};
  }
}

}  // namespace kiv
