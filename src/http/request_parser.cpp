#include "http/request_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/text_helpers.h"
#include "http/protocol_text.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// Chunk sizes beyond this many hexadecimal digits would overflow 64 bits; no
// body limit comes near.
constexpr std::size_t kMaxChunkSizeDigits = 15;

TKvHTTPRefusal Refuse(std::int32_t AStatus, const char* AReason,
                      TKvRefusalKind AKind = TKvRefusalKind::rkAnswer) {
  return TKvHTTPRefusal{AStatus, AReason, AKind};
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
// ABytesChecked: every byte is known to be one of those already.
bool IsTargetSyntax(std::string_view ATarget, bool ABytesChecked) {
  if (!ABytesChecked) {
    for (const char c : ATarget) {
      if (!IsTargetChar(c)) return false;
    }
  }
  for (std::size_t i = ATarget.find('%'); i != std::string_view::npos;
       i = ATarget.find('%', i + 1)) {
    if (i + 2 >= ATarget.size() || rtl::HexDigitValue(ATarget[i + 1]) < 0 ||
        rtl::HexDigitValue(ATarget[i + 2]) < 0) {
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

constexpr std::size_t kConnectionSlot = KvRequestHeaderSlot("Connection");
constexpr std::size_t kHostSlot = KvRequestHeaderSlot("Host");

// Every name the reader tells apart, in slot order, with its length and
// first letter in lower case: most names differ there, and the comparison
// ignoring case runs only for a name that matches both.
struct TKnownName {
  std::string_view Name;
  std::size_t Size;
  char First;
};
constexpr auto kKnownNames = [] {
  std::array<TKnownName, KvRequestHeaderCount + std::size(kOwnNames)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name =
        i < KvRequestHeaderCount ? KvRequestHeaderNames[i] : kOwnNames[i - KvRequestHeaderCount];
    const char first = name.front();
    names[i] = {name, name.size(),
                first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a') : first};
  }
  return names;
}();

// For each name length, the slots of the names that have it, a bit each.
constexpr std::size_t kLongestKnownName = 31;
constexpr auto kSlotsOfLength = [] {
  static_assert(kKnownNames.size() <= 32);
  std::array<std::uint32_t, kLongestKnownName + 1> slots{};
  for (std::size_t i = 0; i < kKnownNames.size(); ++i) {
    if (kKnownNames[i].Size > kLongestKnownName) throw "a known name is longer than the table";
    slots[kKnownNames[i].Size] |= std::uint32_t{1} << i;
  }
  return slots;
}();

std::size_t SlotOf(std::string_view AName) {
  if (AName.empty() || AName.size() > kLongestKnownName) return kOtherSlot;
  const char first = rtl::AsciiLower(AName.front());
  for (std::uint32_t slots = kSlotsOfLength[AName.size()]; slots != 0; slots &= slots - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(slots));
    if (kKnownNames[i].First == first && TextMatches(kKnownNames[i].Name, AName)) return i;
  }
  return kOtherSlot;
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

void TKvHTTPRefusal::RaiseIfSilent() const {
  switch (Kind) {
    case TKvRefusalKind::rkAnswer:
      return;
    case TKvRefusalKind::rkErrorParsingCommand:
      EKvHTTPErrorParsingCommand::RaiseNew(rs::HTTPErrorParsingCommand);
    case TKvRefusalKind::rkLineTooLong:
      EKvReadLnMaxLineLengthExceeded::RaiseNew(rs::MaxLineLengthExceeded);
    case TKvRefusalKind::rkTooManyLines:
      EKvMaxCaptureLineExceeded::RaiseNew(rs::MaxCaptureLineExceeded);
  }
}

bool IsHTTP11Version(std::string_view AVersion) {
  // What nearly every client sends, in one comparison.
  if (AVersion == "HTTP/1.1") return true;
  return IsVersionSyntax(AVersion) && AVersion[5] == '1' && AVersion[7] >= '1';
}

TKvHTTPRefusal ParseRequestLine(std::string_view ALine, bool AStrict, TKvHTTPRequestHead& VHead,
                                bool ABytesChecked) {
  VHead.RequestLine = ALine;
  const std::size_t last_space = ALine.rfind(' ');
  if (last_space == std::string_view::npos) {
    if (AStrict) return Refuse(400, rs::HTTPBadRequestLine);
    return Refuse(400, rs::HTTPErrorParsingCommand, TKvRefusalKind::rkErrorParsingCommand);
  }
  VHead.Version = ALine.substr(last_space + 1);
  const std::string_view rest = ALine.substr(0, last_space);
  const std::size_t first_space = rest.find(' ');
  VHead.Method.assign(rest.substr(0, first_space));
  for (char& c : VHead.Method) c = rtl::AsciiUpper(c);
  VHead.Target =
      first_space == std::string_view::npos ? std::string_view() : rest.substr(first_space + 1);

  // A control byte in the line (a CR that was no line end, NUL, ...) is read
  // differently by every program that handles it: none is let through.
  if (!ABytesChecked) {
    for (const char c : ALine) {
      if (IsControl(c)) return Refuse(400, rs::HTTPBadTarget);
    }
  }
  if (AStrict) {
    if (first_space == std::string_view::npos || first_space == 0 || VHead.Target.empty() ||
        VHead.Target.find(' ') != std::string_view::npos ||
        (!ABytesChecked && !IsToken(rest.substr(0, first_space)))) {
      return Refuse(400, rs::HTTPBadRequestLine);
    }
    if (!IsVersionSyntax(VHead.Version)) return Refuse(400, rs::HTTPBadVersion);
    if (VHead.Version[5] != '1') return Refuse(505, rs::HTTPUnsupportedVersion);
    // Raw bytes beyond ASCII (UTF-8, overlong forms) mean different paths to
    // different programs; a client sends them escaped.
    if (!IsTargetSyntax(VHead.Target, ABytesChecked)) return Refuse(400, rs::HTTPBadTargetSyntax);
    if (VHead.Target == "*" && VHead.Method != "OPTIONS") {
      return Refuse(400, rs::HTTPAsteriskNotAllowed);
    }
  }
  return {};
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

// ---------------------------------------------------------------------------
// TKvHTTPRequestParser

// The buffers of the last parser freed on a thread, for the next one made
// there: a kept-alive connection frees its parser whenever it waits for its
// next request, and its next request would otherwise allocate them all again.
// Only buffers of a common head's size are kept.
struct TKvHTTPRequestParser::TSpare {
  std::string Block;
  std::vector<std::string_view> Lines;
  std::vector<TKvHeaderSlice> Cookies;
  std::vector<TSpan> Spans;
  bool Kept = false;
};

namespace {
constexpr std::size_t kSpareBlockMost = 4096;
constexpr std::size_t kSpareLinesMost = 64;
}  // namespace

TKvHTTPRequestParser::TSpare& TKvHTTPRequestParser::Spare() {
  thread_local TSpare spare;
  return spare;
}

TKvHTTPRequestParser::TKvHTTPRequestParser(const TKvHTTPRequestLimits& ALimits) : Limits_(ALimits) {
  TSpare& spare = Spare();
  if (!std::exchange(spare.Kept, false)) return;
  Block_ = std::move(spare.Block);
  Head_.Lines = std::move(spare.Lines);
  Head_.Cookies = std::move(spare.Cookies);
  LineSpans_ = std::move(spare.Spans);
}

namespace {
// The whole parser a thread keeps between connections: a connection that waits
// for its next request frees its parser, and most wake soon after on the same
// thread. Under the sanitizers a freed parser is gone, so a request that
// outlives its parser is still caught.
std::unique_ptr<TKvHTTPRequestParser>& KeptParser() {
  thread_local std::unique_ptr<TKvHTTPRequestParser> kept;
  return kept;
}
}  // namespace

std::unique_ptr<TKvHTTPRequestParser> TKvHTTPRequestParser::MakeOnThread(
    const TKvHTTPRequestLimits& ALimits) {
  std::unique_ptr<TKvHTTPRequestParser> parser = std::move(KeptParser());
  if (parser == nullptr) return std::make_unique<TKvHTTPRequestParser>(ALimits);
  parser->SetLimits(ALimits);
  parser->Reset();
  return parser;
}

void TKvHTTPRequestParser::KeepOnThread(
    [[maybe_unused]] std::unique_ptr<TKvHTTPRequestParser> AParser) {
#ifndef KIV_RECYCLING_OFF
  std::unique_ptr<TKvHTTPRequestParser>& kept = KeptParser();
  if (kept == nullptr && AParser != nullptr && AParser->FitsTheSpare()) kept = std::move(AParser);
#endif
}

bool TKvHTTPRequestParser::FitsTheSpare() const {
  return Block_.capacity() <= kSpareBlockMost && Head_.Lines.capacity() <= kSpareLinesMost &&
         LineSpans_.capacity() <= kSpareLinesMost && Head_.Cookies.capacity() <= kSpareLinesMost &&
         Line_.capacity() <= kSpareBlockMost;
}

TKvHTTPRequestParser::~TKvHTTPRequestParser() {
  TSpare& spare = Spare();
  if (spare.Kept || !FitsTheSpare()) return;
  Block_.clear();
  Head_.Lines.clear();
  Head_.Cookies.clear();
  LineSpans_.clear();
  spare.Block = std::move(Block_);
  spare.Lines = std::move(Head_.Lines);
  spare.Cookies = std::move(Head_.Cookies);
  spare.Spans = std::move(LineSpans_);
  spare.Kept = true;
}

void TKvHTTPRequestParser::Reset() {
  Limits_ = NextLimits_;
  State_ = TState::stRequestLine;
  Head_.RequestLine = {};
  Head_.Method.clear();
  Head_.Target = {};
  Head_.Version = {};
  Head_.Lines.clear();
  Head_.Framing = TKvBodyFraming::bfNone;
  Head_.LengthGiven = false;
  Head_.ContentLength = 0;
  Head_.ExpectContinue = false;
  Head_.CloseRequested = false;
  Head_.KeepAliveRequested = false;
  Head_.Loaded.fill({});
  Head_.Authorization = {};
  Head_.Cookies.clear();
  Refusal_ = {};
  Block_.clear();
  RequestLine_ = {};
  Target_ = {};
  Version_ = {};
  LineSpans_.clear();
  LineStart_ = 0;
  HeadCounted_ = 0;
  LeadingSkipped_ = 0;
  Checked_ = 0;
  Part_ = 0;
  PartLength_ = 0;
  LengthLines_ = 0;
  CodingLines_ = 0;
  HostLines_ = 0;
  ValidHost_ = true;
  ExpectContinue_ = false;
  Length_ = 0;
  Left_ = 0;
  BodyReceived_ = 0;
  Body_ = {};
  CRSeen_ = false;
  Line_.clear();
  TrailerLines_ = 0;
  TrailerCounted_ = 0;
}

TKvParseResult TKvHTTPRequestParser::Refuse(std::int32_t AStatus, const char* AReason,
                                            TKvRefusalKind AKind) {
  State_ = TState::stRefused;
  Refusal_ = kiv::Refuse(AStatus, AReason, AKind);
  return TKvParseResult::prRefused;
}

TKvParseResult TKvHTTPRequestParser::Put(std::string_view AInput, std::size_t& VUsed) {
  VUsed = 0;
  for (;;) {
    const std::string_view rest = AInput.substr(VUsed);
    std::size_t used = 0;
    switch (State_) {
      case TState::stRequestLine:
      case TState::stHeaders: {
        const TKvParseResult result = PutHead(rest, used);
        VUsed += used;
        return result;
      }
      case TState::stBody:
      case TState::stChunkData: {
        if (Left_ == 0) {
          State_ = State_ == TState::stBody ? TState::stDone : TState::stChunkEnd;
          continue;
        }
        if (rest.empty()) return TKvParseResult::prNeedMore;
        // Left_ below 0: everything until the close.
        const auto count = Left_ < 0 ? static_cast<std::int64_t>(rest.size())
                                     : std::min(Left_, static_cast<std::int64_t>(rest.size()));
        if (Left_ < 0 && Limits_.MaxBodySize > 0 && count > Limits_.MaxBodySize - BodyReceived_) {
          return Refuse(413, rs::HTTPBodyTooLarge);
        }
        Body_ = rest.substr(0, static_cast<std::size_t>(count));
        VUsed += Body_.size();
        BodyReceived_ += count;
        if (Left_ > 0) Left_ -= count;
        return TKvParseResult::prBody;
      }
      case TState::stChunkEnd:
        for (; used < rest.size(); ++used) {
          if (rest[used] != (CRSeen_ ? '\n' : '\r')) return Refuse(400, rs::HTTPBadChunk);
          if (!std::exchange(CRSeen_, !CRSeen_)) continue;
          State_ = TState::stChunkLine;
          ++used;
          break;
        }
        VUsed += used;
        if (State_ == TState::stChunkEnd) return TKvParseResult::prNeedMore;
        continue;
      case TState::stChunkLine:
      case TState::stTrailer: {
        const bool whole = GatherLine(rest, used);
        VUsed += used;
        if (!whole) {
          const TKvParseResult refusal = CheckChunkLineLength();
          return refusal == TKvParseResult::prNeedMore ? refusal : TKvParseResult::prRefused;
        }
        const TKvParseResult result =
            State_ == TState::stChunkLine ? TakeChunkLine() : TakeTrailerLine();
        if (result != TKvParseResult::prNeedMore) return result;
        continue;
      }
      case TState::stDone:
        return TKvParseResult::prDone;
      case TState::stRefused:
        return TKvParseResult::prRefused;
    }
  }
}

bool TKvHTTPRequestParser::PutEnd() {
  if (State_ == TState::stDone) return true;
  if (State_ != TState::stBody) return false;
  // A body until the close has come whole; a counted one only when nothing
  // was left of it.
  if (Left_ <= 0) State_ = TState::stDone;
  return Left_ <= 0;
}

TKvParseResult TKvHTTPRequestParser::PutHead(std::string_view AInput, std::size_t& VUsed) {
  // Most heads arrive whole: room for one at the first byte spares the block
  // its growth.
  constexpr std::size_t kFirstBlock = 512;
  if (Block_.capacity() < kFirstBlock) Block_.reserve(kFirstBlock);
  VUsed = 0;
  while (VUsed < AInput.size()) {
    const void* found = std::memchr(AInput.data() + VUsed, '\n', AInput.size() - VUsed);
    if (found == nullptr) {
      Block_.append(AInput.substr(VUsed));
      VUsed = AInput.size();
      return CheckPartialHeadLine();
    }
    const std::size_t line_end =
        static_cast<std::size_t>(static_cast<const char*>(found) - AInput.data());
    Block_.append(AInput.substr(VUsed, line_end + 1 - VUsed));
    VUsed = line_end + 1;
    // A CR just before the LF belongs to the line end.
    std::string_view line(Block_.data() + LineStart_, Block_.size() - 1 - LineStart_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TKvParseResult result = CheckHeadLine(line);
    if (result != TKvParseResult::prNeedMore) return result;
    HeadCounted_ += static_cast<std::int64_t>(line.size()) + 2;
    result = State_ == TState::stRequestLine ? TakeRequestLine(line) : TakeHeaderLine(line);
    LineStart_ = Block_.size();
    if (result != TKvParseResult::prNeedMore) return result;
  }
  return TKvParseResult::prNeedMore;
}

TKvParseResult TKvHTTPRequestParser::CheckHeadLine(std::string_view ALine) {
  // The most the line may hold, its line end not counted. The line end's two
  // bytes count against the head's limit too; where less is left of the head
  // than a line may hold, the head's limit is the one a long line meets.
  const std::int64_t line_limit = Limits_.MaxLineLength;
  std::int64_t room = line_limit > 0 ? line_limit : std::numeric_limits<std::int64_t>::max();
  bool head_full = false;
  if (Limits_.MaxHeadSize > 0) {
    const std::int64_t head_room = Limits_.MaxHeadSize - HeadCounted_ - 2;
    if (line_limit <= 0 || head_room < line_limit) {
      room = head_room;
      head_full = true;
    }
  }
  // What can never begin a valid request line is refused at its first wrong
  // byte within the room, so the answer is the same however the line arrives.
  if (State_ == TState::stRequestLine) {
    const TKvParseResult result = CheckRequestLineStart(
        ALine.substr(0, static_cast<std::size_t>(std::clamp<std::int64_t>(
                            room, 0, static_cast<std::int64_t>(ALine.size())))));
    if (result != TKvParseResult::prNeedMore) return result;
  }
  if (static_cast<std::int64_t>(ALine.size()) <= room) return TKvParseResult::prNeedMore;
  if (head_full) return Refuse(431, rs::HTTPHeadTooLarge);
  if (!Limits_.StrictSyntax) {
    return Refuse(400, rs::MaxLineLengthExceeded, TKvRefusalKind::rkLineTooLong);
  }
  if (State_ == TState::stRequestLine) return Refuse(414, rs::HTTPRequestLineTooLong);
  return Refuse(400, rs::HTTPHeaderTooLarge);
}

TKvParseResult TKvHTTPRequestParser::CheckRequestLineStart(std::string_view ALine) {
  // Whether the bytes of a request line can still begin one the line's rules
  // accept: if not, the line is refused now instead of after a line end that
  // can make nothing valid (an HTTP/0.9 line whose client waits for us, a TLS
  // hello on a plain port). Each byte is looked at once: the part of the line
  // reached is kept.
  constexpr std::string_view kVersionShape = "HTTP/0.0";
  const std::size_t size = ALine.size();
  if (!Limits_.StrictSyntax) {
    // A control byte (a CR that was no line end, NUL, ...) is read differently
    // by every program that handles it: none is let through.
    for (; Checked_ < size; ++Checked_) {
      if (IsControl(ALine[Checked_])) return Refuse(400, rs::HTTPBadTarget);
    }
    return TKvParseResult::prNeedMore;
  }
  // method SP target SP version, each part as far as it has come. The method
  // and the target are taken a run of their bytes at a time; a control byte
  // ends a run like any other that does not belong.
  while (Checked_ < size) {
    const char c = ALine[Checked_];
    if (Part_ < 2) {
      const auto& belongs = Part_ == 0 ? KvTokenChars : kTargetChars;
      std::size_t at = Checked_;
      while (at < size && belongs[static_cast<unsigned char>(ALine[at])]) ++at;
      PartLength_ += at - Checked_;
      Checked_ = at;
      if (at == size) break;
      const char stop = ALine[at];
      if (IsControl(stop)) return Refuse(400, rs::HTTPBadTarget);
      if (stop != ' ' || PartLength_ == 0) return Refuse(400, rs::HTTPBadRequestLine);
      ++Part_;
      PartLength_ = 0;
      ++Checked_;
      continue;
    }
    // A version that came whole is looked at in one go.
    if (PartLength_ == 0 && size - Checked_ == kVersionShape.size()) {
      const char* const version = ALine.data() + Checked_;
      if (std::memcmp(version, "HTTP/", 5) == 0 && IsDigit(version[5]) && version[6] == '.' &&
          IsDigit(version[7])) {
        PartLength_ = kVersionShape.size();
        Checked_ = size;
        break;
      }
    }
    if (IsControl(c)) return Refuse(400, rs::HTTPBadTarget);
    const bool fits =
        PartLength_ < kVersionShape.size() &&
        (kVersionShape[PartLength_] == '0' ? IsDigit(c) : c == kVersionShape[PartLength_]);
    if (!fits) return Refuse(400, rs::HTTPBadRequestLine);
    ++PartLength_;
    ++Checked_;
  }
  return TKvParseResult::prNeedMore;
}

TKvParseResult TKvHTTPRequestParser::CheckPartialHeadLine() {
  std::string_view line(Block_.data() + LineStart_, Block_.size() - LineStart_);
  // A CR at the end may be the first byte of the line end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return CheckHeadLine(line);
}

TKvParseResult TKvHTTPRequestParser::TakeRequestLine(std::string_view ALine) {
  Checked_ = 0;
  Part_ = 0;
  PartLength_ = 0;
  if (ALine.empty() && Limits_.StrictSyntax && LeadingSkipped_ < KvLeadingEmptyLines) {
    ++LeadingSkipped_;
    return TKvParseResult::prNeedMore;
  }
  // A line refused now is answered now: nothing that follows can mend it.
  RequestLine_ = SpanOf(ALine);
  // Its bytes were looked at as they came (CheckRequestLineStart).
  TKvHTTPRefusal refusal = ParseRequestLine(ALine, Limits_.StrictSyntax, Head_, true);
  Target_ = Head_.Target.empty() ? TSpan{} : SpanOf(Head_.Target);
  Version_ = Head_.Version.empty() ? TSpan{} : SpanOf(Head_.Version);
  // Views into a block that may still move: they are made again at the end.
  Head_.RequestLine = {};
  Head_.Target = {};
  Head_.Version = {};
  if (refusal.Refused()) {
    State_ = TState::stRefused;
    Refusal_ = std::move(refusal);
    return TKvParseResult::prRefused;
  }
  State_ = TState::stHeaders;
  return TKvParseResult::prNeedMore;
}

TKvParseResult TKvHTTPRequestParser::TakeHeaderLine(std::string_view ALine) {
  if (ALine.empty()) return EndHead();
  const auto index = static_cast<std::int32_t>(LineSpans_.size());
  // Checked before the line is counted: a limit of N stores N + 1 lines.
  if (Limits_.MaxHeaderLines > 0 && Limits_.MaxHeaderLines < index) {
    if (!Limits_.StrictSyntax) {
      return Refuse(400, rs::MaxCaptureLineExceeded, TKvRefusalKind::rkTooManyLines);
    }
    return Refuse(400, rs::HTTPHeaderTooLarge);
  }
  // A continuation line (obsolete folding) or a name that is not a token
  // (space before the colon included) is how one header hides from a proxy
  // and reaches us as another.
  std::size_t colon = 0;
  while (colon < ALine.size() && IsTokenChar(ALine[colon])) ++colon;
  if (colon == 0 || colon == ALine.size() || ALine[colon] != ':') {
    return Refuse(400, rs::HTTPBadHeaderLine);
  }
  const std::string_view name = ALine.substr(0, colon);
  const std::string_view value = TrimOWS(ALine.substr(colon + 1));
  for (const char c : value) {
    if (IsControl(c) && c != '\t') return Refuse(400, rs::HTTPBadHeaderLine);
  }
  LineSpans_.push_back(SpanOf(ALine));
  const TKvHeaderSlice slice{index, static_cast<std::uint32_t>(value.data() - ALine.data()),
                             static_cast<std::uint32_t>(value.size())};
  const std::size_t slot = SlotOf(name);
  if (slot < KvRequestHeaderCount && !Head_.Loaded[slot].Found()) Head_.Loaded[slot] = slice;
  switch (slot) {
    case KvContentLengthSlot: {
      std::int64_t length = 0;
      if (!ReadLength(value, length) || (LengthLines_ > 0 && length != Length_)) {
        return Refuse(400, rs::HTTPBadContentLength);
      }
      Length_ = length;
      ++LengthLines_;
      break;
    }
    case kTransferEncodingSlot:
      Codings_ = SpanOf(value);
      ++CodingLines_;
      break;
    case kHostSlot:
      ++HostLines_;
      ValidHost_ = ValidHost_ && IsValidHost(value);
      break;
    case kExpectSlot:
      ExpectContinue_ = ExpectContinue_ || TextMatches(value, "100-continue");
      break;
    case kConnectionSlot:
      Head_.CloseRequested = Head_.CloseRequested || HasOption(value, "close");
      // An HTTP/1.0 client asks to stay with exactly this value, as the first
      // Connection header.
      if (Head_.Loaded[slot].Line == index) {
        Head_.KeepAliveRequested = TextMatches(value, "keep-alive");
      }
      break;
    case kAuthorizationSlot:
      if (!Head_.Authorization.Found()) Head_.Authorization = slice;
      break;
    case kCookieSlot:
      Head_.Cookies.push_back(slice);
      break;
    default:
      break;
  }
  return TKvParseResult::prNeedMore;
}

TKvParseResult TKvHTTPRequestParser::EndHead() {
  // The block is whole: the views into it hold from here to the next request.
  Head_.RequestLine = BlockView(RequestLine_);
  Head_.Target = BlockView(Target_);
  Head_.Version = BlockView(Version_);
  Head_.Lines.clear();
  for (const TSpan span : LineSpans_) Head_.Lines.push_back(BlockView(span));

  if (Limits_.StrictSyntax) {
    const bool host_required = IsHTTP11Version(Head_.Version);
    if (HostLines_ > 1 || !ValidHost_ || (host_required && HostLines_ == 0)) {
      return Refuse(400, rs::HTTPBadHost);
    }
  }
  const bool http10 = TextMatches(Head_.Version, "HTTP/1.0");
  Head_.Framing = TKvBodyFraming::bfNone;
  Head_.LengthGiven = LengthLines_ > 0;
  Head_.ContentLength = Length_;
  if (CodingLines_ > 0) {
    // HTTP/1.0 has no transfer codings, and a length beside one is the classic
    // way to make two servers in a row disagree on where the body ends.
    if (http10 || CodingLines_ > 1) return Refuse(400, rs::HTTPBadTransferEncoding);
    if (LengthLines_ > 0) return Refuse(400, rs::HTTPLengthWithTransferEncoding);
    TKvHTTPRefusal refusal = CheckTransferCodings(BlockView(Codings_));
    if (refusal.Refused()) {
      State_ = TState::stRefused;
      Refusal_ = std::move(refusal);
      return TKvParseResult::prRefused;
    }
    Head_.Framing = TKvBodyFraming::bfChunked;
  } else if (LengthLines_ > 0) {
    if (Limits_.MaxBodySize > 0 && Length_ > Limits_.MaxBodySize) {
      return Refuse(413, rs::HTTPBodyTooLarge);
    }
    if (Length_ > 0) Head_.Framing = TKvBodyFraming::bfLength;
  } else if (http10 && Head_.Method == "POST") {
    Head_.Framing = TKvBodyFraming::bfUntilClose;
  }
  Head_.ExpectContinue =
      ExpectContinue_ && IsHTTP11Version(Head_.Version) && Head_.Framing != TKvBodyFraming::bfNone;
  switch (Head_.Framing) {
    case TKvBodyFraming::bfNone:
      State_ = TState::stDone;
      break;
    case TKvBodyFraming::bfLength:
      State_ = TState::stBody;
      Left_ = Length_;
      break;
    case TKvBodyFraming::bfChunked:
      State_ = TState::stChunkLine;
      break;
    case TKvBodyFraming::bfUntilClose:
      State_ = TState::stBody;
      Left_ = -1;
      break;
  }
  return TKvParseResult::prHead;
}

bool TKvHTTPRequestParser::GatherLine(std::string_view AInput, std::size_t& VUsed) {
  VUsed = 0;
  if (AInput.empty()) return false;
  const void* found = std::memchr(AInput.data(), '\n', AInput.size());
  if (found == nullptr) {
    Line_.append(AInput);
    VUsed = AInput.size();
    return false;
  }
  VUsed = static_cast<std::size_t>(static_cast<const char*>(found) - AInput.data()) + 1;
  Line_.append(AInput.substr(0, VUsed - 1));
  return true;
}

TKvParseResult TKvHTTPRequestParser::CheckChunkLineLength() {
  std::size_t length = Line_.size();
  // Past the limit only the start of the line end may be waiting.
  if (length > 0 && Line_.back() == '\r') --length;
  if (Limits_.MaxLineLength > 0 && length > static_cast<std::size_t>(Limits_.MaxLineLength)) {
    return Refuse(400, rs::HTTPBadChunk);
  }
  if (State_ == TState::stTrailer && Limits_.MaxHeadSize > 0 &&
      TrailerCounted_ + static_cast<std::int64_t>(length) + 2 > Limits_.MaxHeadSize) {
    return Refuse(400, rs::HTTPHeaderTooLarge);
  }
  return TKvParseResult::prNeedMore;
}

TKvParseResult TKvHTTPRequestParser::TakeChunkLine() {
  // chunk-size [ chunk-ext ] CRLF, the size in hexadecimal; its line end must
  // be CR LF, and no other CR may be in it.
  if (Line_.empty() || Line_.back() != '\r') return Refuse(400, rs::HTTPBadChunk);
  Line_.pop_back();
  if (CheckChunkLineLength() != TKvParseResult::prNeedMore) return TKvParseResult::prRefused;
  const std::string_view line = Line_;
  if (line.find('\r') != std::string_view::npos) return Refuse(400, rs::HTTPBadChunk);
  std::size_t digits = 0;
  std::int64_t size = 0;
  while (digits < line.size() && rtl::HexDigitValue(line[digits]) >= 0) {
    if (digits == kMaxChunkSizeDigits) return Refuse(400, rs::HTTPBadChunk);
    size = size * 16 + rtl::HexDigitValue(line[digits]);
    ++digits;
  }
  if (digits == 0 || !IsChunkExtension(line.substr(digits))) return Refuse(400, rs::HTTPBadChunk);
  Line_.clear();
  if (size == 0) {
    State_ = TState::stTrailer;
    return TKvParseResult::prNeedMore;
  }
  if (Limits_.MaxBodySize > 0 && size > Limits_.MaxBodySize - BodyReceived_) {
    return Refuse(413, rs::HTTPBodyTooLarge);
  }
  State_ = TState::stChunkData;
  Left_ = size;
  CRSeen_ = false;
  return TKvParseResult::prNeedMore;
}

TKvParseResult TKvHTTPRequestParser::TakeTrailerLine() {
  // Header lines up to an empty one, read and let go.
  if (Line_.empty() || Line_.back() != '\r') return Refuse(400, rs::HTTPBadChunk);
  Line_.pop_back();
  if (CheckChunkLineLength() != TKvParseResult::prNeedMore) return TKvParseResult::prRefused;
  if (Line_.find('\r') != std::string::npos) return Refuse(400, rs::HTTPBadChunk);
  if (Line_.empty()) {
    State_ = TState::stDone;
    return TKvParseResult::prDone;
  }
  TrailerCounted_ += static_cast<std::int64_t>(Line_.size()) + 2;
  if (Limits_.MaxHeaderLines > 0 && TrailerLines_++ > Limits_.MaxHeaderLines) {
    return Refuse(400, rs::HTTPHeaderTooLarge);
  }
  Line_.clear();
  return TKvParseResult::prNeedMore;
}

}  // namespace kiv
