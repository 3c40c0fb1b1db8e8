/*
 * Implements the first-in-first-out byte queue: the held bytes lie in Storage_ from HeadOffset_
 * for ByteCount_ bytes. Appends write behind them and takes only advance HeadOffset_. AppendBytes
 * and AppendFromFile first move the held bytes down to offset 0 so they can write at ByteCount_.
 * Every take ends in DropHead, which moves the head, compacts and shrinks once enough taken bytes
 * pile up, and then fires OnBytesTaken. Find and its two wrappers search the held bytes through
 * View.
 */
#include "io/buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "net/socket_stack.h"
#include "rtl/recycled.h"

namespace kiv {

TKvBuffer::TKvBuffer() {
  // Paired with ReleaseStack in the destructor; copying is deleted, so each buffer releases
  // exactly what it acquired.
  TKvStack::AcquireStack();
}

TKvBuffer::TKvBuffer(TKvBytesTakenEvent AOnBytesTaken) : OnBytesTaken(std::move(AOnBytesTaken)) {
  TKvStack::AcquireStack();
}

TKvBuffer::~TKvBuffer() {
  TKvStack::ReleaseStack();
}

// Resets both indices, so the buffer reads as empty whatever RecycleBytes leaves in Storage_.
void TKvBuffer::ClearAll() {
  rtl::RecycleBytes(Storage_);
  HeadOffset_ = 0;
  ByteCount_ = 0;
}

void TKvBuffer::AppendBytes(TBytes ABytes) {
  const auto length = static_cast<std::int64_t>(ABytes.size());
  // Checked in 64 bits before anything changes, so held plus new bytes must fit an int32: with
  // 2147483000 held, 647 more fit and 648 raise.
  EKvTooMuchDataInBuffer::RaiseIfTrue(
      length > std::numeric_limits<std::int32_t>::max() - static_cast<std::int64_t>(ByteCount_),
      rs::TooMuchDataInBuffer);
  if (length == 0) return;
  // An empty buffer adopts the moved-in array as its storage, with the view starting at its first
  // byte.
  if (ByteCount_ == 0) {
    HeadOffset_ = 0;
    Storage_ = std::move(ABytes);
    ByteCount_ = static_cast<std::int32_t>(length);
    return;
  }
  // Moves the held bytes down to offset 0 first, because the copy below writes at Storage_ +
  // ByteCount_ and would otherwise land on held bytes that start at HeadOffset_.
  CompactStorage(false);
  if (length > StorageLength() - ByteCount_) {
    // Grows to what is needed plus one GrowthStep_ to spare: with 100 held in 2048 bytes of
    // storage, appending 3000 resizes it to 5148.
    Storage_.resize(static_cast<std::size_t>(ByteCount_ + length + GrowthStep_));
  }
  std::memcpy(Storage_.data() + ByteCount_, ABytes.data(), static_cast<std::size_t>(length));
  ByteCount_ += static_cast<std::int32_t>(length);
}

std::int64_t TKvBuffer::AppendFromFile(int AFile, std::int64_t AOffset, std::int32_t ACount) {
  EKvTooMuchDataInBuffer::RaiseIfTrue(
      ACount > std::numeric_limits<std::int32_t>::max() - ByteCount_, rs::TooMuchDataInBuffer);
  // A count of zero or less reads nothing and answers 0, just as at the end of the file.
  if (ACount <= 0) return 0;
  if (ByteCount_ == 0) {
    HeadOffset_ = 0;
  } else {
    CompactStorage(false);
  }
  // Exactly what the read may fill: the block is usually handed over whole next.
  const auto end = static_cast<std::size_t>(ByteCount_) + static_cast<std::size_t>(ACount);
  if (Storage_.size() < end) Storage_.resize(end);
  ssize_t got;
  // pread leaves the descriptor's file position alone. An interrupted call is retried, and any
  // other failure answers -1 with errno set.
  do {
    got = pread(AFile, Storage_.data() + ByteCount_, static_cast<std::size_t>(ACount),
                static_cast<off_t>(AOffset));
  } while (got < 0 && errno == EINTR);
  // Only a positive result counts. Storage bytes past a short read stay outside ByteCount_.
  if (got > 0) ByteCount_ += static_cast<std::int32_t>(got);
  return got;
}

// Only DropHead asks to shrink; the appends pass false because they are about to fill the room.
void TKvBuffer::CompactStorage(bool AMayShrink) {
  if (HeadOffset_ > 0) {
    std::memmove(Storage_.data(), Storage_.data() + HeadOffset_,
                 static_cast<std::size_t>(ByteCount_));
    HeadOffset_ = 0;
  }
  // Shrinks only when more than GrowthStep_ bytes are free, down to the held bytes plus one step:
  // 10 held in 8192 bytes of storage become 2058.
  if (AMayShrink && StorageLength() - ByteCount_ > GrowthStep_) {
    Storage_.resize(static_cast<std::size_t>(ByteCount_ + GrowthStep_));
    Storage_.shrink_to_fit();
  }
}

void TKvBuffer::DropHead(std::int32_t ACount) {
  // Taking all or more clears the buffer, which also resets HeadOffset_. The callback still gets
  // ACount as passed, even when it exceeds what was held.
  if (ACount >= ByteCount_) {
    ClearAll();
  } else {
    HeadOffset_ += ACount;
    ByteCount_ -= ACount;
    // Past a growth step of taken bytes the held ones move down, but not before
    // the taken bytes are a 32nd of the held ones: a large buffer taken from in
    // small pieces (a body of tiny chunks that came whole) would otherwise be
    // moved once per growth step, in time square to its size.
    if (HeadOffset_ > GrowthStep_ && HeadOffset_ >= ByteCount_ / 32) CompactStorage(true);
  }
  // Fires after the indices have moved, so the handler sees the buffer without the taken bytes.
  if (OnBytesTaken) OnBytesTaken(*this, ACount);
}

void TKvBuffer::CheckEnough(std::int32_t ACount) const {
  if (ACount > ByteCount_) {
    EKvNotEnoughDataInBuffer::RaiseNew(std::string(rs::NotEnoughDataInBuffer) +
                                       TKvSysLinux::FormatEnglish(" (%d/%d)", ACount, ByteCount_));
  }
}

void TKvBuffer::TakeBytes(TBytes& VDest, std::int32_t ACount, bool AAppend) {
  // -1 stands for every held byte; any other count below 1 does nothing.
  if (ACount == -1) ACount = ByteCount_;
  if (ACount <= 0) return;
  CheckEnough(ACount);
  std::size_t at = 0;
  if (AAppend) {
    at = VDest.size();
    VDest.resize(at + static_cast<std::size_t>(ACount));
  } else if (VDest.size() < static_cast<std::size_t>(ACount)) {
    VDest.resize(static_cast<std::size_t>(ACount));
  }
  // Copies before DropHead, which may compact and move the bytes at Storage_ + HeadOffset_.
  std::memcpy(VDest.data() + at, Storage_.data() + HeadOffset_, static_cast<std::size_t>(ACount));
  DropHead(ACount);
}

std::string TKvBuffer::TakeText(std::int32_t ACount) {
  if (ACount == -1) ACount = ByteCount_;
  if (ACount < 1) return {};
  CheckEnough(ACount);
  // Built before DropHead because any change of the buffer invalidates View().
  std::string text(View().substr(0, static_cast<std::size_t>(ACount)));
  DropHead(ACount);
  return text;
}

void TKvBuffer::TakeToStream(rtl::Stream& AStream, std::int32_t ACount) {
  if (ACount == -1) ACount = ByteCount_;
  CheckEnough(ACount);
  if (ACount <= 0) return;
  // Straight from the head: moving the held bytes down first would cost their
  // whole length on every take.
  AStream.WriteBuffer(Storage_.data() + HeadOffset_, ACount);
  DropHead(ACount);
}

TBytes TKvBuffer::ExtractAll() {
  TBytes bytes;
  const std::int32_t count = ByteCount_;
  if (count <= 0) return bytes;
  // With the head at 0, the storage is trimmed to the held bytes and moved out whole; the DropHead
  // below then clears the buffer.
  if (HeadOffset_ == 0) {
    Storage_.resize(static_cast<std::size_t>(count));
    bytes = std::move(Storage_);
  } else {
    const auto head = Storage_.begin() + HeadOffset_;
    bytes.assign(head, head + count);
  }
  DropHead(count);
  return bytes;
}

std::int32_t TKvBuffer::Find(std::string_view APattern, std::int32_t AStart) const {
  if (ByteCount_ <= 0) return -1;
  EKvException::RaiseIfTrue(APattern.empty(), rs::BufferMissingTerminator);
  // AStart must point at a held byte, 0 to ByteCount_ - 1: with 10 bytes held, a start of 10
  // raises.
  EKvException::RaiseIfTrue(AStart < 0 || AStart > ByteCount_ - 1, rs::BufferInvalidStartPos);
  const std::size_t hit = View().find(APattern, static_cast<std::size_t>(AStart));
  return hit == std::string_view::npos ? -1 : static_cast<std::int32_t>(hit);
}

std::int32_t TKvBuffer::FindBytes(const TBytes& APattern, std::int32_t AStart) const {
  return Find({reinterpret_cast<const char*>(APattern.data()), APattern.size()}, AStart);
}

std::int32_t TKvBuffer::FindText(std::string_view AText, std::int32_t AStart) const {
  return Find(AText, AStart);
}

}  // namespace kiv
