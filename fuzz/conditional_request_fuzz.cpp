// Feeds arbitrary header values to the readers of Range, If-Range, the entity
// tag lists, HTTP dates and Accept-Encoding. Besides crashes and out-of-bounds
// reads it checks what the file handler relies on: ranges served lie inside the
// representation, never overlap and never number more than the limit; a strong
// tag match is also a weak one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/conditional_request.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "KVT-5:30", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  // The first byte picks the representation's size, from empty to past 32 bits.
  if (ASize == 0) return 0;
  static constexpr std::int64_t kSizes[] = {0, 1, 2, 10, 1000, 65536, 5000000000};
  const std::int64_t size = kSizes[AData[0] % std::size(kSizes)];
  const std::string_view text(reinterpret_cast<const char*>(AData + 1), ASize - 1);

  const kiv::TKvRangeSelection selection = kiv::SelectByteRanges(text, size);
  if (selection.Verdict != kiv::TKvRangeVerdict::rvPartial && !selection.Ranges.empty())
    std::abort();
  if (selection.Verdict == kiv::TKvRangeVerdict::rvPartial) {
    if (selection.Ranges.empty() || selection.Ranges.size() > kiv::KvMaxByteRanges) std::abort();
    std::vector<kiv::TKvByteRange> sorted = selection.Ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.First < b.First; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const kiv::TKvByteRange& range = sorted[i];
      if (range.First < 0 || range.First > range.Last || range.Last >= size) std::abort();
      if (i > 0 && range.First <= sorted[i - 1].Last) std::abort();
    }
  }

  // The input split at its second byte's value: a list and a current tag.
  const std::size_t split = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % text.size();
  const std::string_view list = text.substr(0, split);
  const std::string_view tag = text.substr(split);
  const bool strong = kiv::EntityTagListMatches(list, "\"t-1\"", true);
  if (strong && !kiv::EntityTagListMatches(list, "\"t-1\"", false)) std::abort();
  kiv::EntityTagListMatches(list, tag, false);

  const std::int64_t seconds = kiv::HttpDateToUnix(text);
  kiv::IfRangeMatches(text, "\"t-1\"", seconds);
  kiv::AcceptsContentCoding(text, "gzip");
  kiv::AcceptsContentCoding(list, tag);
  return 0;
}
