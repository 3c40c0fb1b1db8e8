/*
 * Reads a multipart/form-data body one offer at a time, and finds the boundary a Content-Type
 * names. Read hands each offer to a stage. ReadContent scans the preamble or a part's content for
 * the delimiter, which is CRLF "--" boundary. ReadAfterDelimiter then reads either the closing
 * "--" or padding and CRLF. ReadHead collects the part's head, and BeginPart checks it and starts
 * the content. Matched_ carries a half-seen delimiter from one offer to the next, and Total_
 * counts consumed bytes against the body limit. Fail leaves the reader in a final state that takes
 * every later offer.
 */
#include "http/multipart_reader.h"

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

// Blanks a client may put after a delimiter's boundary before its line end.
constexpr std::size_t kMaxPadding = 64;
// MultipartBoundaryOf refuses a boundary longer than this.
constexpr std::size_t kMaxBoundary = 70;

// Letters, digits and the listed punctuation, the blank included.
bool IsBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminating NUL, so the explicit check keeps '\0' out.
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

// The value before the first ";" (its type) and then each "; name=value"
// parameter, the value a token or a quoted text (in which a backslash escapes
// only a quote or a backslash: browsers send file names with backslashes as
// they are). False for a list that breaks this shape.
template <typename TOnParameter>
bool ReadParameters(std::string_view AText, std::string_view& VType, TOnParameter AOnParameter) {
  // With no ';', substr(0, npos) keeps the whole text as the type and the loop never runs.
  std::size_t at = AText.find(';');
  VType = TrimOWS(AText.substr(0, at));
  while (at != std::string_view::npos && at < AText.size()) {
    ++at;  // the ';'
    while (at < AText.size() && IsOWS(AText[at])) ++at;
    if (at == AText.size()) break;  // a trailing ';'
    const std::size_t equals = AText.find('=', at);
    // A parameter with no '=' breaks the list.
    if (equals == std::string_view::npos) return false;
    const std::string_view name = TrimOWS(AText.substr(at, equals - at));
    if (name.empty()) return false;
    at = equals + 1;
    while (at < AText.size() && IsOWS(AText[at])) ++at;
    std::string value;
    if (at < AText.size() && AText[at] == '"') {
      ++at;
      bool closed = false;
      while (at < AText.size()) {
        const char c = AText[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Any other backslash stays in the value, so filename="C:\dir\a.txt" keeps both
        // backslashes.
        if (c == '\\' && at < AText.size() && (AText[at] == '"' || AText[at] == '\\')) {
          value += AText[at++];
        } else {
          value += c;
        }
      }
      // An unclosed quote fails the whole list.
      if (!closed) return false;
      while (at < AText.size() && IsOWS(AText[at])) ++at;
      // After the closing quote only blanks may come before the next ';' or the end.
      if (at < AText.size() && AText[at] != ';') return false;
    } else {
      const std::size_t end = AText.find(';', at);
      value = TrimOWS(AText.substr(at, end == std::string_view::npos ? end : end - at));
      // At the last parameter `end` is npos, so `at` becomes npos and the loop stops.
      at = end;
    }
    // Parameters are reported in order, so in the callers below a repeated name leaves its last
    // value.
    AOnParameter(name, std::move(value));
  }
  return true;
}

}  // namespace

std::string MultipartBoundaryOf(std::string_view AContentType) {
  std::string_view type;
  std::string boundary;
  const bool read =
      ReadParameters(AContentType, type, [&](std::string_view AName, std::string AValue) {
        if (TextMatches(AName, "boundary")) boundary = std::move(AValue);
      });
  // A failed parameter list or any other type gives an empty result, which the header treats as
  // "no boundary".
  if (!read || !TextMatches(type, "multipart/form-data")) return {};
  if (boundary.empty() || boundary.size() > kMaxBoundary || boundary.back() == ' ') return {};
  for (const char c : boundary) {
    if (!IsBoundaryChar(c)) return {};
  }
  return boundary;
}

// Boundary "xyz" gives Delimiter_ "\r\n--xyz", which is 7 bytes.
TKvMultipartReader::TKvMultipartReader(std::string_view ABoundary,
                                       const TKvMultipartSettings& ASettings)
    : Settings_(ASettings) {
  KV_CHECK(!ABoundary.empty());
  Delimiter_.append("\r\n--").append(ABoundary);
  // The body may begin with its first boundary line: as if a line end came before.
  Matched_ = 2;
}

// Returns meFailed so each stage can end with `return Fail(...)`; clearing Head_ frees a collected
// head.
TKvMultipartEvent TKvMultipartReader::Fail(std::int32_t AStatus, const char* AReason) {
  Stage_ = TStage::stFailed;
  FailureStatus_ = AStatus;
  FailureReason_ = AReason;
  Head_ = std::string();
  return TKvMultipartEvent::meFailed;
}

TKvMultipartEvent TKvMultipartReader::Read(std::string_view AInput, std::size_t& VConsumed) {
  VConsumed = 0;
  // Cleared so a view from an earlier offer is never seen after this call.
  Data_ = {};
  if (Stage_ == TStage::stDone || Stage_ == TStage::stFailed) {
    VConsumed = AInput.size();
    return Stage_ == TStage::stDone ? TKvMultipartEvent::meDone : TKvMultipartEvent::meFailed;
  }
  std::string_view input = AInput;
  // With the limit set, room = MaximumTotalSize - Total_. For example, a limit of 100 with 90
  // already taken cuts a 20-byte offer to 10.
  if (Settings_.MaximumTotalSize > 0) {
    const std::int64_t room = Settings_.MaximumTotalSize - Total_;
    // An empty offer passes even with no room left.
    if (room <= 0 && !input.empty()) {
      VConsumed = AInput.size();
      return Fail(413, rs::MultipartTooLarge);
    }
    if (static_cast<std::int64_t>(input.size()) > room) {
      input = input.substr(0, static_cast<std::size_t>(room));
    }
  }
  TKvMultipartEvent event = TKvMultipartEvent::meNeedMore;
  // A stage that ends without an event (the preamble's delimiter, a boundary
  // line, ...) hands the rest to the next one.
  while (VConsumed < input.size()) {
    std::size_t taken = 0;
    const std::string_view rest = input.substr(VConsumed);
    switch (Stage_) {
      case TStage::stPreamble:
      case TStage::stContent:
        event = ReadContent(rest, taken);
        break;
      case TStage::stAfter:
        event = ReadAfterDelimiter(rest, taken);
        break;
      case TStage::stHead:
        event = ReadHead(rest, taken);
        break;
      case TStage::stDone:
      case TStage::stFailed:
        break;
    }
    VConsumed += taken;
    // A final state takes the whole offer, any epilogue after the closing delimiter included.
    if (Stage_ == TStage::stDone || Stage_ == TStage::stFailed) {
      VConsumed = AInput.size();
      break;
    }
    if (event != TKvMultipartEvent::meNeedMore) break;
  }
  // Counts what was taken, including the bytes a final state swallowed.
  Total_ += static_cast<std::int64_t>(VConsumed);
  // The loop ends on meNeedMore only after taking all of `input`, so bytes left in AInput are ones
  // the limit cut off. In the 90-of-100 example, those are the last 10.
  if (event == TKvMultipartEvent::meNeedMore && VConsumed < AInput.size()) {
    // Everything up to the limit was taken, and more came.
    VConsumed = AInput.size();
    return Fail(413, rs::MultipartTooLarge);
  }
  return event;
}

TKvMultipartEvent TKvMultipartReader::Finish() {
  if (Stage_ == TStage::stDone) return TKvMultipartEvent::meDone;
  if (Stage_ == TStage::stFailed) return TKvMultipartEvent::meFailed;
  // Any stage that is not final, the preamble included, means the body ended too soon.
  return Fail(400, rs::MultipartUnterminated);
}

TKvMultipartEvent TKvMultipartReader::ReadContent(std::string_view AInput, std::size_t& VConsumed) {
  const bool content = Stage_ == TStage::stContent;
  const char* const data = AInput.data();
  const std::size_t size = AInput.size();
  // What matched of the delimiter at the end of the last offer.
  std::size_t start = 0;
  // Continues a match begun at the end of the last offer. In a fresh reader Matched_ is 2, so only
  // "--boundary" is looked for at the start.
  if (Matched_ > 0) {
    std::size_t at = 0;
    while (Matched_ < Delimiter_.size() && at < size && data[at] == Delimiter_[Matched_]) {
      ++Matched_;
      ++at;
    }
    VConsumed = at;
    if (Matched_ == Delimiter_.size()) return EndDelimiter();
    if (at == size) return TKvMultipartEvent::meNeedMore;
    // Not a delimiter after all: what matched was content.
    const std::size_t held = std::exchange(Matched_, 0);
    if (content) {
      Data_ = std::string_view(Delimiter_).substr(0, held);
      return TKvMultipartEvent::mePartData;
    }
    // In the preamble the held bytes are dropped and the scan goes on from here.
    start = at;
  }
  std::size_t search = start;
  for (;;) {
    // Every delimiter starts with CR, so only CRs can start one.
    const void* found = std::memchr(data + search, '\r', size - search);
    if (found == nullptr) {
      VConsumed = size;
      // Preamble bytes are taken and dropped, and an empty rest yields no data event.
      if (!content || size == start) return TKvMultipartEvent::meNeedMore;
      Data_ = AInput.substr(start);
      return TKvMultipartEvent::mePartData;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    std::size_t matched = 0;
    while (matched < Delimiter_.size() && at + matched < size &&
           data[at + matched] == Delimiter_[matched]) {
      ++matched;
    }
    // Either a whole delimiter, or the offer ended inside a possible one. With delimiter
    // "\r\n--b", the content "abc\r\n-" gives "abc" as data, then a match of 3 kept in Matched_.
    if (matched == Delimiter_.size() || at + matched == size) {
      // The content before it goes first.
      if (content && at > start) {
        VConsumed = at;
        Data_ = AInput.substr(start, at - start);
        return TKvMultipartEvent::mePartData;
      }
      VConsumed = at + matched;
      if (matched == Delimiter_.size()) return EndDelimiter();
      // The rest of the input may begin a delimiter: the next offer tells.
      Matched_ = matched;
      return TKvMultipartEvent::meNeedMore;
    }
    // A CR that does not start the delimiter stays content, and the scan goes on after it.
    search = at + 1;
  }
}

// Resets the tail state for this delimiter.
TKvMultipartEvent TKvMultipartReader::EndDelimiter() {
  Matched_ = 0;
  Stage_ = TStage::stAfter;
  After_ = 0;
  Padding_ = 0;
  // The first delimiter ends no part, so meNeedMore lets Read go on to its tail.
  return std::exchange(InPart_, false) ? TKvMultipartEvent::mePartEnd
                                       : TKvMultipartEvent::meNeedMore;
}

TKvMultipartEvent TKvMultipartReader::ReadAfterDelimiter(std::string_view AInput,
                                                         std::size_t& VConsumed) {
  // After_ is a member, so the tail may be split across offers.
  for (std::size_t i = 0; i < AInput.size(); ++i) {
    const char c = AInput[i];
    switch (After_) {
      case 0:  // right after the boundary
        if (c == '-') {
          After_ = 1;
          continue;
        }
        // Anything but '-' is read as padding, CR or an error.
        [[fallthrough]];
      case 2:  // in the padding
        if (IsOWS(c)) {
          After_ = 2;
          // The 65th blank fails.
          if (++Padding_ > kMaxPadding) return Fail(400, rs::MultipartBadDelimiter);
          continue;
        }
        if (c == '\r') {
          After_ = 3;
          continue;
        }
        // In padding a '-' fails too, so "--" must follow the boundary directly.
        return Fail(400, rs::MultipartBadDelimiter);
      case 1:  // after one '-'
        if (c != '-') return Fail(400, rs::MultipartBadDelimiter);
        // The closing "--" needs no line end after it.
        Stage_ = TStage::stDone;
        VConsumed = AInput.size();
        return TKvMultipartEvent::meDone;
      default:  // after the CR
        if (c != '\n') return Fail(400, rs::MultipartBadDelimiter);
        VConsumed = i + 1;
        // Counted before the check, so with the default of 1000 the 1001st head fails. A limit of
        // 0 or less never fails.
        if (++PartCount_ > Settings_.MaximumParts && Settings_.MaximumParts > 0) {
          return Fail(413, rs::MultipartTooManyParts);
        }
        Stage_ = TStage::stHead;
        Head_.clear();
        return TKvMultipartEvent::meNeedMore;
    }
  }
  VConsumed = AInput.size();
  return TKvMultipartEvent::meNeedMore;
}

TKvMultipartEvent TKvMultipartReader::ReadHead(std::string_view AInput, std::size_t& VConsumed) {
  // Without a limit, max - 1 keeps `limit + 1` from overflowing.
  const std::size_t limit = Settings_.MaximumPartHeadSize > 0
                                ? static_cast<std::size_t>(Settings_.MaximumPartHeadSize)
                                : std::numeric_limits<std::size_t>::max() - 1;
  const std::size_t before = Head_.size();
  // Never more than one byte past the limit is collected.
  const std::size_t take = std::min(AInput.size(), limit + 1 - before);
  Head_.append(AInput.substr(0, take));
  std::size_t end = std::string::npos;  // the head's bytes with its empty line
  // A head that is only CRLF has no header lines.
  if (Head_.starts_with("\r\n")) {
    end = 2;
  } else if (const std::size_t blank = Head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
             blank != std::string::npos) {
    end = blank + 4;
  }
  if (end == std::string::npos) {
    if (Head_.size() > limit) return Fail(413, rs::MultipartPartHeadTooLarge);
    VConsumed = take;
    return TKvMultipartEvent::meNeedMore;
  }
  // The head's end must itself fit within the limit.
  if (end > limit) return Fail(413, rs::MultipartPartHeadTooLarge);
  // Only the bytes up to the blank line count as taken. Bytes after it that were appended are cut
  // off and offered again as content.
  VConsumed = end - before;
  Head_.resize(end);
  return BeginPart();
}

TKvMultipartEvent TKvMultipartReader::BeginPart() {
  Part_ = TKvMultipartPart();
  // Without the empty line that ends the head, every line ends in CRLF.
  std::string_view lines = std::string_view(Head_).substr(0, Head_.size() - 2);
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    // Every line ends in CRLF, so `end` is never npos here.
    lines.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    // A line needs a name before its colon.
    if (colon == 0 || colon == std::string_view::npos) {
      return Fail(400, rs::MultipartBadPartHead);
    }
    for (const char c : line.substr(0, colon)) {
      if (!IsTokenChar(c)) return Fail(400, rs::MultipartBadPartHead);
    }
    // A lone CR or LF would end the line for another reader.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return Fail(400, rs::MultipartBadPartHead);
    }
    // Stored as sent.
    Part_.Headers.Add(std::string(line));
  }
  // The head is no longer needed once the lines are stored.
  Head_ = std::string();
  std::string_view type;
  const std::string disposition = Part_.Headers.HeaderValue("Content-Disposition");
  const bool read =
      ReadParameters(disposition, type, [&](std::string_view AName, std::string AValue) {
        if (TextMatches(AName, "name")) {
          Part_.Name = std::move(AValue);
        } else if (TextMatches(AName, "filename")) {
          Part_.FileName = std::move(AValue);
          // Set even for an empty filename value.
          Part_.HasFileName = true;
        }
      });
  if (!read) return Fail(400, rs::MultipartBadPartHead);
  if (!TextMatches(type, "form-data")) return Fail(400, rs::MultipartNotFormData);
  Part_.ContentType = Part_.Headers.HeaderValue("Content-Type");
  Stage_ = TStage::stContent;
  // The next delimiter reports mePartEnd for this part.
  InPart_ = true;
  return TKvMultipartEvent::mePartBegin;
}

}  // namespace kiv
