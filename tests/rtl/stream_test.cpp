/*
 * Runs one set of Stream behaviours against three kinds of stream through a parameterised fixture:
 * MemoryStream, a FileStream created on a temporary file, and a TextStream over a std::string.
 * Later tests then check what is particular to each kind. SetUp builds the stream for the current
 * parameter. TearDown destroys the stream before it deletes the file. ReadAll reads from the
 * current position to the end, so callers set the position before they call it.
 */
#include "rtl/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kiv::rtl {
namespace {

std::string ReadAll(Stream& stream) {
  // The length is Size minus Position, so exactly the rest is read; ReadBuffer throws EStreamError
  // when it cannot fill the whole request.
  std::string text(static_cast<std::size_t>(stream.Size() - stream.Position()), '\0');
  stream.ReadBuffer(text.data(), static_cast<std::int64_t>(text.size()));
  return text;
}

enum class Kind { Memory, File, Text };

// The behaviour every kind of stream shares, run against each.
class StreamTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Kind::File:
        // The process id keeps the names apart when several test processes run at the same time.
        file_ = ::testing::TempDir() + "kiv_stream_test_" + std::to_string(::getpid());
        stream_ = std::make_unique<FileStream>(file_, FileMode::fmCreate);
        break;
      case Kind::Memory:
        stream_ = std::make_unique<MemoryStream>();
        break;
      case Kind::Text:
        // text_ is a fixture member, so the string outlives the stream that reads and writes it.
        stream_ = std::make_unique<TextStream>(text_);
        break;
    }
  }
  void TearDown() override {
    // Resetting first closes the file before std::remove deletes it.
    stream_.reset();
    if (!file_.empty()) std::remove(file_.c_str());
  }

  std::string file_;
  std::string text_;
  std::unique_ptr<Stream> stream_;
};

TEST_P(StreamTest, WritesReadsAndSeeks) {
  Stream& s = *stream_;
  EXPECT_EQ(s.Size(), 0);
  s.WriteBuffer("hello world", 11);
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(s.Size(), 11);

  s.SetPosition(6);
  EXPECT_EQ(ReadAll(s), "world");
  char byte = 0;
  // Read answers how many bytes it got, here 0, while ReadBuffer at the same place throws.
  EXPECT_EQ(s.Read(&byte, 1), 0);  // at the end
  EXPECT_THROW(s.ReadBuffer(&byte, 1), EStreamError);

  // Seeking from the end gives 11 - 5 = 6. Seeking back 2 from there gives 4, where the "o" of
  // "hello" sits.
  EXPECT_EQ(s.Seek(-5, SeekOrigin::soEnd), 6);
  EXPECT_EQ(s.Seek(-2, SeekOrigin::soCurrent), 4);
  s.WriteBuffer("O", 1);  // overwrites in place
  s.SetPosition(0);
  char buffer[64] = {};
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 11);  // a short read answers what there was
  EXPECT_EQ(std::string(buffer, 11), "hellO world");

  s.SetSize(5);
  EXPECT_EQ(s.Size(), 5);
  // Position was 11 after the full read, which is past the new size of 5.
  EXPECT_EQ(s.Position(), 5);  // clipped to the new end
  s.SetPosition(0);
  EXPECT_EQ(ReadAll(s), "hellO");
}

TEST_P(StreamTest, WritingPastTheEndFillsTheGapWithZeros) {
  Stream& s = *stream_;
  s.WriteBuffer("ab", 2);
  // Position 4 is two bytes past the end at 2, so the write at 4 fills bytes 2 and 3 with zeros.
  s.SetPosition(4);
  s.WriteBuffer("c", 1);
  s.SetPosition(0);
  EXPECT_EQ(ReadAll(s), std::string("ab\0\0c", 5));
}

TEST_P(StreamTest, CopyFromTakesACountOrTheWholeSource) {
  MemoryStream source;
  source.WriteBuffer("0123456789", 10);
  source.SetPosition(2);
  // Copies "234" from source position 2, which leaves the source at 5.
  EXPECT_EQ(stream_->CopyFrom(source, 3), 3);
  EXPECT_EQ(source.Position(), 5);
  // Count 0 rewinds the source and copies all 10 bytes, placed after "234" because this stream
  // sits at 3.
  EXPECT_EQ(stream_->CopyFrom(source, 0), 10);  // 0: everything, from the start
  stream_->SetPosition(0);
  EXPECT_EQ(ReadAll(*stream_), "2340123456789");
  source.SetPosition(4);
  // The source position 4 does not matter, as with 0: the size becomes 3 + 10 + 10 = 23.
  EXPECT_EQ(stream_->CopyFrom(source, -1), 10);  // negative: as 0
  EXPECT_EQ(stream_->Size(), 23);
  source.SetPosition(8);
  // Only 2 bytes remain after position 8, so asking for 5 throws.
  EXPECT_THROW(stream_->CopyFrom(source, 5), EStreamError);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest, ::testing::Values(Kind::Memory, Kind::File, Kind::Text),
                         [](const auto& kind) {
                           // These names become the suffixes of the parameterised test names.
                           return kind.param == Kind::File   ? "File"
                                  : kind.param == Kind::Text ? "Text"
                                                             : "Memory";
                         });

TEST(TextStreamTest, IsAWindowOnTheStringItself) {
  std::string text = "abc";
  TextStream s(text);
  s.SetPosition(3);
  s.WriteBuffer("de", 2);
  EXPECT_EQ(text, "abcde");
  // The stream takes its size from the string each time, so the two-character string makes Size
  // answer 2.
  text = "xy";  // changed behind the stream's back: what it reads next
  EXPECT_EQ(s.Size(), 2);
  s.SetPosition(0);
  EXPECT_EQ(ReadAll(s), "xy");
}

TEST(MemoryStreamTest, ClearEmptiesAndRewinds) {
  MemoryStream s;
  s.WriteBuffer("abc", 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 3), "abc");
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  // Seeking 3 bytes back from position 0 answers 0 instead of raising.
  EXPECT_EQ(s.Seek(-3, SeekOrigin::soCurrent), 0);  // never before the start
}

TEST(FileStreamTest, OpenModes) {
  const std::string name = ::testing::TempDir() + "kiv_file_modes_" + std::to_string(::getpid());
  try {
    FileStream missing(name, FileMode::fmOpenRead);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EStreamError& e) {
    // rfind at position 0 tests whether the message starts with this prefix; whatever follows the
    // prefix is not checked.
    EXPECT_EQ(std::string(e.Message()).rfind("Cannot open file \"" + name + "\". ", 0), 0u)
        << e.Message();
  }
  {
    FileStream created(name, FileMode::fmCreate);
    created.WriteBuffer("abcdef", 6);
    EXPECT_EQ(created.FileName(), name);
  }
  {
    FileStream reader(name, FileMode::fmOpenRead);
    EXPECT_EQ(ReadAll(reader), "abcdef");
    // A stream opened with fmOpenRead rejects writes with EStreamError.
    EXPECT_THROW(reader.WriteBuffer("x", 1), EStreamError);
  }
  {
    FileStream writer(name, FileMode::fmOpenWrite);  // keeps the content
    // The write goes to position 0 and replaces only the "a".
    writer.WriteBuffer("X", 1);
  }
  {
    FileStream both(name, FileMode::fmOpenReadWrite);
    EXPECT_EQ(ReadAll(both), "Xbcdef");
  }
  {
    FileStream truncated(name, FileMode::fmCreate);
    // fmCreate on an existing file truncates it to nothing.
    EXPECT_EQ(truncated.Size(), 0);
  }
  std::remove(name.c_str());
}

}  // namespace
}  // namespace kiv::rtl
