#include "http2/stream_io_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/exceptions.h"
#include "core/messages.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// Fields that only mean something to one HTTP/1.1 connection; HTTP/2 forbids
// them in a head.
bool IsConnectionField(std::string_view AName) {
  for (const std::string_view name :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (AName == name) return true;
  }
  return false;
}

}  // namespace

void TKvHTTP2StreamIOHandler::OpenIO() {
  TKvIOHandler::OpenIO();
  SetSendsWithoutWaiting(true);
}

std::int64_t TKvHTTP2StreamIOHandler::ClockMilliseconds() const {
  return ClockOf_ != nullptr ? ClockOf_->ClockMilliseconds() : TKvIOHandler::ClockMilliseconds();
}

void TKvHTTP2StreamIOHandler::SendDirect(TBytes& VBytes) {
  try {
    TKvIOHandler::SendDirect(VBytes);
  } catch (...) {
    WriteFailed_ = true;
    throw;
  }
}

void TKvHTTP2StreamIOHandler::SendFileRange(int AFileDescriptor, std::int64_t AOffset,
                                            std::int64_t ACount) {
  try {
    TKvIOHandler::SendFileRange(AFileDescriptor, AOffset, ACount);
  } catch (...) {
    WriteFailed_ = true;
    throw;
  }
}

std::int32_t TKvHTTP2StreamIOHandler::FillFromSource(bool /*ARaiseIfDisconnected*/,
                                                     std::int32_t /*ATimeout*/,
                                                     bool /*ARaiseOnTimeout*/) {
  if (FillsWithoutWaiting() && IsOpen()) return -1;
  MarkClosedGracefully();
  return 0;
}

bool TKvHTTP2StreamIOHandler::WaitWritable(std::int32_t ATimeout) {
  // The wait runs on the thread that also sends this stream's frames: without
  // the connection's help it would wait for itself.
  if (!IsOpen() || !OnWaitForPeer || !OnWaitForPeer(ATimeout)) {
    EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
  }
  return true;
}

void TKvHTTP2StreamIOHandler::ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) {
  RaiseIfGone(!IsOpen(), ARaise, AIgnoreBuffer);
}

std::int32_t TKvHTTP2StreamIOHandler::WriteWithoutWaiting(const std::uint8_t* ABytes,
                                                          std::int32_t ACount) {
  if (!HeadDone_) {
    // The head is taken up to its empty line, and no further: a body written
    // with it is not copied here.
    const std::string_view bytes(reinterpret_cast<const char*>(ABytes),
                                 static_cast<std::size_t>(ACount));
    const std::size_t kept = Head_.size();
    if (kept > 0) {
      // The empty line may begin in what came before.
      Head_.append(bytes.substr(0, 3));
      const std::size_t end = Head_.find("\r\n\r\n", kept >= 3 ? kept - 3 : 0);
      if (end != std::string::npos) {
        Head_.resize(end + 4);
        ReadHead();
        return static_cast<std::int32_t>(end + 4 - kept);
      }
      Head_.resize(kept);
    }
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      Head_.append(bytes);
      return ACount;
    }
    Head_.append(bytes.substr(0, end + 4));
    ReadHead();
    return static_cast<std::int32_t>(end + 4);
  }
  if (Room_ == nullptr || RoomLeft_ == 0) return 0;
  const std::size_t count = std::min(RoomLeft_, static_cast<std::size_t>(ACount));
  Room_->insert(Room_->end(), ABytes, ABytes + count);
  RoomLeft_ -= count;
  return static_cast<std::int32_t>(count);
}

std::int64_t TKvHTTP2StreamIOHandler::WriteFileWithoutWaiting(int AFile, std::int64_t AOffset,
                                                              std::int64_t ACount) {
  // Outside a Take the range is queued as it is, and read when the peer's
  // window has room for it.
  if (Room_ == nullptr || RoomLeft_ == 0 || ACount <= 0) return -1;
  const std::size_t count = std::min(RoomLeft_, static_cast<std::size_t>(ACount));
  const std::size_t at = Room_->size();
  Room_->resize(at + count);
  ssize_t got;
  do {
    got = pread(AFile, Room_->data() + at, count, static_cast<off_t>(AOffset));
  } while (got < 0 && errno == EINTR);
  Room_->resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got < 0) EKvException::RaiseNew(std::strerror(errno));
  RoomLeft_ -= static_cast<std::size_t>(got);
  return got;
}

void TKvHTTP2StreamIOHandler::ReadHead() {
  HeadDone_ = true;
  // The fields are views of the head's own bytes, the names lower-cased where
  // they stand: the head is kept, and nothing is copied again.
  char* const text = Head_.data();
  std::string_view head(Head_);
  std::size_t end = head.find("\r\n");
  // "HTTP/1.1 200 OK"
  const std::string_view status_line = head.substr(0, end);
  if (status_line.size() >= 12) {
    Status_ = rtl::StrToIntDef(status_line.substr(9, 3), 0);
  }
  const auto [status_end, error] = std::to_chars(StatusText_, std::end(StatusText_), Status_);
  StatusLength_ = error == std::errc() ? static_cast<std::size_t>(status_end - StatusText_) : 0;
  head.remove_prefix(end + 2);
  while ((end = head.find("\r\n")) != std::string_view::npos && end > 0) {
    char* const line = text + (head.data() - text);
    const std::string_view rest = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    for (std::size_t i = 0; i < colon; ++i) line[i] = rtl::AsciiLower(line[i]);
    const std::string_view name(line, colon);
    if (IsConnectionField(name)) continue;
    Fields_.emplace_back(name, rtl::TrimView(rest.substr(colon + 1)));
  }
}

bool TKvHTTP2StreamIOHandler::HeadDone() {
  if (!HeadDone_) FlushOutput();
  return HeadDone_;
}

std::size_t TKvHTTP2StreamIOHandler::Take(TBytes& VBytes, std::size_t AMax, bool& VEnd) {
  Room_ = &VBytes;
  RoomLeft_ = AMax;
  struct TEndTake {
    TKvHTTP2StreamIOHandler& Handler;
    ~TEndTake() { Handler.Room_ = nullptr; }
  } end_take{*this};
  VEnd = FlushOutput();
  const std::size_t taken = AMax - RoomLeft_;
  BodyTaken_ += static_cast<std::int64_t>(taken);
  return taken;
}

}  // namespace kiv
