/*
 * Reads a file of user:hash lines into a map and checks credentials against it. Check first looks
 * for a keyed HMAC-SHA256 digest of the user and password among recently accepted ones, under
 * Lock_. Only on a miss does it run the slow check from password_hash, and it adds the digest when
 * that succeeds. The constructor fills UnknownUserHash_ and CacheKey_, which every Check relies
 * on.
 */
#include "tls/password_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>

#include "core/exceptions.h"
#include "tls/password_hash.h"
#include "tls/tls_error.h"

namespace kiv {

TKvPasswordFile::TKvPasswordFile(const std::string& AFileName) {
  std::ifstream file(AFileName);
  if (!file) EKvException::RaiseNew("Cannot read the password file " + AFileName + ".");
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // Strips the carriage return of a CRLF file, so it never becomes part of a hash and blank CRLF
    // lines are still passed over.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t colon = line.find(':');
    const auto fault = [&](const char* AWhat) {
      EKvException::RaiseNew("Line " + std::to_string(number) + " of the password file " +
                             AFileName + " " + AWhat + ".");
    };
    // A colon at position 0 would mean an empty user name, and no colon at all leaves no hash.
    if (colon == 0 || colon == std::string::npos) fault("is not user:hash");
    const std::string hash = line.substr(colon + 1);
    if (!IsPasswordHash(hash)) fault("holds no hash made by kiv-server --hash-password");
    // emplace answers false when the user is already in the map, so a second line for a user fails
    // instead of replacing the first.
    if (!Users_.emplace(line.substr(0, colon), hash).second) fault("names a user again");
  }
  if (Users_.empty()) EKvException::RaiseNew("The password file " + AFileName + " names no user.");
  // As slow as the real ones: the time of an answer does not tell whether a
  // user exists.
  UnknownUserHash_ = HashPassword("", KvPasswordHashIterations);
  ClearTLSErrors();
  if (RAND_bytes(CacheKey_.data(), static_cast<int>(CacheKey_.size())) != 1) {
    RaiseTLSError("Cannot make a key for the password file");
  }
}

// The user's length makes the split unambiguous: user "ab" with password "c" gives "2:abc", user
// "a" with "bc" gives "1:abc", so their digests differ.
TKvPasswordFile::TDigest TKvPasswordFile::DigestOf(const std::string& AUser,
                                                   const std::string& APassword) const {
  // The user's length first, so that no two pairs give the same text.
  const std::string text = std::to_string(AUser.size()) + ":" + AUser + APassword;
  TDigest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), CacheKey_.data(), static_cast<int>(CacheKey_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &length);
  return digest;
}

bool TKvPasswordFile::Check(const std::string& AUser, const std::string& APassword) const {
  const TDigest digest = DigestOf(AUser, APassword);
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> guard(Lock_);
    // Expired entries go before the lookup, so a digest stops matching once its Until has passed
    // even when the cache never fills.
    std::erase_if(Accepted_, [&](const TAccepted& AEntry) { return AEntry.Until <= now; });
    bool known = false;
    // Every entry is compared and the results are ORed instead of stopping at a match, so the time
    // taken does not show which entry matched.
    for (const TAccepted& entry : Accepted_) {
      known |= CRYPTO_memcmp(entry.Digest.data(), digest.data(), digest.size()) == 0;
    }
    if (known) return true;
  }
  const auto user = Users_.find(AUser);
  // The slow hash runs for an unknown user too, against UnknownUserHash_. The user test comes
  // after it in the &&, so it cannot cut the hash short, and it rejects an empty password that
  // matches that hash.
  const bool accepted =
      CheckPassword(APassword, user == Users_.end() ? UnknownUserHash_ : user->second) &&
      user != Users_.end();
  if (accepted) {
    const std::lock_guard<std::mutex> guard(Lock_);
    // Entries are only ever appended, so the front is the oldest one and makes room at
    // KvPasswordCacheEntries.
    if (Accepted_.size() >= KvPasswordCacheEntries) Accepted_.erase(Accepted_.begin());
    Accepted_.push_back({digest, now + KvPasswordCacheLife});
  }
  return accepted;
}

}  // namespace kiv
