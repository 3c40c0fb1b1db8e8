#include "http/header_list.h"

#include <utility>

#include "core/text_helpers.h"
#include "http/protocol_text.h"
#include "rtl/exception.h"
#include "rtl/text.h"

namespace kiv {

namespace {

constexpr std::string_view kFoldBreak = "\r\n ";
constexpr std::string_view kFoldChars = "\t ,";
constexpr std::string_view kLineBreak = "\r\n";

using rtl::AsciiLower;
using rtl::AsciiUpper;
using rtl::IsBlank;
using rtl::TrimView;

std::string_view TrimRightView(std::string_view AText) {
  while (!AText.empty() && IsBlank(AText.back())) AText.remove_suffix(1);
  return AText;
}

void TrimInPlace(std::string& VText) {
  std::size_t last = VText.size();
  while (last > 0 && IsBlank(VText[last - 1])) --last;
  VText.resize(last);
  std::size_t first = 0;
  while (first < VText.size() && IsBlank(VText[first])) ++first;
  VText.erase(0, first);
}

bool IsContinuation(std::string_view ALine) {
  return !ALine.empty() && (ALine[0] == ' ' || ALine[0] == '\t');
}

// Calls AOnPiece with each right-trimmed piece of AWrapped between CR LFs. Pieces
// that trim to nothing are left out: an empty line inside a header block would end
// the block for whoever reads it from the wire. Every piece after the first
// starts with a blank, so it continues the header: a line break inside a value
// (a request parameter echoed into a header, say) never starts a header of its own.
template <class TOnPiece>
void ForEachFoldedPiece(std::string_view AWrapped, TOnPiece&& AOnPiece) {
  bool first = true;
  std::string continued;
  while (!AWrapped.empty()) {
    const std::size_t hit = AWrapped.find(kLineBreak);
    const std::string_view piece = TrimRightView(AWrapped.substr(0, hit));
    if (!piece.empty()) {
      if (first || IsContinuation(piece)) {
        AOnPiece(piece);
      } else {
        continued.assign(" ").append(piece);
        AOnPiece(std::string_view(continued));
      }
      first = false;
    }
    if (hit == std::string_view::npos) break;
    AWrapped.remove_prefix(hit + kLineBreak.size());
  }
}

}  // namespace

void TKvHeaderList::SetHeaderSeparator(std::string AValue) {
  HeaderSeparator_ = std::move(AValue);
  NameEnd_ = rtl::TrimRight(HeaderSeparator_);
}

// The text before the first NameEnd_, found as if in the upper-cased line when
// names are not preserved, without building that upper-cased copy: lookups run
// for every header of every request.
std::string_view TKvHeaderList::NameOf(std::string_view ALine) const {
  const std::size_t end_size = NameEnd_.size();
  if (end_size == 0 || end_size > ALine.size()) return {};
  if (end_size == 1 && AsciiUpper(NameEnd_[0]) == AsciiLower(NameEnd_[0])) {
    // A single byte that is no letter: letter case cannot matter, a plain search does.
    const std::size_t hit = ALine.find(NameEnd_[0]);
    return hit == std::string_view::npos ? std::string_view() : ALine.substr(0, hit);
  }
  for (std::size_t i = 0; i + end_size <= ALine.size(); ++i) {
    std::size_t j = 0;
    while (j < end_size) {
      const char c = PreserveNameCase_ ? ALine[i + j] : AsciiUpper(ALine[i + j]);
      if (c != NameEnd_[j]) break;
      ++j;
    }
    if (j == end_size) return ALine.substr(0, i);
  }
  return {};
}

std::string TKvHeaderList::LineName(int AIndex) const {
  const std::string_view name = NameOf(Strings(AIndex));
  return PreserveNameCase_ ? std::string(name) : rtl::UpperCase(name);
}

std::string TKvHeaderList::LineValue(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) return {};
  const std::string_view line = Strings(AIndex);
  // The value starts after the one character that ends the name.
  const std::size_t start = NameOf(line).size() + 1;
  std::string value(TrimView(start < line.size() ? line.substr(start) : std::string_view()));
  if (JoinContinuations_) {
    for (int next = AIndex + 1; next < Count() && IsContinuation(Strings(next)); ++next) {
      TrimInPlace(value);
      value.push_back(' ');
      value.append(TrimView(Strings(next)));
    }
  }
  TrimInPlace(value);
  return value;
}

int TKvHeaderList::HeaderIndex(std::string_view AName) const {
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    if (TextMatches(NameOf(Strings(i)), AName)) return i;
  }
  return -1;
}

void TKvHeaderList::HeaderValues(std::span<const std::string_view> ANames,
                                 std::span<std::string> VValues) const {
  KV_CHECK(ANames.size() == VValues.size());
  // A name found once is not looked for again; most lines match none.
  std::uint64_t found = 0;
  KV_CHECK(ANames.size() <= 64);
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    const std::string_view name = NameOf(Strings(i));
    if (name.empty()) continue;
    for (std::size_t j = 0; j < ANames.size(); ++j) {
      if ((found >> j & 1U) == 0 && TextMatches(name, ANames[j])) {
        VValues[j] = LineValue(i);
        found |= std::uint64_t{1} << j;
        break;
      }
    }
  }
  for (std::size_t j = 0; j < ANames.size(); ++j) {
    if ((found >> j & 1U) == 0) VValues[j].clear();
  }
}

void TKvHeaderList::SetHeaderValue(std::string_view AName, std::string_view AValue) {
  int index = HeaderIndex(AName);
  if (AValue.empty()) {
    if (index == -1) return;
    if (FoldOnWrite_) RemoveContinuations(index);
    Delete(index);
    return;
  }

  std::string line;
  line.reserve(AName.size() + HeaderSeparator_.size() + AValue.size());
  line.append(AName).append(HeaderSeparator_).append(AValue);
  if (!FoldOnWrite_) {
    if (index == -1) {
      Add(std::move(line));
    } else {
      Put(index, std::move(line));
    }
    return;
  }
  if (index == -1) {
    index = Add(std::string());
  } else {
    RemoveContinuations(index);
  }
  // A line that fits needs no wrapping: the common case takes the built line as it is.
  if (static_cast<std::int64_t>(line.size()) <= FoldWidth_ &&
      line.find('\r') == std::string::npos) {
    line.resize(TrimRightView(line).size());
    Put(index, std::move(line));
    return;
  }
  InsertFolded(line, index);
}

void TKvHeaderList::CollectValues(std::string_view AName, rtl::StringList* ADest) const {
  if (ADest == nullptr) return;
  // Only the lines there now: the destination may be this list itself.
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    if (TextMatches(NameOf(Strings(i)), AName)) ADest->Add(LineValue(i));
  }
}

void TKvHeaderList::RemoveContinuations(int AIndex) {
  const int next = AIndex + 1;
  while (next >= 0 && next < Count() && IsContinuation(Strings(next))) Delete(next);
}

std::unique_ptr<rtl::StringList> TKvHeaderList::FoldText(std::string_view AText) const {
  auto pieces = std::make_unique<rtl::StringList>();
  const std::string wrapped = WrapAtBreaks(AText, kFoldBreak, kFoldChars, FoldWidth_);
  ForEachFoldedPiece(wrapped, [&](std::string_view APiece) { pieces->Add(std::string(APiece)); });
  return pieces;
}

void TKvHeaderList::InsertFolded(std::string_view AText, int AIndex) {
  const std::string wrapped = WrapAtBreaks(AText, kFoldBreak, kFoldChars, FoldWidth_);
  // The first piece replaces the line, so a bad index raises before anything changes.
  int placed = 0;
  ForEachFoldedPiece(wrapped, [&](std::string_view APiece) {
    if (placed == 0) {
      Put(AIndex, std::string(APiece));
    } else {
      Insert(AIndex + placed, std::string(APiece));
    }
    ++placed;
  });
  if (placed == 0) Put(AIndex, std::string());
}

std::string WrapAtBreaks(std::string_view ALine, std::string_view ABreakText,
                         std::string_view ABreakChars, std::int32_t AWidth) {
  // Positions count from 1, as in the line model the folding rules are stated in.
  const auto length = static_cast<std::int64_t>(ALine.size());
  const auto break_length = static_cast<std::int64_t>(ABreakText.size());
  const auto at = [&](std::int64_t APos) { return ALine[static_cast<std::size_t>(APos - 1)]; };
  const auto is_break_char = [&](char c) { return ABreakChars.find(c) != std::string_view::npos; };
  const auto copy = [&](std::string& VResult, std::int64_t AFrom, std::int64_t ATo) {
    VResult.append(ALine.substr(static_cast<std::size_t>(AFrom - 1),
                                static_cast<std::size_t>(ATo - AFrom + 1)));
  };

  std::string result;
  result.reserve(ALine.size() + ALine.size() / 16 * ABreakText.size());
  std::int64_t column = 1;
  std::int64_t position = 1;
  std::int64_t line_start = 1;
  std::int64_t break_position = 0;
  bool in_quotes = false;
  bool existing_break = false;
  while (position <= length) {
    const char c = at(position);
    if (IsLeadByte(c)) {
      // The trail byte is passed over with the step below, untested.
      ++position;
      ++column;
    } else if (break_length > 0 && c == ABreakText[0]) {
      if (!in_quotes) {
        existing_break = TextMatches(
            ALine.substr(static_cast<std::size_t>(position - 1), ABreakText.size()), ABreakText);
        if (existing_break) {
          position += break_length - 1;
          break_position = position;
        }
      }
    } else if (is_break_char(c)) {
      if (!in_quotes) break_position = position;
    } else if (c == '"') {
      in_quotes = !in_quotes;
    }
    ++position;
    ++column;

    if (!in_quotes && (existing_break || (column > AWidth && break_position > line_start))) {
      column = position - break_position;
      copy(result, line_start, break_position);
      if (c != '"') {
        // Blanks, commas and line ends right after a break go with the next piece
        // but must not become break points of their own.
        while (position <= length &&
               (is_break_char(at(position)) || at(position) == '\r' || at(position) == '\n')) {
          ++position;
        }
        if (!existing_break && position < length) result.append(ABreakText);
      }
      line_start = break_position + 1;
      existing_break = false;
    }
  }
  if (line_start <= length) copy(result, line_start, length);
  return result;
}

}  // namespace kiv
