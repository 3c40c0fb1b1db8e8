/*
 * Implements the Base64-style coders. Encoding copies the text into a memory stream, reads it back
 * through EncodeStream and maps each 3-byte group to 4 table characters. Decoding points the
 * decoder at a memory stream with BeginDecoding, decodes the whole text into a buffer and only
 * then writes it there, then reads the stream back as text. BeginDecoding must precede DecodeInto
 * for any non-empty text. The MIME variants load the Base64 alphabet, its decode table and "=" in
 * SetupComponent, which runs when they are made through NewComponent.
 */
#include "http/coder.h"

#include <algorithm>
#include <string>

#include "core/exceptions.h"
#include "core/system_services.h"
#include "core/text_helpers.h"

namespace kiv {

std::string TKvEncoder::EncodeText(std::string_view AText) {
  rtl::MemoryStream stream;
  TextToStream(stream, AText);
  // Writing left the position at the end. EncodeStream reads from the position, so without this
  // rewind it would encode nothing.
  stream.SetPosition(0);
  return EncodeStream(stream, 0x7FFFFFFF);
}

std::string TKvDecoder::DecodeText(std::string_view AText) {
  rtl::MemoryStream stream;
  BeginDecoding(&stream);
  // EndDecoding runs on every path, and the reference to the stream is dropped
  // before the stream goes away.
  struct EndGuard {
    TKvDecoder& decoder;
    ~EndGuard() {
      decoder.EndDecoding();
      decoder.target_stream_ = nullptr;
    }
  } guard{*this};
  // Start 1 and count -1 decode the whole text up to the first fill character.
  DecodeInto(AText, 1, -1);
  // Rewound for the same reason as in EncodeText: StreamToText reads from the position.
  stream.SetPosition(0);
  return StreamToText(stream, -1);
}

std::string TKvEncoder3to4::EncodeStream(rtl::Stream& AStream, std::int64_t ABytes) {
  // A count of 0 or less, or a stream with nothing left, gives empty text.
  const std::int64_t count = std::min(ABytes, AStream.Size() - AStream.Position());
  if (count < 1) return {};
  TBytes bytes(static_cast<std::size_t>(count));
  AStream.ReadBuffer(bytes.data(), count);
  const TBytes chars = EncodeBytes(bytes);
  return BytesToText(chars, 0, static_cast<std::int64_t>(chars.size()));
}

TBytes TKvEncoder3to4::EncodeBytes(const TBytes& ABytes) const {
  KV_CHECK(!coding_table_.empty());
  const std::size_t size = ABytes.size();
  if (size == 0) return {};

  // Example: 4 bytes make two groups, the second one short, for 4 * 2 = 8 characters.
  const std::size_t expected = 4 * ((size + 2) / 3);
  TBytes result(expected);
  const auto code = [this](unsigned AValue) -> std::uint8_t {
    if (AValue >= coding_table_.size()) throw rtl::ERangeError();
    return static_cast<std::uint8_t>(coding_table_[AValue]);
  };

  std::size_t out = 0;
  for (std::size_t in = 0; in < size; in += 3) {
    if (out + 4 > expected) {
      EKvException::RaiseNew("TKvEncoder3to4.Encode: Calculated length exceeded (expected " +
                             std::to_string(expected) + ", about to go " + std::to_string(out + 4) +
                             " at offset " + std::to_string(in) + ", data size " +
                             std::to_string(size) + ")");
    }
    const std::size_t in_group = std::min<std::size_t>(3, size - in);
    const unsigned b1 = ABytes[in];
    const unsigned b2 = in_group > 1 ? ABytes[in + 1] : 0;
    const unsigned b3 = in_group > 2 ? ABytes[in + 2] : 0;
    // The 24 bits of a group split into four 6-bit values, and bytes past the end count as 0.
    // Example: the single byte "a" (0x61) gives 24 and 16 ("YQ") plus two fill characters, making
    // "YQ==" in Base64.
    result[out] = code(b1 >> 2);
    result[out + 1] = code(((b1 << 4) | (b2 >> 4)) & 63);
    result[out + 2] =
        in_group > 1 ? code(((b2 << 2) | (b3 >> 6)) & 63) : static_cast<std::uint8_t>(fill_char_);
    result[out + 3] = in_group > 2 ? code(b3 & 63) : static_cast<std::uint8_t>(fill_char_);
    out += 4;
  }
  if (out != expected) {
    EKvException::RaiseNew("TKvEncoder3to4.Encode: Calculated length not met (expected " +
                           std::to_string(expected) + ", actual " + std::to_string(out) + ")");
  }
  return result;
}

void TKvDecoder4to3::DecodeInto(std::string_view AText, std::int64_t AStartPos,
                                std::int64_t ABytes) {
  // An empty text returns before the target check, so it needs no BeginDecoding.
  if (AText.empty()) return;
  KV_CHECK(TargetStream() != nullptr);
  TBytes out;
  // Everything is decoded before anything is written, so a text that fails
  // leaves the target stream as it was.
  DecodeBytes(TextToBytes(AText), AStartPos, out, ABytes);
  TKvStreamHelperPlatform::WriteStreamBytes(TargetStream(), out, ABytes < 0 ? -1 : ABytes);
}

void TKvDecoder4to3::DecodeBytes(const TBytes& AInput, std::int64_t AStartPos, TBytes& VOut,
                                 std::int64_t ABytes) const {
  KV_CHECK(AStartPos >= 1);
  const auto length = static_cast<std::int64_t>(AInput.size());
  std::int64_t pos = AStartPos - 1;
  // Only whole groups count: 10 characters from position 1 hold 2 groups, and the last 2
  // characters are ignored.
  const std::int64_t groups = pos < length ? (length - pos) / 4 : 0;

  // Sized once for the groups the input holds (or the count, rounded up to whole
  // groups, when that is less), so no group can write past the end.
  std::int64_t size = groups * 3;
  // ABytes is rounded up to a multiple of 3: a count of 4 allows 6 bytes, which are trimmed back
  // to 4 at the end.
  if (ABytes >= 0) size = std::min(size, (ABytes / 3 + (ABytes % 3 != 0 ? 1 : 0)) * 3);
  VOut.assign(static_cast<std::size_t>(size), 0);

  const auto fill = static_cast<unsigned char>(fill_char_);
  const auto entry = [this](unsigned char AChar) -> std::uint32_t {
    if (AChar == 0 || AChar > 127) throw rtl::ERangeError();
    // The table has no slot for code 0, hence the offset by one.
    return decode_table_[AChar - 1];
  };

  std::int64_t written = 0;
  while (length - pos >= 4 && written < size) {
    const unsigned char c1 = AInput[static_cast<std::size_t>(pos)];
    const unsigned char c2 = AInput[static_cast<std::size_t>(pos + 1)];
    const unsigned char c3 = AInput[static_cast<std::size_t>(pos + 2)];
    const unsigned char c4 = AInput[static_cast<std::size_t>(pos + 3)];
    pos += 4;
    // A 255 entry (a character outside the table) spills into the neighbouring
    // bits: the bytes come out wrong but stay bytes.
    const std::uint32_t x = (entry(c1) << 18) | (entry(c2) << 12) | (entry(c3) << 6) | entry(c4);
    VOut[static_cast<std::size_t>(written)] = static_cast<std::uint8_t>((x >> 16) & 255);
    VOut[static_cast<std::size_t>(written + 1)] = static_cast<std::uint8_t>((x >> 8) & 255);
    VOut[static_cast<std::size_t>(written + 2)] = static_cast<std::uint8_t>(x & 255);
    written += 3;
    // Example: "YQ==" gives an x whose first byte is 0x61, followed by fill bits. c3 is the fill
    // character, so two of the three bytes are taken back and "a" remains. c3 is tested first
    // because a fill there means only one byte was real.
    if (ABytes < 0) {
      if (c3 == fill) {
        written -= 2;
        break;
      }
      if (c4 == fill) {
        written -= 1;
        break;
      }
    }
  }
  // A count cuts off the extra bytes of its rounded-up last group.
  if (ABytes >= 0) written = std::min(written, ABytes);
  // Drops the zero tail left by a fill group, or by fewer groups than the buffer was sized for.
  VOut.resize(static_cast<std::size_t>(written));
}

void TKvEncoderMIME::SetupComponent() {
  // The base setup runs first, then the Base64 alphabet and "=" are set.
  TKvEncoder3to4::SetupComponent();
  SetCodingTable(Base64Alphabet);
  SetFillChar('=');
}

void TKvDecoderMIME::SetupComponent() {
  TKvDecoder4to3::SetupComponent();
  // The decode table was built at compile time from the same alphabet, so nothing is built here.
  SetCodingTable(Base64Alphabet, Base64DecodeTable);
  SetFillChar('=');
}

}  // namespace kiv
