/*
 * Picks a content coding from an Accept-Encoding value, judges which media types are worth
 * compressing, marks entity tags with the coding, and compresses bodies through zlib or brotli.
 * ChooseContentCoding reads each element's weight with WeightOf, fills codings that are not named
 * from "*", and prefers brotli on a tie. TKvContentEncoder::Make builds a TGzipEncoder or
 * TBrotliEncoder, which keeps the library's stream state between Encode calls; a body is therefore
 * fed piece by piece and ended by a call with efFinish. EncodeWhole does all of that in one call.
 * Each encoder releases its library state in its destructor.
 */
#include "http/content_coding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>

#include "core/exceptions.h"
#include "http/protocol_text.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// The weight of an element's parameters in thousandths (1000 without a "q"),
// or -1 when the weight breaks the syntax ("0" to "1" with at most three
// decimals).
int WeightOf(std::string_view AParameters) {
  while (!AParameters.empty()) {
    const std::size_t semicolon = AParameters.find(';');
    std::string_view parameter = TrimOWS(AParameters.substr(0, semicolon));
    AParameters.remove_prefix(semicolon == std::string_view::npos ? AParameters.size()
                                                                  : semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = TrimOWS(parameter.substr(0, equals));
    // Only a parameter named exactly q counts, and the first such parameter decides the weight.
    if (name.size() != 1 || rtl::AsciiLower(name[0]) != 'q') continue;
    const std::string_view value = TrimOWS(parameter.substr(equals + 1));
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return -1;
    int weight = (value[0] - '0') * 1000;
    if (value.size() == 1) return weight;
    // At most three decimals are allowed: "0.125" has five characters, so any longer value is
    // rejected.
    if (value[1] != '.' || value.size() > 5) return -1;
    int scale = 100;
    for (const char c : value.substr(2)) {
      if (c < '0' || c > '9') return -1;
      // For "0.25" this adds 2 x 100 and 5 x 10 to 0, giving 250 thousandths.
      weight += (c - '0') * scale;
      scale /= 10;
    }
    // A weight starting with 1 may have only zero decimals: "1.5" sums to 1500 and is rejected.
    return weight <= 1000 ? weight : -1;
  }
  return 1000;
}

class TGzipEncoder : public TKvContentEncoder {
 public:
  explicit TGzipEncoder(int ALevel) {
    // 15 bits of window and 16 for the gzip wrapper; 8: zlib's memory level.
    if (deflateInit2(&Z_, ALevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      EKvException::RaiseNew("Cannot start a gzip coding");
    }
  }
  ~TGzipEncoder() override { deflateEnd(&Z_); }

  void Encode(const std::uint8_t* AData, std::size_t ACount, TKvEncodeFlush AFlush,
              TBytes& VOut) override {
    const int flush = AFlush == TKvEncodeFlush::efFinish  ? Z_FINISH
                      : AFlush == TKvEncodeFlush::efFlush ? Z_SYNC_FLUSH
                                                          : Z_NO_FLUSH;
    // zlib declares next_in without const, but deflate only reads through it.
    Z_.next_in = const_cast<Bytef*>(AData);
    Z_.avail_in = static_cast<uInt>(ACount);
    for (;;) {
      const std::size_t at = VOut.size();
      // The room is deflateBound for the remaining input plus 64 bytes, and at least 1024. The
      // resize after deflate cuts VOut back to what was actually written.
      const std::size_t room = std::max<std::size_t>(deflateBound(&Z_, Z_.avail_in) + 64, 1024);
      VOut.resize(at + room);
      Z_.next_out = VOut.data() + at;
      Z_.avail_out = static_cast<uInt>(room);
      const int result = deflate(&Z_, flush);
      VOut.resize(at + room - Z_.avail_out);
      if (result == Z_STREAM_ERROR) EKvException::RaiseNew("The gzip coding failed");
      // Z_STREAM_END comes only under Z_FINISH, once the stream's trailer has been written.
      if (result == Z_STREAM_END) return;
      // Done when the input is taken and, for a flush, the output had room left.
      if (Z_.avail_in == 0 && (flush == Z_NO_FLUSH || Z_.avail_out != 0)) return;
    }
  }

 private:
  // Zero-initialized so that zalloc, zfree and opaque are null, which makes zlib use its default
  // allocators.
  z_stream Z_{};
};

class TBrotliEncoder : public TKvContentEncoder {
 public:
  explicit TBrotliEncoder(int AQuality)
      : State_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (State_ == nullptr) EKvException::RaiseNew("Cannot start a brotli coding");
    BrotliEncoderSetParameter(State_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(AQuality));
    // A window of 4 MiB at most: memory per answer stays bounded.
    BrotliEncoderSetParameter(State_, BROTLI_PARAM_LGWIN, 22);
  }
  ~TBrotliEncoder() override { BrotliEncoderDestroyInstance(State_); }

  void Encode(const std::uint8_t* AData, std::size_t ACount, TKvEncodeFlush AFlush,
              TBytes& VOut) override {
    const BrotliEncoderOperation operation =
        AFlush == TKvEncodeFlush::efFinish  ? BROTLI_OPERATION_FINISH
        : AFlush == TKvEncodeFlush::efFlush ? BROTLI_OPERATION_FLUSH
                                            : BROTLI_OPERATION_PROCESS;
    std::size_t available_in = ACount;
    const std::uint8_t* next_in = AData;
    for (;;) {
      // With no output space given, the encoder keeps its output internally, and
      // BrotliEncoderTakeOutput then hands it over.
      std::size_t available_out = 0;
      if (!BrotliEncoderCompressStream(State_, operation, &available_in, &next_in, &available_out,
                                       nullptr, nullptr)) {
        EKvException::RaiseNew("The brotli coding failed");
      }
      std::size_t size = 0;
      const std::uint8_t* output = BrotliEncoderTakeOutput(State_, &size);
      VOut.insert(VOut.end(), output, output + size);
      if (available_in == 0 && !BrotliEncoderHasMoreOutput(State_)) {
        // Under finish the stream is not over until the encoder reports it finished, so the loop
        // runs again even though all input has been taken.
        if (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(State_)) continue;
        return;
      }
    }
  }

 private:
  BrotliEncoderState* State_;
};

}  // namespace

std::string_view ContentCodingName(TKvContentCoding ACoding) {
  switch (ACoding) {
    case TKvContentCoding::ccGzip:
      return "gzip";
    case TKvContentCoding::ccBrotli:
      return "br";
    case TKvContentCoding::ccIdentity:
      break;
  }
  // Identity, and any value outside the enum, give an empty name.
  return {};
}

TKvContentCoding ChooseContentCoding(std::string_view AAcceptEncoding) {
  // Weights in thousandths; -1: not named.
  int gzip = -1;
  int brotli = -1;
  int star = -1;
  while (!AAcceptEncoding.empty()) {
    const std::size_t comma = AAcceptEncoding.find(',');
    const std::string_view element = TrimOWS(AAcceptEncoding.substr(0, comma));
    AAcceptEncoding.remove_prefix(comma == std::string_view::npos ? AAcceptEncoding.size()
                                                                  : comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = TrimOWS(element.substr(0, semicolon));
    const int weight = WeightOf(
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1));
    // A malformed weight skips only that element, so an earlier valid weight for the same coding
    // stays in force.
    if (weight < 0) continue;
    if (rtl::SameText(coding, "gzip") || rtl::SameText(coding, "x-gzip")) {
      // A later element for the same coding replaces the weight of an earlier one.
      gzip = weight;
    } else if (rtl::SameText(coding, "br")) {
      brotli = weight;
    } else if (coding == "*") {
      star = weight;
    }
  }
  // "*" stands only for codings that are not named; a coding named with q=0 stays at 0.
  if (gzip < 0) gzip = star;
  if (brotli < 0) brotli = star;
  // Ties go to brotli: "gzip;q=0.8, br;q=0.8" gives 800 each, so brotli. "br;q=0, *" leaves brotli
  // at 0 and gives gzip 1000 through "*", so gzip. An empty value leaves both at -1, which means
  // identity.
  if (brotli > 0 && brotli >= gzip) return TKvContentCoding::ccBrotli;
  if (gzip > 0) return TKvContentCoding::ccGzip;
  return TKvContentCoding::ccIdentity;
}

bool IsCompressibleType(std::string_view AContentType) {
  // Asked for every answer with a body: compared in place, not lower-cased into a copy.
  const std::string_view type = TrimOWS(AContentType.substr(0, AContentType.find(';')));
  const auto starts = [type](std::string_view AText) {
    return type.size() >= AText.size() && rtl::SameText(type.substr(0, AText.size()), AText);
  };
  const auto ends = [type](std::string_view AText) {
    return type.size() >= AText.size() &&
           rtl::SameText(type.substr(type.size() - AText.size()), AText);
  };
  // The suffix checks take in types such as image/svg+xml and application/ld+json.
  if (starts("text/") || ends("+json") || ends("+xml")) return true;
  for (const std::string_view known :
       {"application/json", "application/javascript", "application/x-javascript",
        "application/ecmascript", "application/xml"}) {
    if (rtl::SameText(type, known)) return true;
  }
  return false;
}

std::string CodedEntityTag(std::string_view AETag, TKvContentCoding ACoding) {
  const std::string_view name = ContentCodingName(ACoding);
  // Only a value of at least two characters ending in a quote is changed; its opening quote or W/
  // prefix is kept as given.
  if (name.empty() || AETag.size() < 2 || AETag.back() != '"') return std::string(AETag);
  std::string tag(AETag.substr(0, AETag.size() - 1));
  tag.append("-").append(name).append("\"");
  return tag;
}

std::unique_ptr<TKvContentEncoder> TKvContentEncoder::Make(TKvContentCoding ACoding, int ALevel) {
  switch (ACoding) {
    case TKvContentCoding::ccGzip:
      // Level 0, and anything past 9, fall back to the default gzip level.
      return std::make_unique<TGzipEncoder>(ALevel >= 1 && ALevel <= 9 ? ALevel
                                                                       : KvDefaultGzipLevel);
    case TKvContentCoding::ccBrotli:
      return std::make_unique<TBrotliEncoder>(ALevel >= 0 && ALevel <= 11 ? ALevel
                                                                          : KvDefaultBrotliQuality);
    case TKvContentCoding::ccIdentity:
      break;
  }
  // Identity has no encoder, so the caller gets null.
  return nullptr;
}

TBytes EncodeWhole(TKvContentCoding ACoding, int ALevel, std::string_view ABytes) {
  TBytes out;
  const std::unique_ptr<TKvContentEncoder> encoder = TKvContentEncoder::Make(ACoding, ALevel);
  // For identity the bytes are copied unchanged.
  if (encoder == nullptr) return TBytes(ABytes.begin(), ABytes.end());
  // The reserve is only a guess at a third of the input plus 64 bytes; Encode grows out as needed.
  out.reserve(ABytes.size() / 3 + 64);
  // The single efFinish call ends the stream, so out holds a complete coded body.
  encoder->Encode(reinterpret_cast<const std::uint8_t*>(ABytes.data()), ABytes.size(),
                  TKvEncodeFlush::efFinish, out);
  return out;
}

}  // namespace kiv
