#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

// Credentials accepted recently are remembered for this long, so that the
// requests of one page (each carrying them) cost one slow hash, not one each.
inline constexpr std::chrono::seconds KvPasswordCacheLife{300};
// At most this many are remembered; the oldest makes room.
inline constexpr std::size_t KvPasswordCacheEntries = 64;

// The users of a file of "user:hash" lines (hashes of HashPassword; blank
// lines and lines starting with "#" are passed over), read once. Check is
// safe from many threads at once. A password is checked in constant time
// against its user's hash, and an unknown user costs the same time as a known
// one. Credentials it accepted are remembered as keyed digests (a key of the
// process's own), never as text, for KvPasswordCacheLife.
class TKvPasswordFile {
 public:
  // Raises EKvException naming the file (and the line) when it cannot be read
  // or a line is not "user:hash", a user comes twice, or it names no user.
  explicit TKvPasswordFile(const std::string& AFileName);

  bool Check(const std::string& AUser, const std::string& APassword) const;
  std::size_t UserCount() const { return Users_.size(); }

 private:
  using TDigest = std::array<unsigned char, 32>;
  struct TAccepted {
    TDigest Digest;
    std::chrono::steady_clock::time_point Until;
  };

  TDigest DigestOf(const std::string& AUser, const std::string& APassword) const;

  std::map<std::string, std::string> Users_;  // user, hash
  std::string UnknownUserHash_;
  std::array<unsigned char, 32> CacheKey_{};
  mutable std::mutex Lock_;
  mutable std::vector<TAccepted> Accepted_;
};

}  // namespace kiv
