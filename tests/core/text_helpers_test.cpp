/*
 * Tests the text helpers. CutToken splits a string at the first match of a delimiter. Other
 * helpers convert between strings, byte arrays and streams. The search and compare helpers count
 * positions from 1, with 0 for none, and CharAtIsOneOf checks one character against a set.
 * Case-insensitive matching folds only ASCII a-z, and NUL bytes count as ordinary characters
 * throughout.
 */
#include "core/text_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "core/exceptions.h"
#include "rtl/stream.h"

namespace kiv {
namespace {

// result is what CutToken answers; rest is what the input string holds afterwards.
struct CutCase {
  std::string input;
  std::string delim;
  bool delete_it;
  bool case_sensitive;
  std::string result;
  std::string rest;
};

TEST(TextHelpersTest, CutTokenTakesTheTextBeforeTheDelimiter) {
  const std::string nul(1, '\0');
  // With delete_it, the token and the delimiter leave the input; without it, the input is left
  // whole. A missing or empty delimiter takes the whole input as the token. Only the first match
  // cuts: "a: b: c" at ": " gives "a" and leaves "b: c".
  const CutCase cases[] = {
      {"GET /x HTTP/1.1", " ", true, true, "GET", "/x HTTP/1.1"},
      {"GET /x HTTP/1.1", " ", false, true, "GET", "GET /x HTTP/1.1"},
      {"no-delimiter", " ", true, true, "no-delimiter", ""},
      {"no-delimiter", " ", false, true, "no-delimiter", "no-delimiter"},
      {"a: b: c", ": ", true, true, "a", "b: c"},
      {"x--y--z", "--", true, true, "x", "y--z"},
      {"trailing ", " ", true, true, "trailing", ""},
      {" leading", " ", true, true, "", "leading"},
      {"", " ", true, true, "", ""},
      {"abc", "", true, true, "abc", ""},
      {"abc", "", true, false, "abc", ""},
      // Case-insensitive: found in any case, and the input keeps its own.
      {"multipart; BOUNDARY=xY", "boundary", true, false, "multipart; ", "=xY"},
      {"multipart; BOUNDARY=xY", "boundary", true, true, "multipart; BOUNDARY=xY", ""},
      {"aXbxc", "x", true, false, "a", "bxc"},
      {"caf\xC9-\xE9", "\xE9", true, false, "caf\xC9-", ""},  // only a-z fold
      // A NUL delimiter is searched byte-wise, also when case does not matter.
      {"ab" + nul + "cd", nul, true, false, "ab", "cd"},
      {"ab" + nul + "cd", nul, true, true, "ab", "cd"},
      {"abcd", nul, true, false, "abcd", ""},
      {"a" + nul + "B", "b", true, false, "a" + nul, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input '" + c.input + "' delim '" + c.delim + "'" +
                 (c.case_sensitive ? "" : " ignoring case"));
    std::string input = c.input;
    EXPECT_EQ(CutToken(input, c.delim, c.delete_it, c.case_sensitive), c.result);
    EXPECT_EQ(input, c.rest);
  }
}

TEST(TextHelpersTest, CutTokenDefaultsCutAtABlankAndDelete) {
  // The defaults cut at a blank and delete, so repeated cuts empty the line word by word. The last
  // cut finds no blank and takes what remains.
  std::string line = "one two three";
  std::vector<std::string> words;
  while (!line.empty()) words.push_back(CutToken(line));
  EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(TextHelpersTest, BytesToTextChecksTheStartAndClipsTheCount) {
  // Each character becomes one byte, NUL and 0xFF included.
  const TBytes abc = TextToBytes("abc");
  ASSERT_EQ(abc, (TBytes{'a', 'b', 'c'}));
  EXPECT_TRUE(TextToBytes("").empty());
  EXPECT_EQ(TextToBytes(std::string("\0\xFF", 2)), (TBytes{0, 0xFF}));

  struct Case {
    const TBytes& bytes;
    std::int64_t start, max;
    const char* text;  // nullptr: raises
  };
  const TBytes none;
  // The start must lie inside the array, except that 0 is allowed on an empty one. A start equal
  // to the size (3 for abc) or below 0 raises EKvRangeException. The count is clipped to what
  // follows the start (start 1, max 100 gives "bc"), and a max of 0 or below answers empty.
  const Case cases[] = {
      {none, 0, 10, ""},  {none, 1, 10, nullptr}, {none, -1, 10, nullptr}, {abc, 1, 100, "bc"},
      {abc, 0, 3, "abc"}, {abc, 0, 2, "ab"},      {abc, 2, 1, "c"},        {abc, 1, 0, ""},
      {abc, 1, -1, ""},   {abc, 3, 1, nullptr},   {abc, -1, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes from " + std::to_string(c.start) +
                 " max " + std::to_string(c.max));
    if (c.text == nullptr) {
      try {
        BytesToText(c.bytes, c.start, c.max);
        ADD_FAILURE() << "no exception";
      } catch (const EKvRangeException& e) {
        EXPECT_EQ(e.Message(), "Index out of bounds.");
      }
    } else {
      EXPECT_EQ(BytesToText(c.bytes, c.start, c.max), c.text);
    }
  }
  // An embedded NUL survives the round trip, so the length is not taken from a C string.
  EXPECT_EQ(BytesToText(TextToBytes(std::string("a\0b", 3)), 0, 3), std::string("a\0b", 3));
}

// TextToStream appends at the current position; StreamToText reads from there, to the end by
// default, and answers empty at the end.
TEST(TextHelpersTest, TextAndStreams) {
  rtl::MemoryStream stream;
  TextToStream(stream, "hello ");
  TextToStream(stream, "");
  TextToStream(stream, "world");
  EXPECT_EQ(stream.Size(), 11);
  stream.SetPosition(0);
  EXPECT_EQ(StreamToText(stream, 5), "hello");
  EXPECT_EQ(StreamToText(stream), " world");  // -1: to the end
  EXPECT_EQ(StreamToText(stream), "");
  stream.SetPosition(6);
  EXPECT_EQ(StreamToText(stream, 100), "world");  // no more than there is
}

TEST(TextHelpersTest, SearchingAndComparing) {
  // Answers the 1-based position of the first match, or 0 when there is none, the searched text is
  // empty, or it is longer than the text. The search is case-sensitive.
  EXPECT_EQ(TextPos("b", "abcb"), 2u);
  EXPECT_EQ(TextPos("cb", "abcb"), 3u);
  EXPECT_EQ(TextPos("B", "abcb"), 0u);
  EXPECT_EQ(TextPos("", "abc"), 0u);
  EXPECT_EQ(TextPos("abcd", "abc"), 0u);
  EXPECT_EQ(TextPos("c", std::string("a\0c", 3)), 3u);

  // The case is ignored, but the lengths must be equal, so a trailing blank fails.
  EXPECT_TRUE(TextMatches("Keep-Alive", "keep-alive"));
  EXPECT_FALSE(TextMatches("Keep-Alive", "keep-alive "));
  EXPECT_EQ(LowerText("Text/HTML"), "text/html");

  // Answers a 0-based index, or -1 when nothing matches. The flag asks for case-sensitive
  // matching, and without it case is ignored ("post" finds "POST"). The first match wins.
  EXPECT_EQ(IndexOfText("b", {"A", "B"}, false), 1);
  EXPECT_EQ(IndexOfText("b", {"A", "B"}, true), -1);
  EXPECT_EQ(IndexOfText("B", {"A", "B", "b"}, true), 1);
  EXPECT_EQ(IndexOfText("x", std::vector<std::string>{}, false), -1);
  EXPECT_EQ(IndexOfText("post", std::vector<std::string>{"GET", "POST"}), 1);

  EXPECT_EQ(ChooseText(true, "yes", "no"), "yes");
  EXPECT_EQ(ChooseText(false, "yes", "no"), "no");
}

TEST(TextHelpersTest, CharAtIsOneOf) {
  // Positions are 1-based: position 2 of "a;b" is ';'. A position past the end, an empty text or
  // an empty set answers false.
  EXPECT_TRUE(CharAtIsOneOf("a;b", 2, ",;"));
  EXPECT_FALSE(CharAtIsOneOf("a;b", 1, ",;"));
  EXPECT_TRUE(CharAtIsOneOf("a;b", 3, "xb"));
  EXPECT_FALSE(CharAtIsOneOf("a;b", 4, "ab;"));  // beyond the end
  EXPECT_FALSE(CharAtIsOneOf("", 1, "a"));
  EXPECT_FALSE(CharAtIsOneOf("a", 1, ""));
  for (std::int64_t pos : {0, -1}) {
    try {
      CharAtIsOneOf("a", pos, "a");
      ADD_FAILURE() << pos;
    } catch (const EKvException& e) {
      // typeid requires exactly EKvException, not a class derived from it.
      EXPECT_EQ(typeid(e), typeid(EKvException));
      EXPECT_EQ(e.Message(), "Invalid ACharPos in CharIsInSet.");
    }
  }
}

}  // namespace
}  // namespace kiv
