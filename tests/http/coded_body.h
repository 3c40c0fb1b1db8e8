#pragma once

#include <brotli/decode.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "http/content_coding.h"

namespace kiv::test {

// A streaming decoder of either coding, as a client holds one: what it has
// been given so far decodes to what Text answers.
class Decoder {
 public:
  explicit Decoder(TKvContentCoding coding) : coding_(coding) {
    if (coding_ == TKvContentCoding::ccGzip) {
      inflateInit2(&z_, 15 + 16);
    } else {
      brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    }
  }
  ~Decoder() {
    if (coding_ == TKvContentCoding::ccGzip) {
      inflateEnd(&z_);
    } else {
      BrotliDecoderDestroyInstance(brotli_);
    }
  }
  // False when the bytes are not of the coding.
  bool Put(std::string_view bytes) {
    if (coding_ == TKvContentCoding::ccGzip) {
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      z_.avail_in = static_cast<uInt>(bytes.size());
      while (z_.avail_in > 0) {
        char out[65536];
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = sizeof out;
        const int result = inflate(&z_, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
        text_.append(out, sizeof out - z_.avail_out);
        if (result == Z_STREAM_END || (result == Z_BUF_ERROR && z_.avail_out != 0)) break;
      }
      return true;
    }
    std::size_t in = bytes.size();
    const auto* next = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (;;) {
      std::uint8_t out[65536];
      std::size_t room = sizeof out;
      std::uint8_t* next_out = out;
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(brotli_, &in, &next, &room, &next_out, nullptr);
      text_.append(reinterpret_cast<char*>(out), sizeof out - room);
      if (result == BROTLI_DECODER_RESULT_ERROR) return false;
      if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return true;
    }
  }
  const std::string& Text() const { return text_; }

 private:
  TKvContentCoding coding_;
  z_stream z_{};
  BrotliDecoderState* brotli_ = nullptr;
  std::string text_;
};

// The whole of a coded body decoded ("<broken>" when it is not of the coding).
inline std::string Decode(TKvContentCoding coding, std::string_view bytes) {
  Decoder decoder(coding);
  return decoder.Put(bytes) ? decoder.Text() : "<broken>";
}

// The data of a chunked body, its chunks joined ("<broken>" when the framing
// breaks before the last chunk).
inline std::string Unchunk(std::string_view body) {
  std::string data;
  for (;;) {
    const std::size_t line = body.find("\r\n");
    if (line == std::string_view::npos || line == 0) return "<broken>";
    const std::size_t size = std::stoul(std::string(body.substr(0, line)), nullptr, 16);
    if (size == 0) return data;
    if (body.size() < line + 2 + size + 2) return "<broken>";
    data.append(body.substr(line + 2, size));
    body.remove_prefix(line + 2 + size + 2);
  }
}

}  // namespace kiv::test
