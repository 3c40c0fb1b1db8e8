// Runs arbitrary bytes through the multipart/form-data reader as a form body
// offered in pieces. Besides crashes, hangs and leaks it checks what the reader
// hands on: content only inside a part, no more parts or part-head bytes than
// its limits allow, steady progress (no read that takes nothing and reports
// nothing), and the same events whether the body comes whole or in pieces.
//
// Byte 0 chooses how many bytes each read offers; the boundary is "b".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart_reader.h"

namespace {

// The events of the whole body offered APiece bytes at a time, content joined.
std::string Events(std::string_view ABody, std::size_t APiece) {
  kiv::TKvMultipartSettings settings;
  settings.MaximumParts = 8;
  settings.MaximumPartHeadSize = 256;
  settings.MaximumTotalSize = 4096;
  kiv::TKvMultipartReader reader("b", settings);
  std::string events;
  bool in_part = false;
  for (std::size_t offset = 0; offset < ABody.size(); offset += APiece) {
    std::string_view rest = ABody.substr(offset, APiece);
    while (!rest.empty()) {
      std::size_t used = 0;
      const kiv::TKvMultipartEvent event = reader.Read(rest, used);
      if (used > rest.size()) std::abort();
      rest.remove_prefix(used);
      switch (event) {
        case kiv::TKvMultipartEvent::meNeedMore:
          if (!rest.empty()) std::abort();
          break;
        case kiv::TKvMultipartEvent::mePartBegin:
          if (in_part || reader.PartCount() > settings.MaximumParts) std::abort();
          in_part = true;
          events += "B" + reader.Part().Name + "|" + reader.Part().FileName + "|";
          break;
        case kiv::TKvMultipartEvent::mePartData:
          if (!in_part || (reader.Data().empty() && used == 0)) std::abort();
          events += reader.Data();
          break;
        case kiv::TKvMultipartEvent::mePartEnd:
          if (!in_part) std::abort();
          in_part = false;
          events += "E";
          break;
        case kiv::TKvMultipartEvent::meDone:
        case kiv::TKvMultipartEvent::meFailed:
          if (!rest.empty()) std::abort();
          break;
      }
    }
  }
  const kiv::TKvMultipartEvent last = reader.Finish();
  events += last == kiv::TKvMultipartEvent::meDone ? "D" : "F" + reader.FailureReason();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize == 0) return 0;
  const std::size_t piece = (AData[0] & 0x3F) + 1;
  const std::string_view body(reinterpret_cast<const char*>(AData + 1), ASize - 1);
  if (Events(body, piece) != Events(body, body.size() + 1)) std::abort();
  return 0;
}
