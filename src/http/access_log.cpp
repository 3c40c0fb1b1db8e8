#include "http/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "rtl/pipe_signal.h"
#include "runtime/thread.h"

namespace kiv {

namespace {

constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint8_t kQuoted = 1;
constexpr std::uint8_t kUnquoted = 2;

// A writer's line is formatted in a buffer of its thread's; one that an odd,
// long line made larger than this is given back rather than kept by every
// connection thread.
constexpr std::size_t kKeptLineCapacity = 4096;

// For each byte, the kinds of field (kQuoted, kUnquoted) that write it escaped.
constexpr std::array<std::uint8_t, 256> kEscapes = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
      table[byte] = kQuoted | kUnquoted;
    }
  }
  table[' '] = kUnquoted;
  return table;
}();

// The line is written through a pointer into room made for its longest form:
// every field byte escaped as \xHH.
constexpr std::size_t kMaxEscapedSize = 4;
// Blanks, brackets and quotes (17 bytes) and the two numbers (at most 11 and 20).
constexpr std::size_t kFixedPartsSize = 64;

std::size_t FieldRoom(std::string_view AValue) {
  return AValue.empty() ? 1 : kMaxEscapedSize * AValue.size();
}

char* PutText(char* AAt, std::string_view AText) {
  std::memcpy(AAt, AText.data(), AText.size());
  return AAt + AText.size();
}

char* PutField(char* AAt, std::string_view AValue, std::uint8_t AKind) {
  if (AValue.empty()) {
    *AAt++ = '-';
    return AAt;
  }
  for (const char c : AValue) {
    const auto byte = static_cast<unsigned char>(c);
    if ((kEscapes[byte] & AKind) == 0) {
      *AAt++ = c;
      continue;
    }
    *AAt++ = '\\';
    if (byte == '"' || byte == '\\') {
      *AAt++ = c;
    } else {
      *AAt++ = 'x';
      *AAt++ = kHexDigits[byte >> 4];
      *AAt++ = kHexDigits[byte & 0xF];
    }
  }
  return AAt;
}

char* PutQuoted(char* AAt, std::string_view AValue) {
  *AAt++ = '"';
  AAt = PutField(AAt, AValue, kQuoted);
  *AAt++ = '"';
  return AAt;
}

template <class T>
char* PutNumber(char* AAt, T AValue) {
  return std::to_chars(AAt, AAt + 20, AValue).ptr;
}

// "10/Oct/2000:13:55:36 +0200" for the second of AAt, in the local zone of that
// moment. Valid until the calling thread asks again.
std::string_view LocalTimeText(std::chrono::system_clock::time_point AAt) {
  struct TCache {
    bool Valid = false;
    std::time_t Second = 0;
    char Text[64] = {};
    std::size_t Size = 0;
  };
  thread_local TCache cache;
  const std::time_t second = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(AAt.time_since_epoch()).count());
  if (cache.Valid && second == cache.Second) return {cache.Text, cache.Size};
  std::tm local{};
  // Only a moment beyond any calendar (a year past 2^31) has no local time.
  if (localtime_r(&second, &local) == nullptr) return "01/Jan/1970:00:00:00 +0000";
  const long offset_minutes = local.tm_gmtoff / 60;
  const long offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  const int size = std::snprintf(
      cache.Text, sizeof cache.Text, "%.2d/%.3s/%.4d:%.2d:%.2d:%.2d %c%.2ld%.2ld", local.tm_mday,
      kMonthNames[local.tm_mon].data(), local.tm_year + 1900, local.tm_hour, local.tm_min,
      local.tm_sec, offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  cache.Size = std::min(static_cast<std::size_t>(std::max(size, 0)), sizeof cache.Text - 1);
  cache.Second = second;
  cache.Valid = true;
  return {cache.Text, cache.Size};
}

// Writes all of AData from VWritten on; answers 0, or the error that stopped it.
// A reader of a pipe that went away would end the process with SIGPIPE.
int WriteAll(int ADescriptor, std::string_view AData, std::size_t& VWritten) {
  const rtl::PipeSignalHold hold;
  int error = 0;
  while (VWritten < AData.size()) {
    const ssize_t sent = ::write(ADescriptor, AData.data() + VWritten, AData.size() - VWritten);
    if (sent < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (sent == 0) {
      error = EIO;
      break;
    }
    VWritten += static_cast<std::size_t>(sent);
  }
  return error;
}

int OpenForAppend(const std::string& AFileName) {
  const int descriptor = ::open(AFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                                S_IRUSR | S_IWUSR | S_IRGRP);
  if (descriptor < 0) {
    const int error = errno;
    EKvHTTPAccessLogError::RaiseNew("Cannot open the access log '" + AFileName +
                                    "': " + std::strerror(error));
  }
  return descriptor;
}

}  // namespace

void AppendAccessLine(std::string& VText, const TKvHTTPAccessRecord& ARecord) {
  const std::string_view time = LocalTimeText(ARecord.Received);
  const std::size_t start = VText.size();
  VText.resize(start + kFixedPartsSize + time.size() + FieldRoom(ARecord.PeerAddress) +
               FieldRoom(ARecord.User) + FieldRoom(ARecord.RequestLine) +
               FieldRoom(ARecord.Referer) + FieldRoom(ARecord.UserAgent));
  char* at = VText.data() + start;
  at = PutField(at, ARecord.PeerAddress, kUnquoted);
  at = PutText(at, " - ");
  at = PutField(at, ARecord.User, kUnquoted);
  at = PutText(at, " [");
  at = PutText(at, time);
  at = PutText(at, "] ");
  at = PutQuoted(at, ARecord.RequestLine);
  *at++ = ' ';
  at = PutNumber(at, ARecord.Status);
  *at++ = ' ';
  if (ARecord.BodyBytes > 0) {
    at = PutNumber(at, ARecord.BodyBytes);
  } else {
    *at++ = '-';
  }
  *at++ = ' ';
  at = PutQuoted(at, ARecord.Referer);
  *at++ = ' ';
  at = PutQuoted(at, ARecord.UserAgent);
  VText.resize(static_cast<std::size_t>(at - VText.data()));
}

std::string FormatAccessLine(const TKvHTTPAccessRecord& ARecord) {
  std::string line;
  AppendAccessLine(line, ARecord);
  return line;
}

// The log's own thread: writes the pending lines out whenever the log's wait
// ends, and once more as it stops. Owned by the log, which stops it in Close.
class TKvHTTPAccessLogFlusher final : public TKvThread {
 public:
  explicit TKvHTTPAccessLogFlusher(TKvHTTPAccessLog& ALog)
      : TKvThread(false, true, "KvAccessLog"), Log_(ALog) {
    SetFreeOnTerminate(false);
  }
  ~TKvHTTPAccessLogFlusher() override {
    // The thread calls into the log: it must be gone before the log goes on.
    RequestTermination();
    WaitFor();
  }

  void RequestTermination() override {
    TKvThread::RequestTermination();
    Log_.StopFlusher();
  }

 protected:
  void LoopStep() override {
    Log_.AwaitFlush();
    Log_.WritePending();
  }
  void AfterLoop() override {
    Log_.WritePending();
    TKvThread::AfterLoop();
  }

 private:
  TKvHTTPAccessLog& Log_;  // not owned: the log owns this thread
};

TKvHTTPAccessLog::TKvHTTPAccessLog() = default;

TKvHTTPAccessLog::~TKvHTTPAccessLog() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report more than OnError already has.
  }
}

void TKvHTTPAccessLog::Open(const std::string& AFileName) {
  Close();
  const bool standard_output = AFileName == kStandardOutput;
  const int descriptor = standard_output ? STDOUT_FILENO : OpenForAppend(AFileName);
  {
    std::lock_guard<std::mutex> guard(WriteLock_);
    FileName_ = AFileName;
    Descriptor_ = descriptor;
    OwnsDescriptor_ = !standard_output;
    Failing_ = false;
    Torn_ = false;
  }
  {
    std::lock_guard<std::mutex> guard(BufferLock_);
    Buffer_.reserve(std::min(FlushBytes(), kDefaultFlushBytes));
    FlusherStopping_ = false;
    Accepting_ = true;
  }
  try {
    Flusher_ = NewThread<TKvHTTPAccessLogFlusher>(*this);
  } catch (...) {
    Close();
    throw;
  }
}

void TKvHTTPAccessLog::Reopen() {
  std::lock_guard<std::mutex> guard(WriteLock_);
  if (Descriptor_ < 0 || !OwnsDescriptor_) return;
  const int descriptor = OpenForAppend(FileName_);
  ::close(Descriptor_);
  Descriptor_ = descriptor;
  Failing_ = false;
  Torn_ = false;
}

void TKvHTTPAccessLog::Write(const TKvHTTPAccessRecord& ARecord) noexcept {
  try {
    thread_local std::string line;
    line.clear();
    AppendAccessLine(line, ARecord);
    line += '\n';
    bool wake = false;
    {
      std::lock_guard<std::mutex> guard(BufferLock_);
      if (!Accepting_) return;
      const std::size_t limit = MaxPendingBytes();
      if (limit != 0 && Buffer_.size() + line.size() > limit) {
        ++DroppedLines_;
        LinesLost_.fetch_add(1);
      } else {
        // The flusher is woken once, by the line that brings the buffer to FlushBytes.
        const std::size_t flush_bytes = FlushBytes();
        const bool below = Buffer_.empty() || Buffer_.size() < flush_bytes;
        Buffer_ += line;
        ++BufferLines_;
        wake = below && Buffer_.size() >= flush_bytes;
      }
    }
    if (wake) Wake_.notify_one();
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  } catch (...) {
    // Out of memory for one line: that line is lost, the connection goes on.
    LinesLost_.fetch_add(1);
  }
}

void TKvHTTPAccessLog::Flush() {
  WritePending();
}

void TKvHTTPAccessLog::Close() {
  {
    std::lock_guard<std::mutex> guard(BufferLock_);
    Accepting_ = false;
  }
  if (Flusher_ != nullptr) {
    Flusher_->TerminateAndJoin();
    Flusher_.reset();
  }
  WritePending();
  std::lock_guard<std::mutex> guard(WriteLock_);
  if (OwnsDescriptor_ && Descriptor_ >= 0) ::close(Descriptor_);
  Descriptor_ = -1;
  OwnsDescriptor_ = false;
}

bool TKvHTTPAccessLog::IsOpen() const {
  std::lock_guard<std::mutex> guard(WriteLock_);
  return Descriptor_ >= 0;
}

std::string TKvHTTPAccessLog::FileName() const {
  std::lock_guard<std::mutex> guard(WriteLock_);
  return FileName_;
}

void TKvHTTPAccessLog::NotifyError(const std::string& AMessage) {
  if (!OnError) return;
  try {
    OnError(AMessage);
  } catch (...) {
    // The handler is the last stop of a failure report; the log goes on.
  }
}

void TKvHTTPAccessLog::AwaitFlush() {
  std::unique_lock<std::mutex> lock(BufferLock_);
  // A wait of no time would spin.
  const auto interval = std::max(FlushInterval(), std::chrono::milliseconds(1));
  Wake_.wait_for(lock, interval, [this] {
    return FlusherStopping_ || (!Buffer_.empty() && Buffer_.size() >= FlushBytes());
  });
}

void TKvHTTPAccessLog::StopFlusher() {
  {
    std::lock_guard<std::mutex> guard(BufferLock_);
    FlusherStopping_ = true;
  }
  Wake_.notify_all();
}

void TKvHTTPAccessLog::WritePending() {
  std::string failure;
  {
    std::lock_guard<std::mutex> write_guard(WriteLock_);
    std::uint64_t lines = 0;
    std::uint64_t dropped = 0;
    {
      std::lock_guard<std::mutex> guard(BufferLock_);
      Buffer_.swap(Outgoing_);
      lines = BufferLines_;
      dropped = DroppedLines_;
      BufferLines_ = 0;
      DroppedLines_ = 0;
    }
    if (Outgoing_.empty() && dropped == 0) return;
    failure = WriteOut(Outgoing_, lines);
    // The swap hands this buffer to the writers next time; one that a burst
    // made large is not kept.
    Outgoing_.clear();
    if (Outgoing_.capacity() / 4 > FlushBytes()) std::string().swap(Outgoing_);
    if (failure.empty() && dropped > 0) {
      failure = "The access log '" + FileName_ + "' does not keep up: " + std::to_string(dropped) +
                " lines dropped";
    }
    const bool report = !failure.empty() && !Failing_;
    Failing_ = !failure.empty();
    if (!report) failure.clear();
  }
  if (!failure.empty()) NotifyError(failure);
}

std::string TKvHTTPAccessLog::WriteOut(const std::string& AData, std::uint64_t ALines) {
  if (AData.empty()) return {};
  if (Descriptor_ < 0) {
    LinesLost_.fetch_add(ALines);
    return "The access log is closed";
  }
  // A write that failed within a line left it unended: the next line must not
  // join it.
  int error = 0;
  if (Torn_) {
    std::size_t ended = 0;
    error = WriteAll(Descriptor_, "\n", ended);
    if (error == 0) Torn_ = false;
  }
  std::size_t written = 0;
  if (error == 0) error = WriteAll(Descriptor_, AData, written);
  if (error == 0) {
    LinesWritten_.fetch_add(ALines);
    return {};
  }
  const std::string_view rest = std::string_view(AData).substr(written);
  const auto lost = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
  LinesWritten_.fetch_add(ALines - lost);
  LinesLost_.fetch_add(lost);
  if (written > 0 && AData[written - 1] != '\n') Torn_ = true;
  return "Cannot write the access log '" + FileName_ + "': " + std::strerror(error);
}

}  // namespace kiv
