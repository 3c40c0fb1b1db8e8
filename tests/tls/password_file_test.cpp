/*
 * Tests TKvPasswordFile against a fresh temporary file for each test. One file mixes a comment, a
 * blank line and CRLF and LF line ends, and is checked case by case for users and passwords. A set
 * of unusable files must each throw an EKvException whose message names the file and, where it
 * applies, the line.
 */
#include "tls/password_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/exceptions.h"
#include "tls/password_hash.h"

namespace kiv {
namespace {

class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kiv_passwords_XXXXXX").string();
    // mkstemp creates the file under a unique name; only the name is kept, and each test fills the
    // file through Write.
    const int descriptor = ::mkstemp(pattern.data());
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    name = pattern;
  }
  void TearDown() override { std::remove(name.c_str()); }
  void Write(const std::string& AText) { std::ofstream(name, std::ios::binary) << AText; }

  std::string name;
};

TEST_F(PasswordFileTest, RightWrongAndMissingCredentials) {
  // bob's hash is made from the empty password, so "" is accepted for bob alone.
  Write("# shared folder\n\nann:" + HashPassword("s3cret", KvPasswordHashMinIterations) +
        "\r\nbob:" + HashPassword("", KvPasswordHashMinIterations) + "\n");
  const TKvPasswordFile users(name);
  EXPECT_EQ(users.UserCount(), 2u);
  const struct {
    const char* User;
    const char* Password;
    bool Accepted;
  } cases[] = {
      {"ann", "s3cret", true},  {"ann", "s3cret", true},  // the second from what was remembered
      {"ann", "S3cret", false}, {"ann", "", false},       {"Ann", "s3cret", false},
      {"bob", "", true},        {"bob", "s3cret", false}, {"", "", false},
      {"carl", "", false},
  };
  // Refused cases are a wrong letter case in the user or password, an unknown user and an empty
  // user.
  for (const auto& c : cases) {
    EXPECT_EQ(users.Check(c.User, c.Password), c.Accepted) << c.User << ":" << c.Password;
  }
}

TEST_F(PasswordFileTest, AFileThatCannotBeUsedIsRefusedWithItsLine) {
  const std::string hash = HashPassword("pw", KvPasswordHashMinIterations);
  const struct {
    std::string Text;
    std::string Message;
  } cases[] = {
      {"ann:" + hash + "\nbob\n", "Line 2 of the password file " + name + " is not user:hash."},
      {":" + hash + "\n", "Line 1 of the password file " + name + " is not user:hash."},
      {"ann:plain-password\n", "Line 1 of the password file " + name +
                                   " holds no hash made by kiv-server --hash-password."},
      {"ann:" + hash + "\nann:" + hash + "\n",
       "Line 2 of the password file " + name + " names a user again."},
      {"# nobody\n", "The password file " + name + " names no user."},
  };
  // Write truncates, so each case sees only its own text; a constructor that returns instead of
  // throwing fails the test.
  for (const auto& c : cases) {
    Write(c.Text);
    try {
      TKvPasswordFile users(name);
      ADD_FAILURE() << "accepted: " << c.Text;
    } catch (const EKvException& error) {
      EXPECT_EQ(error.Message(), c.Message);
    }
  }
  // A file that does not exist also throws.
  EXPECT_THROW(TKvPasswordFile(name + ".missing"), EKvException);
}

}  // namespace
}  // namespace kiv
