#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv {

// Checks UTF-8 text that arrives in pieces (a message's fragments, an
// inflater's output), failing at the first byte no valid text can hold: an
// overlong form, a surrogate, a code point above U+10FFFF or a stray
// continuation byte. Text split inside a character is fine until the end.
class TKvUtf8Validator {
 public:
  // Answers false from the first invalid byte on.
  bool Feed(const std::uint8_t* AData, std::size_t ACount);
  // Valid so far and not inside a character.
  bool Complete() const { return !Failed_ && Needed_ == 0; }
  bool Failed() const { return Failed_; }
  void Reset() { *this = TKvUtf8Validator(); }

 private:
  std::uint8_t Needed_ = 0;    // continuation bytes still to come
  std::uint8_t Lower_ = 0x80;  // range of the next continuation byte
  std::uint8_t Upper_ = 0xBF;
  bool Failed_ = false;
};

// Whether the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view AText);

}  // namespace kiv
