#include "http/request_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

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
// Past this many bytes without a line end a chunk line is refused anyway.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// The longest single wait handed to the I/O handler (its waits are 32-bit).
constexpr std::int64_t kMaxWait = 0x7FFFFFFF;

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

// Transfer-Encoding: a list of codings whose last is "chunked", once. A list
// that does not end in it leaves the body's end unknown (400); one that does,
// with a coding before it that we cannot undo, is not implemented (501).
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
  if (chunked != 1 || !last_is_chunked) return Refuse(400, rs::HTTPBadTransferEncoding);
  if (unknown) return Refuse(501, rs::HTTPUnknownTransferCoding);
  return {};
}

// A byte a request target may hold as it stands (RFC 3986: unreserved,
// sub-delims, ":", "@", "/", "?", "[", "]" for an IP literal) or "%" of an escape.
constexpr auto kTargetChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=:@/?[]%")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

bool IsTargetChar(char c) {
  return kTargetChars[static_cast<unsigned char>(c)];
}

// The target as strict syntax wants it: URI characters, each "%" followed by
// two hexadecimal digits.
bool IsTargetSyntax(std::string_view ATarget) {
  for (std::size_t i = 0; i < ATarget.size(); ++i) {
    if (!IsTargetChar(ATarget[i])) return false;
    if (ATarget[i] == '%' && (i + 2 >= ATarget.size() || rtl::HexDigitValue(ATarget[i + 1]) < 0 ||
                              rtl::HexDigitValue(ATarget[i + 2]) < 0)) {
      return false;
    }
  }
  return true;
}

// Whether the comma-separated option list names the option.
bool HasOption(std::string_view AList, std::string_view AOption) {
  for (;;) {
    const std::size_t comma = AList.find(',');
    if (TextMatches(TrimOWS(AList.substr(0, comma)), AOption)) return true;
    if (comma == std::string_view::npos) return false;
    AList.remove_prefix(comma + 1);
  }
}

// The names the reader tells apart: those the request's typed properties load
// (their places in KvRequestHeaderNames), then those it reads for itself.
constexpr std::size_t kTransferEncodingSlot = KvRequestHeaderCount;
constexpr std::size_t kExpectSlot = KvRequestHeaderCount + 1;
constexpr std::size_t kAuthorizationSlot = KvRequestHeaderCount + 2;
constexpr std::size_t kCookieSlot = KvRequestHeaderCount + 3;
constexpr std::size_t kOtherSlot = KvRequestHeaderCount + 4;
constexpr std::string_view kOwnNames[] = {"Transfer-Encoding", "Expect", "Authorization", "Cookie"};

constexpr std::size_t LoadedSlot(std::string_view AName) {
  for (std::size_t i = 0; i < KvRequestHeaderCount; ++i) {
    if (KvRequestHeaderNames[i] == AName) return i;
  }
  return kOtherSlot;
}

constexpr std::size_t kConnectionSlot = LoadedSlot("Connection");
constexpr std::size_t kHostSlot = LoadedSlot("Host");
static_assert(LoadedSlot("Content-Length") == KvContentLengthSlot);
static_assert(kConnectionSlot < KvRequestHeaderCount && kHostSlot < KvRequestHeaderCount);

std::size_t SlotOf(std::string_view AName) {
  // Lengths first: most names differ there, and the comparison ignoring case
  // runs only for a name of the right length.
  for (std::size_t i = 0; i < KvRequestHeaderCount; ++i) {
    if (KvRequestHeaderNames[i].size() == AName.size() &&
        TextMatches(KvRequestHeaderNames[i], AName)) {
      return i;
    }
  }
  for (std::size_t i = 0; i < std::size(kOwnNames); ++i) {
    if (kOwnNames[i].size() == AName.size() && TextMatches(kOwnNames[i], AName)) {
      return KvRequestHeaderCount + i;
    }
  }
  return kOtherSlot;
}

// "HTTP/" DIGIT "." DIGIT as far as APrefix goes.
bool CanStartVersion(std::string_view APrefix) {
  constexpr std::string_view kShape = "HTTP/0.0";
  if (APrefix.size() > kShape.size()) return false;
  for (std::size_t i = 0; i < APrefix.size(); ++i) {
    if (kShape[i] == '0' ? !IsDigit(APrefix[i]) : APrefix[i] != kShape[i]) return false;
  }
  return true;
}

// BWS: optional blanks, taken off the front; answers whether there were any.
bool SkipBlanks(std::string_view& VText) {
  const std::size_t before = VText.size();
  while (!VText.empty() && IsOWS(VText.front())) VText.remove_prefix(1);
  return VText.size() != before;
}

std::string_view TakeToken(std::string_view& VText) {
  std::size_t length = 0;
  while (length < VText.size() && IsTokenChar(VText[length])) ++length;
  const std::string_view token = VText.substr(0, length);
  VText.remove_prefix(length);
  return token;
}

// DQUOTE *( qdtext / quoted-pair ) DQUOTE, taken off the front.
bool TakeQuotedText(std::string_view& VText) {
  if (VText.empty() || VText.front() != '"') return false;
  for (std::size_t i = 1; i < VText.size(); ++i) {
    const char c = VText[i];
    if (c == '"') {
      VText.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == VText.size() || (IsControl(VText[i]) && VText[i] != '\t')) return false;
    } else if (IsControl(c) && c != '\t') {
      return false;
    }
  }
  return false;
}

}  // namespace

std::string_view TKvHTTPRequestHead::ValueOf(const TKvHeaderList& AHeaders,
                                             const TKvHeaderSlice& ASlice) {
  if (!ASlice.Found()) return {};
  return std::string_view(AHeaders.Strings(ASlice.Line)).substr(ASlice.Start, ASlice.Length);
}

bool IsHTTP11Version(std::string_view AVersion) {
  return IsVersionSyntax(AVersion) && AVersion[5] == '1' && AVersion[7] >= '1';
}

bool HeadIsBuffered(std::string_view ABuffered, const TKvHTTPReaderSettings& ASettings,
                    std::size_t& VSearched) {
  // The end may straddle what was searched and what came since.
  const std::size_t from = VSearched > 2 ? VSearched - 2 : 0;
  VSearched = ABuffered.size();
  if (ABuffered.find("\n\r\n", from) != std::string_view::npos ||
      ABuffered.find("\n\n", from) != std::string_view::npos) {
    return true;
  }
  if (ASettings.MaxHeadSize > 0 &&
      ABuffered.size() >= static_cast<std::size_t>(ASettings.MaxHeadSize)) {
    return true;
  }
  // The request line, past the empty lines ReadHead passes over.
  std::string_view rest = ABuffered;
  std::string_view line;
  for (int skipped = 0;; ++skipped) {
    const std::size_t line_end = rest.find('\n');
    if (line_end == std::string_view::npos) {
      return !CanStartRequestLine(rest, ASettings.StrictSyntax);
    }
    line = rest.substr(0, line_end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!ASettings.StrictSyntax || !line.empty() || skipped == kLeadingEmptyLines) break;
    rest.remove_prefix(line_end + 1);
  }
  // A whole request line that is refused is answered before any header line.
  TKvHTTPRequestHead head;
  try {
    return ParseRequestLine(line, ASettings.StrictSyntax, head).Refused();
  } catch (const EKvHTTPErrorParsingCommand&) {
    return true;
  }
}

bool ChunkedBodyIsBuffered(std::string_view ABuffered, std::int64_t AMaxBody,
                           TKvChunkedScan& VScan) {
  std::string_view rest = ABuffered.substr(std::min(VScan.Offset, ABuffered.size()));
  // Past each whole chunk (or trailer line), the next look starts there.
  const auto passed = [&] { VScan.Offset = ABuffered.size() - rest.size(); };
  // What the reader refuses (see ReadChunked) is decided as soon as it is here.
  enum class TLine { tlWhole, tlMissing, tlRefused };
  const auto take_line = [&rest](std::string_view& VLine) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      return rest.size() > kMaxLineBytes ? TLine::tlRefused : TLine::tlMissing;
    }
    if (end == 0 || rest[end - 1] != '\r') return TLine::tlRefused;
    VLine = rest.substr(0, end - 1);
    rest.remove_prefix(end + 1);
    return VLine.find('\r') == std::string_view::npos ? TLine::tlWhole : TLine::tlRefused;
  };
  std::string_view line;
  while (!VScan.InTrailer) {
    if (const TLine taken = take_line(line); taken != TLine::tlWhole) {
      return taken == TLine::tlRefused;
    }
    std::size_t digits = 0;
    std::int64_t size = 0;
    while (digits < line.size() && rtl::HexDigitValue(line[digits]) >= 0) {
      if (digits == kMaxChunkSizeDigits) return true;
      size = size * 16 + rtl::HexDigitValue(line[digits]);
      ++digits;
    }
    if (digits == 0 || !IsChunkExtension(line.substr(digits))) return true;
    if (size == 0) {
      VScan.InTrailer = true;
      passed();
      break;
    }
    if (AMaxBody > 0 && VScan.Total + size > AMaxBody) return true;
    if (rest.size() < static_cast<std::size_t>(size) + 2) return false;
    if (rest.substr(static_cast<std::size_t>(size), 2) != "\r\n") return true;
    rest.remove_prefix(static_cast<std::size_t>(size) + 2);
    VScan.Total += size;
    passed();
  }
  // The trailer: lines up to an empty one.
  for (;;) {
    if (const TLine taken = take_line(line); taken != TLine::tlWhole) {
      return taken == TLine::tlRefused;
    }
    if (line.empty()) return true;
    passed();
  }
}

bool IsChunkExtension(std::string_view AText) {
  // *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
  while (!AText.empty()) {
    SkipBlanks(AText);
    if (AText.empty() || AText.front() != ';') return false;
    AText.remove_prefix(1);
    SkipBlanks(AText);
    if (TakeToken(AText).empty()) return false;
    std::string_view rest = AText;
    const bool blanks = SkipBlanks(rest);
    if (rest.empty()) return !blanks;
    if (rest.front() == '=') {
      rest.remove_prefix(1);
      SkipBlanks(rest);
      if (!rest.empty() && rest.front() == '"') {
        if (!TakeQuotedText(rest)) return false;
      } else if (TakeToken(rest).empty()) {
        return false;
      }
      AText = rest;
      std::string_view after = AText;
      if (SkipBlanks(after) && after.empty()) return false;
    } else if (rest.front() != ';') {
      return false;
    }
  }
  return true;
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
    // Raw bytes beyond ASCII (UTF-8, overlong forms) mean different paths to
    // different programs; a client sends them escaped.
    if (!IsTargetSyntax(VHead.Target)) return Refuse(400, rs::HTTPBadTargetSyntax);
    if (VHead.Target == "*" && VHead.Method != "OPTIONS") {
      return Refuse(400, rs::HTTPAsteriskNotAllowed);
    }
  }
  return {};
}

bool CanStartRequestLine(std::string_view APrefix, bool AStrict) {
  // A CR may only be the first byte of the line end.
  if (!APrefix.empty() && APrefix.back() == '\r') APrefix.remove_suffix(1);
  for (const char c : APrefix) {
    if (IsControl(c)) return false;
  }
  if (!AStrict) return true;
  // method SP target SP version, each part as far as it has come.
  std::string_view rest = APrefix;
  if (TakeToken(rest).empty() && !rest.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != ' ') return false;
  rest.remove_prefix(1);
  std::size_t target = 0;
  while (target < rest.size() && IsTargetChar(rest[target])) ++target;
  if (target == rest.size()) return true;
  if (target == 0 || rest[target] != ' ') return false;
  return CanStartVersion(rest.substr(target + 1));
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
  VHead.Loaded.fill({});
  VHead.Authorization = {};
  VHead.Cookies.clear();
  VHead.CloseRequested = false;
  VHead.KeepAliveRequested = false;

  const int count = AHeaders.Count();
  for (int index = 0; index < count; ++index) {
    const std::string_view text = AHeaders.Strings(index);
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
    const TKvHeaderSlice slice{index, static_cast<std::uint32_t>(value.data() - text.data()),
                               static_cast<std::uint32_t>(value.size())};
    const std::size_t slot = SlotOf(name);
    if (slot < KvRequestHeaderCount && !VHead.Loaded[slot].Found()) VHead.Loaded[slot] = slice;
    switch (slot) {
      case KvContentLengthSlot: {
        std::int64_t this_length = 0;
        if (!ReadLength(value, this_length) || (length_lines > 0 && this_length != length)) {
          return Refuse(400, rs::HTTPBadContentLength);
        }
        length = this_length;
        ++length_lines;
        break;
      }
      case kTransferEncodingSlot:
        codings = value;
        ++coding_lines;
        break;
      case kHostSlot:
        ++host_lines;
        valid_host = valid_host && IsValidHost(value);
        break;
      case kExpectSlot:
        expect_continue = expect_continue || TextMatches(value, "100-continue");
        break;
      case kConnectionSlot:
        VHead.CloseRequested = VHead.CloseRequested || HasOption(value, "close");
        // An HTTP/1.0 client asks to stay with exactly this value, as the first
        // Connection header.
        if (VHead.Loaded[slot].Line == index) {
          VHead.KeepAliveRequested = TextMatches(value, "keep-alive");
        }
        break;
      case kAuthorizationSlot:
        if (!VHead.Authorization.Found()) VHead.Authorization = slice;
        break;
      case kCookieSlot:
        VHead.Cookies.push_back(slice);
        break;
      default:
        break;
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
  VHead.LengthGiven = length_lines > 0;
  VHead.ContentLength = length;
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
  } else if (http10 && VHead.Method == "POST") {
    VHead.Framing = TKvBodyFraming::bfUntilClose;
  }
  VHead.ExpectContinue =
      expect_continue && IsHTTP11Version(VHead.Version) && VHead.Framing != TKvBodyFraming::bfNone;
  return {};
}

TKvLineStatus TKvHTTPRequestReader::ReadHeadLine(
    std::string& VLine, const std::function<bool(std::string_view)>* APartialCheck,
    bool& VHeadFull) {
  TKvLineRule rule;
  rule.PartialCheck = APartialCheck;
  if (HeadDeadline_ > 0) {
    const std::int64_t left = HeadDeadline_ - IO_.ClockMilliseconds();
    if (left <= 0) return TKvLineStatus::lsTimedOut;
    rule.Timeout = static_cast<std::int32_t>(std::min<std::int64_t>(left, kMaxWait));
  }
  const std::int32_t line_limit = IO_.MaxLineLength();  // 0 or less: none
  // The line end's two bytes count against the head's limit too.
  const std::int64_t head_room = HeadLeft_ - 2;
  VHeadFull = Settings_.MaxHeadSize > 0 && (line_limit <= 0 || head_room < line_limit);
  rule.MaxLength = VHeadFull ? static_cast<std::int32_t>(std::max<std::int64_t>(head_room, 1))
                             : std::max(line_limit, 0);
  const TKvLineStatus status = IO_.TakeLine(VLine, rule);
  if (status != TKvLineStatus::lsLine) return status;
  HeadLeft_ -= static_cast<std::int64_t>(VLine.size()) + 2;
  // The smallest limit a line can be given is one byte; a line of that byte
  // with no room left is one byte too many.
  return HeadLeft_ < 0 ? TKvLineStatus::lsTooLong : TKvLineStatus::lsLine;
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadHead(TKvHTTPRequestHead& VHead, TKvHeaderList& VHeaders,
                                              std::int64_t ADeadline) {
  const bool strict = Settings_.StrictSyntax;
  HeadDeadline_ = ADeadline;
  HeadLeft_ =
      Settings_.MaxHeadSize > 0 ? Settings_.MaxHeadSize : std::numeric_limits<std::int64_t>::max();
  const std::function<bool(std::string_view)> can_start = [strict](std::string_view APrefix) {
    return CanStartRequestLine(APrefix, strict);
  };
  std::string line;
  bool head_full = false;
  TKvLineStatus status = ReadHeadLine(line, &can_start, head_full);
  for (int skipped = 0;
       strict && status == TKvLineStatus::lsLine && line.empty() && skipped < kLeadingEmptyLines;
       ++skipped) {
    status = ReadHeadLine(line, &can_start, head_full);
  }
  switch (status) {
    case TKvLineStatus::lsLine:
      break;
    case TKvLineStatus::lsTooLong:
      if (head_full) return Refuse(431, rs::HTTPHeadTooLarge);
      if (!strict) EKvReadLnMaxLineLengthExceeded::RaiseNew(rs::MaxLineLengthExceeded);
      return Refuse(414, rs::HTTPRequestLineTooLong);
    case TKvLineStatus::lsTimedOut:
      return Refuse(408, rs::HTTPRequestTimeout);
    case TKvLineStatus::lsRefused:
    case TKvLineStatus::lsMalformed:
      return Refuse(400, rs::HTTPBadRequestLine);
  }
  // A line refused now is answered now: nothing that follows can mend it.
  const TKvHTTPRefusal line_refusal = ParseRequestLine(line, strict, VHead);
  if (line_refusal.Refused()) return line_refusal;

  VHeaders.Clear();
  std::int32_t count = 0;
  for (;;) {
    status = ReadHeadLine(line, nullptr, head_full);
    if (status == TKvLineStatus::lsTooLong) {
      if (head_full) return Refuse(431, rs::HTTPHeadTooLarge);
      if (!strict) EKvReadLnMaxLineLengthExceeded::RaiseNew(rs::MaxLineLengthExceeded);
      return Refuse(400, rs::HTTPHeaderTooLarge);
    }
    if (status == TKvLineStatus::lsTimedOut) return Refuse(408, rs::HTTPRequestTimeout);
    KV_CHECK(status == TKvLineStatus::lsLine);
    if (line.empty()) break;
    // Checked before the line is counted: a limit of N stores N + 1 lines.
    if (Settings_.MaxHeaderLines > 0 && Settings_.MaxHeaderLines < count) {
      if (!strict) EKvMaxCaptureLineExceeded::RaiseNew(rs::MaxCaptureLineExceeded);
      return Refuse(400, rs::HTTPHeaderTooLarge);
    }
    if (line.starts_with("..")) line.erase(0, 1);
    ++count;
    VHeaders.Add(std::move(line));
  }
  return CheckRequestHeaders(VHeaders, Settings_, VHead);
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadBody(const TKvHTTPRequestHead& AHead, rtl::Stream& AStream,
                                              std::int64_t ATaken) {
  // A client that already sent body bytes is not waiting for the go-ahead.
  if (AHead.ExpectContinue && ATaken == 0 && IO_.InboundIsEmpty()) {
    IO_.SendText("HTTP/1.1 100 Continue\r\n\r\n");
  }
  switch (AHead.Framing) {
    case TKvBodyFraming::bfNone:
      return {};
    case TKvBodyFraming::bfLength:
      return ReadCounted(AStream, AHead.ContentLength - ATaken);
    case TKvBodyFraming::bfChunked:
      return ReadChunked(AStream);
    case TKvBodyFraming::bfUntilClose:
      return ReadUntilClose(AStream);
  }
  return {};
}

TKvHTTPRefusal TKvHTTPRequestReader::AwaitBody(std::int32_t ACount) {
  TKvBuffer& in = *IO_.InboundBuffer();
  while (in.ByteCount() < ACount) {
    // A peer that closed raises here, even with part of what we wait for buffered.
    IO_.ProbeDisconnect(true, true);
    if (IO_.FillFromSource(true, BodyWait(), false) == -1) {
      return Refuse(408, rs::HTTPRequestTimeout);
    }
  }
  return {};
}

std::int64_t TKvHTTPRequestReader::TakeBuffered(rtl::Stream& AStream, std::int64_t ALeft) {
  TKvBuffer& in = *IO_.InboundBuffer();
  const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(ALeft, in.ByteCount()));
  if (count > 0) in.TakeToStream(AStream, count);
  return ALeft - count;
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadCounted(rtl::Stream& AStream, std::int64_t ACount) {
  TKvBuffer& in = *IO_.InboundBuffer();
  while (ACount > 0) {
    const TKvHTTPRefusal refusal = AwaitBody(1);
    if (refusal.Refused()) return refusal;
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(ACount, in.ByteCount()));
    in.TakeToStream(AStream, count);
    ACount -= count;
  }
  return {};
}

TKvHTTPRefusal TKvHTTPRequestReader::ReadChunked(rtl::Stream& AStream) {
  const std::int64_t limit = Settings_.MaxBodySize;
  std::int64_t total = 0;
  std::string line;
  TKvLineRule rule;
  rule.RequireCR = true;
  rule.Timeout = BodyWait();
  // One chunk or trailer line: anything but a line is a refusal.
  const auto read_line = [&]() -> TKvHTTPRefusal {
    switch (IO_.TakeLine(line, rule)) {
      case TKvLineStatus::lsLine:
        if (line.find('\r') == std::string::npos) return {};
        break;
      case TKvLineStatus::lsTimedOut:
        return Refuse(408, rs::HTTPRequestTimeout);
      default:
        break;
    }
    return Refuse(400, rs::HTTPBadChunk);
  };
  for (;;) {
    // chunk-size [ chunk-ext ] CRLF, the size in hexadecimal
    TKvHTTPRefusal refusal = read_line();
    if (refusal.Refused()) return refusal;
    std::size_t digits = 0;
    std::int64_t size = 0;
    while (digits < line.size() && rtl::HexDigitValue(line[digits]) >= 0) {
      if (digits == kMaxChunkSizeDigits) return Refuse(400, rs::HTTPBadChunk);
      size = size * 16 + rtl::HexDigitValue(line[digits]);
      ++digits;
    }
    if (digits == 0 || !IsChunkExtension(std::string_view(line).substr(digits))) {
      return Refuse(400, rs::HTTPBadChunk);
    }
    if (size == 0) break;
    if (limit > 0 && size > limit - total) return Refuse(413, rs::HTTPBodyTooLarge);
    refusal = ReadCounted(AStream, size);
    if (refusal.Refused()) return refusal;
    total += size;
    refusal = AwaitBody(2);
    if (refusal.Refused()) return refusal;
    if (IO_.InboundBuffer()->View().substr(0, 2) != "\r\n") return Refuse(400, rs::HTTPBadChunk);
    IO_.InboundBuffer()->DropHead(2);
  }
  // The trailer section: header lines up to an empty one, read and let go.
  for (std::int32_t count = 0;; ++count) {
    const TKvHTTPRefusal refusal = read_line();
    if (refusal.Refused()) return refusal;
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
    if (IO_.PeerClosed()) return {};
    const std::int32_t filled = IO_.FillFromSource(false, BodyWait(), false);
    if (filled == -1) return Refuse(408, rs::HTTPRequestTimeout);
    // 0: the peer closed its side (or the connection was closed under us).
    if (filled == 0) return {};
  }
}

}  // namespace kiv
