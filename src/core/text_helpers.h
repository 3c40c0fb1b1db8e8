#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/bytes.h"
#include "rtl/stream.h"
#include "rtl/text.h"

// Text helpers every parser of the library uses. Text is a string of single-byte
// characters; positions are 1-based where the functions take or answer them.
namespace kiv {

TBytes TextToBytes(std::string_view AText);
// Up to AMaxCount bytes from AStartIndex as text. A start outside the array raises
// EKvRangeException "Index out of bounds." (an empty array with start 0 passes).
std::string BytesToText(const TBytes& ABytes, std::int64_t AStartIndex, std::int64_t AMaxCount);
// Up to ACount bytes from the stream's position (-1: to its end) as text.
std::string StreamToText(rtl::Stream& AStream, std::int64_t ACount = -1);
void TextToStream(rtl::Stream& AStream, std::string_view AText);

// Position of the first ASub in AText, 0 when there is none or ASub is empty.
std::size_t TextPos(std::string_view ASub, std::string_view AText);
// Equal ignoring the case of ASCII letters.
inline bool TextMatches(std::string_view A, std::string_view B) {
  return rtl::SameText(A, B);
}
std::string LowerText(std::string_view AText);
// Index of the first entry equal to AText (ignoring letter case unless
// ACaseSensitive), -1 when none is.
int IndexOfText(std::string_view AText, std::initializer_list<std::string_view> AValues,
                bool ACaseSensitive = false);
int IndexOfText(std::string_view AText, const std::vector<std::string>& AValues,
                bool ACaseSensitive = false);
// Whether the character at APos is one of ASet; false beyond the end of AText.
// APos below 1 raises EKvException "Invalid ACharPos in CharIsInSet.".
bool CharAtIsOneOf(std::string_view AText, std::int64_t APos, std::string_view ASet);
inline std::string ChooseText(bool ACondition, std::string_view ATrue, std::string_view AFalse) {
  return std::string(ACondition ? ATrue : AFalse);
}

// Takes the text up to the first ADelim off the front of AInput and answers it
// (without the delimiter). Without a delimiter the whole input is the answer. With
// ADelete the input keeps only what follows the delimiter (nothing when there was
// none). The input's own letter case is never changed.
std::string CutToken(std::string& AInput, std::string_view ADelim = " ", bool ADelete = true,
                     bool ACaseSensitive = true);

}  // namespace kiv
