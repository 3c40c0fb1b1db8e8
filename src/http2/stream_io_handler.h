#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/io_handler.h"

namespace kiv {

// What one HTTP/2 stream's answer wrote, turned back into parts: the status
// and header fields of the head the response composed, and its body bytes as
// the stream's window lets them be taken.
//
// The response object writes an HTTP/1.1 head and body on its connection's
// handler, as it does for every protocol; on a stream that handler is this
// one. Its sends never wait: what is written stays in the handler's output
// queue (bytes moved in without a copy, a file as a range of its own, a
// source pulled piece by piece) and the HTTP/2 connection takes it a window
// at a time (Take) straight into the bytes it sends, so a file goes out in
// window-sized pieces read from the file into the DATA frame, never whole in
// memory. Past the output limit a producer that writes piece after piece
// waits as on any connection, and the wait is the HTTP/2 connection's
// (OnWaitForPeer): it sends and reads meanwhile. Owned by the
// stream's connection object; used by the thread that drives the HTTP/2
// connection.
class TKvHTTP2StreamIOHandler : public TKvIOHandler {
 public:
  using TKvIOHandler::TKvIOHandler;

  // The connection it stands for is secure (TLS): handlers that ask get the
  // real connection's answer.
  void SetSecure(bool AValue) { Secure_ = AValue; }
  bool IsSecure() const override { return Secure_; }
  std::string ApplicationProtocol() const override { return "h2"; }
  // The stream's end (END_STREAM) ends the answer.
  bool EndsEachMessage() const override { return true; }
  // The time limits of a stream run on its connection's clock (borrowed: the
  // connection's handler outlives its streams).
  void SetClockOf(const TKvIOHandler* AIO) { ClockOf_ = AIO; }
  std::int64_t ClockMilliseconds() const override;

  // A write failed (the peer took nothing within the send limit, or the
  // stream closed): the answer is cut short, whatever the handler did next.
  bool WriteFailed() const { return WriteFailed_; }
  void SendDirect(TBytes& VBytes) override;
  void SendFileRange(int AFileDescriptor, std::int64_t AOffset, std::int64_t ACount) override;

  // Opens the handler for the answer's bytes: sends never wait from here on,
  // up to the output limit.
  void OpenIO() override;

  // Makes progress for a producer that found the queue past its limit, up to
  // ATimeout ms (-2: no limit): answers false when the stream cannot go on
  // (the producer's write then fails). Set by the HTTP/2 connection.
  std::function<bool(std::int32_t ATimeout)> OnWaitForPeer;

  // Whether the head has come whole; Status and Fields are valid then.
  bool HeadDone();
  std::int32_t Status() const { return Status_; }
  // The status in digits, as the ":status" field has it.
  std::string_view StatusText() const { return {StatusText_, StatusLength_}; }
  // Header fields of the head, names in lower case, those that only mean
  // something to an HTTP/1.1 connection left out: views of the head's bytes,
  // valid as long as the handler.
  const std::vector<std::pair<std::string_view, std::string_view>>& Fields() const {
    return Fields_;
  }

  // Up to AMax body bytes appended to VBytes; answers the count, and sets VEnd
  // once the body has no more. Raises when the file or the source fails (what
  // was appended before stays).
  std::size_t Take(TBytes& VBytes, std::size_t AMax, bool& VEnd);
  // Body bytes handed out so far.
  std::int64_t BodyTaken() const { return BodyTaken_; }

  // No request bytes arrive here: the stream's body goes straight to the
  // request's body stream. A reader finds the input ended, unless it asked
  // not to wait (a streamed answer's writer looking for its client): then
  // nothing has come.
  std::int32_t FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                              bool ARaiseOnTimeout) override;
  void ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) override;
  void PollSource(std::int32_t /*ATimeout*/) override {}
  bool WaitReadable(std::int32_t /*ATimeout*/) override { return false; }

 protected:
  std::int32_t WriteWithoutWaiting(const std::uint8_t* ABytes, std::int32_t ACount) override;
  // A queued file's range is read into the room of the current Take.
  std::int64_t WriteFileWithoutWaiting(int AFile, std::int64_t AOffset,
                                       std::int64_t ACount) override;
  bool WaitWritable(std::int32_t ATimeout) override;

 private:
  // Splits the composed head into status and fields.
  void ReadHead();

  bool Secure_ = false;
  const TKvIOHandler* ClockOf_ = nullptr;
  bool WriteFailed_ = false;
  std::string Head_;  // the head's bytes: what Fields_ views
  bool HeadDone_ = false;
  std::int32_t Status_ = 0;
  char StatusText_[12] = {};
  std::size_t StatusLength_ = 0;
  std::vector<std::pair<std::string_view, std::string_view>> Fields_;
  // Where the current Take appends body bytes (borrowed for its length), and
  // how many more it takes.
  TBytes* Room_ = nullptr;
  std::size_t RoomLeft_ = 0;
  std::int64_t BodyTaken_ = 0;
};

}  // namespace kiv
