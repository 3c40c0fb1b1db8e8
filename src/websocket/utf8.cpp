/*
 * Validates UTF-8 incrementally with a small state machine. Needed_ counts the continuation bytes
 * still owed by the current character, and Lower_ and Upper_ bound only the next one. That is how
 * overlong forms, surrogates and code points above U+10FFFF are refused at their second byte.
 */
#include "websocket/utf8.h"

#include <cstring>

namespace kiv {

bool TKvUtf8Validator::Feed(const std::uint8_t* AData, std::size_t ACount) {
  if (Failed_) return false;
  std::size_t i = 0;
  while (i < ACount) {
    if (Needed_ == 0) {
      // Runs of ASCII, the common case, eight bytes at a time.
      while (i + 8 <= ACount) {
        std::uint64_t word;
        std::memcpy(&word, AData + i, sizeof word);
        // The mask tests the top bit of each of the eight bytes, and memcpy reads them without any
        // alignment demand. A word holding any non-ASCII byte falls back to byte-by-byte checking.
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += 8;
      }
      if (i == ACount) break;
      const std::uint8_t byte = AData[i++];
      if (byte < 0x80) continue;
      Lower_ = 0x80;
      Upper_ = 0xBF;
      if (byte >= 0xC2 && byte <= 0xDF) {
        Needed_ = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        Needed_ = 2;
        if (byte == 0xE0) Lower_ = 0xA0;  // overlong below U+0800
        if (byte == 0xED) Upper_ = 0x9F;  // surrogates U+D800..U+DFFF
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        Needed_ = 3;
        if (byte == 0xF0) Lower_ = 0x90;  // overlong below U+10000
        if (byte == 0xF4) Upper_ = 0x8F;  // above U+10FFFF
      } else {
        Failed_ = true;
        return false;
      }
    } else {
      const std::uint8_t byte = AData[i++];
      if (byte < Lower_ || byte > Upper_) {
        Failed_ = true;
        return false;
      }
      // Narrowed bounds apply to the first continuation byte only: E0 A0 80 passes, while E0 9F 80
      // fails at 9F.
      Lower_ = 0x80;
      Upper_ = 0xBF;
      --Needed_;
    }
  }
  return true;
}

bool IsValidUtf8(std::string_view AText) {
  TKvUtf8Validator validator;
  // Complete also rejects text that stops partway through a character.
  return validator.Feed(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()) &&
         validator.Complete();
}

}  // namespace kiv
