#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "http/upgrade.h"
#include "io/io_handler.h"

struct nghttp2_session;

namespace kiv {

// What one HTTP/2 connection may cost the server. The time limits are the
// HTTP server's own (HeaderTimeout, BodyTimeout, SendTimeout, IdleTimeout),
// and a request's head and body are bounded as on HTTP/1.1
// (MaximumHeaderSize: 431; MaximumRequestBodySize: 413).
struct TKvHTTP2Limits {
  // Streams open at once (advertised); more are refused with REFUSED_STREAM.
  std::uint32_t MaxConcurrentStreams = 100;
  // What a stream's request body may send ahead of what the body stream has
  // taken (advertised as the initial window), and all the streams together.
  std::int32_t StreamWindow = 256 * 1024;
  std::int32_t ConnectionWindow = 1024 * 1024;
  // The header table the peer's encoder may use (advertised), and the one
  // ours keeps whatever the peer allows.
  std::uint32_t DecoderTableSize = 4096;
  std::size_t EncoderTableSize = 4096;
  // Streams the peer may reset: a burst, then so many per second; past it
  // the connection ends with GOAWAY (a rapid reset attack).
  std::uint64_t ResetBurst = 200;
  std::uint64_t ResetRate = 50;
  // CONTINUATION frames one header block may take.
  std::size_t MaxContinuations = 8;
  // Entries of one SETTINGS frame, and answers (SETTINGS and PING
  // acknowledgements) queued for a peer that does not read them.
  std::size_t MaxSettings = 32;
  std::size_t MaxOutboundAcks = 1000;
  // Bytes of one stream's answer queued ahead of the peer's window: a handler
  // that writes more waits for the peer to take some (as on a connection of
  // its own), a streamed answer's writer is told its queue is full.
  std::int32_t StreamOutputLimit = KvDefaultOutputLimit;
};

// One connection in HTTP/2: the frames in and out (over the nghttp2 library's
// session), and every stream served as an HTTP/1.1 request is: its header
// fields read by the server's request parser into the same request object,
// the same handlers (OnCommandGet, OnCommandOther, the body stream events,
// sessions, Basic credentials), the response the handler fills sent as
// HEADERS and DATA, and an access record with "HTTP/2.0".
//
// Driven like any connection a 101 handed over (TKvConnectionUpgrade): each
// Resume reads what has come, runs the handlers of the streams whose request
// is whole, and sends what the peer's windows let go and the socket takes,
// then says what it waits for; a connection waiting for its peer (to send, to
// read, to open a window) holds no thread under the event scheduler. Made by
// the server's HTTP/2 handover for one connection; used by the thread that
// drives it. Handlers run on that thread, one stream after another, as they
// do for the requests of one HTTP/1.1 connection: a slow handler delays the
// other streams of its connection (never those of other connections under a
// thread per connection; under the event scheduler it holds its worker).
// A streamed answer (TKvHTTPStreamWriter) is driven here too, stream beside
// stream: its writer, on any thread, wakes the connection for its stream, and
// a stream waiting for its writer holds no thread.
class TKvHTTP2Connection : public TKvConnectionUpgrade {
 public:
  TKvHTTP2Connection(TKvCustomHTTPServer& AServer, TKvHTTPConnectionFacts AFacts,
                     const TKvHTTP2Limits& ALimits);
  ~TKvHTTP2Connection() override;

  TKvUpgradeStep Resume(TKvContext& AContext, TKvIOHandler& AIO) override;

 private:
  friend struct TKvHTTP2Callbacks;
  struct TStream;
  struct TDrainNotice;

  void Start(TKvContext& AContext, TKvIOHandler& AIO);
  // How long queued output may still wait for the peer to take some (-1: no
  // limit; 0: its time is up).
  std::int32_t WaitForPeer(TKvIOHandler& AIO);
  // Hands the input to the session: false when the session failed.
  bool Receive();
  // Serves the streams whose request is whole.
  void ServeReady();
  void Serve(TStream& AStream);
  // The streamed answer's writer of the stream becomes its body.
  void StartWriter(TStream& AStream, TKvHTTPResponseInfo& AResponse);
  // Runs the writers that were woken, or whose time came.
  void DriveWriters();
  void DriveWriter(TStream& AStream);
  // From any thread: the stream's writer has something for its stream.
  void WakeStream(TStream& AStream);
  // A producer of the stream waits for the peer to take its answer: sends and
  // reads on this thread meanwhile; false when the stream cannot go on.
  bool WaitForStreamRoom(TStream& AStream, std::int32_t ATimeout);
  // The body's provider waits for bytes: they have come, or the end has.
  void ResumeBody(TStream& AStream);
  // Sends a fixed answer (a refusal) on the stream.
  void Refuse(TStream& AStream, std::int32_t AStatus, const std::string& AReason);
  // Hands the response the stream's handler wrote to the session.
  void Submit(TStream& AStream);
  // Frames from the session onto the connection, as far as it takes them;
  // answers true when it stopped at its share with more to send.
  bool Send();
  // Ends streams past their time limits; answers the wait until the next.
  std::int32_t CheckTimers();
  void RecordAccess(TStream& AStream);

  // nghttp2's callbacks, in the connection's terms.
  int BeginHeaders(std::int32_t AStreamId);
  int Header(std::int32_t AStreamId, bool ARequestHead, std::string_view AName,
             std::string_view AValue);
  int FrameReceived(std::int32_t AStreamId, bool AHeaders, bool AEndHeaders, bool AEndStream);
  int DataReceived(std::int32_t AStreamId, const std::uint8_t* AData, std::size_t ALength);
  int StreamClosed(std::int32_t AStreamId, std::uint32_t AErrorCode);
  // A DATA frame's body of up to ALength bytes, taken into the batch Send
  // gathers; its header follows in SendData.
  long ReadBody(std::int32_t AStreamId, std::size_t ALength, std::uint32_t& VFlags);
  int SendData(const std::uint8_t* AHeader, std::size_t ALength);
  // Drops from the batch a body staged by ReadBody whose frame the session
  // never made (its stream closed meanwhile).
  void DropStagedBody();
  // The head is whole: parsed as a request's head, the request opened.
  void OpenStreamRequest(TStream& AStream);
  // The stream's own context, whose connection's handler takes its answer:
  // what a handler is given as its context.
  void MakeStreamContext(TStream& AStream);

  TKvCustomHTTPServer& Server_;  // not owned: serves every stream
  TKvHTTPConnectionFacts Facts_;
  TKvHTTP2Limits Limits_;
  TKvContext* Context_ = nullptr;  // borrowed from Resume: the connection's
  TKvIOHandler* IO_ = nullptr;     // borrowed from Resume: the connection's
  nghttp2_session* Session_ = nullptr;
  bool Started_ = false;
  bool Failed_ = false;  // nothing more can be sent either
  bool Ended_ = false;   // the input failed: what is queued goes, then the end
  bool ShutdownNoticed_ = false;
  bool Idle_ = false;  // marked idle on its connection (no stream open)
  std::int64_t IdleSince_ = 0;
  std::map<std::int32_t, std::unique_ptr<TStream>> Streams_;
  std::vector<std::int32_t> Ready_;  // streams whose request is whole
  std::vector<std::int32_t> Drive_;  // streams whose writer is to run
  // The stream whose handler or writer runs now: closed meanwhile, it is
  // only marked, and erased once that returns.
  TStream* Busy_ = nullptr;
  // Shared with the connection's idle close notice, which may outlive this.
  std::shared_ptr<TDrainNotice> DrainNotice_;
  // The frames Send gathers for one write (borrowed from it while it asks the
  // session for frames), and where the last body ReadBody put there lies,
  // until its frame's header is in place.
  TBytes* Batch_ = nullptr;
  struct TStaged {
    std::size_t At = 0;
    std::size_t Length = 0;
    bool Pending = false;
  } Staged_;
  std::mutex WakeLock_;
  std::vector<std::int32_t> Woken_;  // guarded by WakeLock_: writers' wakes
};

// Serves HTTP/2 on the server's connections from now on: over TLS when the
// handshake agrees on "h2" (the TLS context must offer it), in the clear when
// a connection opens with the HTTP/2 preface. A request to upgrade an HTTP/1.1
// connection ("Upgrade: h2c") is not taken up: it is answered in HTTP/1.1.
void EnableHTTP2(TKvCustomHTTPServer& AServer, const TKvHTTP2Limits& ALimits = {});

}  // namespace kiv
