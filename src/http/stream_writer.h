#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/content_coding.h"
#include "http/upgrade.h"
#include "rtl/bytes.h"

namespace kiv {

class TKvHTTPResponseInfo;
class TKvHTTPStreamWriter;

// What a write to a streamed answer came to.
enum class TKvStreamWriteResult {
  swQueued,  // taken; it goes out as the client reads
  swFull,    // not taken: the queue is at its limit; OnDrained tells when to write again
  swEnded,   // not taken: the answer has ended (End, the client left, or there is no body)
};

using TKvStreamWriterEvent = std::function<void(TKvHTTPStreamWriter& ASender)>;

// The most bytes a streamed answer holds that its client has not yet been
// handed, before a write is refused as full: a few dozen small events, or two
// blocks of a generated download.
inline constexpr std::int32_t KvDefaultStreamQueueLimit = 64 * 1024;

// An answer whose body a handler writes after it has returned, from any thread:
// Start it from the request handler with the object held by a std::shared_ptr,
// keep the pointer, and Write and End when the pieces are ready. The head goes
// out when the handler returns; the body is chunked on HTTP/1.1 and runs until
// the connection closes on HTTP/1.0 (or when the connection closes after the
// answer anyway). After End a kept-alive connection reads its next request.
//
// Writes never wait: each piece joins the answer's own queue, bounded by
// QueueLimit, and the connection is woken to send it. The connection holds no
// thread while it waits for the next piece (the event scheduler parks it) and
// hands the queue to the connection's output as the client takes it. A write
// past the limit answers swFull and takes nothing; OnDrained follows once the
// queue has emptied. A producer on a thread of its own may WaitForRoom instead.
//
// Events run on the thread that serves the connection, never under the
// object's lock, so a handler may write from them: OnDrained as above,
// OnIdle after IdleInterval without a write (a heartbeat's turn), and
// OnClientGone exactly once when the answer ends before End: the client
// closed, stopped reading for the send limit, sent too much meanwhile, or the
// server stopped. After it every write answers swEnded.
class TKvHTTPStreamWriter : public TKvConnectionUpgrade,
                            public std::enable_shared_from_this<TKvHTTPStreamWriter> {
 public:
  // Bytes a client may send while its answer streams (its next requests,
  // pipelined): more ends the answer as a client gone, since nothing reads
  // them until the answer has ended.
  static constexpr std::int32_t KvMaxInputWhileStreaming = 64 * 1024;

  TKvHTTPStreamWriter() = default;
  ~TKvHTTPStreamWriter() override = default;
  TKvHTTPStreamWriter(const TKvHTTPStreamWriter&) = delete;
  TKvHTTPStreamWriter& operator=(const TKvHTTPStreamWriter&) = delete;

  // Makes AResponse this writer's answer: its status and headers go out when
  // the handler returns, and its body is what is written here (ReplyText and
  // ReplyStream are dropped, a Content-Length is forgotten). Raises
  // EKvHTTPHeaderAlreadyWritten when the head has gone already, and
  // EKvException when the object is not held by a std::shared_ptr.
  void Start(TKvHTTPResponseInfo& AResponse);

  // --- writing, from any thread ---------------------------------------------
  // One piece of the body. An empty piece is taken and sends nothing. A piece
  // larger than QueueLimit is taken when the queue is empty.
  TKvStreamWriteResult Write(std::string_view ABytes);
  TKvStreamWriteResult Write(TBytes ABytes);
  // The body is complete: what is queued goes out, then its end. Later calls
  // do nothing.
  void End();
  // Ends the answer at once: nothing more goes out, the connection closes,
  // and OnClientGone follows as for a client that left. Later calls do
  // nothing.
  void Drop();
  // Waits up to ATimeout ms (-1: no limit) until a write of ASize bytes would
  // be taken; answers false at the end of the answer or of the time. On the
  // thread that serves the connection it never waits (nobody would send
  // meanwhile) and answers whether there is room now.
  bool WaitForRoom(std::size_t ASize, std::int32_t ATimeout);
  // Neither ended nor gone: writes are taken.
  bool Active() const;
  // The answer ended before End (the client left, or Drop).
  bool ClientGone() const;
  // Bytes written that the connection has not yet been handed.
  std::int64_t Queued() const;

  // --- properties -----------------------------------------------------------
  std::int32_t QueueLimit() const;
  void SetQueueLimit(std::int32_t AValue);
  // Milliseconds without a write after which OnIdle is raised (and again
  // after as many more); 0: never.
  std::int32_t IdleInterval() const;
  void SetIdleInterval(std::int32_t AValue);

  TKvStreamWriterEvent OnDrained;
  TKvStreamWriterEvent OnIdle;
  TKvStreamWriterEvent OnClientGone;

  // --- driving, by the request cycle -----------------------------------------
  // The head has gone out: AChunked says how pieces are framed, ABody whether
  // the answer carries a body at all (not for HEAD, 204 or 304: the answer
  // then ends at once), AEncoder (or none) codes the body, each piece flushed
  // so that it reaches the client as it would uncoded. Answers whether there
  // is a body to drive.
  bool Begin(bool AChunked, bool ABody, std::unique_ptr<TKvContentEncoder> AEncoder = nullptr);
  TKvUpgradeStep Resume(TKvContext& AContext, TKvIOHandler& AIO) override;
  void Abandon() noexcept override;

 protected:
  virtual void NotifyDrained();
  virtual void NotifyIdle();
  virtual void NotifyClientGone();

 private:
  using Clock = std::chrono::steady_clock;
  enum class TState { stWaiting, stStreaming, stEnding, stEnded, stGone };
  enum class TEvent { evNone, evDrained, evIdle, evGone };

  TKvStreamWriteResult Enqueue(TBytes ABytes);
  // One piece to the connection's output, coded and framed; ALast: the body's
  // end after it. On the driving thread.
  void Send(TKvIOHandler& AIO, TBytes APiece, bool ALast);
  // One step's work: answers the event to raise, or none with VStep set.
  TEvent Advance(TKvIOHandler& AIO, TKvUpgradeStep& VStep);
  // Under the lock: the answer ends before End.
  void GoneLocked();
  void Raise(TEvent AEvent);

  mutable std::mutex Lock_;
  std::condition_variable Room_;  // the queue took bytes out, or the answer ended
  TState State_ = TState::stWaiting;
  // A vector, not a deque: an empty deque still holds a block, and every
  // subscriber of an event stream has a queue that is empty most of the time.
  std::vector<TBytes> Queue_;
  std::int64_t Queued_ = 0;
  std::int32_t QueueLimit_ = KvDefaultStreamQueueLimit;
  std::int32_t IdleInterval_ = 0;
  bool Chunked_ = false;
  std::unique_ptr<TKvContentEncoder> Encoder_;  // used by the driving thread only
  bool Refused_ = false;     // a write was refused as full since the last OnDrained
  bool GoneRaised_ = false;  // OnClientGone has run or is due
  Clock::time_point LastWrite_ = Clock::now();
  std::thread::id DriverThread_;  // the thread running Resume now
};

}  // namespace kiv
