/*
 * Converts between text, byte arrays and streams, and searches, compares and cuts text, with
 * 1-based positions in which 0 means not found. TextPos is the search the others build on:
 * CharAtIsOneOf and CutToken turn its answer back into 0-based offsets.
 */
#include "core/text_helpers.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"

namespace kiv {

TBytes TextToBytes(std::string_view AText) {
  return TBytes(AText.begin(), AText.end());
}

std::string BytesToText(const TBytes& ABytes, std::int64_t AStartIndex, std::int64_t AMaxCount) {
  const auto length = static_cast<std::int64_t>(ABytes.size());
  // With 5 bytes the start must lie in 0..4; only an empty array with start 0 skips the check.
  if (!ABytes.empty() || AStartIndex != 0) {
    EKvRangeException::RaiseIfTrue(AStartIndex < 0 || AStartIndex > length - 1,
                                   rs::IndexOutOfBounds);
  }
  // For example, 5 bytes from start 3 with AMaxCount 10 gives 2. A zero or negative AMaxCount
  // gives empty text.
  const std::int64_t count = std::min(AMaxCount, length - AStartIndex);
  if (count <= 0) return {};
  const auto* first = reinterpret_cast<const char*>(ABytes.data()) + AStartIndex;
  return std::string(first, static_cast<std::size_t>(count));
}

std::string StreamToText(rtl::Stream& AStream, std::int64_t ACount) {
  TBytes bytes;
  const std::int64_t read = TKvStreamHelperPlatform::ReadStreamBytes(&AStream, bytes, ACount, 0);
  // Uses the count actually read, not the array's size, so a short read drops the zero-filled tail
  // that ReadStreamBytes grew.
  return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(read));
}

void TextToStream(rtl::Stream& AStream, std::string_view AText) {
  if (!AText.empty()) AStream.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
}

std::size_t TextPos(std::string_view ASub, std::string_view AText) {
  if (ASub.empty()) return 0;
  const std::size_t hit = AText.find(ASub);
  // Moves to 1-based positions: TextPos("lo", "hello") finds offset 3 and answers 4.
  return hit == std::string_view::npos ? 0 : hit + 1;
}

std::string LowerText(std::string_view AText) {
  return rtl::LowerCase(AText);
}

namespace {

template <class Range>
int IndexOfTextIn(std::string_view AText, const Range& AValues, bool ACaseSensitive) {
  int index = 0;
  for (const auto& value : AValues) {
    // Both std::string_view and std::string entries convert to std::string_view for the exact
    // comparison.
    if (ACaseSensitive ? std::string_view(value) == AText : TextMatches(value, AText)) {
      return index;
    }
    ++index;
  }
  return -1;
}

}  // namespace

int IndexOfText(std::string_view AText, std::initializer_list<std::string_view> AValues,
                bool ACaseSensitive) {
  return IndexOfTextIn(AText, AValues, ACaseSensitive);
}

int IndexOfText(std::string_view AText, const std::vector<std::string>& AValues,
                bool ACaseSensitive) {
  return IndexOfTextIn(AText, AValues, ACaseSensitive);
}

bool CharAtIsOneOf(std::string_view AText, std::int64_t APos, std::string_view ASet) {
  EKvException::RaiseIfTrue(APos < 1, rs::InvalidCharPos);
  if (APos > static_cast<std::int64_t>(AText.size())) return false;
  // For example, CharAtIsOneOf("abc", 2, "xb") looks for "b" in "xb" and answers true. An empty
  // ASet always answers false.
  return TextPos(AText.substr(static_cast<std::size_t>(APos - 1), 1), ASet) != 0;
}

std::string CutToken(std::string& AInput, std::string_view ADelim, bool ADelete,
                     bool ACaseSensitive) {
  std::size_t pos = 0;
  if (ADelim.size() == 1 && ADelim[0] == '\0') {
    const std::size_t hit = AInput.find('\0');
    pos = hit == std::string::npos ? 0 : hit + 1;
  } else if (ACaseSensitive) {
    pos = TextPos(ADelim, AInput);
  } else {
    // Only copies are upper-cased, so the found position is applied to the original input, whose
    // case stays as it was.
    pos = TextPos(rtl::UpperCase(ADelim), rtl::UpperCase(AInput));
  }

  if (pos == 0) {
    std::string result;
    if (ADelete) {
      // The swap hands over the whole input without a copy and leaves AInput empty.
      result.swap(AInput);
    } else {
      result = AInput;
    }
    return result;
  }
  // For example, "GET /x" with " " gives pos 4, answers "GET", and leaves "/x" after the erase,
  // which also removes the delimiter.
  std::string result = AInput.substr(0, pos - 1);
  if (ADelete) AInput.erase(0, pos - 1 + ADelim.size());
  return result;
}

}  // namespace kiv
