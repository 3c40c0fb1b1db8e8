#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_list.h"

namespace kiv {

// Parts one form body may hold by default: far more files than a person picks
// at once, and a bound on the work a body of empty parts makes.
inline constexpr std::int32_t KvMultipartDefaultMaxParts = 1000;
// Bytes of one part's head by default, its line ends and the empty line
// included: a browser's is a few hundred, with a long file name.
inline constexpr std::int32_t KvMultipartDefaultMaxPartHeadSize = 8 * 1024;
// Bytes of the whole body by default (as the server's body limit); 0 or less
// means no limit.
inline constexpr std::int64_t KvMultipartDefaultMaxTotalSize = 8 * 1024 * 1024;

struct TKvMultipartSettings {
  std::int32_t MaximumParts = KvMultipartDefaultMaxParts;
  std::int32_t MaximumPartHeadSize = KvMultipartDefaultMaxPartHeadSize;
  std::int64_t MaximumTotalSize = KvMultipartDefaultMaxTotalSize;
};

// The boundary a "multipart/form-data" content type names, unquoted; empty
// when the type is another or the boundary is missing or not a valid one (1
// to 70 of the characters a boundary may hold, not ending in a blank).
std::string MultipartBoundaryOf(std::string_view AContentType);

// What one part's head says, its headers checked.
struct TKvMultipartPart {
  TKvHeaderList Headers;  // "Name: value" lines as sent
  std::string Name;       // the form field's name
  // The name the client gave its file, as sent: data, never a path to use.
  std::string FileName;
  bool HasFileName = false;  // a "filename" parameter was there (it may be empty)
  std::string ContentType;
};

enum class TKvMultipartEvent {
  meNeedMore,   // everything offered was taken; offer more
  mePartBegin,  // a part's head is whole: Part() tells of it
  mePartData,   // Data() holds the next bytes of the current part's content
  mePartEnd,    // the current part's content is whole
  meDone,       // the closing delimiter came; what follows it is passed over
  meFailed,     // the body breaks the format or a limit: FailureStatus(), FailureReason()
};

// Reads a multipart/form-data body apart from any I/O: the caller offers the
// bytes it has, in pieces of any size split anywhere, and the reader takes
// what it can and says what came of it. Content bytes are handed out as they
// come, never collected: a delimiter split between two offers is remembered as
// how much of it matched, so nothing of the input stays with the caller and
// the reader holds at most one part's head. Bounds the parts, each part's head
// and the whole body (TKvMultipartSettings). After a failure, or once done, it
// takes every byte offered and reports only that.
//
// One request's; not thread-safe.
class TKvMultipartReader {
 public:
  // ABoundary as MultipartBoundaryOf gives it (KV_CHECK: not empty).
  TKvMultipartReader(std::string_view ABoundary, const TKvMultipartSettings& ASettings = {});

  // Reads from the front of AInput up to the next event; VConsumed tells how
  // many bytes it took (the caller offers the rest again).
  TKvMultipartEvent Read(std::string_view AInput, std::size_t& VConsumed);
  // The body has ended: meDone when the closing delimiter came, else meFailed
  // (400: a body cut short, or one without any delimiter).
  TKvMultipartEvent Finish();

  // After mePartBegin, until the next part begins.
  const TKvMultipartPart& Part() const { return Part_; }
  // After mePartData: the bytes, valid until the next call (they lie in the
  // input offered, or in the reader when they were taken for a delimiter).
  std::string_view Data() const { return Data_; }
  // Parts begun so far.
  std::int32_t PartCount() const { return PartCount_; }
  bool Done() const { return Stage_ == TStage::stDone; }
  bool Failed() const { return Stage_ == TStage::stFailed; }
  // After meFailed: 400 for a malformed body, 413 past a limit; and why.
  std::int32_t FailureStatus() const { return FailureStatus_; }
  const std::string& FailureReason() const { return FailureReason_; }

 private:
  enum class TStage {
    stPreamble,  // before the first delimiter: passed over
    stContent,   // a part's content, up to the next delimiter
    stAfter,     // after a delimiter's boundary: "--", or padding and CRLF
    stHead,      // a part's header lines
    stDone,
    stFailed,
  };

  TKvMultipartEvent Fail(std::int32_t AStatus, const char* AReason);
  // Scans content (or the preamble) for the delimiter.
  TKvMultipartEvent ReadContent(std::string_view AInput, std::size_t& VConsumed);
  // A whole delimiter was read: the part before it (if any) ends.
  TKvMultipartEvent EndDelimiter();
  TKvMultipartEvent ReadAfterDelimiter(std::string_view AInput, std::size_t& VConsumed);
  TKvMultipartEvent ReadHead(std::string_view AInput, std::size_t& VConsumed);
  // Checks the collected head and fills Part_.
  TKvMultipartEvent BeginPart();

  TKvMultipartSettings Settings_;
  // CRLF "--" boundary: the only CR in it is its first byte, so a match that
  // fails can only restart at a later CR of the input, never inside the part
  // that matched, and the bytes that did match are this text's prefix.
  std::string Delimiter_;
  TStage Stage_ = TStage::stPreamble;
  std::size_t Matched_ = 0;  // bytes of the delimiter matched at the end of the last offer
  // After a delimiter: 0 at its end, 1 after one '-', 2 in padding, 3 after CR.
  int After_ = 0;
  std::size_t Padding_ = 0;
  bool InPart_ = false;
  std::string Head_;
  TKvMultipartPart Part_;
  std::string_view Data_;
  std::int32_t PartCount_ = 0;
  std::int64_t Total_ = 0;
  std::int32_t FailureStatus_ = 0;
  std::string FailureReason_;
};

}  // namespace kiv
