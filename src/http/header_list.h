#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rtl/string_list.h"

namespace kiv {

// The header block of one HTTP message: one line per header ("Name: value"), with
// continuation lines (starting with a space or a tab) kept as lines of their own
// after the header they continue. Names are looked up ignoring letter case; values
// are read with their continuations joined and written folded at FoldWidth.
//
// Owned by one message or authentication object and used by the one thread serving
// that message; no lock. Lines are stored as given, whatever bytes they hold.
class TKvHeaderList : public rtl::StringList {
 public:
  TKvHeaderList() = default;
  TKvHeaderList(const TKvHeaderList& AOther) = default;
  // Takes the lines only, as Assign does: a list keeps the settings its owner gave
  // it (a response block that must not fold stays so when filled from another).
  TKvHeaderList& operator=(const TKvHeaderList& AOther) {
    Assign(AOther);
    return *this;
  }

  // Written between name and value; its right-trimmed form ends the name on reading.
  const std::string& HeaderSeparator() const { return HeaderSeparator_; }
  void SetHeaderSeparator(std::string AValue);
  // False: names read back from lines come upper-cased.
  bool PreserveNameCase() const { return PreserveNameCase_; }
  void SetPreserveNameCase(bool AValue) { PreserveNameCase_ = AValue; }
  // True: a value read takes in the continuation lines that follow it.
  bool JoinContinuations() const { return JoinContinuations_; }
  void SetJoinContinuations(bool AValue) { JoinContinuations_ = AValue; }
  // True: writing a value replaces its continuation lines and folds the new line.
  bool FoldOnWrite() const { return FoldOnWrite_; }
  void SetFoldOnWrite(bool AValue) { FoldOnWrite_ = AValue; }
  std::int32_t FoldWidth() const { return FoldWidth_; }
  void SetFoldWidth(std::int32_t AValue) { FoldWidth_ = AValue; }

  // Name of the line (empty without a separator). An index outside the list
  // raises EListError.
  std::string LineName(int AIndex) const;
  // Value of the line with its continuations joined by single spaces, trimmed;
  // empty for an index outside the list.
  std::string LineValue(int AIndex) const;
  // Index of the first line whose name equals AName ignoring case, or -1.
  int HeaderIndex(std::string_view AName) const;

  // Value of the first header named AName; empty when there is none.
  std::string HeaderValue(std::string_view AName) const { return LineValue(HeaderIndex(AName)); }
  // HeaderValue of every name in ANames into VValues (as long), found in one
  // pass over the block: what loading a message's typed headers wants.
  void HeaderValues(std::span<const std::string_view> ANames, std::span<std::string> VValues) const;
  // Replaces the first header named AName in place, or appends it; an empty value
  // removes it with its continuation lines. Later duplicates stay untouched.
  void SetHeaderValue(std::string_view AName, std::string_view AValue);

  // Appends the value of every header named AName to ADest, in order. Nothing
  // happens without a destination.
  void CollectValues(std::string_view AName, rtl::StringList* ADest) const;
  // Deletes the continuation lines that directly follow AIndex.
  void RemoveContinuations(int AIndex);
  // AText cut into folded lines: the first at most FoldWidth long where a break
  // allows, the others starting with one space.
  std::unique_ptr<rtl::StringList> FoldText(std::string_view AText) const;
  // Replaces the line at AIndex with the folded lines of AText. An index outside
  // the list raises EListError and changes nothing.
  void InsertFolded(std::string_view AText, int AIndex);

 private:
  std::string_view NameOf(std::string_view ALine) const;

  std::string HeaderSeparator_ = ": ";
  std::string NameEnd_ = ":";  // HeaderSeparator_ right-trimmed
  bool PreserveNameCase_ = false;
  bool JoinContinuations_ = true;
  bool FoldOnWrite_ = true;
  std::int32_t FoldWidth_ = 78;
};

// ALine with ABreakText inserted after the break character (one of ABreakChars, or
// an ABreakText already in the line) where the column passes AWidth. Breaks never
// fall inside double quotes; a run without break characters is never cut. The
// break characters, CR and LF that follow a break are kept with the next piece.
std::string WrapAtBreaks(std::string_view ALine, std::string_view ABreakText,
                         std::string_view ABreakChars, std::int32_t AWidth);

}  // namespace kiv
