#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/bytes.h"
#include "rtl/exception.h"
#include "rtl/stream.h"
#include "runtime/component.h"

namespace kiv {

// The 6-bit value of each character code 1 to 127 (entry code - 1), 255 for a
// character outside the coding table. Code 0 and codes above 127 have no entry.
using TKvDecodeTable = std::array<std::uint8_t, 127>;

// Turns bytes into text. A coder is made for one job and used by one thread;
// create it with NewComponent so that SetupComponent runs.
class TKvEncoder : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;

  std::string EncodeText(std::string_view AText);
  // Encodes up to ABytes bytes from the stream's position.
  virtual std::string EncodeStream(rtl::Stream& AStream, std::int64_t ABytes = 0x7FFFFFFF) = 0;
};

// Turns text back into bytes, written to the target stream set by BeginDecoding.
class TKvDecoder : public TKvBaseComponent {
 public:
  using TKvBaseComponent::TKvBaseComponent;

  // Decodes the whole text; the result holds one decoded byte per character.
  std::string DecodeText(std::string_view AText);

  virtual void BeginDecoding(rtl::Stream* ATargetStream) { target_stream_ = ATargetStream; }
  // Decodes AText from AStartPos (1-based); ABytes -1 decodes everything,
  // otherwise at most ABytes bytes are written.
  virtual void DecodeInto(std::string_view AText, std::int64_t AStartPos = 1,
                          std::int64_t ABytes = -1) = 0;
  virtual void EndDecoding() {}

  rtl::Stream* TargetStream() const { return target_stream_; }

 private:
  rtl::Stream* target_stream_ = nullptr;  // not owned: the caller of BeginDecoding owns it
};

// Encodes groups of 3 bytes as 4 characters of a 64-character coding table, with
// FillChar standing for the missing bytes of a short last group. No line breaks.
class TKvEncoder3to4 : public TKvEncoder {
 public:
  using TKvEncoder::TKvEncoder;

  std::string EncodeStream(rtl::Stream& AStream, std::int64_t ABytes = 0x7FFFFFFF) override;
  // Answers exactly 4 * ceil(n / 3) characters for n bytes. An empty coding table
  // fails an internal check; one shorter than 64 raises rtl::ERangeError when a
  // value past its end is needed.
  TBytes EncodeBytes(const TBytes& ABytes) const;

  const std::string& CodingTable() const { return coding_table_; }
  char FillChar() const { return fill_char_; }
  void SetFillChar(char AValue) { fill_char_ = AValue; }

 protected:
  void SetCodingTable(std::string_view AValue) { coding_table_ = AValue; }

 private:
  std::string coding_table_;
  char fill_char_ = '\0';
};

// Decodes groups of 4 characters into 3 bytes. Characters outside the coding
// table are not skipped: they decode into wrong bytes. Decoding stops after the
// first group holding FillChar, and a trailing partial group is ignored.
class TKvDecoder4to3 : public TKvDecoder {
 public:
  using TKvDecoder::TKvDecoder;

  // ABytes -1 decodes everything, writing nothing when the text holds a byte 0 or
  // above 127 (rtl::ERangeError).
  void DecodeInto(std::string_view AText, std::int64_t AStartPos = 1,
                  std::int64_t ABytes = -1) override;

  // Decodes AInput from AStartPos (1-based) into VOut, which ends up holding just
  // the decoded bytes. ABytes -1 decodes up to the first fill character; any other
  // count stops once that many bytes are decoded (fill characters are not looked
  // for then). A character code 0 or above 127 in a group raises rtl::ERangeError.
  void DecodeBytes(const TBytes& AInput, std::int64_t AStartPos, TBytes& VOut,
                   std::int64_t ABytes) const;

  // Every entry 255, then each table character's index. A character code 0 or
  // above 127, or a table longer than 256 characters, raises rtl::ERangeError.
  static constexpr void BuildDecodeTable(std::string_view ACodingTable, TKvDecodeTable& VTable) {
    VTable.fill(255);
    if (ACodingTable.size() > 256) throw rtl::ERangeError();
    for (std::size_t i = 0; i < ACodingTable.size(); ++i) {
      const auto code = static_cast<unsigned char>(ACodingTable[i]);
      if (code == 0 || code > 127) throw rtl::ERangeError();
      VTable[code - 1] = static_cast<std::uint8_t>(i);
    }
  }

  const TKvDecodeTable& DecodeTable() const { return decode_table_; }
  char FillChar() const { return fill_char_; }
  void SetFillChar(char AValue) { fill_char_ = AValue; }

 protected:
  const std::string& CodingTable() const { return coding_table_; }
  // ADecodeTable is ACodingTable's table, as BuildDecodeTable makes it.
  void SetCodingTable(std::string_view ACodingTable, const TKvDecodeTable& ADecodeTable) {
    coding_table_ = ACodingTable;
    decode_table_ = ADecodeTable;
  }

 private:
  std::string coding_table_;
  TKvDecodeTable decode_table_{};
  char fill_char_ = '\0';
};

// The Base64 alphabet: "A" is 0, "/" is 63.
inline constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time, so it is ready before any code of the process runs.
inline constexpr TKvDecodeTable Base64DecodeTable = [] {
  TKvDecodeTable table{};
  TKvDecoder4to3::BuildDecodeTable(Base64Alphabet, table);
  return table;
}();

// Base64 with "=" as fill character, without line breaks.
class TKvEncoderMIME : public TKvEncoder3to4 {
 public:
  using TKvEncoder3to4::TKvEncoder3to4;

 protected:
  void SetupComponent() override;
};

class TKvDecoderMIME : public TKvDecoder4to3 {
 public:
  using TKvDecoder4to3::TKvDecoder4to3;

 protected:
  void SetupComponent() override;
};

}  // namespace kiv
