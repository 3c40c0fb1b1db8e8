/*
 * Checks the conditional-request helpers with tables of cases. The helpers are byte-range
 * selection against a representation size, strong and weak entity-tag list matching, HTTP date
 * reading, If-Range matching and Accept-Encoding acceptance. Each table runs in a loop that
 * streams its input into the failure message, so a failing expectation names its case. ListOf
 * builds long range lists so the range-count limit can be pushed past.
 */
#include "http/conditional_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

using Ranges = std::vector<TKvByteRange>;
// Short names for the three verdicts keep the case table's verdict column readable.
constexpr auto kWhole = TKvRangeVerdict::rvWhole;
constexpr auto kPartial = TKvRangeVerdict::rvPartial;
constexpr auto kUnsatisfiable = TKvRangeVerdict::rvUnsatisfiable;

// Builds "bytes=" followed by ACount one-byte ranges, each starting at i * AStride, so ListOf(3,
// 10) gives "bytes=0-0,10-10,20-20". With a stride of at least 1 the ranges never overlap, so only
// their count can turn the verdict to whole.
std::string ListOf(int ACount, int AStride) {
  std::string value = "bytes=";
  for (int i = 0; i < ACount; ++i) {
    // A comma goes only between elements, so the list has no empty trailing element.
    if (i > 0) value += ",";
    value += std::to_string(i * AStride) + "-" + std::to_string(i * AStride);
  }
  return value;
}

// Open ends and suffixes are resolved against size: "-200" on 1000 bytes counts back from the end
// to 800-999, and a last byte past the end is cut to size - 1. A range that cannot be satisfied is
// dropped while the others stay; if none remain the verdict is unsatisfiable. Any syntax error or
// overlap makes the whole header ignored.
TEST(ByteRanges, SelectsAgainstTheRepresentationSize) {
  struct Case {
    std::string value;
    std::int64_t size;
    TKvRangeVerdict verdict;
    Ranges ranges;
  } cases[] = {
      {"bytes=0-499", 1000, kPartial, {{0, 499}}},
      {"bytes=0-0", 1000, kPartial, {{0, 0}}},
      {"bytes=500-", 1000, kPartial, {{500, 999}}},
      {"bytes=-200", 1000, kPartial, {{800, 999}}},
      {"bytes=-5000", 1000, kPartial, {{0, 999}}},                  // suffix longer than the file
      {"bytes=900-5000", 1000, kPartial, {{900, 999}}},             // last cut to the end
      {"bytes=0-99999999999999999999999", 10, kPartial, {{0, 9}}},  // past 64 bits
      {"Bytes = 1-2 , 4-5", 10, kPartial, {{1, 2}, {4, 5}}},        // blanks, unit in any case
      {"bytes=1-2,,4-5,", 10, kPartial, {{1, 2}, {4, 5}}},          // empty list elements
      {"bytes=8-9,0-1", 10, kPartial, {{8, 9}, {0, 1}}},            // the order asked
      {"bytes=5-6,20-30", 10, kPartial, {{5, 6}}},                  // unsatisfiable one dropped
      {"bytes=1000-", 1000, kUnsatisfiable, {}},
      {"bytes=-0", 1000, kUnsatisfiable, {}},
      {"bytes=0-", 0, kUnsatisfiable, {}},  // an empty file has no byte
      {"bytes=-1", 0, kUnsatisfiable, {}},
      {"bytes=99999999999999999999-", 10, kUnsatisfiable, {}},
      // Ignored: the whole representation.
      {"", 1000, kWhole, {}},
      {"bytes=", 1000, kWhole, {}},
      {"items=0-1", 1000, kWhole, {}},
      {"bytes 0-1", 1000, kWhole, {}},
      {"bytes=5-2", 1000, kWhole, {}},
      {"bytes=a-b", 1000, kWhole, {}},
      {"bytes=1-2-3", 1000, kWhole, {}},
      {"bytes=+1-2", 1000, kWhole, {}},
      {"bytes=-", 1000, kWhole, {}},
      {"bytes=0-1,x", 1000, kWhole, {}},
      // Overlapping ranges would send the same bytes again and again.
      {"bytes=0-5,3-8", 1000, kWhole, {}},
      {"bytes=0-,0-", 1000, kWhole, {}},
      {"bytes=-10,990-", 1000, kWhole, {}},
      {"bytes=5-9,0-5", 1000, kWhole, {}},
      {"bytes=0-4,5-9", 1000, kPartial, {{0, 4}, {5, 9}}},  // adjacent is not overlapping
  };
  // Each expectation streams the header value, so a failure shows which row broke.
  for (const Case& c : cases) {
    const TKvRangeSelection selection = SelectByteRanges(c.value, c.size);
    EXPECT_EQ(selection.Verdict, c.verdict) << c.value;
    EXPECT_EQ(selection.Ranges, c.ranges) << c.value;
  }
}

// A list of exactly KvMaxByteRanges ranges is served in full. One range more makes the server
// ignore the header and send the whole representation, instead of cutting the list short.
TEST(ByteRanges, ServesAtMostTheLimitOfRangesAsAsked) {
  const TKvRangeSelection at_limit = SelectByteRanges(ListOf(KvMaxByteRanges, 10), 1000);
  EXPECT_EQ(at_limit.Verdict, kPartial);
  EXPECT_EQ(at_limit.Ranges.size(), KvMaxByteRanges);
  EXPECT_EQ(SelectByteRanges(ListOf(KvMaxByteRanges + 1, 10), 1000).Verdict, kWhole);
  // A long list costs its length once, however many ranges it names.
  EXPECT_EQ(SelectByteRanges(ListOf(100000, 1), 1000).Verdict, kWhole);
}

// A strong comparison refuses W/ tags even when the opaque part is equal, while a weak one accepts
// them. "*" matches in both modes, but an unquoted, unclosed or empty tag matches in neither.
TEST(EntityTags, ListsMatchStronglyOrWeakly) {
  const std::string tag = "\"abc-1\"";
  struct Case {
    std::string list;
    bool strong, weak;
  } cases[] = {
      {"\"abc-1\"", true, true},
      {"W/\"abc-1\"", false, true},
      {"\"x\", \"abc-1\"", true, true},
      {"\"x\",W/\"abc-1\"", false, true},
      {" * ", true, true},
      {"\"abc-2\"", false, false},
      {"abc-1", false, false},                // not quoted
      {"\"abc-1", false, false},              // unclosed
      {"\"a\"b\", \"abc-1\"", false, false},  // a broken element ends the list
      {"\"\"", false, false},
      {"", false, false},
      {"w/\"abc-1\"", false, false},  // the weak prefix is case-sensitive
  };
  for (const Case& c : cases) {
    // The same list is checked once strongly (true) and once weakly (false) against the one tag.
    EXPECT_EQ(EntityTagListMatches(c.list, tag, true), c.strong) << c.list;
    EXPECT_EQ(EntityTagListMatches(c.list, tag, false), c.weak) << c.list;
  }
}

// The rows cover the IMF-fixdate, obsolete RFC 850 and asctime forms, and a numeric zone that is
// taken off to reach UTC. Text that is not a date gives -1.
TEST(HttpDates, ReadTheThreeFormsAndZones) {
  const std::int64_t when = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string text;
    std::int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", when},
      {"Sunday, 06-Nov-94 08:49:37 GMT", when},
      {"Sun Nov  6 08:49:37 1994", when},
      {"Sun, 06 Nov 1994 10:49:37 +0200", when},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", -1},
      {"yesterday", -1},
      {"\"abc\"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpDateToUnix(c.text), c.seconds) << c.text;
}

// If-Range takes one strong tag or a date. The date must equal last_modified to the second, so one
// second either way fails, and a last_modified of -1 lets no date match. A list, a weak tag, "*"
// and empty text never match.
TEST(IfRange, MatchesAStrongTagOrTheExactDate) {
  const std::string tag = "\"t1\"";
  const std::int64_t modified = 784111777;
  struct Case {
    std::string value;
    std::int64_t last_modified;
    bool matches;
  } cases[] = {
      {"\"t1\"", modified, true},
      {"\"t2\"", modified, false},
      {"W/\"t1\"", modified, false},
      {"\"t1\", \"t2\"", modified, false},  // one tag, not a list
      {"Sun, 06 Nov 1994 08:49:37 GMT", modified, true},
      {"Sun, 06 Nov 1994 08:49:38 GMT", modified, false},
      {"Sun, 06 Nov 1994 08:49:36 GMT", modified, false},
      {"Sun, 06 Nov 1994 08:49:37 GMT", -1, false},  // no strong date
      {"", modified, false},
      {"*", modified, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IfRangeMatches(c.value, tag, c.last_modified), c.matches) << c.value;
  }
}

// A weight of zero refuses a coding, and "x-gzip" counts as gzip. "*" covers every coding that is
// not named elsewhere, so "*, gzip;q=0" refuses gzip but still accepts br. Names must match whole,
// so "gzipx" is not gzip.
TEST(AcceptEncoding, AcceptsNamedOrStarredCodingsWithAWeight) {
  struct Case {
    std::string value;
    bool gzip, br;
  } cases[] = {
      {"gzip, deflate, br", true, true},
      {"GZIP", true, false},
      {"x-gzip", true, false},
      {"gzip;q=0", false, false},
      {"gzip; q=0.000, br;q=0.5", false, true},
      {"gzip;q=0.001", true, false},
      {"gzip;q=1.0", true, false},
      {"*", true, true},
      {"*;q=0", false, false},
      {"*, gzip;q=0", false, true},
      {"br;q=0, *", true, false},
      {"identity", false, false},
      {"gzipx, xbr", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptsContentCoding(c.value, "gzip"), c.gzip) << c.value;
    EXPECT_EQ(AcceptsContentCoding(c.value, "br"), c.br) << c.value;
  }
}

}  // namespace
}  // namespace kiv
