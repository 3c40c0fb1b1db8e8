#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// PBKDF2-HMAC-SHA256 rounds of a new hash: about 50 ms on a core of the
// machines we serve from, slow for a guesser, short for a person logging in.
inline constexpr std::uint32_t KvPasswordHashIterations = 150000;
// The rounds a hash may name: fewer would be too weak, more would let a hash
// line hold a thread for minutes.
inline constexpr std::uint32_t KvPasswordHashMinIterations = 10000;
inline constexpr std::uint32_t KvPasswordHashMaxIterations = 10000000;

// A new salted hash of the password, naming its algorithm, rounds and salt:
//   $pbkdf2-sha256$i=150000$SALT$KEY
// with a 16-byte random salt and the 32-byte key in Base64 without padding.
// Raises EKvTLSError when OpenSSL fails (no randomness).
std::string HashPassword(std::string_view APassword,
                         std::uint32_t AIterations = KvPasswordHashIterations);
// Whether the text is a hash of that form with rounds in range.
bool IsPasswordHash(std::string_view AHash);
// Whether the password gives the hash; the keys are compared in constant time.
// False for a text that is no such hash.
bool CheckPassword(std::string_view APassword, std::string_view AHash);

}  // namespace kiv
