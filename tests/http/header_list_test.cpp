/*
 * Exercises TKvHeaderList, a string list that holds header lines, and the free function
 * WrapAtBreaks. Each fixture test loads lines with Fill, changes one setting at a time (separator,
 * name case, joining of continuation lines, folding on write, fold width), then checks reads by
 * name or index and writes through SetHeaderValue. Continuation lines, which start with a blank or
 * tab, belong to the header above them. They are joined into its value when read, and replaced or
 * removed along with it when written. Folding tests check that long lines are cut into
 * width-limited pieces that read back as the same value.
 */
#include "http/header_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/exception.h"

namespace kiv {
namespace {

// Copies a StringList into a vector so that whole contents can be compared with EXPECT_EQ and
// printed on failure.
std::vector<std::string> Lines(const rtl::StringList& AList) {
  return std::vector<std::string>(AList.begin(), AList.end());
}

using Strings = std::vector<std::string>;

class HeaderListTest : public ::testing::Test {
 protected:
  void Fill(const Strings& ALines) {
    list_.Clear();
    for (const auto& line : ALines) list_.Add(line);
  }

  TKvHeaderList list_;
};

TEST_F(HeaderListTest, NamesAreFoundIgnoringCase) {
  Fill({"content-TYPE: text/html", "X-Plain:1", "no separator here", "Empty:"});
  // Lookup ignores case in both modes; only LineName's result changes, upper-cased unless name
  // case is preserved.
  for (const bool preserve : {false, true}) {
    list_.SetPreserveNameCase(preserve);
    EXPECT_EQ(list_.HeaderIndex("Content-Type"), 0);
    EXPECT_EQ(list_.HeaderIndex("x-plain"), 1);
    // A line without a separator has an empty name, so looking up "" finds it.
    EXPECT_EQ(list_.HeaderIndex(""), 2);
    EXPECT_EQ(list_.HeaderIndex("empty"), 3);
    // Only a whole name matches; a prefix of one does not.
    EXPECT_EQ(list_.HeaderIndex("Content"), -1);
    EXPECT_EQ(list_.LineName(0), preserve ? "content-TYPE" : "CONTENT-TYPE");
    EXPECT_EQ(list_.LineName(2), "");
  }
  // LineName throws for an index outside the list, while LineValue returns an empty string for
  // one.
  EXPECT_THROW(list_.LineName(4), rtl::EListError);
  EXPECT_THROW(list_.LineName(-1), rtl::EListError);
}

TEST_F(HeaderListTest, ValuesAreTrimmedAndJoinedWithTheirContinuations) {
  Fill(
      {"Server:   a  b   ", "X-Long: first ", "   second  ", "\tthird", "Next:n", "junk line", ""});
  EXPECT_EQ(list_.HeaderValue("server"), "a  b");
  // Each continuation is trimmed and joined with one blank: "first", "second" and "third" give
  // "first second third".
  EXPECT_EQ(list_.HeaderValue("X-LONG"), "first second third");
  EXPECT_EQ(list_.HeaderValue("next"), "n");
  EXPECT_EQ(list_.HeaderValue("missing"), "");
  // Without a colon the name is empty and the value is what follows its first byte.
  EXPECT_EQ(list_.LineValue(5), "unk line");
  EXPECT_EQ(list_.LineValue(6), "");
  EXPECT_EQ(list_.LineValue(-1), "");
  EXPECT_EQ(list_.LineValue(7), "");

  list_.SetJoinContinuations(false);
  // With joining off, only the header's own line makes the value.
  EXPECT_EQ(list_.HeaderValue("X-Long"), "first");
}

TEST_F(HeaderListTest, ASeparatorOtherThanColonEndsTheName) {
  list_.SetHeaderSeparator("=");
  Fill({"realm=\"a: b\"", "Username=bob"});
  // The name ends at the first separator, so the colon inside the quotes stays in the value.
  EXPECT_EQ(list_.HeaderValue("REALM"), "\"a: b\"");
  EXPECT_EQ(list_.LineName(1), "USERNAME");
  list_.SetHeaderValue("username", "alice");
  // The rewritten line uses the caller's spelling of the name and puts no blank after a non-colon
  // separator.
  EXPECT_EQ(Lines(list_), (Strings{"realm=\"a: b\"", "username=alice"}));

  // A letter separator is found as in the upper-cased line unless case is kept.
  list_.SetHeaderSeparator("X ");
  Fill({"axb", "aXb"});
  // Upper-cased, "axb" becomes "AXB", so the X separator is found and the name is "A".
  EXPECT_EQ(list_.LineName(0), "A");
  EXPECT_EQ(list_.LineName(1), "A");
  list_.SetPreserveNameCase(true);
  // Keeping case, "axb" holds no "X", so the line has no name.
  EXPECT_EQ(list_.LineName(0), "");
  EXPECT_EQ(list_.LineName(1), "a");
}

TEST_F(HeaderListTest, WritingSetsReplacesInPlaceAndRemoves) {
  list_.SetHeaderValue("Server", "Kiv/1");
  // Text ends each line with CRLF.
  EXPECT_EQ(list_.Text(), "Server: Kiv/1\r\n");

  Fill({"A: 1", "server: old", " continued", "\tand more", "B: 2"});
  list_.SetHeaderValue("Server", "Kiv/2");
  // The old line and both of its continuations are replaced by one line.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "Server: Kiv/2", "B: 2"}));

  list_.SetHeaderValue("Missing", "");
  // An empty value for an absent name changes nothing.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "Server: Kiv/2", "B: 2"}));

  list_.SetHeaderValue("C", "3");
  // A new name is appended at the end.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "Server: Kiv/2", "B: 2", "C: 3"}));

  Fill({"A: 1", "Server: old", " continued", "B: 2"});
  list_.SetHeaderValue("SERVER", "");
  // An empty value removes the header together with its continuation.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "B: 2"}));
}

TEST_F(HeaderListTest, WritingWithoutFoldingLeavesOtherLinesAlone) {
  list_.SetFoldOnWrite(false);
  Fill({"Server: old", " continued"});
  const std::string long_value(200, 'v');
  list_.SetHeaderValue("Server", "a, " + long_value);
  // With folding off, the 203-character line stays whole and the continuation is left in place.
  EXPECT_EQ(Lines(list_), (Strings{"Server: a, " + long_value, " continued"}));
  list_.SetHeaderValue("Server", "");
  // Removing the header leaves its continuation at the top of the list.
  EXPECT_EQ(Lines(list_), (Strings{" continued"}));
  list_.SetHeaderValue("New", "x");
  EXPECT_EQ(Lines(list_), (Strings{" continued", "New: x"}));
}

TEST_F(HeaderListTest, OnlyTheFirstOfRepeatedHeadersIsReadOrWritten) {
  Fill({"Set-Cookie: a=1", "Other: x", "set-cookie: b=2", " ; Path=/"});
  EXPECT_EQ(list_.HeaderValue("Set-Cookie"), "a=1");

  rtl::StringList values;
  list_.CollectValues("set-cookie", &values);
  // Every match is collected: "b=2" joined with the trimmed "; Path=/" gives "b=2 ; Path=/".
  EXPECT_EQ(Lines(values), (Strings{"a=1", "b=2 ; Path=/"}));
  // A null target must be accepted.
  list_.CollectValues("set-cookie", nullptr);

  list_.SetHeaderValue("Set-Cookie", "c=3");
  EXPECT_EQ(Lines(list_), (Strings{"Set-Cookie: c=3", "Other: x", "set-cookie: b=2", " ; Path=/"}));
  list_.SetHeaderValue("Set-Cookie", "");
  // Once the first match is removed, the later repeat becomes the one that is read.
  EXPECT_EQ(list_.HeaderValue("Set-Cookie"), "b=2 ; Path=/");
}

TEST_F(HeaderListTest, CollectingIntoItselfTakesTheLinesThereAtTheStart) {
  Fill({"A: A: A: x", "A: y"});
  list_.CollectValues("a", &list_);
  // Only the two starting lines are scanned; the appended value "A: A: x" is not matched again.
  EXPECT_EQ(Lines(list_), (Strings{"A: A: A: x", "A: y", "A: A: x", "y"}));
}

TEST_F(HeaderListTest, AssignmentTakesTheLinesButKeepsTheSettings) {
  TKvHeaderList folding;
  folding.SetFoldWidth(1024);
  folding.Add("A: 1");
  list_.SetFoldOnWrite(false);
  list_ = folding;
  EXPECT_EQ(Lines(list_), (Strings{"A: 1"}));
  EXPECT_FALSE(list_.FoldOnWrite());
  // Assignment copies the lines only; the target keeps its own settings, here folding off and the
  // width of 78.
  EXPECT_EQ(list_.FoldWidth(), 78);
  const TKvHeaderList copy(folding);
  // Copy construction copies the settings as well.
  EXPECT_EQ(copy.FoldWidth(), 1024);
  EXPECT_EQ(Lines(copy), (Strings{"A: 1"}));
}

TEST_F(HeaderListTest, RemoveContinuations) {
  Fill({" top", "\ttop", "A: 1", " a", "\ta", "B: 2", " b"});
  // Removes the continuations after index 2; those at the top belong to no header and stay.
  list_.RemoveContinuations(2);
  EXPECT_EQ(Lines(list_), (Strings{" top", "\ttop", "A: 1", "B: 2", " b"}));
  list_.RemoveContinuations(-1);
  // -1 removes the continuations before the first header.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "B: 2", " b"}));
  list_.RemoveContinuations(2);
  list_.RemoveContinuations(-5);
  // Index 2 is now the last line and no leading continuation remains, so nothing changes.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "B: 2", " b"}));
}

TEST(WrapAtBreaksTest, BreaksAfterTheLastBreakCharacterBeforeTheWidth) {
  const struct {
    const char* line;
    const char* chars;
    int width;
    const char* expected;
  } cases[] = {
      {"aaa bbb ccc", " ", 4, "aaa |bbb |ccc"},
      {"aaa bbb ccc", " ", 80, "aaa bbb ccc"},
      // No break when only the last character would move to the next piece.
      {"aaa b", " ", 4, "aaa b"},
      // Blanks after the break go with the next piece and are no break points.
      {"aa,  bb", " ,", 3, "aa,|  bb"},
      // Nothing is cut inside double quotes, or inside a run without breaks.
      {"\"a b\" cd", " ", 2, "\"a b\" |cd"},
      {"abcdefghij", " ", 3, "abcdefghij"},
      {"abcdefghij klm", " ", 3, "abcdefghij |klm"},
      // A break text already in the line is kept, and counts as a break.
      {"ab|cd", " ", 80, "ab|cd"},
      {"ab|c d", " ", 3, "ab|c d"},
      {"", " ", 3, ""},
  };
  for (const auto& c : cases) {
    // Arguments are the line, the break text, the break characters and the width; the stream shows
    // which case failed.
    EXPECT_EQ(WrapAtBreaks(c.line, "|", c.chars, c.width), c.expected)
        << c.line << " at " << c.width;
  }
}

TEST_F(HeaderListTest, FoldTextCutsAtCommasAndBlanks) {
  list_.SetFoldWidth(20);
  // Each piece ends at a comma or blank within 20 characters; "Accept: text/html," is 18, and the
  // following pieces start with a blank.
  EXPECT_EQ(Lines(*list_.FoldText("Accept: text/html, application/xml, image/png, */*")),
            (Strings{"Accept: text/html,", " application/xml,", " image/png, */*"}));
  list_.SetFoldWidth(12);
  // The comma closes the first piece; the blank after it goes with the next one.
  EXPECT_EQ(Lines(*list_.FoldText("Q: \"a, b, c, d\", ee")),
            (Strings{"Q: \"a, b, c, d\",", "  ee"}));
  // A break already in the text gets no second one.
  EXPECT_EQ(Lines(*list_.FoldText("X: a,\r\n b, c")), (Strings{"X: a,", " b, c"}));
  // One long word: the name stays alone on the first line.
  const std::string word(100, 'w');
  // A word that cannot be cut goes on its own continuation line after the name.
  EXPECT_EQ(Lines(*list_.FoldText("X: " + word)), (Strings{"X:", " " + word}));
  // A line with no break point is kept whole.
  EXPECT_EQ(Lines(*list_.FoldText(word)), (Strings{word}));
  EXPECT_TRUE(list_.FoldText("")->Empty());
}

TEST_F(HeaderListTest, FoldingNeverLeavesAnEmptyLine) {
  // The cut after "aaaaaa, " lands just before a fold already in the text; the
  // blanks between them alone would make an empty line, which ends a header block.
  list_.SetFoldWidth(10);
  // The blank before the existing CRLF alone would form a one-blank line, so it is dropped.
  EXPECT_EQ(Lines(*list_.FoldText("X: aaaaaa, \r\n bbb")), (Strings{"X: aaaaaa,", " bbb"}));
  // The empty line between the two CRLFs is dropped.
  EXPECT_EQ(Lines(*list_.FoldText("X: a\r\n\r\n b")), (Strings{"X: a", " b"}));
}

TEST_F(HeaderListTest, LongValuesAreWrittenFoldedAndReadBackWhole) {
  std::string value;
  for (int i = 0; i < 40; ++i)
    value += (i == 0 ? "" : ", ") + std::string("item") + std::to_string(i);
  // For every width, the value must read back exactly and the neighbouring headers must stay in
  // place.
  for (const int width : {10, 30, 78, 1024}) {
    SCOPED_TRACE(width);
    list_.Clear();
    list_.SetFoldWidth(width);
    list_.Add("Before: 1");
    list_.Add("Accept: old");
    list_.Add(" old continuation");
    list_.Add("After: 2");
    list_.SetHeaderValue("Accept", value);

    EXPECT_EQ(list_.HeaderValue("accept"), value);
    EXPECT_EQ(list_.Strings(0), "Before: 1");
    EXPECT_EQ(list_.Strings(list_.Count() - 1), "After: 2");
    ASSERT_EQ(list_.HeaderIndex("Accept"), 1);
    const std::string& first = list_.Strings(1);
    EXPECT_LE(first.size(), static_cast<std::size_t>(width));
    EXPECT_EQ(("Accept: " + value).rfind(first, 0), 0u) << first;
    for (int i = 2; i < list_.Count() - 1; ++i) {
      // Each continuation starts with a blank and is never a lone blank.
      EXPECT_EQ(list_.Strings(i)[0], ' ');
      EXPECT_NE(list_.Strings(i), " ");
    }
    if (width == 1024) {
      // "Accept: " plus the 308-character value is 316, which fits in 1024, so the old
      // continuation goes and three lines remain.
      EXPECT_EQ(list_.Count(), 3);
    }
  }
}

TEST_F(HeaderListTest, InsertFoldedPutsThePiecesAtTheIndex) {
  Fill({"A: 1", "B: 2", "C: 3"});
  list_.SetFoldWidth(10);
  list_.InsertFolded("B: one two three", 1);
  // At width 10 the pieces are "B: one" (6) and " two three" (10), inserted starting at index 1.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "B: one", " two three", "C: 3"}));
  EXPECT_THROW(list_.InsertFolded("X: y z w v u t s", 5), rtl::EListError);
  EXPECT_THROW(list_.InsertFolded("X: y", -1), rtl::EListError);
  // A throwing insert leaves the list unchanged.
  EXPECT_EQ(Lines(list_), (Strings{"A: 1", "B: one", " two three", "C: 3"}));
}

}  // namespace
}  // namespace kiv
