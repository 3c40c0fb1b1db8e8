/*
 * Tests the text helpers used by the HTTP code: a backward search that ignores case, strict
 * decimal parsing into 32 bits, taking characters from the right, telling IPv4 text from host
 * names, the domain part of a name, and a file size query. A fixture gives the size tests a
 * private directory of their own.
 */
#include "http/protocol_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtl/stream.h"

namespace kiv {
namespace {

// LastPos answers the 1-based position of the last match that begins at or before start, and 0
// when there is none. For "/" in "/a/b/c", the slashes sit at 1, 3 and 5, so start 4 gives 3. A
// start of -1 or past the end searches the whole text, while 0 or any other negative finds
// nothing.
TEST(ProtocolTextTest, LastPosSearchesBackwardsIgnoringCase) {
  const struct {
    const char* sub;
    const char* text;
    std::int64_t start;
    std::size_t expected;
  } cases[] = {
      {"/", "/a/b/c", -1, 5}, {"/", "/a/b/c", 4, 3},  {"/", "/a/b/c", 3, 3},
      {"/", "/a/b/c", 1, 1},  {"/", "/a/b/c", 0, 0},  {"/", "/a/b/c", -7, 0},
      {"/", "/a/b/c", 99, 5}, {"x", "/a/b/c", -1, 0}, {"B", "/a/b/c", -1, 4},
      {"ab", "abab", -1, 3},  {"ab", "abab", 2, 1},   {"abc", "ab", -1, 0},
      {"", "abc", -1, 0},     {"/", "", -1, 0},       {" ", "GET / HTTP/1.1", -1, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastPos(c.sub, c.text, c.start), c.expected)
        << c.sub << " in " << c.text << " from " << c.start;
  }
}

// Blanks and tabs around the number and one sign are accepted. A value outside the 32-bit range,
// "$" or "0x" prefixes, an inner blank, an empty string or a lone sign fail, and value reads back
// 0.
TEST(ProtocolTextTest, DecimalNumbersOnly) {
  const struct {
    const char* text;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"42", true, 42},
      {" -7\t", true, -7},
      {"+8", true, 8},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"$10", false, 0},
      {"0x10", false, 0},
      {"1 2", false, 0},
      {"", false, 0},
      {"-", false, 0},
  };
  for (const auto& c : cases) {
    std::int32_t value = 0;
    EXPECT_EQ(TryDecimalToInt(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// A count longer than the text, or negative, gives the whole text.
TEST(ProtocolTextTest, RightChars) {
  EXPECT_EQ(RightChars("abcdef", 2), "ef");
  EXPECT_EQ(RightChars("abcdef", 0), "");
  EXPECT_EQ(RightChars("abcdef", 6), "abcdef");
  EXPECT_EQ(RightChars("abcdef", 7), "abcdef");
  EXPECT_EQ(RightChars("abcdef", -1), "abcdef");
}

// IPv4 text may have blanks around it and, as "1.2.3.4.5" shows, more than four parts. A part over
// 255, fewer than four parts, an empty part, hex or a minus make it a host name, and a leading dot
// makes it neither. DomainPart drops the first label.
TEST(ProtocolTextTest, HostsAndAddresses) {
  const struct {
    const char* text;
    bool ipv4;
    bool host;
  } cases[] = {
      {"192.168.0.1", true, false},     {" 10.0.0.255 ", true, false},  {"0.0.0.0", true, false},
      {"1.2.3.4.5", true, false},       {"256.1.1.1", false, true},     {"1.2.3", false, true},
      {"1..2.3", false, true},          {"0x7f.0.0.1", false, true},    {"1.2.3.-1", false, true},
      {"www.example.com", false, true}, {".example.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4Text(c.text), c.ipv4) << c.text;
    EXPECT_EQ(IsHostText(c.text), c.host) << c.text;
  }
  EXPECT_EQ(DomainPart("www.example.com"), ".example.com");
  EXPECT_EQ(DomainPart(".example.com"), ".example.com");
  EXPECT_EQ(DomainPart("localhost"), "localhost");
}

// TearDown removes the recorded files before rmdir, which only removes an empty directory, so
// every file made here must be added to created_.
class FileSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "kiv_file_size_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    for (const auto& name : created_) std::remove(name.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Make(const char* name, std::size_t size) {
    const std::string path = dir_ + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    for (std::size_t i = 0; i < size; ++i) std::fputc('x', file);
    std::fclose(file);
    created_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> created_;
};

TEST_F(FileSizeTest, AnswersTheSizeOfRegularFiles) {
  EXPECT_EQ(FileSizeOf(Make("empty", 0)), 0);
  EXPECT_EQ(FileSizeOf(Make("some", 70001)), 70001);
}

// A missing path, a directory and a FIFO each raise rtl::EStreamError.
TEST_F(FileSizeTest, RefusesWhatCannotBeOpenedAsAFile) {
  EXPECT_THROW(FileSizeOf(dir_ + "/missing"), rtl::EStreamError);
  EXPECT_THROW(FileSizeOf(dir_), rtl::EStreamError);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is recorded so that TearDown removes it before the directory.
  created_.push_back(fifo);
  // Opening a FIFO without a writer would block for ever.
  EXPECT_THROW(FileSizeOf(fifo), rtl::EStreamError);
}

}  // namespace
}  // namespace kiv
