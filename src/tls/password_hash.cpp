/*
 * Makes and checks PBKDF2-HMAC-SHA256 password hashes kept as text of the form
 * $pbkdf2-sha256$i=<iterations>$<salt>$<key>, with salt and key in unpadded Base64. HashPassword
 * draws a random 16-byte salt, derives a 32-byte key and writes this text. IsPasswordHash and
 * CheckPassword both go through ParseHash, which accepts only the exact form HashPassword writes.
 * CheckPassword then derives the key again from the stored salt and count and compares the two in
 * constant time.
 */
#include "tls/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>

#include "tls/tls_error.h"

namespace kiv {

namespace {

constexpr std::string_view kPrefix = "$pbkdf2-sha256$i=";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const unsigned char* AData, std::size_t ASize) {
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < ASize; ++i) {
    bits = (bits << 8) | AData[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) text += kAlphabet[(bits << (6 - held)) & 63];
  return text;
}

// Exactly ASize bytes from unpadded Base64, the unused low bits zero.
bool DecodeBase64(std::string_view AText, unsigned char* VData, std::size_t ASize) {
  // 16 bytes need (128+5)/6 = 22 characters and 32 bytes need 43. Any other length fails, so out
  // can never pass ASize.
  if (AText.size() != (ASize * 8 + 5) / 6) return false;
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t out = 0;
  for (const char c : AText) {
    // Only the 64 alphabet characters are searched, so the array's terminating NUL cannot match a
    // NUL in the text.
    const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
    if (at == nullptr) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    held += 6;
    if (held >= 8) {
      held -= 8;
      VData[out++] = static_cast<unsigned char>(bits >> held);
    }
  }
  // The leftover low bits (4 of them for a 22-character salt) must be zero, so each byte string
  // has a single text form.
  return (bits & ((1U << held) - 1)) == 0;
}

struct TParsedHash {
  std::uint32_t Iterations = 0;
  std::array<unsigned char, kSaltBytes> Salt{};
  std::array<unsigned char, kKeyBytes> Key{};
};

bool ParseHash(std::string_view AHash, TParsedHash& VHash) {
  if (!AHash.starts_with(kPrefix)) return false;
  AHash.remove_prefix(kPrefix.size());
  const auto [end, error] =
      std::from_chars(AHash.data(), AHash.data() + AHash.size(), VHash.Iterations);
  // A leading zero is refused so that the count has one spelling, and a value beyond 32 bits makes
  // from_chars report an error.
  if (error != std::errc() || end == AHash.data() || *AHash.data() == '0') return false;
  if (VHash.Iterations < KvPasswordHashMinIterations ||
      VHash.Iterations > KvPasswordHashMaxIterations) {
    return false;
  }
  AHash.remove_prefix(static_cast<std::size_t>(end - AHash.data()));
  if (!AHash.starts_with('$')) return false;
  AHash.remove_prefix(1);
  const std::size_t dollar = AHash.find('$');
  if (dollar == std::string_view::npos) return false;
  return DecodeBase64(AHash.substr(0, dollar), VHash.Salt.data(), kSaltBytes) &&
         DecodeBase64(AHash.substr(dollar + 1), VHash.Key.data(), kKeyBytes);
}

bool DeriveKey(std::string_view APassword, const unsigned char* ASalt, std::uint32_t AIterations,
               unsigned char* VKey) {
  return PKCS5_PBKDF2_HMAC(APassword.data(), static_cast<int>(APassword.size()), ASalt,
                           static_cast<int>(kSaltBytes), static_cast<int>(AIterations),
                           EVP_sha256(), static_cast<int>(kKeyBytes), VKey) == 1;
}

}  // namespace

std::string HashPassword(std::string_view APassword, std::uint32_t AIterations) {
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kKeyBytes> key{};
  // Empties the error queue first, so that when a call below fails, the queue holds only what that
  // call left.
  ClearTLSErrors();
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    RaiseTLSError("Cannot make a salt for the password");
  }
  if (!DeriveKey(APassword, salt.data(), AIterations, key.data())) {
    RaiseTLSError("Cannot hash the password");
  }
  return std::string(kPrefix) + std::to_string(AIterations) + "$" +
         EncodeBase64(salt.data(), salt.size()) + "$" + EncodeBase64(key.data(), key.size());
}

bool IsPasswordHash(std::string_view AHash) {
  TParsedHash hash;
  return ParseHash(AHash, hash);
}

bool CheckPassword(std::string_view APassword, std::string_view AHash) {
  TParsedHash hash;
  if (!ParseHash(AHash, hash)) return false;
  std::array<unsigned char, kKeyBytes> key{};
  ClearTLSErrors();
  if (!DeriveKey(APassword, hash.Salt.data(), hash.Iterations, key.data())) {
    // Clears what the failed derivation left in the error queue, so a false answer leaves nothing
    // there for later calls on this thread.
    ClearTLSErrors();
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the first differing byte lies.
  return CRYPTO_memcmp(key.data(), hash.Key.data(), kKeyBytes) == 0;
}

}  // namespace kiv
