#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The request headers that make a GET conditional or partial (Range, If-Range,
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since) and the
// content codings a client accepts, read as plain functions over header values.
// They take text and answer values, never raise, and cost time in proportion to
// the value's length; any thread may call them.
namespace kiv {

// Ranges one Range header may ask for. A request for more is answered with the
// whole representation: a list of hundreds of tiny ranges would cost a part
// header for every few bytes sent.
inline constexpr std::size_t KvMaxByteRanges = 16;

// Bytes First to Last of a representation, both counted from 0 and included.
struct TKvByteRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;

  std::int64_t Length() const { return Last - First + 1; }
  bool operator==(const TKvByteRange&) const = default;
};

enum class TKvRangeVerdict {
  rvWhole,          // no usable Range: send the whole representation (200)
  rvPartial,        // send Ranges (206)
  rvUnsatisfiable,  // no range lies inside the representation (416)
};

struct TKvRangeSelection {
  TKvRangeVerdict Verdict = TKvRangeVerdict::rvWhole;
  // With rvPartial: the satisfiable ranges in the order asked, each inside the
  // representation, none overlapping another, at most KvMaxByteRanges.
  std::vector<TKvByteRange> Ranges;
};

// Reads a Range value ("bytes=0-99, 200-, -50") against a representation of
// ASize bytes. A last position past the end is cut to the end; a suffix range
// longer than the representation covers it whole; ranges that start at or past
// the end are dropped, and when every range is dropped the answer is
// rvUnsatisfiable. The whole representation is the answer for a unit other
// than "bytes", a value that breaks the syntax, more than KvMaxByteRanges
// ranges, or ranges that overlap: serving those as asked would send some bytes
// many times over.
TKvRangeSelection SelectByteRanges(std::string_view AValue, std::int64_t ASize);

// Whether an If-Match or If-None-Match value matches the current entity tag
// AETag (a quoted strong tag, as the server makes them). "*" matches any
// representation. The strong comparison (If-Match) never matches a weak tag
// ("W/..."); the weak one (If-None-Match) compares the quoted parts only. A
// list element that breaks the syntax ends the list without a match.
bool EntityTagListMatches(std::string_view AValue, std::string_view AETag, bool AStrongComparison);

// Seconds since the Unix epoch of an HTTP date (IMF-fixdate, or the obsolete
// RFC 850 and asctime forms; a numeric zone is taken off), or -1 for a value
// that is not a date.
std::int64_t HttpDateToUnix(std::string_view AText);

// Whether an If-Range value lets the ranges be served: an entity tag that is
// strongly equal to AETag, or a date exactly equal to ALastModified (seconds
// since the epoch). A weak tag never does; ALastModified below 0 (no date that
// can serve as a strong validator) lets no date match.
bool IfRangeMatches(std::string_view AValue, std::string_view AETag, std::int64_t ALastModified);

// Whether an Accept-Encoding value accepts the content coding ACoding ("gzip",
// "br"): named with a non-zero weight, or covered by "*" with one and not named
// with weight 0. "x-gzip" stands for "gzip".
bool AcceptsContentCoding(std::string_view AValue, std::string_view ACoding);

}  // namespace kiv
