/*
 * Checks the text form that HashPassword produces, and that IsPasswordHash and CheckPassword
 * refuse texts that depart from it.
 */
#include "tls/password_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(PasswordHash, NamesItsAlgorithmRoundsAndSaltAndChecksThePassword) {
  const std::string hash = HashPassword("correct horse", KvPasswordHashMinIterations);
  // $pbkdf2-sha256$i=N$ + 22 characters of salt + $ + 43 of key.
  ASSERT_TRUE(hash.starts_with("$pbkdf2-sha256$i=10000$")) << hash;
  // With 10000 rounds the prefix has 23 characters, so the whole hash has 23 + 22 + 1 + 43 = 89.
  EXPECT_EQ(hash.size(), std::string("$pbkdf2-sha256$i=10000$").size() + 22 + 1 + 43) << hash;
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_TRUE(CheckPassword("correct horse", hash));
  for (const char* wrong : {"correct horsE", "correct horse ", "", "correct"}) {
    EXPECT_FALSE(CheckPassword(wrong, hash)) << wrong;
  }
  EXPECT_NE(HashPassword("correct horse", KvPasswordHashMinIterations), hash) << "salted";
  // Without an iteration count, HashPassword uses 150000 rounds.
  EXPECT_TRUE(HashPassword("x").starts_with("$pbkdf2-sha256$i=150000$"));
}

TEST(PasswordHash, TextsThatAreNoHash) {
  const std::string good = HashPassword("pw", KvPasswordHashMinIterations);
  // salt_and_key starts at the "$" before the salt, so each case below changes only the prefix or
  // the tail.
  const std::string salt_and_key = good.substr(std::string("$pbkdf2-sha256$i=10000").size());
  // Refused cases are another algorithm, a count under 10000, a leading zero, an oversized or
  // empty count, a hash one character short or long, and a bad last character.
  const std::string cases[] = {
      "",
      "pw",
      "$pbkdf2-sha1$i=10000" + salt_and_key,
      "$pbkdf2-sha256$i=9999" + salt_and_key,
      "$pbkdf2-sha256$i=010000" + salt_and_key,
      "$pbkdf2-sha256$i=10000000000" + salt_and_key,
      "$pbkdf2-sha256$i=" + salt_and_key,
      good.substr(0, good.size() - 1),
      good + "A",
      good.substr(0, good.size() - 1) + "!",
      good.substr(0, good.size() - 1) + "B",  // low bits that the key does not have
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(IsPasswordHash(text)) << text;
    EXPECT_FALSE(CheckPassword("pw", text)) << text;
  }
}

}  // namespace
}  // namespace kiv
