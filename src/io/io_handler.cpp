/*
 * Implements the I/O handler's reading, writing, output queue and send buffer on top of transport
 * calls such as FillFromSource, WriteWithoutWaiting and WaitWritable. Reads take from
 * InboundBuffer_, which OpenIO creates and whose takes are reported as read work. Sends go into
 * OutboundBuffer_ while a send buffer is open, and otherwise through SendDirect, which applies the
 * intercept and then queues the bytes or only counts them. The output queue keeps encoded bytes in
 * Wire ahead of entries (arrays, duplicated file ranges, sources), and FlushOutput moves them on
 * as the transport accepts them.
 */
#include "io/io_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "core/exceptions.h"
#include "core/messages.h"
#include "core/system_services.h"
#include "core/text_helpers.h"
#include "core/thread_helpers.h"
#include "net/socket_stack.h"
#include "rtl/recycled.h"
#include "rtl/text.h"

namespace kiv {

namespace {

constexpr std::int32_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// The process-wide handler classes; written only while modules start and end.
struct THandlerClasses {
  TKvIOHandlerClass Default = nullptr;
  std::vector<TKvIOHandlerClass> List;
};

// A function-local static, so the registry is built on its first use whatever order the modules
// start in.
THandlerClasses& HandlerClasses() {
  static THandlerClasses classes;
  return classes;
}

// What one step of the queue makes of a file range or a source at most: the
// socket takes about this much per readiness report, and it is what a
// connection whose peer stalls holds beyond the system's buffers.
constexpr std::size_t kOutputPiece = 16 * 1024;

}  // namespace

// In order: Wire holds bytes in the source's own form on their way (the first
// partly taken), Entries what is still to be encoded.
struct TKvIOHandler::TOutputQueue {
  // One queued item, carried by Bytes, by File with Offset and Left, or by Source, depending on
  // which of QueueOutput, QueueFileRange or SendSource made it.
  struct TEntry {
    TBytes Bytes;
    std::size_t Taken = 0;  // of Bytes, already encoded
    int File = -1;          // the queue's own descriptor, closed with the entry
    std::int64_t Offset = 0;
    std::int64_t Left = 0;
    std::unique_ptr<TKvOutputSource> Source;

    TEntry() = default;
    // Takes the descriptor with std::exchange, so only one entry ever owns it and closes it.
    TEntry(TEntry&& AOther) noexcept
        : Bytes(std::move(AOther.Bytes)),
          Taken(AOther.Taken),
          File(std::exchange(AOther.File, -1)),
          Offset(AOther.Offset),
          Left(AOther.Left),
          Source(std::move(AOther.Source)) {}
    TEntry& operator=(TEntry&&) = delete;
    ~TEntry() {
      if (File >= 0) close(File);
    }
  };

  std::deque<TBytes> Wire;
  std::size_t WireTaken = 0;  // of Wire.front()
  std::deque<TEntry> Entries;
  std::int64_t Bytes = 0;  // held in Wire and in the entries' Bytes
};

// A qualified call: the base CloseIO runs here, as any virtual call would during destruction.
TKvIOHandler::~TKvIOHandler() {
  // A subclass has already closed its own part; only the intercept is left to tell.
  TKvIOHandler::CloseIO();
}

void TKvIOHandler::SetupComponent() {
  TKvComponent::SetupComponent();
  // Chunks of 32768 bytes each way and a 16384-byte line maximum. A CaptureLineLimit_ of -1
  // disables the capture check, which only applies above 0.
  RecvBufferSize_ = 0x8000;
  SendBufferSize_ = 0x8000;
  MaxLineLength_ = 0x4000;
  CaptureLineLimit_ = -1;
  WideLengthPrefix_ = false;
  ReadTimeout_ = -1;
}

// Moves the free notification to the new intercept, so Notification can null Intercept_ if it is
// freed.
void TKvIOHandler::SetIntercept(TKvConnectionIntercept* AValue) {
  if (Intercept_ != nullptr) RemoveFreeNotification(Intercept_);
  Intercept_ = AValue;
  if (Intercept_ != nullptr) FreeNotification(Intercept_);
}

void TKvIOHandler::Notification(rtl::Component* AComponent, rtl::Operation AOperation) {
  TKvComponent::Notification(AComponent, AOperation);
  if (AOperation == rtl::Operation::opRemove && AComponent == Intercept_) Intercept_ = nullptr;
}

// ---------------------------------------------------------------------------
// Reading

TKvLineStatus TKvIOHandler::TakeLine(std::string& VLine, const TKvLineRule& ARule) {
  // An empty terminator means LF. With LF, a CR just before it is stripped, so CRLF and bare LF
  // both end a line.
  const std::string_view terminator = ARule.Terminator.empty() ? "\n" : ARule.Terminator;
  const bool lf = terminator == "\n";
  const auto terminator_length = static_cast<std::int32_t>(terminator.size());
  // A negative MaxLength takes MaxLineLength_. A length of 0 disables both length checks, since
  // each requires max_length > 0.
  const std::int32_t max_length = ARule.MaxLength < 0 ? MaxLineLength_ : ARule.MaxLength;
  std::int32_t search_start = 0;
  const std::int64_t started = ARule.Timeout >= 0 ? ClockMilliseconds() : 0;
  for (;;) {
    const std::int32_t buffered = InboundBuffer_ ? InboundBuffer_->ByteCount() : 0;
    // Searches only once new bytes have come in since the last search: with a 2-byte terminator
    // and 10 bytes buffered, a miss moves the next start to 9.
    if (buffered > search_start) {
      const std::int32_t found = InboundBuffer_->FindText(terminator, search_start);
      if (found >= 0) {
        const std::string_view view = InboundBuffer_->View();
        const bool cr = lf && found > 0 && view[static_cast<std::size_t>(found - 1)] == '\r';
        const std::int32_t length = cr ? found - 1 : found;
        // The length excludes the terminator and its CR: with a maximum of 5, "hello\r\n" passes
        // and "hello!\n" is too long. This check comes before the CR check.
        if (max_length > 0 && length > max_length) return TKvLineStatus::lsTooLong;
        if (ARule.RequireCR && lf && !cr) return TKvLineStatus::lsMalformed;
        VLine.assign(view.substr(0, static_cast<std::size_t>(length)));
        // Drops the line with its whole terminator; a CR lies before found, so "ab\r\n" drops 4
        // bytes.
        InboundBuffer_->DropHead(found + terminator_length);
        return TKvLineStatus::lsLine;
      }
      // The next search covers only what arrives meanwhile; it overlaps by the
      // terminator's length less one, so a terminator split across chunks is found.
      search_start = std::max(0, buffered - (terminator_length - 1));
    }
    // Without a terminator, waits past the maximum only while the bytes beyond it could still
    // begin the line end: with LF and a maximum of 4, "abcd\r" keeps waiting and "abcdx" is too
    // long.
    if (max_length > 0 && buffered > max_length) {
      // Past the maximum only the start of the line end may be waiting.
      const std::string_view tail =
          InboundBuffer_->View().substr(static_cast<std::size_t>(max_length));
      const std::string_view line_end = lf ? std::string_view("\r\n") : terminator;
      if (tail.size() >= line_end.size() || !line_end.starts_with(tail)) {
        return TKvLineStatus::lsTooLong;
      }
    }
    // PartialCheck sees the whole buffered prefix after each miss and can refuse it before any
    // terminator arrives.
    if (ARule.PartialCheck != nullptr && buffered > 0 &&
        !(*ARule.PartialCheck)(InboundBuffer_->View())) {
      return TKvLineStatus::lsRefused;
    }
    // A peer that closed raises here, even with a partial line buffered.
    ProbeDisconnect(true, true);
    // A time-out bounds the whole read: each wait gets what is left of it.
    std::int32_t wait = ARule.Timeout;
    // Only a positive timeout is counted down: started at 5000 ms with Timeout 1000, at 5600 the
    // wait is 400, and at 6000 the read times out. Zero or negative values go to FillFromSource as
    // they are.
    if (wait > 0) {
      const std::int64_t left = started + wait - ClockMilliseconds();
      if (left <= 0) return TKvLineStatus::lsTimedOut;
      wait = static_cast<std::int32_t>(left);
    }
    // A fill answering -1 is taken as a time-out.
    if (FillFromSource(true, wait, false) == -1) return TKvLineStatus::lsTimedOut;
    KV_CHECK(InboundBuffer_ != nullptr);
  }
}

void TKvIOHandler::FillInboundTo(std::int32_t ACount) {
  // Loops with a wait of -1 until at least ACount bytes are held; the buffer may be null until a
  // fill creates it.
  while (InboundBuffer_ == nullptr || InboundBuffer_->ByteCount() < ACount) {
    // A peer that closed raises here, even with part of what we wait for buffered.
    ProbeDisconnect(true, true);
    FillFromSource(true, -1, true);
  }
}

std::string TKvIOHandler::ReceiveLine(std::string_view ATerminator, std::int32_t ATimeout,
                                      std::int32_t AMaxLength) {
  if (AMaxLength < 0) AMaxLength = MaxLineLength_;
  // Both flags are reset on each call, so they describe only this line; a time-out answers an
  // empty string with LastLineTimedOut_ set.
  LastLineSplit_ = false;
  LastLineTimedOut_ = false;
  std::string line;
  TKvLineRule rule;
  rule.Terminator = ATerminator;
  rule.MaxLength = AMaxLength;
  rule.Timeout = ATimeout;
  switch (TakeLine(line, rule)) {
    case TKvLineStatus::lsLine:
      return line;
    case TKvLineStatus::lsTimedOut:
      LastLineTimedOut_ = true;
      return {};
    case TKvLineStatus::lsTooLong:
      if (MaxLineAction_ == TKvMaxLineAction::maException) {
        EKvReadLnMaxLineLengthExceeded::RaiseNew(rs::MaxLineLengthExceeded);
      }
      // When splitting, the first AMaxLength bytes come back as the line and the rest, terminator
      // included, stays buffered for the next call.
      LastLineSplit_ = true;
      return InboundBuffer_->TakeText(AMaxLength);
    case TKvLineStatus::lsMalformed:
    case TKvLineStatus::lsRefused:
      break;
  }
  KV_CHECK(false);
  return {};
}

void TKvIOHandler::ReceiveLines(TKvLineDestination ADestination, std::int32_t& VLineCount,
                                bool AUnstuffDots, const std::string& ADelimiter) {
  rtl::StringList* list = nullptr;
  rtl::Stream* stream = nullptr;
  if (auto* asList = std::get_if<rtl::StringList*>(&ADestination)) list = *asList;
  if (auto* asStream = std::get_if<rtl::Stream*>(&ADestination)) stream = *asStream;
  // The variant must hold a string list or a stream; anything else raises before any work is
  // opened.
  if (list == nullptr && stream == nullptr) {
    EKvObjectTypeNotSupported::RaiseNew(rs::ObjectTypeNotSupported);
  }
  VLineCount = 0;
  OpenWork(TWorkMode::wmRead);
  try {
    for (;;) {
      // Reads lines with ReceiveLine's default arguments until one equals ADelimiter, which is
      // consumed but not stored or counted.
      std::string line = ReceiveLine();
      if (line == ADelimiter) break;
      // Checked before the line is counted: a limit of N stores N + 1 lines.
      if (CaptureLineLimit_ > 0 && CaptureLineLimit_ < VLineCount) {
        EKvMaxCaptureLineExceeded::RaiseNew(rs::MaxCaptureLineExceeded);
      }
      // Removes one leading dot: "..x" becomes ".x", while ".x" stays as it is.
      if (AUnstuffDots && line.starts_with("..")) line.erase(0, 1);
      ++VLineCount;
      if (list != nullptr) {
        list->Add(std::move(line));
      } else {
        // Stream output always ends each line with CRLF, whatever ended it on the wire.
        line += "\r\n";
        stream->WriteBuffer(line.data(), static_cast<std::int64_t>(line.size()));
      }
    }
  } catch (...) {
    // CloseWork runs on the exceptional path as well, so the work that OpenWork began always ends.
    CloseWork(TWorkMode::wmRead);
    throw;
  }
  CloseWork(TWorkMode::wmRead);
}

void TKvIOHandler::ReceiveBytes(TBytes& VBytes, std::int32_t ACount, bool AAppend) {
  KV_CHECK(InboundBuffer_ != nullptr);
  // A positive count waits until that many bytes are held; 0 and counts below -1 do nothing.
  if (ACount > 0) {
    FillInboundTo(ACount);
    InboundBuffer_->TakeBytes(VBytes, ACount, AAppend);
  } else if (ACount == -1) {
    // Bytes already buffered are what is available: waiting for more could block
    // a caller whose peer waits for an answer to them.
    if (InboundBuffer_->ByteCount() == 0) {
      // Waits once, up to ReadTimeout_, and then probes the connection, but only when nothing is
      // held.
      FillFromSource(false, ReadTimeout_, false);
      ProbeDisconnect(true, true);
    }
    InboundBuffer_->TakeBytes(VBytes, -1, AAppend);
  }
}

void TKvIOHandler::ReceiveToStream(rtl::Stream& AStream, std::int64_t AByteCount,
                                   bool AReadUntilDisconnect) {
  // With no count and no read-to-close, the count comes from the wire first: a 4- or 8-byte
  // network-order prefix, chosen by WideLengthPrefix_.
  if (AByteCount == -1 && !AReadUntilDisconnect) {
    AByteCount = WideLengthPrefix_ ? ReceiveInt64(true) : ReceiveInt32(true);
  }
  // The stream grows as the bytes arrive. Sizing it for the declared count up front
  // would let a peer that declares gigabytes and sends nothing make us reserve them.
  std::int64_t remaining =
      AReadUntilDisconnect ? std::numeric_limits<std::int64_t>::max() : AByteCount;
  // A read-to-close body opens its work with 0 as the expected size.
  OpenWork(TWorkMode::wmRead, AReadUntilDisconnect ? 0 : AByteCount);

  // Moves at most remaining bytes to the stream, so bytes after a counted body stay buffered for
  // the next read.
  auto takeBuffered = [&] {
    if (InboundBuffer_ == nullptr || remaining <= 0) return;
    const auto count =
        static_cast<std::int32_t>(std::min<std::int64_t>(remaining, InboundBuffer_->ByteCount()));
    if (count <= 0) return;
    InboundBuffer_->TakeToStream(AStream, count);
    remaining -= count;
  };

  try {
    takeBuffered();
    while (remaining > 0 && IsConnected()) {
      try {
        if (InboundBuffer_->ByteCount() == 0) {
          FillFromSource(false, -1, true);
          ProbeDisconnect(true, true);
        }
      } catch (const EKvConnClosedGracefully&) {
        takeBuffered();
        if (!AReadUntilDisconnect) throw;
        break;
      } catch (...) {
        // Other failures also move the buffered bytes to the stream before rethrowing.
        takeBuffered();
        throw;
      }
      takeBuffered();
    }
    // A counted body that the connection ended early is as incomplete as one cut
    // by a close inside the wait.
    if (!AReadUntilDisconnect && remaining > 0) RaiseClosedGracefully();
  } catch (...) {
    CloseWork(TWorkMode::wmRead);
    // Truncates the stream at its write position, dropping any older content past the received
    // bytes.
    if (AStream.Size() > AStream.Position()) AStream.SetSize(AStream.Position());
    throw;
  }
  CloseWork(TWorkMode::wmRead);
  if (AStream.Size() > AStream.Position()) AStream.SetSize(AStream.Position());
}

char TKvIOHandler::ReceiveChar() {
  TBytes bytes;
  ReceiveBytes(bytes, 1, false);
  return static_cast<char>(bytes[0]);
}

// With AConvert, the 4 bytes are read in network order through the active stack; otherwise they
// are taken as they are, in host order.
std::int32_t TKvIOHandler::ReceiveInt32(bool AConvert) {
  TBytes bytes;
  ReceiveBytes(bytes, 4, false);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  if (AConvert) value = ActiveStack()->NetToHost32(value);
  return static_cast<std::int32_t>(value);
}

std::int64_t TKvIOHandler::ReceiveInt64(bool AConvert) {
  TBytes bytes;
  ReceiveBytes(bytes, 8, false);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  if (AConvert) value = ActiveStack()->NetToHost64(value);
  return static_cast<std::int64_t>(value);
}

std::string TKvIOHandler::ReceiveNonEmptyLine(std::int32_t AAttempts) {
  for (std::int32_t attempt = 0; attempt < AAttempts; ++attempt) {
    // Each line is trimmed, so lines of only whitespace use up attempts; after AAttempts of them
    // the answer is empty.
    std::string line = rtl::Trim(ReceiveLine());
    if (!line.empty()) return line;
  }
  return {};
}

std::string TKvIOHandler::ReceiveAll() {
  std::string result;
  OpenWork(TWorkMode::wmRead);
  try {
    if (IsConnected()) {
      try {
        // Keeps filling with 250 ms waits until a fill answers 0. Everything buffered is answered,
        // including bytes held before the call.
        while (FillFromSource(false, 250, false) != 0) {
        }
      } catch (const rtl::Exception&) {
        // The peer's close or a failure both end the read; what came is the answer.
      }
      result = TakeInboundText();
    }
  } catch (...) {
    CloseWork(TWorkMode::wmRead);
    throw;
  }
  CloseWork(TWorkMode::wmRead);
  return result;
}

std::string TKvIOHandler::ReceiveTypedLine(char AMask, bool AEcho, std::int32_t AMaxLength,
                                           std::int32_t ATabWidth) {
  if (AMaxLength == -1) AMaxLength = MaxLineLength_;
  std::string text;
  for (;;) {
    const char c = ReceiveChar();
    // Only LF ends the line; CR and ESC are dropped further down.
    if (c == '\n') break;
    if (static_cast<std::int64_t>(text.size()) > AMaxLength) continue;
    switch (c) {
      // Backspace removes the last character and, when echoing, erases it on the terminal with
      // back, space, back.
      case '\b':
        if (!text.empty()) {
          text.pop_back();
          if (AEcho) SendText("\b \b");
        }
        break;
      case '\t':
        if (ATabWidth < 1) {
          text += '\t';
          if (AEcho) SendText("\t");
        } else {
          // Pads to the next multiple of ATabWidth: with width 8 and 3 characters typed, 5 spaces
          // are added.
          const std::string spaces(
              static_cast<std::size_t>(ATabWidth -
                                       static_cast<std::int32_t>(text.size()) % ATabWidth),
              ' ');
          text += spaces;
          if (AEcho) SendText(spaces);
        }
        break;
      case '\r':
      case '\x1b':
        break;
      default:
        text += c;
        if (AEcho) {
          // A nonzero mask is echoed in place of each typed character.
          if (AMask != '\0') {
            SendChar(AMask);
          } else {
            SendChar(c);
          }
        }
        break;
    }
  }
  if (AEcho) SendText("\r\n");
  return text;
}

std::string TKvIOHandler::TakeInboundText() {
  return InboundBuffer_ ? InboundBuffer_->TakeText(-1) : std::string();
}

bool TKvIOHandler::InboundIsEmpty() const {
  return InboundBuffer_ == nullptr || InboundBuffer_->ByteCount() == 0;
}

// ---------------------------------------------------------------------------
// Writing

void TKvIOHandler::SendBytes(TBytes ABytes) {
  // Empty input sends nothing, so no empty chunk reaches the buffer or the transport.
  if (ABytes.empty()) return;
  if (OutboundBuffer_) {
    OutboundBuffer_->AppendBytes(std::move(ABytes));
    // Past a positive threshold, only the threshold's worth leaves from the head: with 1000 as
    // threshold and 1500 held, 1000 are sent and 500 stay.
    if (SendBufferThreshold_ > 0 && OutboundBuffer_->ByteCount() >= SendBufferThreshold_) {
      FlushSendBuffer(SendBufferThreshold_);
    }
  } else {
    // SendDirect takes the array by reference, so an intercept may change it in place.
    SendDirect(ABytes);
  }
}

void TKvIOHandler::SendText(std::string_view AText) {
  if (AText.empty()) return;
  SendBytes(TextToBytes(AText));
}

// Text and CRLF go to SendBytes as one array, so a buffered line is never split at its end.
void TKvIOHandler::SendLine(std::string_view AText) {
  TBytes bytes;
  bytes.reserve(AText.size() + 2);
  bytes.assign(AText.begin(), AText.end());
  bytes.push_back('\r');
  bytes.push_back('\n');
  SendBytes(std::move(bytes));
}

void TKvIOHandler::SendChar(char AValue) {
  SendText(std::string_view(&AValue, 1));
}

void TKvIOHandler::SendInt32(std::int32_t AValue, bool AConvert) {
  auto value = static_cast<std::uint32_t>(AValue);
  if (AConvert) value = ActiveStack()->HostToNet32(value);
  TBytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  SendBytes(std::move(bytes));
}

void TKvIOHandler::SendInt64(std::int64_t AValue, bool AConvert) {
  auto value = static_cast<std::uint64_t>(AValue);
  if (AConvert) value = ActiveStack()->HostToNet64(value);
  TBytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  SendBytes(std::move(bytes));
}

void TKvIOHandler::SendLines(const rtl::StringList& ALines, bool AWriteCount) {
  // The count and lines leave together when the send buffer closes. If one fails, CloseSendBuffer
  // still sends what was buffered before it rethrows.
  OpenSendBuffer();
  try {
    if (AWriteCount) SendInt32(ALines.Count(), true);
    for (const std::string& line : ALines) SendLine(line);
  } catch (...) {
    CloseSendBuffer();
    throw;
  }
  CloseSendBuffer();
}

void TKvIOHandler::SendStream(rtl::Stream& AStream, bool AWriteByteCount, std::int64_t ASize) {
  // A negative size sends from the current position to the end; 0 rewinds and sends the whole
  // stream.
  if (ASize < 0) {
    ASize = AStream.Size() - AStream.Position();
  } else if (ASize == 0) {
    AStream.SetPosition(0);
    ASize = AStream.Size();
  }
  // A size above 2147483647 raises unless WideLengthPrefix_ is set, whether or not a prefix is
  // written.
  if (ASize > kMaxInt32 && !WideLengthPrefix_) EKvIoHandlerRequiresLargeStream::RaiseNew("");
  if (AWriteByteCount) {
    if (WideLengthPrefix_) {
      SendInt64(ASize, true);
    } else {
      SendInt32(static_cast<std::int32_t>(ASize), true);
    }
  }
  OpenWork(TWorkMode::wmWrite, ASize);
  try {
    while (ASize > 0) {
      // Reads in chunks of SendBufferSize_; a stream that ends before ASize bytes raises
      // EKvNoDataToRead.
      const std::int64_t wanted = std::min<std::int64_t>(SendBufferSize_, ASize);
      TBytes chunk(static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0)));
      const std::int64_t got = chunk.empty() ? 0 : AStream.Read(chunk.data(), wanted);
      if (got <= 0) EKvNoDataToRead::RaiseNew(rs::NoDataToRead);
      chunk.resize(static_cast<std::size_t>(got));
      SendBytes(std::move(chunk));
      ASize -= got;
    }
  } catch (...) {
    CloseWork(TWorkMode::wmWrite);
    throw;
  }
  CloseWork(TWorkMode::wmWrite);
}

std::int64_t TKvIOHandler::SendFile(const std::string& AFileName, bool /*AAllowSystemTransfer*/) {
  if (!rtl::FileExists(AFileName)) {
    EKvFileNotFound::RaiseNew(TKvSysLinux::FormatEnglish(rs::FileNotFound, AFileName));
  }
  // Sends the whole file from its start, without a length prefix, and answers its size.
  rtl::FileStream file(AFileName, rtl::FileMode::fmOpenRead);
  SendStream(file, false, 0);
  return file.Size();
}

void TKvIOHandler::SendFileRange(int AFileDescriptor, std::int64_t AOffset, std::int64_t ACount) {
  // Queued as the range itself, unless an intercept must see its bytes or
  // bytes wait in the send buffer before it.
  if (SendsWithoutWaiting_ && Intercept_ == nullptr && OutboundBuffer_ == nullptr) {
    QueueFileRange(AFileDescriptor, AOffset, ACount);
    return;
  }
  OpenWork(TWorkMode::wmWrite, ACount);
  try {
    while (ACount > 0) {
      // Chunks of SendBufferSize_, at least 1, so a zero size cannot keep the loop from advancing.
      const auto wanted =
          static_cast<std::int32_t>(std::min<std::int64_t>(std::max(SendBufferSize_, 1), ACount));
      std::int64_t got;
      if (OutboundBuffer_) {
        // Read where the bytes wait to leave, not into a block copied there.
        got = OutboundBuffer_->AppendFromFile(AFileDescriptor, AOffset, wanted);
      } else {
        TBytes chunk(static_cast<std::size_t>(wanted));
        do {
          got = pread(AFileDescriptor, chunk.data(), chunk.size(), static_cast<off_t>(AOffset));
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
          chunk.resize(static_cast<std::size_t>(got));
          SendBytes(std::move(chunk));
        }
      }
      // A read error raises with the system's message; a zero read means the file ended before the
      // range did.
      if (got < 0) EKvException::RaiseNew(std::strerror(errno));
      if (got == 0) EKvNoDataToRead::RaiseNew(rs::NoDataToRead);
      // Flushes at the threshold just as SendBytes does, since bytes read into the buffer bypass
      // SendBytes.
      if (OutboundBuffer_ && SendBufferThreshold_ > 0 &&
          OutboundBuffer_->ByteCount() >= SendBufferThreshold_) {
        FlushSendBuffer(SendBufferThreshold_);
      }
      AOffset += got;
      ACount -= got;
    }
  } catch (...) {
    CloseWork(TWorkMode::wmWrite);
    throw;
  }
  CloseWork(TWorkMode::wmWrite);
}

void TKvIOHandler::SendDirect(TBytes& VBytes) {
  // A peer that closed only its sending side still reads the answer while the
  // handler is open; one that is gone altogether makes the send itself fail.
  if (!(PeerClosed_ && IsOpen_)) ProbeDisconnect(true, true);
  // The intercept may change or replace VBytes before it is queued or counted.
  if (Intercept_ != nullptr) Intercept_->FilterOutgoing(VBytes);
  if (SendsWithoutWaiting_) {
    QueueOutput(std::move(VBytes));
    // Leaves the moved-from array empty for the caller.
    VBytes.clear();
    return;
  }
  // Bytes that are not queued are only counted here.
  BytesSent_ += static_cast<std::int64_t>(VBytes.size());
}

// ---------------------------------------------------------------------------
// Output that never waits

void TKvIOHandler::TOutputQueueDeleter::operator()(TOutputQueue* AQueue) const {
  delete AQueue;
}

std::int64_t TKvIOHandler::OutputQueued() const {
  // Counts bytes in Wire and in the entries' arrays, but not file ranges or sources.
  return Output_ != nullptr ? Output_->Bytes : 0;
}

TKvIOHandler::TOutputQueue& TKvIOHandler::Output() {
  // Output_ is null whenever nothing waits, because FlushOutput frees it once Wire and Entries are
  // empty.
  if (Output_ == nullptr) {
    Output_.reset(new TOutputQueue);
    NoteOutputProgress();
  }
  return *Output_;
}

std::int32_t TKvIOHandler::WriteWithoutWaiting(const std::uint8_t* /*ABytes*/,
                                               std::int32_t /*ACount*/) {
  // This class has no transport of its own and reports itself as disconnected.
  EKvClosedSocket::RaiseNew(rs::StatusDisconnected);
}

void TKvIOHandler::QueueOutput(TBytes ABytes) {
  if (ABytes.empty()) return;
  // Waits first while more than OutputLimit_ bytes are counted in the queue.
  AwaitOutputRoom();
  // Behind what waits already; a large body to encode waits in the queue too,
  // to be encoded a piece at a time.
  if (Output_ != nullptr || (EncodesOutput() && ABytes.size() > 4 * kOutputPiece)) {
    // Output() creates the queue when only the size rule led here: with encoding, 65536 bytes (4 x
    // 16384) go straight to encoding and 65537 are queued.
    Output().Bytes += static_cast<std::int64_t>(ABytes.size());
    Output_->Entries.emplace_back().Bytes = std::move(ABytes);
    FlushOutput();
    return;
  }
  if (EncodesOutput()) {
    // With encoding, BytesSent_ counts the caller's bytes before encoding, not the encoded ones.
    BytesSent_ += static_cast<std::int64_t>(ABytes.size());
    ABytes = EncodeOutput(ABytes.data(), ABytes.size());
  }
  QueueEncoded(std::move(ABytes));
}

void TKvIOHandler::QueueEncoded(TBytes ABytes) {
  if (ABytes.empty()) return;
  // Once anything waits, new bytes join Wire behind it, so the order on the wire is kept.
  if (Output_ != nullptr) {
    Output_->Bytes += static_cast<std::int64_t>(ABytes.size());
    Output_->Wire.push_back(std::move(ABytes));
    return;
  }
  // Nothing waits before these bytes: they go at once, as far as the source
  // takes them, and only a rest is queued.
  std::size_t taken = 0;
  while (taken < ABytes.size()) {
    // Writes up to int32 max at a time; a result of 0 means the transport takes no more for now.
    const std::int32_t count = WriteWithoutWaiting(
        ABytes.data() + taken, static_cast<std::int32_t>(std::min<std::size_t>(
                                   ABytes.size() - taken, static_cast<std::size_t>(kMaxInt32))));
    if (count == 0) break;
    taken += static_cast<std::size_t>(count);
    if (!EncodesOutput()) BytesSent_ += count;
  }
  if (taken == ABytes.size()) {
    // A fully written array goes to the recycler.
    rtl::RecycleBytes(ABytes);
    return;
  }
  TOutputQueue& queue = Output();
  queue.Bytes += static_cast<std::int64_t>(ABytes.size() - taken);
  queue.Wire.push_back(std::move(ABytes));
  // The whole array is queued, with WireTaken marking its written part, but Bytes counts only the
  // rest: of 10000 bytes with 6000 written, 4000 are counted.
  queue.WireTaken = taken;
}

void TKvIOHandler::QueueFileRange(int AFileDescriptor, std::int64_t AOffset, std::int64_t ACount) {
  if (ACount <= 0) return;
  // Bytes that must be encoded (TLS records) never go to the source as they are.
  if (Output_ == nullptr && !EncodesOutput()) {
    // Nothing waits before the range: the source takes what it can now.
    for (;;) {
      // A negative result means the transport takes no more for now, and the rest of the range is
      // queued.
      const std::int64_t sent = WriteFileWithoutWaiting(AFileDescriptor, AOffset, ACount);
      if (sent == 0) EKvNoDataToRead::RaiseNew(rs::NoDataToRead);  // the file shrank
      if (sent < 0) break;
      BytesSent_ += sent;
      AOffset += sent;
      ACount -= sent;
      if (ACount == 0) return;
    }
  }
  AwaitOutputRoom();
  // The caller's descriptor may close once this returns: the queue keeps its own.
  const int file = fcntl(AFileDescriptor, F_DUPFD_CLOEXEC, 0);
  if (file < 0) EKvException::RaiseNew(std::strerror(errno));
  TOutputQueue::TEntry& entry = Output().Entries.emplace_back();
  entry.File = file;
  entry.Offset = AOffset;
  entry.Left = ACount;
  FlushOutput();
}

void TKvIOHandler::SendSource(std::unique_ptr<TKvOutputSource> ASource) {
  if (ASource == nullptr) return;
  if (SendsWithoutWaiting_) {
    AwaitOutputRoom();
    // The queue owns the source and pulls from it in FlushOutput.
    Output().Entries.emplace_back().Source = std::move(ASource);
    FlushOutput();
    return;
  }
  // Without queueing, the source is drained at once in pieces of SendBufferSize_; when Next
  // answers false, its last piece is still sent.
  for (;;) {
    TBytes piece;
    const bool more = ASource->Next(piece, static_cast<std::size_t>(std::max(SendBufferSize_, 1)));
    if (!piece.empty()) SendBytes(std::move(piece));
    if (!more) return;
  }
}

bool TKvIOHandler::FlushOutput(std::int64_t ABudget) {
  if (Output_ == nullptr) return true;
  TOutputQueue& queue = *Output_;
  const bool encodes = EncodesOutput();
  // A positive budget caps this call by BytesSent_: with 1000 sent and a budget of 500, it stops
  // once 1500 is reached. A budget of 0 or less sends what the transport takes.
  const std::int64_t until = ABudget > 0 ? BytesSent_ + ABudget : 0;
  for (;;) {
    // The budget is checked between rounds only, so draining Wire may go past it.
    if (until > 0 && BytesSent_ >= until) return false;
    // What is on its way goes first.
    while (!queue.Wire.empty()) {
      const TBytes& front = queue.Wire.front();
      const std::int32_t count = WriteWithoutWaiting(
          front.data() + queue.WireTaken,
          static_cast<std::int32_t>(std::min<std::size_t>(front.size() - queue.WireTaken,
                                                          static_cast<std::size_t>(kMaxInt32))));
      // The transport is full; false tells the caller to wait for the peer.
      if (count == 0) return false;
      NoteOutputProgress();
      // Encoded wire bytes were already counted as the caller's bytes when they were encoded.
      if (!encodes) BytesSent_ += count;
      queue.Bytes -= count;
      queue.WireTaken += static_cast<std::size_t>(count);
      if (queue.WireTaken == front.size()) {
        queue.Wire.pop_front();
        queue.WireTaken = 0;
      }
    }
    if (queue.Entries.empty()) {
      // Freeing the empty queue is how OutputQueued and the queueing paths see that nothing waits.
      Output_.reset();
      return true;
    }
    // The next entry, or its next piece, onto the wire.
    TOutputQueue::TEntry& entry = queue.Entries.front();
    TBytes piece;
    bool done = false;
    if (entry.File >= 0) {
      if (!encodes) {
        // Unencoded ranges go to the transport as file ranges: within a budget, at most what is
        // left of it, but at least 1 byte.
        const std::int64_t sent = WriteFileWithoutWaiting(
            entry.File, entry.Offset,
            until > 0 ? std::min(entry.Left, std::max<std::int64_t>(until - BytesSent_, 1))
                      : entry.Left);
        if (sent == -1) return false;
        if (sent == 0) EKvNoDataToRead::RaiseNew(rs::NoDataToRead);
        if (sent > 0) {
          NoteOutputProgress();
          BytesSent_ += sent;
          entry.Offset += sent;
          entry.Left -= sent;
          if (entry.Left == 0) queue.Entries.pop_front();
          continue;
        }
      }
      // Encoded ranges are read 16384 bytes at a time and encoded like other pieces: a 40000-byte
      // range gives 16384, 16384 and 7232.
      piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(entry.Left, kOutputPiece)));
      ssize_t got;
      do {
        got = pread(entry.File, piece.data(), piece.size(), static_cast<off_t>(entry.Offset));
      } while (got < 0 && errno == EINTR);
      if (got < 0) EKvException::RaiseNew(std::strerror(errno));
      if (got == 0) EKvNoDataToRead::RaiseNew(rs::NoDataToRead);
      piece.resize(static_cast<std::size_t>(got));
      entry.Offset += got;
      entry.Left -= got;
      done = entry.Left == 0;
    } else if (entry.Source != nullptr) {
      // A source gives pieces of up to SendBufferSize_; when Next answers false, its last piece is
      // still used.
      done = !entry.Source->Next(piece, static_cast<std::size_t>(std::max(SendBufferSize_, 1)));
    } else if (!encodes) {
      // Unencoded arrays move whole. Bytes drops here and rises again when the piece joins Wire,
      // so the total is unchanged.
      piece = std::move(entry.Bytes);
      queue.Bytes -= static_cast<std::int64_t>(piece.size());
      done = true;
    } else {
      // Encoded arrays go out in 16384-byte slices: 70000 bytes give four full slices and 4464.
      const std::size_t count = std::min(entry.Bytes.size() - entry.Taken, kOutputPiece);
      piece.assign(entry.Bytes.begin() + static_cast<std::ptrdiff_t>(entry.Taken),
                   entry.Bytes.begin() + static_cast<std::ptrdiff_t>(entry.Taken + count));
      entry.Taken += count;
      queue.Bytes -= static_cast<std::int64_t>(count);
      done = entry.Taken == entry.Bytes.size();
    }
    if (done) queue.Entries.pop_front();
    // An empty piece, such as a source with nothing yet, starts the next round.
    if (piece.empty()) continue;
    if (encodes) {
      // Counts the caller's bytes before encoding; the queue then grows by the encoded size.
      BytesSent_ += static_cast<std::int64_t>(piece.size());
      piece = EncodeOutput(piece.data(), piece.size());
    }
    queue.Bytes += static_cast<std::int64_t>(piece.size());
    queue.Wire.push_back(std::move(piece));
  }
}

void TKvIOHandler::AwaitOutputRoom() {
  // Waits only while more than OutputLimit_ bytes are counted and a flush leaves some behind; file
  // ranges and sources do not count toward that limit.
  while (Output_ != nullptr && Output_->Bytes > OutputLimit_ && !FlushOutput()) {
    if (Output_->Bytes <= OutputLimit_) return;
    WaitForPeer();
  }
}

// Waits until every queued item has left, including file ranges and sources.
void TKvIOHandler::DrainOutput() {
  while (!FlushOutput()) WaitForPeer();
}

void TKvIOHandler::WaitForPeer() {
  // -2 is passed when no send time-out is set. With progress at 1000 ms and a time-out of 5000, at
  // 4000 the wait is 2000, and at 6000 it raises.
  std::int32_t wait = -2;
  if (SendTimeout_ > 0) {
    const std::int64_t left = OutputProgressAt_ + SendTimeout_ - ClockMilliseconds();
    if (left <= 0) EKvWriteTimeout::RaiseNew(rs::WriteTimeout);
    wait = static_cast<std::int32_t>(std::min<std::int64_t>(left, kMaxInt32));
  }
  WaitWritable(wait);
}

// ---------------------------------------------------------------------------
// Send buffering

void TKvIOHandler::OpenSendBuffer(std::int32_t AThreshold) {
  // Reopening discards bytes already buffered rather than sending them.
  if (OutboundBuffer_) {
    OutboundBuffer_->ClearAll();
  } else {
    OutboundBuffer_ = std::make_unique<TKvBuffer>();
  }
  // With a threshold of 0 or less, bytes only leave at a flush or when the buffer closes.
  SendBufferThreshold_ = AThreshold;
}

void TKvIOHandler::FlushSendBuffer(std::int32_t AByteCount) {
  if (!OutboundBuffer_ || OutboundBuffer_->ByteCount() == 0) return;
  TBytes bytes;
  // Sends everything for -1 or for a count at least the held bytes, without a copy when they start
  // at offset 0; a smaller count sends that many from the head.
  if (AByteCount == -1 || AByteCount >= OutboundBuffer_->ByteCount()) {
    bytes = OutboundBuffer_->ExtractAll();
  } else {
    OutboundBuffer_->TakeBytes(bytes, AByteCount, false);
  }
  if (!bytes.empty()) SendDirect(bytes);
}

void TKvIOHandler::CloseSendBuffer() {
  try {
    FlushSendBuffer(-1);
  } catch (...) {
    // The send buffer goes whether or not the flush succeeds, so later sends go out directly.
    OutboundBuffer_.reset();
    throw;
  }
  OutboundBuffer_.reset();
}

void TKvIOHandler::ClearSendBuffer() {
  if (OutboundBuffer_) OutboundBuffer_->ClearAll();
}

void TKvIOHandler::CancelSendBuffer() {
  // Clears first, so closing sends nothing.
  ClearSendBuffer();
  CloseSendBuffer();
}

// ---------------------------------------------------------------------------
// Connection state

void TKvIOHandler::OpenIO() {
  // IsOpen_ stays false until the new inbound buffer exists; replacing the buffer drops unread
  // bytes from before.
  IsOpen_ = false;
  PeerClosed_ = false;
  ReceiveMarker_ = true;
  // Each take from the inbound buffer is reported as read work, so progress counts bytes consumed
  // rather than bytes received.
  InboundBuffer_ = std::make_unique<TKvBuffer>(
      [this](TKvBuffer& ABuffer, std::int32_t ACount) { ReportBytesTaken(ABuffer, ACount); });
  IsOpen_ = true;
}

void TKvIOHandler::CloseIO() {
  if (Intercept_ != nullptr) Intercept_->DetachConnection();
  IsOpen_ = false;
}

bool TKvIOHandler::IsConnected() {
  ProbeDisconnect(false, false);
  // After the peer's close, or without an inbound buffer, the answer stays IsOpen_ while unread
  // bytes remain, so callers can still read them.
  if ((PeerClosed_ || !InboundBuffer_) && InboundIsEmpty()) return false;
  return IsOpen_;
}

bool TKvIOHandler::WaitReadable(std::int32_t /*ATimeout*/) {
  return false;
}

std::int64_t TKvIOHandler::ClockMilliseconds() const {
  // A steady clock, so deadlines and time-outs ignore changes of the wall clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TKvIOHandler::HasUnreadInput() {
  // Buffered bytes answer true without touching the transport; otherwise a zero wait checks
  // readiness, and any exception counts as false.
  if (!InboundIsEmpty()) return true;
  try {
    return !PeerClosed_ && IsOpen_ && WaitReadable(0);
  } catch (...) {
    return false;
  }
}

void TKvIOHandler::LingeringClose(std::int32_t ATimeout, std::int32_t AMaxBytes) {
  try {
    // The answer before the end of the sending side.
    DrainOutput();
    SetFillsWithoutWaiting(false);
    ShutdownSending();
    // A negative timeout counts as 0, leaving only one look at what has already arrived.
    const std::int64_t deadline = ClockMilliseconds() + std::max(ATimeout, 0);
    std::int64_t dropped = 0;
    while (InboundBuffer_ != nullptr) {
      dropped += InboundBuffer_->ByteCount();
      InboundBuffer_->ClearAll();
      // Stops once AMaxBytes have been dropped or the peer has closed; a fill that answers 0 or
      // less ends the loop too.
      if (dropped >= AMaxBytes || PeerClosed_) break;
      // Past the time, one more look at what is there already.
      const std::int64_t left = std::max<std::int64_t>(deadline - ClockMilliseconds(), 0);
      if (FillFromSource(false, static_cast<std::int32_t>(left), false) <= 0) break;
    }
  } catch (...) {
    // A peer that is gone, or a handler closed meanwhile: the close goes on.
  }
}

void TKvIOHandler::RaiseClosedGracefully() {
  EKvConnClosedGracefully::RaiseNew(rs::ConnectionClosedGracefully);
}

void TKvIOHandler::RaiseIfGone(bool AGone, bool ARaise, bool AIgnoreBuffer) {
  // Raises only when gone, asked to, and an inbound buffer exists; unless AIgnoreBuffer is set,
  // unread bytes postpone the raise.
  if (AGone && ARaise && InboundBuffer() != nullptr &&
      (AIgnoreBuffer || InboundBuffer()->ByteCount() == 0)) {
    RaiseClosedGracefully();
  }
}

void TKvIOHandler::ReportBytesTaken(TKvBuffer& /*ABuffer*/, std::int32_t ACount) {
  AddWork(TWorkMode::wmRead, ACount);
}

// ---------------------------------------------------------------------------
// Handler classes

void TKvIOHandler::RegisterHandlerClass(TKvIOHandlerClass AClass) {
  auto& list = HandlerClasses().List;
  // A class already in the list is not added a second time.
  if (std::find(list.begin(), list.end(), AClass) == list.end()) list.push_back(AClass);
}

const std::vector<TKvIOHandlerClass>& TKvIOHandler::HandlerClassList() {
  return HandlerClasses().List;
}

TKvIOHandlerClass TKvIOHandler::DefaultHandlerClass() {
  return HandlerClasses().Default;
}

void TKvIOHandler::SetDefaultHandlerClass(TKvIOHandlerClass AClass) {
  // Setting a class also registers it; a null class clears the default and leaves the list as it
  // is.
  HandlerClasses().Default = AClass;
  if (AClass != nullptr) RegisterHandlerClass(AClass);
}

std::unique_ptr<TKvIOHandler> TKvIOHandler::MakeDefaultHandler() {
  const TKvIOHandlerClass make = DefaultHandlerClass();
  // Null when no default class is set.
  return make != nullptr ? make(nullptr) : nullptr;
}

TKvIOHandler* TKvIOHandler::MakeDefaultHandler(rtl::Component* AOwner) {
  const TKvIOHandlerClass make = DefaultHandlerClass();
  // Releases the new handler, so its lifetime rests with the caller and AOwner.
  return make != nullptr ? make(AOwner).release() : nullptr;
}

}  // namespace kiv
