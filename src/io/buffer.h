#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rtl/bytes.h"
#include "rtl/stream.h"

namespace kiv {

// The first-in-first-out byte queue behind every connection: received chunks are
// appended at the end, lines and blocks are taken from the head. Built for that
// pattern: a chunk appended to an empty buffer becomes the storage without a copy;
// growth leaves GrowthStep spare bytes; taking from the head only moves an index,
// and the held bytes move down once more than GrowthStep taken bytes pile up.
//
// Holds a registration with the socket stack for its lifetime. No lock: a buffer
// belongs to one I/O handler and the thread serving its connection.
class TKvBuffer {
 public:
  using TKvBytesTakenEvent = std::function<void(TKvBuffer& ABuffer, std::int32_t ACount)>;

  TKvBuffer();
  explicit TKvBuffer(TKvBytesTakenEvent AOnBytesTaken);
  ~TKvBuffer();
  TKvBuffer(const TKvBuffer&) = delete;
  TKvBuffer& operator=(const TKvBuffer&) = delete;

  std::int32_t ByteCount() const { return ByteCount_; }
  std::int32_t StorageLength() const { return static_cast<std::int32_t>(Storage_.size()); }
  std::int32_t HeadOffset() const { return HeadOffset_; }
  std::int32_t GrowthStep() const { return GrowthStep_; }
  // The held bytes, valid until the next change of the buffer.
  std::string_view View() const {
    return {reinterpret_cast<const char*>(Storage_.data()) + HeadOffset_,
            static_cast<std::size_t>(ByteCount_)};
  }

  void ClearAll();
  // Adds the bytes at the end. An empty buffer takes the array over without a copy
  // (pass it with std::move). Raises EKvTooMuchDataInBuffer past 2147483647 bytes.
  void AppendBytes(TBytes ABytes);
  // Reads up to ACount bytes of a file from AOffset (pread) straight behind the
  // held bytes, without a block of its own to copy from; answers what the read
  // answered (-1 with errno set, 0 at the file's end). Raises as AppendBytes.
  std::int64_t AppendFromFile(int AFile, std::int64_t AOffset, std::int32_t ACount);
  // Removes ACount bytes (-1: all) from the head into VDest: behind its contents
  // with AAppend, else at its start (growing it when shorter, never shrinking it).
  // Raises EKvNotEnoughDataInBuffer "Not enough data in buffer. (wanted/held)".
  void TakeBytes(TBytes& VDest, std::int32_t ACount, bool AAppend);
  // Removes ACount bytes (-1: all) as text; a count below 1 removes nothing.
  std::string TakeText(std::int32_t ACount);
  void TakeToStream(rtl::Stream& AStream, std::int32_t ACount);
  // Removes every held byte and answers them as one array. When they start at the
  // beginning of the storage, the storage itself is handed over without a copy.
  TBytes ExtractAll();
  void DropHead(std::int32_t ACount);
  // First position, relative to the head, at or after AStart where the pattern
  // begins, or -1. An empty buffer answers -1 without checking the arguments.
  std::int32_t FindBytes(const TBytes& APattern, std::int32_t AStart) const;
  std::int32_t FindText(std::string_view AText, std::int32_t AStart) const;

  TKvBytesTakenEvent OnBytesTaken;

 private:
  void CompactStorage(bool AMayShrink);
  void CheckEnough(std::int32_t ACount) const;
  std::int32_t Find(std::string_view APattern, std::int32_t AStart) const;

  TBytes Storage_;
  std::int32_t GrowthStep_ = 2048;
  std::int32_t HeadOffset_ = 0;
  std::int32_t ByteCount_ = 0;
};

}  // namespace kiv
