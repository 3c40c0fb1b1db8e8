/*
 * Reads the values of the Range, If-Match, If-None-Match, If-Range and Accept-Encoding headers,
 * and HTTP dates; each function makes one pass over the text it is given and keeps no state. Comma
 * lists are split by NextElement, which shortens the caller's view as it goes, so each loop runs
 * until that view is empty. SelectByteRanges parses every range-spec with ReadRangeSpec and
 * ReadPosition, keeps the satisfiable ones in the order asked, and only then checks them for
 * overlap. The entity-tag functions share ReadEntityTag, and IfRangeMatches falls back to
 * HttpDateToUnix for anything that is not a quoted tag.
 */
#include "http/conditional_request.h"

#include <algorithm>
#include <limits>
#include <string>

#include "http/internet_date.h"
#include "http/protocol_text.h"
#include "rtl/date_time.h"
#include "rtl/text.h"

namespace kiv {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Takes the text up to the next comma (or the end) off VList, without its blanks.
std::string_view NextElement(std::string_view& VList) {
  const std::size_t comma = VList.find(',');
  const std::string_view element = VList.substr(0, comma);
  // Without a comma the whole rest is taken, leaving VList empty so the caller's loop stops; "a,
  // b" yields "a" and leaves " b".
  VList.remove_prefix(comma == std::string_view::npos ? VList.size() : comma + 1);
  return TrimOWS(element);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits only, at least one; a value past 64 bits stays at the largest
// one, which lies past the end of any representation.
bool ReadPosition(std::string_view AText, std::int64_t& VValue) {
  if (AText.empty()) return false;
  std::int64_t value = 0;
  for (const char c : AText) {
    if (!IsDigit(c)) return false;
    const int digit = c - '0';
    // value > (max - digit) / 10 holds exactly when value * 10 + digit would pass the largest
    // int64, so the overflowing product is never computed; once saturated, every further digit
    // keeps the value there.
    value = value > (kMaxInt64 - digit) / 10 ? kMaxInt64 : value * 10 + digit;
  }
  VValue = value;
  return true;
}

// One range-spec against ASize bytes: false for a spec that breaks the syntax;
// VSatisfiable tells whether any of its bytes exist.
bool ReadRangeSpec(std::string_view ASpec, std::int64_t ASize, TKvByteRange& VRange,
                   bool& VSatisfiable) {
  const std::size_t dash = ASpec.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = TrimOWS(ASpec.substr(0, dash));
  const std::string_view last = TrimOWS(ASpec.substr(dash + 1));
  std::int64_t value = 0;
  if (first.empty()) {
    if (!ReadPosition(last, value)) return false;
    // "-0" and a zero-byte representation are unsatisfiable. With 1000 bytes, "-50" gives 950-999,
    // and min clamps "-5000" to 0-999.
    VSatisfiable = value > 0 && ASize > 0;
    if (VSatisfiable) VRange = {ASize - std::min(value, ASize), ASize - 1};
    return true;
  }
  if (!ReadPosition(first, VRange.First)) return false;
  // "500-" reads as 500 up to the largest value, which the cut below brings down to the last byte.
  VRange.Last = kMaxInt64;
  if (!last.empty()) {
    if (!ReadPosition(last, VRange.Last) || VRange.Last < VRange.First) return false;
  }
  // With 1000 bytes, "900-2000" becomes 900-999, while "1000-" is dropped as unsatisfiable.
  VSatisfiable = VRange.First < ASize;
  if (VSatisfiable) VRange.Last = std::min(VRange.Last, ASize - 1);
  return true;
}

// Taken by value, so sorting a copy keeps the caller's ranges in the order asked. After sorting by
// First, any two overlapping ranges make some neighbouring pair overlap too, so comparing
// neighbours is enough; 0-99 and 100-199 touch without overlapping.
bool Overlapping(std::vector<TKvByteRange> ARanges) {
  std::sort(ARanges.begin(), ARanges.end(),
            [](const TKvByteRange& a, const TKvByteRange& b) { return a.First < b.First; });
  for (std::size_t i = 1; i < ARanges.size(); ++i) {
    if (ARanges[i].First <= ARanges[i - 1].Last) return true;
  }
  return false;
}

// An opaque tag: a double quote, then bytes other than the double quote, then
// one. VTag gets the whole, quotes included.
bool ReadEntityTag(std::string_view AText, std::string_view& VTag, bool& VWeak) {
  // The weak prefix is matched case-sensitively and left out of VTag, so a weak tag and a strong
  // tag with the same quoted part give equal VTag values.
  VWeak = AText.starts_with("W/");
  if (VWeak) AText.remove_prefix(2);
  if (AText.size() < 2 || AText.front() != '"' || AText.back() != '"') return false;
  if (AText.substr(1, AText.size() - 2).find('"') != std::string_view::npos) return false;
  VTag = AText;
  return true;
}

// The weight of a q parameter is 0 only when written as 0, 0., 0.0, 0.00 or 0.000.
bool ZeroWeight(std::string_view AParameters) {
  while (!AParameters.empty()) {
    const std::size_t semicolon = AParameters.find(';');
    std::string_view parameter = TrimOWS(AParameters.substr(0, semicolon));
    AParameters.remove_prefix(semicolon == std::string_view::npos ? AParameters.size()
                                                                  : semicolon + 1);
    if (parameter.size() < 2 || rtl::AsciiLower(parameter[0]) != 'q') continue;
    parameter = TrimOWS(parameter.substr(1));
    if (parameter.empty() || parameter.front() != '=') continue;
    parameter = TrimOWS(parameter.substr(1));
    if (parameter.empty() || parameter.front() != '0') return false;
    parameter.remove_prefix(1);
    if (parameter.empty()) return true;
    if (parameter.front() != '.') return false;
    parameter.remove_prefix(1);
    // Every character after the point must be 0, so "0." and "0.000" count as zero and "0.001"
    // does not.
    return std::all_of(parameter.begin(), parameter.end(), [](char c) { return c == '0'; });
  }
  return false;
}

}  // namespace

TKvRangeSelection SelectByteRanges(std::string_view AValue, std::int64_t ASize) {
  TKvRangeSelection selection;
  AValue = TrimOWS(AValue);
  const std::size_t equals = AValue.find('=');
  if (equals == std::string_view::npos ||
      !rtl::SameText(TrimOWS(AValue.substr(0, equals)), "bytes"))
    return selection;
  std::string_view list = AValue.substr(equals + 1);
  std::size_t specs = 0;
  std::vector<TKvByteRange> ranges;
  while (!list.empty()) {
    const std::string_view spec = NextElement(list);
    if (spec.empty()) continue;  // a list may hold empty elements
    // Every non-empty spec is counted, unsatisfiable ones included, so a seventeenth spec sends
    // the whole representation.
    if (++specs > KvMaxByteRanges) return selection;
    TKvByteRange range;
    bool satisfiable = false;
    if (!ReadRangeSpec(spec, ASize, range, satisfiable)) return selection;
    if (satisfiable) ranges.push_back(range);
  }
  if (specs == 0) return selection;
  if (ranges.empty()) {
    selection.Verdict = TKvRangeVerdict::rvUnsatisfiable;
    return selection;
  }
  // Overlap is judged on the ranges after cutting: with 1000 bytes, "900-2000, 950-" becomes
  // 900-999 and 950-999, which overlap, so the answer stays rvWhole.
  if (ranges.size() > 1 && Overlapping(ranges)) return selection;
  selection.Verdict = TKvRangeVerdict::rvPartial;
  selection.Ranges = std::move(ranges);
  return selection;
}

bool EntityTagListMatches(std::string_view AValue, std::string_view AETag, bool AStrongComparison) {
  AValue = TrimOWS(AValue);
  // Only a value that is "*" alone matches everything; a "*" inside a list fails ReadEntityTag
  // below.
  if (AValue == "*") return true;
  std::string_view current;
  bool current_weak = false;
  if (!ReadEntityTag(AETag, current, current_weak)) return false;
  while (!AValue.empty()) {
    const std::string_view element = NextElement(AValue);
    if (element.empty()) continue;
    std::string_view tag;
    bool weak = false;
    // A malformed element ends the search with false, even when a later element would match.
    if (!ReadEntityTag(element, tag, weak)) return false;
    // Strong comparison skips a pair when either side is weak. Weak comparison falls through and
    // compares the quoted parts only, since VTag leaves out "W/".
    if (AStrongComparison && (weak || current_weak)) continue;
    if (tag == current) return true;
  }
  return false;
}

std::int64_t HttpDateToUnix(std::string_view AText) {
  AText = TrimOWS(AText);
  if (AText.empty()) return -1;
  // ParseInternetDate is given a modifiable copy; whatever remains in rest afterward is read as a
  // zone offset when it has at least five characters.
  std::string rest(AText);
  const TDateTime date = ParseInternetDate(rest);
  if (date == 0) return -1;
  const TDateTime zone = rest.size() >= 5 ? ZoneOffsetToTime(rest) : 0;
  return rtl::DateTimeToUnix(date - zone);
}

bool IfRangeMatches(std::string_view AValue, std::string_view AETag, std::int64_t ALastModified) {
  AValue = TrimOWS(AValue);
  if (AValue.starts_with("W/")) return false;
  if (AValue.starts_with("\"")) {
    std::string_view tag;
    bool weak = false;
    return ReadEntityTag(AValue, tag, weak) && tag == AETag && !AETag.starts_with("W/");
  }
  // An unreadable date gives -1, and the check on ALastModified keeps that -1 from equalling an
  // ALastModified of -1.
  return ALastModified >= 0 && HttpDateToUnix(AValue) == ALastModified;
}

bool AcceptsContentCoding(std::string_view AValue, std::string_view ACoding) {
  bool star = false;
  while (!AValue.empty()) {
    const std::string_view element = NextElement(AValue);
    const std::size_t semicolon = element.find(';');
    std::string_view coding = TrimOWS(element.substr(0, semicolon));
    const std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    if (rtl::SameText(coding, "x-gzip")) coding = "gzip";
    // The first element naming the coding decides at once; later elements, "*" included, no longer
    // count.
    if (rtl::SameText(coding, ACoding)) return !ZeroWeight(parameters);
    if (coding == "*") star = !ZeroWeight(parameters);
  }
  // An empty value, or one naming neither the coding nor "*", accepts nothing.
  return star;
}

}  // namespace kiv
