#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/exceptions.h"

namespace kiv {

// One answer the server made, as an access log records it. The server fills it
// after each answer (refusals included) and hands it to its OnAccess event.
struct TKvHTTPAccessRecord {
  std::string PeerAddress;
  // The Basic user name; empty when none.
  std::string User;
  // The request line as received; empty when none arrived whole.
  std::string RequestLine;
  std::int32_t Status = 0;
  // Body bytes sent.
  std::int64_t BodyBytes = 0;
  // Empty when the request had none.
  std::string Referer;
  std::string UserAgent;
  // When the request began.
  std::chrono::system_clock::time_point Received;
  // From Received to the answer's end.
  std::chrono::microseconds Duration{0};
};

// Appends the record's line of the Combined Log Format, without a line end:
//   host - user [10/Oct/2000:13:55:36 +0200] "request line" status bytes "referer" "agent"
// An empty field, and a byte count of 0, is written "-". The time is local with
// its offset. Every field comes from the client, so every byte that could end a
// line or a field is escaped: control bytes, bytes above 0x7E, '"' and '\' as
// \xHH, \" and \\, and in the unquoted fields (host, user) the blank too, so a
// reader that splits the line on blanks and quotes always finds the same nine
// fields whatever a client sent. Any thread may call it; the formatted time is
// kept per thread and made again only when the second changes.
void AppendAccessLine(std::string& VText, const TKvHTTPAccessRecord& ARecord);
std::string FormatAccessLine(const TKvHTTPAccessRecord& ARecord);

// The access log's file cannot be opened; the message names the file.
class EKvHTTPAccessLogError : public TKvExceptionOf<EKvHTTPAccessLogError, EKvHTTPServerError> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};

using TKvHTTPAccessLogErrorEvent = std::function<void(const std::string& AMessage)>;

class TKvHTTPAccessLogFlusher;

// Writes one access line per record to a file or to standard output, for many
// connection threads at once.
//
// A writer formats its line on its own thread and only appends it to a buffer
// under a lock, so it never waits on the disk: a flusher thread of the log's own
// swaps the buffer for an empty one and writes it out, at least every
// FlushInterval and as soon as FlushBytes are pending. Each write holds whole
// lines, so lines are never torn or interleaved, also with other processes
// appending to the same file. When the file does not keep up, the pending bytes
// stop at MaxPendingBytes and further lines are dropped and counted rather than
// held in memory without bound or made to wait.
//
// A failed write (a full disk, a reader of standard output that went away) never
// raises into a writer: its lines are counted in LinesLost and the failure is
// reported through OnError once, on the flusher thread, until a write succeeds
// again or the file is reopened.
//
// The owner calls Open and Close (and destroys the log) from one thread while no
// Write is running; Write, Flush and Reopen may come from any thread at any time
// while it is open (not from a signal handler: they take locks). Reopen serves log
// rotation: after the file was renamed away, the following lines go to a new file
// of the old name. OnError runs on the thread that writes the file out (mostly the
// flusher) and must not Open or Close the log.
class TKvHTTPAccessLog {
 public:
  static constexpr std::size_t kDefaultFlushBytes = 64 * 1024;
  // About a second and a half of lines at 60,000 answers a second: a disk that
  // stalls that long costs lines, not memory without bound or waiting writers.
  static constexpr std::size_t kDefaultMaxPendingBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultFlushInterval{1000};
  // The file name that stands for standard output.
  static constexpr const char* kStandardOutput = "-";

  TKvHTTPAccessLog();
  // Writes out what is pending and closes. Failures then reach OnError but no
  // NotifyError of a derived class.
  virtual ~TKvHTTPAccessLog();
  TKvHTTPAccessLog(const TKvHTTPAccessLog&) = delete;
  TKvHTTPAccessLog& operator=(const TKvHTTPAccessLog&) = delete;

  // Closes the log if it is open, then appends to the file (created with mode
  // 0640 where the umask allows it) or to standard output for "-", and starts the
  // flusher. Raises EKvHTTPAccessLogError naming the file when it cannot be
  // opened; the log is closed then.
  void Open(const std::string& AFileName);
  // Opens the file of the same name again and goes on writing there; lines still
  // pending go to the new file. Standard output stays as it is. Raises
  // EKvHTTPAccessLogError when the file cannot be opened, and then keeps the
  // file it had.
  void Reopen();
  // Queues the record's line; ignored while the log is closed. Never raises.
  void Write(const TKvHTTPAccessRecord& ARecord) noexcept;
  // Writes out every line queued before the call, and returns once it is written
  // (or lost).
  void Flush();
  // Writes out what is pending, stops the flusher and closes the file.
  void Close();

  bool IsOpen() const;
  // The name given to Open ("-" for standard output); empty when never opened.
  std::string FileName() const;

  // The longest a line waits for the flusher (at least 1 ms).
  std::chrono::milliseconds FlushInterval() const { return FlushInterval_.load(); }
  void SetFlushInterval(std::chrono::milliseconds AValue) { FlushInterval_.store(AValue); }
  // Pending bytes that wake the flusher at once; 0 writes each line as it comes.
  std::size_t FlushBytes() const { return FlushBytes_.load(); }
  void SetFlushBytes(std::size_t AValue) { FlushBytes_.store(AValue); }
  // The most bytes held for the flusher; lines past it are dropped. 0 for no
  // limit.
  std::size_t MaxPendingBytes() const { return MaxPendingBytes_.load(); }
  void SetMaxPendingBytes(std::size_t AValue) { MaxPendingBytes_.store(AValue); }

  // Lines that reached the file, and lines that did not: dropped past
  // MaxPendingBytes or in a write that failed.
  std::uint64_t LinesWritten() const { return LinesWritten_.load(); }
  std::uint64_t LinesLost() const { return LinesLost_.load(); }

  TKvHTTPAccessLogErrorEvent OnError;

 protected:
  // Raises OnError; a handler's exception goes no further.
  virtual void NotifyError(const std::string& AMessage);

 private:
  friend class TKvHTTPAccessLogFlusher;

  // The flusher's wait: until FlushBytes are pending, the interval has passed or
  // the flusher is told to stop.
  void AwaitFlush();
  void StopFlusher();
  // Writes the pending lines out and reports a new failure.
  void WritePending();
  // Writes AData to the file under WriteLock_; answers the failure's text, or
  // empty when every byte was written.
  std::string WriteOut(const std::string& AData, std::uint64_t ALines);

  // Guards the buffer and the flusher's wait; writers hold it only to append.
  std::mutex BufferLock_;
  std::condition_variable Wake_;
  std::string Buffer_;
  std::uint64_t BufferLines_ = 0;
  std::uint64_t DroppedLines_ = 0;  // since the last write out
  bool Accepting_ = false;
  bool FlusherStopping_ = false;

  // Guards the file and the write in progress: one write at a time, and Reopen
  // changes the file between two writes.
  mutable std::mutex WriteLock_;
  std::string FileName_;
  int Descriptor_ = -1;
  bool OwnsDescriptor_ = false;
  std::string Outgoing_;  // the buffer being written, swapped with Buffer_
  bool Failing_ = false;  // a failure was reported and no write succeeded since
  bool Torn_ = false;     // a failed write stopped within a line

  std::atomic<std::chrono::milliseconds> FlushInterval_{kDefaultFlushInterval};
  std::atomic<std::size_t> FlushBytes_{kDefaultFlushBytes};
  std::atomic<std::size_t> MaxPendingBytes_{kDefaultMaxPendingBytes};
  std::atomic<std::uint64_t> LinesWritten_{0};
  std::atomic<std::uint64_t> LinesLost_{0};

  std::unique_ptr<TKvHTTPAccessLogFlusher> Flusher_;
};

}  // namespace kiv
