// Feeds arbitrary bytes to the header list as a header block, then looks up, reads,
// writes and folds with names and values taken from it. Besides crashes and
// out-of-bounds reads it checks that folding only inserts line breaks, never leaves
// an empty line, and that a value written reads back with the same non-blank bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/header_list.h"
#include "rtl/string_list.h"

namespace {

std::string NonBlank(std::string_view AText) {
  std::string result;
  for (const char c : AText) {
    if (static_cast<unsigned char>(c) > 32) result.push_back(c);
  }
  return result;
}

// Whether ANeedle's bytes all appear in AHay in the same order.
bool IsSubsequence(std::string_view ANeedle, std::string_view AHay) {
  std::size_t i = 0;
  for (const char c : AHay) {
    if (i < ANeedle.size() && ANeedle[i] == c) ++i;
  }
  return i == ANeedle.size();
}

// A name without blanks, commas or the separator: folding cannot cut into it.
bool NameIsPlain(std::string_view AName) {
  for (const char c : AName) {
    if (static_cast<unsigned char>(c) <= 32 || c == ':' || c == ',') return false;
  }
  return !AName.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 2) return 0;
  // Byte 0 chooses the settings, byte 1 the fold width; the rest is the block.
  const std::uint8_t flags = AData[0];
  const int width = static_cast<int>(AData[1]) - 8;
  const std::string_view block(reinterpret_cast<const char*>(AData) + 2, ASize - 2);

  kiv::TKvHeaderList list;
  list.SetPreserveNameCase((flags & 1) != 0);
  list.SetJoinContinuations((flags & 2) != 0);
  list.SetFoldOnWrite((flags & 4) != 0);
  list.SetFoldWidth(width);
  list.SetText(block);

  for (int i = -1; i <= list.Count(); ++i) list.LineValue(i);
  const int count = list.Count();
  for (int i = 0; i < count; ++i) {
    const std::string name = list.LineName(i);
    const int index = list.HeaderIndex(name);
    if (index < 0 || index > i) std::abort();
    kiv::rtl::StringList values;
    list.CollectValues(name, &values);
    if (values.Count() < 1) std::abort();
  }

  // Fold the block as one text with the list's own and with arbitrary breaks.
  const auto pieces = list.FoldText(block);
  for (const auto& piece : *pieces) {
    if (piece.empty() || piece.find("\r\n") != std::string::npos) std::abort();
  }
  const std::size_t cut = block.empty() ? 0 : static_cast<std::size_t>(flags) % block.size();
  const std::string_view break_text = block.substr(0, cut % 4);
  const std::string_view break_chars = block.substr(cut % 4, cut % 3);
  const std::string wrapped = kiv::WrapAtBreaks(block, break_text, break_chars, width);
  if (!IsSubsequence(block, wrapped)) std::abort();

  // Write a value named by the block's first word and read it back.
  const std::size_t space = block.find(' ');
  const std::string_view name = block.substr(0, space == std::string_view::npos ? 0 : space);
  std::string_view value = block.substr(name.size());
  if (const std::size_t line_end = value.find_first_of("\r\n"); line_end != value.npos) {
    value = value.substr(0, line_end);
  }
  list.SetHeaderValue(name, value);
  if ((flags & 6) == 6 && NameIsPlain(name) && !NonBlank(value).empty()) {
    if (NonBlank(list.HeaderValue(name)) != NonBlank(value)) std::abort();
  }
  // Removing finds what writing added, unless the name itself could be cut apart.
  list.SetHeaderValue(name, "");
  if (NameIsPlain(name) && list.Count() > count) std::abort();
  return 0;
}
