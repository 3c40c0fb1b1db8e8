#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rtl/bytes.h"

namespace kiv {

// How an answer's body is coded on the wire.
enum class TKvContentCoding { ccIdentity, ccGzip, ccBrotli };

// The smallest body worth compressing: below it the coding's own framing and
// the time spent outweigh what is saved.
inline constexpr std::int64_t KvMinimumCompressedSize = 1024;
// The levels the server compresses at by default: zlib's own default, and a
// brotli quality that costs about what that gzip level does.
inline constexpr int KvDefaultGzipLevel = 6;
inline constexpr int KvDefaultBrotliQuality = 5;

// How a server compresses its answers; off unless asked for.
struct TKvCompressionSettings {
  bool Enabled = false;
  int GzipLevel = KvDefaultGzipLevel;
  int BrotliQuality = KvDefaultBrotliQuality;
};

// The name in Content-Encoding ("gzip", "br"; empty for identity).
std::string_view ContentCodingName(TKvContentCoding ACoding);

// The coding an Accept-Encoding value prefers among those the server makes:
// the highest weight wins ("q=0" refuses a coding), brotli before gzip at the
// same weight, "*" standing for a coding not named; identity when the value
// is empty or nothing fits. A value that breaks the syntax in an element
// loses that element only.
TKvContentCoding ChooseContentCoding(std::string_view AAcceptEncoding);

// Whether a media type is worth compressing: text, JSON, JavaScript, XML and
// SVG (parameters such as charset are ignored). Images, audio, video and
// archives are compressed already.
bool IsCompressibleType(std::string_view AContentType);

// The entity tag of the coded bytes: the tag with the coding's name added
// inside its quotes ("abc" -> "abc-gzip", W/"abc" -> W/"abc-gzip"), so a
// cache never takes one byte sequence for the other. Identity, or a value
// that is no tag, stays as it is.
std::string CodedEntityTag(std::string_view AETag, TKvContentCoding ACoding);

// What an encoder is asked to do with the bytes it holds after a piece.
enum class TKvEncodeFlush {
  efNone,    // keep them for a better ratio
  efFlush,   // let everything given so far out (an event that must arrive now)
  efFinish,  // end the coded stream
};

// A compressor of one body, fed piece by piece: memory is the coding's own
// window, whatever the body's size. Used by one thread at a time.
class TKvContentEncoder {
 public:
  virtual ~TKvContentEncoder() = default;
  // Appends to VOut what the bytes code to now. Raises EKvException when the
  // library fails (out of memory).
  virtual void Encode(const std::uint8_t* AData, std::size_t ACount, TKvEncodeFlush AFlush,
                      TBytes& VOut) = 0;

  // An encoder for the coding at the level (gzip 1-9, brotli 0-11; out of
  // range: the default), or none for identity.
  static std::unique_ptr<TKvContentEncoder> Make(TKvContentCoding ACoding, int ALevel);
};

// The whole of ABytes coded at once.
TBytes EncodeWhole(TKvContentCoding ACoding, int ALevel, std::string_view ABytes);

}  // namespace kiv
