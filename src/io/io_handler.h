#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/buffer.h"
#include "io/intercept.h"
#include "rtl/bytes.h"
#include "rtl/stream.h"
#include "rtl/string_list.h"
#include "runtime/component.h"

namespace kiv {

enum class TKvMaxLineAction { maException, maSplit };

// What TakeLine found.
enum class TKvLineStatus {
  lsLine,       // a whole line, taken
  lsTooLong,    // longer than allowed; nothing taken
  lsMalformed,  // a line end without the CR the rule requires; nothing taken
  lsTimedOut,   // no line end within the time-out; the bytes stay
  lsRefused,    // the rule's check refused the bytes of the unfinished line
};

// How TakeLine reads one line. One length rule for every line the handler reads:
// a line may hold up to its maximum number of bytes, its line end not counted.
struct TKvLineRule {
  // With "\n", a CR just before the LF belongs to the line end.
  std::string_view Terminator = "\n";
  // With "\n": a line end without its CR is malformed (lines of HTTP chunks).
  bool RequireCR = false;
  // Bytes before the line end; -1: MaxLineLength; 0: no limit.
  std::int32_t MaxLength = -1;
  // Milliseconds for the whole read; -1: the read time-out.
  std::int32_t Timeout = -1;
  // Asked about the bytes of an unfinished line before each wait: false ends the
  // read with lsRefused, so input that can no longer become an acceptable line
  // is refused at once instead of after its end or the length limit.
  const std::function<bool(std::string_view)>* PartialCheck = nullptr;
};

class TKvIOHandler;

// Bytes made piece by piece as a peer takes them (a stream read as room
// appears): what a handler whose sends do not wait queues instead of the
// bytes themselves, so a large body costs one piece of memory at a time.
// Owned by the handler's queue from SendSource on, and asked only by the
// thread that serves the connection.
class TKvOutputSource {
 public:
  virtual ~TKvOutputSource() = default;
  // Appends the next bytes, at most AMax (the handler's SendBufferSize), to
  // VBytes; answers false once nothing more will come (the last bytes may come
  // with it).
  virtual bool Next(TBytes& VBytes, std::size_t AMax) = 0;
};

// The most bytes a connection's output queue holds before a producer waits
// for the peer to take some: a few socket buffers' worth.
inline constexpr std::int32_t KvDefaultOutputLimit = 256 * 1024;

// A handler class: makes a new instance of it (hook run) with the given owner, or
// none. With an owner the owner frees it; the caller must then release it.
using TKvIOHandlerClass = std::unique_ptr<TKvIOHandler> (*)(rtl::Component* AOwner);

template <class T>
std::unique_ptr<TKvIOHandler> MakeHandlerOf(rtl::Component* AOwner) {
  return NewComponent<T>(AOwner);
}

// Where ReceiveLines puts its lines: a string list (one line each) or a stream
// (each line followed by CR LF). A null pointer is neither and is refused.
using TKvLineDestination = std::variant<rtl::StringList*, rtl::Stream*>;

// The buffered reading and writing layer of a connection. Every read is served from
// InboundBuffer, which the subclass fills from its source in chunks of up to
// RecvBufferSize bytes (FillFromSource); writes go to SendDirect, or collect in
// OutboundBuffer while send buffering is open, so a whole response can leave in one
// write. Line, count and stream rules, limits and time-outs live here; the source
// itself (a socket) is the subclass's affair.
//
// Used by the one thread that serves its connection; no lock. Another thread may
// close it, and the serving thread notices on its next wait, receive or send.
class TKvIOHandler : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  ~TKvIOHandler() override;

  // --- properties ---------------------------------------------------------
  virtual std::string Destination() const { return Destination_; }
  virtual void SetDestination(const std::string& AValue) { Destination_ = AValue; }
  const std::string& Host() const { return Host_; }
  virtual void SetHost(const std::string& AValue) { Host_ = AValue; }
  std::int32_t Port() const { return Port_; }
  virtual void SetPort(std::int32_t AValue) { Port_ = AValue; }
  // Not owned; cleared when the intercept is freed.
  TKvConnectionIntercept* Intercept() const { return Intercept_; }
  virtual void SetIntercept(TKvConnectionIntercept* AValue);
  std::int32_t MaxLineLength() const { return MaxLineLength_; }
  void SetMaxLineLength(std::int32_t AValue) { MaxLineLength_ = AValue; }
  TKvMaxLineAction MaxLineAction() const { return MaxLineAction_; }
  void SetMaxLineAction(TKvMaxLineAction AValue) { MaxLineAction_ = AValue; }
  std::int32_t RecvBufferSize() const { return RecvBufferSize_; }
  void SetRecvBufferSize(std::int32_t AValue) { RecvBufferSize_ = AValue; }
  std::int32_t SendBufferSize() const { return SendBufferSize_; }
  void SetSendBufferSize(std::int32_t AValue) { SendBufferSize_ = AValue; }
  // Length prefixes are 64-bit and streams may exceed 2147483647 bytes.
  bool WideLengthPrefix() const { return WideLengthPrefix_; }
  void SetWideLengthPrefix(bool AValue) { WideLengthPrefix_ = AValue; }
  // Line limit of ReceiveLines; 0 or less means none.
  std::int32_t CaptureLineLimit() const { return CaptureLineLimit_; }
  void SetCaptureLineLimit(std::int32_t AValue) { CaptureLineLimit_ = AValue; }
  // Milliseconds an outgoing connect may take; 0 means no time-out, -1 no limit.
  std::int32_t ConnectTimeout() const { return ConnectTimeout_; }
  void SetConnectTimeout(std::int32_t AValue) { ConnectTimeout_ = AValue; }
  // Milliseconds a send may wait without any byte taken before it raises
  // EKvWriteTimeout (a peer that reads nothing); 0 or less waits without limit.
  std::int32_t SendTimeout() const { return SendTimeout_; }
  void SetSendTimeout(std::int32_t AValue) { SendTimeout_ = AValue; }
  // Bytes handed to the source so far (after the intercept), answers included.
  std::int64_t BytesSent() const { return BytesSent_; }
  // The clock the handler's time-outs run on, in milliseconds from an arbitrary
  // start: the system's steady clock, or a handler's own (one that tests drive).
  virtual std::int64_t ClockMilliseconds() const;
  // When (on ClockMilliseconds) the handler gives up waiting for input of its
  // own accord, as a TLS handshake does at its limit; 0: it sets no such time.
  // A connection that parks for input is woken by then at the latest.
  virtual std::int64_t InputDeadline() const { return 0; }
  // Whether the transport ends each message by itself (a stream of a
  // multiplexed connection): a body of unknown length then needs neither
  // chunks nor the connection's close.
  virtual bool EndsEachMessage() const { return false; }

  bool PeerClosed() const { return PeerClosed_; }
  bool IsOpen() const { return IsOpen_; }
  bool LastLineSplit() const { return LastLineSplit_; }
  bool LastLineTimedOut() const { return LastLineTimedOut_; }
  std::int32_t SendBufferThreshold() const { return SendBufferThreshold_; }
  // Owned; none until OpenIO.
  TKvBuffer* InboundBuffer() const { return InboundBuffer_.get(); }
  // Owned; exists while send buffering is open.
  TKvBuffer* OutboundBuffer() const { return OutboundBuffer_.get(); }

  // --- reading ------------------------------------------------------------
  // The one line reader every line read goes through: waits until InboundBuffer
  // holds a line ended as ARule says, takes it and puts it without its line end
  // into VLine. A peer that closes before the line end raises
  // EKvConnClosedGracefully (the partial line stays buffered).
  TKvLineStatus TakeLine(std::string& VLine, const TKvLineRule& ARule);
  // Waits until InboundBuffer holds at least ACount bytes. A peer that closes
  // first raises EKvConnClosedGracefully, the bytes that came staying buffered.
  void FillInboundTo(std::int32_t ACount);
  // One line without its terminator (TakeLine). With the LF terminator a CR just
  // before it is dropped too. A line longer than AMaxLength (-1: MaxLineLength; 0:
  // no limit), its line end not counted, raises EKvReadLnMaxLineLengthExceeded or, with maSplit,
  // comes back cut at the maximum (LastLineSplit). A time-out (-1: the read time-out) answers an
  // empty text with LastLineTimedOut set; the buffered bytes stay.
  virtual std::string ReceiveLine(std::string_view ATerminator, std::int32_t ATimeout = -1,
                                  std::int32_t AMaxLength = -1);
  std::string ReceiveLine() { return ReceiveLine("\n"); }
  // Lines up to the first line equal to ADelimiter (not stored); VLineCount tells
  // how many were stored.
  virtual void ReceiveLines(TKvLineDestination ADestination, std::int32_t& VLineCount,
                            bool AUnstuffDots, const std::string& ADelimiter);
  // Exactly ACount bytes (waiting for them), or for -1 whatever one receive brings.
  virtual void ReceiveBytes(TBytes& VBytes, std::int32_t ACount, bool AAppend = true);
  // ACount bytes into the stream; -1 reads a length prefix first (unless reading
  // until the peer closes, which then ends the read quietly).
  virtual void ReceiveToStream(rtl::Stream& AStream, std::int64_t AByteCount = -1,
                               bool AReadUntilDisconnect = false);
  char ReceiveChar();
  std::int32_t ReceiveInt32(bool AConvert = true);
  std::int64_t ReceiveInt64(bool AConvert = true);
  virtual std::string ReceiveNonEmptyLine(std::int32_t AAttempts);
  // Everything until the peer closes.
  virtual std::string ReceiveAll();
  // Terminal-style line entry with backspace and tab handling and optional echo.
  virtual std::string ReceiveTypedLine(char AMask, bool AEcho, std::int32_t AMaxLength = -1,
                                       std::int32_t ATabWidth = 8);
  std::string TakeInboundText();
  bool InboundIsEmpty() const;

  // --- writing ------------------------------------------------------------
  // Pass arrays with std::move: the bytes go on without a copy.
  virtual void SendBytes(TBytes ABytes);
  virtual void SendText(std::string_view AText);
  // The text and CR LF in one write.
  virtual void SendLine(std::string_view AText);
  virtual void SendLines(const rtl::StringList& ALines, bool AWriteCount = false);
  // ASize < 0: from the position to the end; 0: the whole stream; > 0: that many
  // bytes from the position. With AWriteByteCount the size goes first, big-endian.
  virtual void SendStream(rtl::Stream& AStream, bool AWriteByteCount = false,
                          std::int64_t ASize = -1);
  // Answers the file's size.
  virtual std::int64_t SendFile(const std::string& AFileName, bool AAllowSystemTransfer = true);
  // ACount bytes of an open file from AOffset on (the descriptor's own position
  // is neither used nor moved, so threads may share it). Here: read in chunks of
  // SendBufferSize and sent with SendBytes, so send buffering and the intercept
  // see them as any other bytes; a socket handler may hand the range to the
  // system instead. A file that ends early raises EKvNoDataToRead.
  virtual void SendFileRange(int AFileDescriptor, std::int64_t AOffset, std::int64_t ACount);
  void SendChar(char AValue);
  void SendInt32(std::int32_t AValue, bool AConvert = true);
  void SendInt64(std::int64_t AValue, bool AConvert = true);
  // Sends the whole array now, bypassing send buffering. This part checks for a
  // closed connection and runs the intercept, which may replace the bytes; the
  // subclass then sends them. When sends do not wait, this part queues them
  // instead (and empties VBytes): the subclass has nothing left to send.
  virtual void SendDirect(TBytes& VBytes);
  // The source's bytes to their end: queued when sends do not wait, else sent
  // here piece by piece.
  void SendSource(std::unique_ptr<TKvOutputSource> ASource);

  // --- output that never waits ----------------------------------------------
  // Set by a scheduler that waits for sockets on the connections' behalf: no
  // send waits for the peer then. What the source does not take at once stays
  // queued in order: bytes moved in without a copy, a file range as a
  // descriptor of its own with its offset, a source pulled as room appears.
  // The scheduler runs the connection again when the source can take more,
  // and FlushOutput sends what it can. A producer that finds more than
  // OutputLimit bytes queued waits for the peer to take some (up to
  // SendTimeout from the peer's last progress, then EKvWriteTimeout), so the
  // queue never grows with a peer's slowness. Set before the first send.
  void SetSendsWithoutWaiting(bool AValue) { SendsWithoutWaiting_ = AValue; }
  bool SendsWithoutWaiting() const { return SendsWithoutWaiting_; }
  // Something is queued that the source has not taken yet.
  bool OutputPending() const { return Output_ != nullptr; }
  // Bytes held in the queue (file ranges and sources count as what they have
  // made so far).
  std::int64_t OutputQueued() const;
  std::int32_t OutputLimit() const { return OutputLimit_; }
  void SetOutputLimit(std::int32_t AValue) { OutputLimit_ = AValue; }
  // Offers the source what is queued, without waiting, about ABudget bytes
  // at most (0: no bound; a caller that serves other connections too stops
  // after a share); answers whether nothing is left. A peer that is gone
  // raises.
  bool FlushOutput(std::int64_t ABudget = 0);
  // Waits until the queue is empty: within SendTimeout of the peer's last
  // progress, else EKvWriteTimeout.
  void DrainOutput();
  // The handler's clock when the peer last took queued bytes (or the queue
  // began): a connection waiting for its peer to read gives up SendTimeout
  // after it.
  std::int64_t OutputProgressAt() const { return OutputProgressAt_; }

  // --- send buffering -----------------------------------------------------
  // With a positive threshold T, a write that leaves T or more bytes buffered
  // sends the first T; otherwise nothing leaves before a flush or close.
  virtual void OpenSendBuffer(std::int32_t AThreshold);
  void OpenSendBuffer() { OpenSendBuffer(-1); }
  virtual void FlushSendBuffer(std::int32_t AByteCount);
  void FlushSendBuffer() { FlushSendBuffer(-1); }
  // Sends everything buffered in one SendDirect and ends buffering (also when the
  // send raises).
  virtual void CloseSendBuffer();
  virtual void ClearSendBuffer();
  // Ends buffering without sending anything.
  virtual void CancelSendBuffer();

  // --- connection state ---------------------------------------------------
  virtual void OpenIO();
  // The buffers stay, so unread inbound bytes can still be read.
  virtual void CloseIO();
  virtual bool IsConnected();
  // Whether the bytes cross the network encrypted (a TLS handler), so protocol
  // code can tell a secure connection without knowing the handler's class.
  virtual bool IsSecure() const { return false; }
  // The application protocol the handler's handshake agreed on (TLS ALPN),
  // e.g. "h2"; empty when none was (or not yet).
  virtual std::string ApplicationProtocol() const { return {}; }
  // Waits up to ATimeout ms (-1: the read time-out; -1 or 0 there, or -2: no
  // limit) for the source and appends one chunk to InboundBuffer. Answers the
  // count, 0 when the peer closed (PeerClosed set), -1 on a time-out (or raises
  // EKvReadTimeout with ARaiseOnTimeout).
  virtual std::int32_t FillFromSource(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                                      bool ARaiseOnTimeout) = 0;
  // Detects a closed connection and closes the handler; raises
  // EKvConnClosedGracefully when ARaise and (AIgnoreBuffer or nothing is left to read).
  virtual void ProbeDisconnect(bool ARaise, bool AIgnoreBuffer) = 0;
  virtual void PollSource(std::int32_t ATimeout) = 0;
  virtual bool WaitReadable(std::int32_t ATimeout);
  // Waits up to ATimeout ms (-2: no limit) until the source itself has bytes
  // (never looking into what a handler has decoded, which another thread may
  // be using) or AWake, a descriptor the caller owns, becomes readable (-1:
  // none). The base waits as WaitReadable does.
  virtual bool WaitSourceReadable(std::int32_t ATimeout, int /*AWake*/) {
    return WaitReadable(ATimeout);
  }
  // Called on a freshly accepted handler before it is handed over.
  virtual void AcceptedHook() {}
  // Ends the sending side: the peer reads the end of what we sent. Reading
  // goes on. Nothing for a handler without such a side.
  virtual void ShutdownSending() {}
  // Input the handler has taken from its source and not yet put into
  // InboundBuffer (decrypted records): a connection with some must not wait
  // for its source to become readable.
  virtual bool HasDecodedInput() const { return false; }
  // The calling thread serves the connection from now on (a scheduler moves
  // connections between its threads, one at a time).
  virtual void MoveToThisThread() {}
  // Set by a scheduler that waits for the source on the connection's behalf
  // and serves it again when bytes arrive: a fill then takes what has arrived
  // and never waits, whatever its time limit, so a client that stalls (halfway
  // through a TLS record or handshake too) holds no thread. A lingering close
  // turns it off: it waits, bounded, on the thread that ends the connection.
  void SetFillsWithoutWaiting(bool AValue) { FillsWithoutWaiting_ = AValue; }
  bool FillsWithoutWaiting() const { return FillsWithoutWaiting_; }
  // Whether the source may hold bytes the last fill left there (it took as
  // many as it could): a caller that waits for the source's next report must
  // take them first.
  virtual bool SourceMayHoldMore() const { return false; }
  // The source reported that the peer closed its side (or that it failed):
  // that end is still to be read, behind whatever bytes came before it, and
  // no further report will come for it. SourceMayHoldMore then answers true
  // until a fill finds the source empty or ended.
  virtual void NoteSourceEnding() {}
  // Whether input is waiting that has not been read: buffered, or ready at the
  // source now. Never waits.
  virtual bool HasUnreadInput();
  // The close that lets an answer arrive when the peer has sent more than was
  // read: closing with unread bytes makes the system reset the connection, and
  // the reset can destroy the answer still in flight. So the sending side ends
  // first and what the peer still sends is read and dropped until it closes,
  // AMaxBytes have come or ATimeout ms have passed. Never raises; the handler
  // is closed by its owner afterwards.
  void LingeringClose(std::int32_t ATimeout, std::int32_t AMaxBytes);
  virtual void MarkClosedGracefully() { PeerClosed_ = true; }
  [[noreturn]] static void RaiseClosedGracefully();
  // What ProbeDisconnect does once its handler knows whether the source is gone:
  // raises as described there.
  void RaiseIfGone(bool AGone, bool ARaise, bool AIgnoreBuffer);

  // --- handler classes ----------------------------------------------------
  // Adds the class to HandlerClassList when it is not listed yet.
  static void RegisterHandlerClass(TKvIOHandlerClass AClass);
  static const std::vector<TKvIOHandlerClass>& HandlerClassList();
  static TKvIOHandlerClass DefaultHandlerClass();
  // Also registers the class.
  static void SetDefaultHandlerClass(TKvIOHandlerClass AClass);
  // A new instance of DefaultHandlerClass that the caller owns (none without one).
  static std::unique_ptr<TKvIOHandler> MakeDefaultHandler();
  // A new instance of DefaultHandlerClass that AOwner frees (borrowed).
  static TKvIOHandler* MakeDefaultHandler(rtl::Component* AOwner);

 protected:
  void SetupComponent() override;
  void Notification(rtl::Component* AComponent, rtl::Operation AOperation) override;

  // The read time-out: -1 and 0 mean wait without limit. TKvIOHandlerStack
  // publishes it as ReadTimeout.
  std::int32_t ReadTimeout() const { return ReadTimeout_; }
  void SetReadTimeout(std::int32_t AValue) { ReadTimeout_ = AValue; }
  // Whether OpenIO has run, so the source may be read.
  bool HasReceiveMarker() const { return ReceiveMarker_; }
  void SetPeerClosed(bool AValue) { PeerClosed_ = AValue; }
  // Every byte taken out of InboundBuffer is read progress.
  void ReportBytesTaken(TKvBuffer& ABuffer, std::int32_t ACount);
  // Bytes a subclass sent past SendDirect (a file sent by the system).
  void AddBytesSent(std::int64_t ACount) { BytesSent_ += ACount; }

  // What queued output needs of a subclass. The source takes what it can of
  // the bytes now: the count, 0 when it takes nothing now. The base has no
  // source and raises.
  virtual std::int32_t WriteWithoutWaiting(const std::uint8_t* ABytes, std::int32_t ACount);
  // A file range straight to the source: the count taken, -1 when it takes
  // nothing now, -2 when this handler cannot send files itself (the queue then
  // reads the file in pieces). 0 means the file ended at AOffset.
  virtual std::int64_t WriteFileWithoutWaiting(int /*AFile*/, std::int64_t /*AOffset*/,
                                               std::int64_t /*ACount*/) {
    return -2;
  }
  // Whether the bytes the source carries are not the bytes written (TLS
  // records), and the turning of written bytes into them, in the order they
  // are written.
  virtual bool EncodesOutput() const { return false; }
  virtual TBytes EncodeOutput(const std::uint8_t* /*AData*/, std::size_t /*ACount*/) { return {}; }
  // Bytes already in the source's form that must go before anything still to
  // be encoded and after what is on its way (records a read produced).
  void QueueEncoded(TBytes ABytes);
  // Waits until the source can take more, up to ATimeout ms (-2: no limit).
  virtual bool WaitWritable(std::int32_t /*ATimeout*/) { return true; }
  // Queues the range of a file (a descriptor of the queue's own) when sends
  // do not wait; sends what goes at once.
  void QueueFileRange(int AFileDescriptor, std::int64_t AOffset, std::int64_t ACount);

 private:
  std::string Destination_;
  std::string Host_;
  TKvConnectionIntercept* Intercept_ = nullptr;  // not owned
  std::int32_t MaxLineLength_ = 16384;
  TKvMaxLineAction MaxLineAction_ = TKvMaxLineAction::maException;
  std::int32_t Port_ = 0;
  std::int32_t RecvBufferSize_ = 32768;
  std::int32_t SendBufferSize_ = 32768;
  bool WideLengthPrefix_ = false;
  bool PeerClosed_ = false;
  bool FillsWithoutWaiting_ = false;
  std::unique_ptr<TKvBuffer> InboundBuffer_;
  bool ReceiveMarker_ = false;
  std::unique_ptr<TKvBuffer> OutboundBuffer_;
  std::int32_t SendBufferThreshold_ = -1;
  std::int32_t CaptureLineLimit_ = -1;
  // Another thread may close the handler while its own thread reads this.
  std::atomic<bool> IsOpen_{false};
  bool LastLineSplit_ = false;
  bool LastLineTimedOut_ = false;
  std::int32_t ReadTimeout_ = -1;
  std::int32_t ConnectTimeout_ = 0;
  std::int32_t SendTimeout_ = 0;
  std::int64_t BytesSent_ = 0;

  // The queue, made when output first waits and freed once it has gone, so a
  // connection that waits for its next request holds none.
  struct TOutputQueue;
  // Freed where the queue is known, so every constructor of every handler
  // class need not know it.
  struct TOutputQueueDeleter {
    void operator()(TOutputQueue* AQueue) const;
  };
  // Queues bytes written (not yet encoded), sending at once what goes.
  void QueueOutput(TBytes ABytes);
  // The queue, made when missing.
  TOutputQueue& Output();
  // A producer waits while more than OutputLimit bytes are queued.
  void AwaitOutputRoom();
  // Waits up to what is left of SendTimeout for the source to take more.
  void WaitForPeer();
  void NoteOutputProgress() { OutputProgressAt_ = ClockMilliseconds(); }
  bool SendsWithoutWaiting_ = false;
  std::int32_t OutputLimit_ = KvDefaultOutputLimit;
  std::int64_t OutputProgressAt_ = 0;
  std::unique_ptr<TOutputQueue, TOutputQueueDeleter> Output_;
};

}  // namespace kiv
