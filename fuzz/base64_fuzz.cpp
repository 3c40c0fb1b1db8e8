// Feeds arbitrary bytes to the Base64 decoder, as text and with a start position
// and byte count taken from the input, and round-trips them through the encoder.
// Only rtl::ERangeError may escape a decode, and only for a text with a byte 0 or
// above 127; a failed decode writes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/coder.h"
#include "rtl/exception.h"
#include "rtl/stream.h"

namespace {

bool HasByteOutsideAscii(const std::string& AText) {
  for (const char ch : AText) {
    const auto code = static_cast<unsigned char>(ch);
    if (code == 0 || code > 127) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  auto decoder = kiv::NewComponent<kiv::TKvDecoderMIME>();

  try {
    const std::string plain = decoder->DecodeText(text);
    if (plain.size() > text.size() / 4 * 3) std::abort();
  } catch (const kiv::rtl::ERangeError&) {
    if (!HasByteOutsideAscii(text)) std::abort();
  }

  if (ASize >= 2) {
    const std::int64_t start = 1 + AData[0] % 8;
    const std::int64_t count = static_cast<std::int64_t>(AData[1] % 64) - 1;
    kiv::rtl::MemoryStream target;
    decoder->BeginDecoding(&target);
    try {
      decoder->DecodeInto(text.substr(2), start, count);
      if (count >= 0 && target.Size() > count) std::abort();
    } catch (const kiv::rtl::ERangeError&) {
      if (target.Size() != 0) std::abort();
    }
    decoder->BeginDecoding(nullptr);
  }

  auto encoder = kiv::NewComponent<kiv::TKvEncoderMIME>();
  const std::string encoded = encoder->EncodeText(text);
  if (encoded.size() != (ASize + 2) / 3 * 4) std::abort();
  if (decoder->DecodeText(encoded) != text) std::abort();
  return 0;
}
