// Feeds arbitrary bytes to the request parser twice, whole and cut into pieces
// the input itself chooses, and checks that both readings agree: the same
// requests, ended at the same bytes, with the same heads and bodies, and a
// refusal with the same status. Requests follow each other as on a kept-alive
// connection. Besides that, crashes, hangs and leaks.
//
// Byte 0 chooses the limits (strict syntax, small or default limits), byte 1
// seeds the cuts; the rest is what the client sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"

namespace {

// What one reading made of the input, request by request.
struct TReading {
  std::vector<std::string> Heads;  // method, target and the header lines
  std::vector<std::string> Bodies;
  std::vector<std::size_t> Ends;  // where each request ended in the input
  int RefusedWith = 0;
  bool CutShort = false;  // the input ended inside a request
};

std::string HeadText(const kiv::TKvHTTPRequestHead& AHead) {
  std::string text =
      AHead.Method + " " + std::string(AHead.Target) + " " + std::string(AHead.Version) + "\n";
  for (const std::string_view line : AHead.Lines) text.append(line).append("\n");
  text += std::to_string(static_cast<int>(AHead.Framing)) + " " +
          std::to_string(AHead.ContentLength) + (AHead.ExpectContinue ? " continue" : "");
  return text;
}

TReading Read(std::string_view AInput, const kiv::TKvHTTPRequestLimits& ALimits,
              std::uint32_t ASeed) {
  kiv::TKvHTTPRequestParser parser(ALimits);
  TReading reading;
  std::string pending;
  std::size_t fed = 0;
  std::size_t taken = 0;
  std::string body;
  std::uint32_t state = ASeed;
  while (fed < AInput.size() || !pending.empty()) {
    // The next piece: all at once without a seed, else 1 to 64 bytes.
    std::size_t piece = AInput.size() - fed;
    if (ASeed != 0) {
      state = state * 1103515245U + 12345U;
      piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 64);
    }
    pending.append(AInput.substr(fed, piece));
    fed += piece;
    for (;;) {
      std::size_t used = 0;
      const kiv::TKvParseResult result = parser.Put(pending, used);
      if (result == kiv::TKvParseResult::prBody) body.append(parser.Body());
      if (result == kiv::TKvParseResult::prHead) reading.Heads.push_back(HeadText(parser.Head()));
      pending.erase(0, used);
      taken += used;
      if (result == kiv::TKvParseResult::prRefused) {
        reading.RefusedWith = parser.Refusal().StatusCode;
        return reading;
      }
      if (result == kiv::TKvParseResult::prDone) {
        reading.Bodies.push_back(std::exchange(body, {}));
        reading.Ends.push_back(taken);
        parser.Reset();
        continue;
      }
      if (result == kiv::TKvParseResult::prNeedMore) break;
    }
    if (piece == 0) break;
  }
  if (parser.PutEnd()) {
    reading.Bodies.push_back(body);
    reading.Ends.push_back(taken);
  } else {
    reading.CutShort = parser.Started();
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 2) return 0;
  kiv::TKvHTTPRequestLimits limits;
  limits.StrictSyntax = (AData[0] & 1) != 0;
  if ((AData[0] & 2) != 0) {
    limits.MaxBodySize = 300;
    limits.MaxHeadSize = 400;
    limits.MaxHeaderLines = 8;
    limits.MaxLineLength = 100;
  }
  const std::uint32_t seed = AData[1] | 0x100U;
  const std::string_view input(reinterpret_cast<const char*>(AData) + 2, ASize - 2);
  const TReading whole = Read(input, limits, 0);
  const TReading split = Read(input, limits, seed);
  // A line that cannot become valid is refused at its first wrong byte, so how
  // far the refused request got depends on the cut; the answer does not.
  if (whole.RefusedWith != split.RefusedWith) std::abort();
  const std::size_t requests = whole.Ends.size();
  if (split.Ends.size() != requests) std::abort();
  for (std::size_t i = 0; i < requests; ++i) {
    if (whole.Ends[i] != split.Ends[i] || whole.Bodies[i] != split.Bodies[i]) std::abort();
  }
  for (std::size_t i = 0; i < std::min(whole.Heads.size(), split.Heads.size()); ++i) {
    if (whole.Heads[i] != split.Heads[i]) std::abort();
  }
  if (whole.RefusedWith == 0 && whole.Heads.size() != split.Heads.size()) std::abort();
  return 0;
}
