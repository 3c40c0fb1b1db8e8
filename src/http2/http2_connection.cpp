#include "http2/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "core/exceptions.h"
#include "http/request_info.h"
#include "http/request_parser.h"
#include "http/response_info.h"
#include "http/stream_writer.h"
#include "http2/stream_io_handler.h"
#include "server/connection.h"

namespace kiv {

namespace {

// Reads of one Resume before it lets its thread go to other connections.
constexpr int kMaxFillsPerResume = 16;
// Frames are made only while less than this waits for the socket: what the
// peer does not read stays in the streams (as files, texts, windows), not in
// the connection's queue.
constexpr std::int64_t kOutputHigh = 64 * 1024;
// How often a connection with streams open looks whether the server drains.
constexpr std::int32_t kDrainLook = 500;
// What one Resume sends at most before the connections that share its
// thread have their turn.
constexpr std::int64_t kStepBudget = 512 * 1024;
// Frames are gathered up to this much before they go to the connection's
// handler: one write (over TLS, records of full size) instead of one for
// each frame.
constexpr std::size_t kSendBatch = 16 * 1024;
// A DATA frame's header, and the most one frame's body takes (the session
// asks for no more than this, whatever the peer's frame size).
constexpr std::size_t kFrameHeader = 9;
constexpr std::size_t kMaxFrameBody = 16 * 1024;
// How far fields are decoded past the head limit, for a 431 instead of a reset.
constexpr std::size_t kHeadReadPastLimit = 64 * 1024;

std::int32_t WaitOf(std::int64_t AMilliseconds) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(AMilliseconds, 0, 0x7FFFFFFF));
}

}  // namespace

// One stream: its request as it arrives, then its answer until the last
// frame has gone.
struct TKvHTTP2Connection::TStream {
  std::int32_t Id = 0;
  // The request's head in HTTP/1.1 form, which the request parser reads.
  std::string Method;
  std::string Path;
  std::string Authority;
  std::string Fields;
  bool HasHost = false;
  bool HeadTooLarge = false;
  // What the stream's fields decoded to, trailers included, as a head counts them.
  std::size_t FieldBytes = 0;
  bool BadHead = false;
  std::unique_ptr<TKvHTTPRequestParser> Parser;
  TKvHTTPRequestHead Head;  // the parser's, its version HTTP/2.0
  std::string RequestLine;
  // The stream's own context and connection, whose handler is StreamIO.
  std::unique_ptr<TKvContext> Context;
  TKvHTTP2StreamIOHandler* StreamIO = nullptr;  // owned by Context's connection
  std::unique_ptr<TKvHTTPRequestInfo> Request;
  bool BodyInText = false;
  std::int64_t BodyBytes = 0;
  bool BodyTooLarge = false;
  bool Whole = false;     // the request has ended (END_STREAM)
  bool Answered = false;  // the response went to the session
  std::int32_t Status = 0;
  std::int64_t Deadline = 0;  // the handler's clock; 0: none
  std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  // The body may grow still: its handler runs (and had its head sent on a
  // wait for room), or its writer has not ended.
  bool Producing = false;
  // A streamed answer's writer, and whether it has ended (or given up).
  std::shared_ptr<TKvHTTPStreamWriter> Writer;
  bool WriterDone = false;
  std::int64_t WriterDue = 0;  // the handler's clock: the writer's next turn; 0: none
  std::atomic<bool> WakePending{false};
  bool Deferred = false;  // the body's provider waits for bytes
  bool Closed = false;    // closed while Busy_: erased once that returns

  ~TStream() {
    if (Writer == nullptr) return;
    // Wakes from the writer's threads end before the stream does; a writer
    // whose answer had not ended hears that the client is gone.
    Writer->SetResumeRequest({});
    Writer->Abandon();
  }
};

// How a drain that closes idle connections reaches one that waits with no
// stream open: it is woken to send its GOAWAY and end, for as long as it
// exists.
struct TKvHTTP2Connection::TDrainNotice {
  std::mutex Lock;
  TKvHTTP2Connection* Owner = nullptr;  // guarded by Lock; none once it has ended

  void Notify() {
    std::lock_guard<std::mutex> lock(Lock);
    if (Owner != nullptr) Owner->RequestResume();
  }
};

// The session's callbacks: each finds its connection and goes on there.
struct TKvHTTP2Callbacks {
  static TKvHTTP2Connection& Of(void* AUserData) {
    return *static_cast<TKvHTTP2Connection*>(AUserData);
  }
  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* AFrame, void* AUser) {
    if (AFrame->hd.type != NGHTTP2_HEADERS || AFrame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return Of(AUser).BeginHeaders(AFrame->hd.stream_id);
  }
  static int Header(nghttp2_session*, const nghttp2_frame* AFrame, const std::uint8_t* AName,
                    std::size_t ANameLength, const std::uint8_t* AValue, std::size_t AValueLength,
                    std::uint8_t, void* AUser) {
    if (AFrame->hd.type != NGHTTP2_HEADERS) return 0;
    return Of(AUser).Header(AFrame->hd.stream_id, AFrame->headers.cat == NGHTTP2_HCAT_REQUEST,
                            {reinterpret_cast<const char*>(AName), ANameLength},
                            {reinterpret_cast<const char*>(AValue), AValueLength});
  }
  static int FrameReceived(nghttp2_session*, const nghttp2_frame* AFrame, void* AUser) {
    const bool headers = AFrame->hd.type == NGHTTP2_HEADERS;
    if (!headers && AFrame->hd.type != NGHTTP2_DATA) return 0;
    return Of(AUser).FrameReceived(AFrame->hd.stream_id, headers,
                                   (AFrame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0,
                                   (AFrame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
  }
  static int DataChunk(nghttp2_session*, std::uint8_t, std::int32_t AStreamId,
                       const std::uint8_t* AData, std::size_t ALength, void* AUser) {
    return Of(AUser).DataReceived(AStreamId, AData, ALength);
  }
  static int StreamClosed(nghttp2_session*, std::int32_t AStreamId, std::uint32_t AErrorCode,
                          void* AUser) {
    return Of(AUser).StreamClosed(AStreamId, AErrorCode);
  }
  static ssize_t ReadBody(nghttp2_session*, std::int32_t AStreamId, std::uint8_t*,
                          std::size_t ALength, std::uint32_t* VFlags, nghttp2_data_source*,
                          void* AUser) {
    return static_cast<ssize_t>(Of(AUser).ReadBody(AStreamId, ALength, *VFlags));
  }
  static int SendData(nghttp2_session*, nghttp2_frame* AFrame, const std::uint8_t* AHeader,
                      std::size_t ALength, nghttp2_data_source*, void* AUser) {
    // No padding is asked for: the frame is its header and its body.
    if (AFrame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return Of(AUser).SendData(AHeader, ALength);
  }
};

TKvHTTP2Connection::TKvHTTP2Connection(TKvCustomHTTPServer& AServer, TKvHTTPConnectionFacts AFacts,
                                       const TKvHTTP2Limits& ALimits)
    : Server_(AServer), Facts_(std::move(AFacts)), Limits_(ALimits) {}

TKvHTTP2Connection::~TKvHTTP2Connection() {
  if (DrainNotice_ != nullptr) {
    std::lock_guard<std::mutex> lock(DrainNotice_->Lock);
    DrainNotice_->Owner = nullptr;
  }
  // The streams go first: the session's callbacks may no longer find them.
  Streams_.clear();
  if (Session_ != nullptr) nghttp2_session_del(Session_);
}

void TKvHTTP2Connection::Start(TKvContext& AContext, TKvIOHandler& AIO) {
  Started_ = true;
  Context_ = &AContext;
  IO_ = &AIO;
  IdleSince_ = AIO.ClockMilliseconds();
  // A drain does not close the connection under its wait for the next
  // stream: it wakes it, and the peer reads a GOAWAY before the close.
  DrainNotice_ = std::make_shared<TDrainNotice>();
  DrainNotice_->Owner = this;
  AContext.Connection()->SetIdleCloseNotice([notice = DrainNotice_] { notice->Notify(); });

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          &TKvHTTP2Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &TKvHTTP2Callbacks::Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                       &TKvHTTP2Callbacks::FrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &TKvHTTP2Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         &TKvHTTP2Callbacks::StreamClosed);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &TKvHTTP2Callbacks::SendData);
  // Windows open as the body streams take the bytes (DataReceived), not as
  // the session reads them.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, Limits_.EncoderTableSize);
  nghttp2_option_set_stream_reset_rate_limit(option, Limits_.ResetBurst, Limits_.ResetRate);
  nghttp2_option_set_max_continuations(option, Limits_.MaxContinuations);
  nghttp2_option_set_max_settings(option, Limits_.MaxSettings);
  nghttp2_option_set_max_outbound_ack(option, Limits_.MaxOutboundAcks);
  const int made = nghttp2_session_server_new2(&Session_, callbacks, this, option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (made != 0) throw std::bad_alloc();

  const std::uint32_t head_limit = Server_.MaximumHeaderSize() > 0
                                       ? static_cast<std::uint32_t>(Server_.MaximumHeaderSize())
                                       : 0xFFFFFFFFu;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, Limits_.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(Limits_.StreamWindow)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, Limits_.DecoderTableSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, head_limit},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(Session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  const std::int32_t more = Limits_.ConnectionWindow - NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE;
  if (more > 0) nghttp2_submit_window_update(Session_, NGHTTP2_FLAG_NONE, 0, more);
}

TKvUpgradeStep TKvHTTP2Connection::Resume(TKvContext& AContext, TKvIOHandler& AIO) {
  if (!Started_) Start(AContext, AIO);
  TKvTCPConnection& connection = *AContext.Connection();
  int fills = 0;
  for (;;) {
    if (Idle_ && !AIO.InboundIsEmpty()) {
      Idle_ = false;
      // A drain closed the connection while it waited with no stream open.
      if (!connection.LeaveIdle()) return TKvUpgradeStep::Finished();
    }
    if (!Failed_ && !Ended_ && !Receive()) Ended_ = true;
    if (!Failed_ && !Ended_) ServeReady();
    if (!Failed_) DriveWriters();
    if (!Failed_ && !Ended_ && Server_.Draining()) {
      // The peer learns that no new stream will be taken; those it has
      // opened are finished, and then the last GOAWAY names the last one.
      // With none open (and idle connections to close) that GOAWAY is all.
      if (Streams_.empty() && (ShutdownNoticed_ || Server_.DrainClosesIdle())) {
        nghttp2_session_terminate_session(Session_, NGHTTP2_NO_ERROR);
      } else if (!ShutdownNoticed_) {
        ShutdownNoticed_ = true;
        nghttp2_submit_shutdown_notice(Session_);
      }
    }
    const bool more = Send();
    const bool session_over =
        Failed_ || (Ended_ && nghttp2_session_want_write(Session_) == 0) ||
        (nghttp2_session_want_read(Session_) == 0 && nghttp2_session_want_write(Session_) == 0);
    if (session_over) {
      // What was said last (a GOAWAY) goes before the close, within the send
      // limit.
      if (!AIO.OutputPending()) return TKvUpgradeStep::Finished();
      const std::int32_t wait = WaitForPeer(AIO);
      if (wait == 0) return TKvUpgradeStep::Finished();
      return TKvUpgradeStep::WaitForInput(wait, true);
    }
    if (more || fills >= kMaxFillsPerResume) return TKvUpgradeStep::WaitForInput(0);
    if (!Drive_.empty()) {
      // Writers whose stream had room made again: their turn before a wait.
      ++fills;
      continue;
    }
    // Nothing more is read: what is queued waits for the peer to take it.
    if (Ended_) {
      const std::int32_t wait = WaitForPeer(AIO);
      if (wait == 0) return TKvUpgradeStep::Finished();
      return TKvUpgradeStep::WaitForInput(wait, true);
    }
    const std::int32_t received = AIO.FillFromSource(false, 0, false);
    if (received > 0) {
      // What the TLS channel has decoded already comes in the same turn: the
      // streams its records open are served, and answered, together.
      while (AIO.HasDecodedInput() && AIO.FillFromSource(false, 0, false) > 0) {
      }
      ++fills;
      continue;
    }
    if (received == 0) {
      // The peer sends nothing more; the answers it asked for still go.
      Ended_ = true;
      continue;
    }
    const std::int32_t wait = CheckTimers();
    if (wait == -2) continue;
    if (Streams_.empty() && !Idle_ && !AIO.OutputPending()) {
      Idle_ = true;
      connection.EnterIdle();
      if (Server_.Draining() && Server_.DrainClosesIdle()) {
        nghttp2_session_terminate_session(Session_, NGHTTP2_NO_ERROR);
        continue;
      }
    }
    return TKvUpgradeStep::WaitForInput(wait, AIO.OutputPending());
  }
}

std::int32_t TKvHTTP2Connection::WaitForPeer(TKvIOHandler& AIO) {
  if (AIO.SendTimeout() <= 0) return -1;
  return WaitOf(AIO.OutputProgressAt() + AIO.SendTimeout() - AIO.ClockMilliseconds());
}

bool TKvHTTP2Connection::Receive() {
  TKvBuffer& input = *IO_->InboundBuffer();
  if (input.ByteCount() == 0) return true;
  const std::string_view view = input.View();
  const ssize_t used = nghttp2_session_mem_recv(
      Session_, reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
  if (used < 0) {
    // A flood, a bad preface, a header block in too many pieces: the peer
    // learns why in a last GOAWAY, and nothing more is read.
    input.ClearAll();
    const bool calm = used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ||
                      used == NGHTTP2_ERR_TOO_MANY_SETTINGS;
    nghttp2_session_terminate_session(
        Session_, calm ? NGHTTP2_ENHANCE_YOUR_CALM
                       : (used == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? NGHTTP2_PROTOCOL_ERROR
                                                               : NGHTTP2_INTERNAL_ERROR));
    return false;
  }
  input.DropHead(static_cast<std::int32_t>(used));
  return true;
}

int TKvHTTP2Connection::BeginHeaders(std::int32_t AStreamId) {
  auto stream = std::make_unique<TStream>();
  stream->Id = AStreamId;
  const std::int32_t limit = Server_.HeaderTimeout();
  stream->Deadline = limit > 0 ? IO_->ClockMilliseconds() + limit : 0;
  TStream* raw = stream.get();
  Streams_[AStreamId] = std::move(stream);
  nghttp2_session_set_stream_user_data(Session_, AStreamId, raw);
  return 0;
}

int TKvHTTP2Connection::Header(std::int32_t AStreamId, bool ARequestHead, std::string_view AName,
                               std::string_view AValue) {
  const auto found = Streams_.find(AStreamId);
  if (found == Streams_.end()) return 0;
  TStream& stream = *found->second;
  // A block of one-byte references to a large entry of the table decodes to
  // thousands of times what came, and every field decoded is checked and
  // handed here. A head over the limit is read on for its 431 only so far:
  // past that the stream is reset, and the rest of its block is decoded
  // without either.
  stream.FieldBytes += AName.size() + AValue.size() + 4;
  const std::int32_t limit = Server_.MaximumHeaderSize();
  if (limit > 0 && stream.FieldBytes > static_cast<std::size_t>(limit) + kHeadReadPastLimit) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // Trailer fields are read past: nothing of the request's meaning is there.
  if (!ARequestHead || stream.HeadTooLarge) return 0;
  // The head's size as HTTP/1.1 would count it, so one limit holds for both.
  const std::size_t size = stream.Method.size() + stream.Path.size() + stream.Authority.size() +
                           stream.Fields.size() + AName.size() + AValue.size() + 4;
  if (Server_.MaximumHeaderSize() > 0 &&
      size > static_cast<std::size_t>(Server_.MaximumHeaderSize())) {
    stream.HeadTooLarge = true;
    stream.Fields.clear();
    stream.Fields.shrink_to_fit();
    return 0;
  }
  if (AName == ":method") {
    stream.Method = AValue;
  } else if (AName == ":path") {
    stream.Path = AValue;
  } else if (AName == ":authority") {
    stream.Authority = AValue;
  } else if (!AName.empty() && AName.front() != ':') {
    if (AName == "host") stream.HasHost = true;
    stream.Fields.append(AName).append(": ").append(AValue).append("\r\n");
  }
  return 0;
}

int TKvHTTP2Connection::FrameReceived(std::int32_t AStreamId, bool AHeaders, bool AEndHeaders,
                                      bool AEndStream) {
  const auto found = Streams_.find(AStreamId);
  if (found == Streams_.end()) return 0;
  TStream& stream = *found->second;
  if (AHeaders && AEndHeaders && stream.Parser == nullptr) OpenStreamRequest(stream);
  if (AEndStream && !stream.Whole) {
    stream.Whole = true;
    Ready_.push_back(AStreamId);
  } else if (!stream.Whole) {
    const std::int32_t limit = Server_.BodyTimeout();
    stream.Deadline = limit > 0 ? IO_->ClockMilliseconds() + limit : 0;
  }
  return 0;
}

void TKvHTTP2Connection::OpenStreamRequest(TStream& AStream) {
  // A target made of anything but the request line's characters could not
  // be read back as one.
  const auto bad = [](const std::string& AText) {
    return AText.empty() || std::any_of(AText.begin(), AText.end(), [](char c) {
             const auto byte = static_cast<unsigned char>(c);
             return byte <= 0x20 || byte == 0x7F;
           });
  };
  AStream.BadHead = bad(AStream.Method) || bad(AStream.Path);
  std::string head;
  if (!AStream.BadHead && !AStream.HeadTooLarge) {
    head.reserve(AStream.Method.size() + AStream.Path.size() + AStream.Fields.size() + 64);
    head.append(AStream.Method).append(" ").append(AStream.Path).append(" HTTP/1.1\r\n");
    if (!AStream.HasHost && !AStream.Authority.empty()) {
      head.append("Host: ").append(AStream.Authority).append("\r\n");
    }
    head.append(AStream.Fields).append("\r\n");
  }
  AStream.Fields.clear();
  AStream.Fields.shrink_to_fit();

  TKvHTTPRequestLimits limits;
  limits.StrictSyntax = Server_.StrictRequestSyntax();
  limits.MaxBodySize = Server_.MaximumRequestBodySize();
  limits.MaxHeaderLines = Server_.MaximumHeaderLineCount();
  limits.MaxHeadSize = 0;  // counted as the fields came
  limits.MaxLineLength = 0;
  AStream.Parser = std::make_unique<TKvHTTPRequestParser>(limits);
  if (head.empty()) return;
  std::size_t used = 0;
  const TKvParseResult result = AStream.Parser->Put(head, used);
  if (result != TKvParseResult::prHead) return;

  AStream.Head = AStream.Parser->Head();
  AStream.RequestLine = AStream.Method + " " + AStream.Path + " HTTP/2.0";
  AStream.Head.RequestLine = AStream.RequestLine;
  AStream.Head.Version = "HTTP/2.0";
  // Framing is the stream's; a length given is checked against it.
  AStream.Head.ExpectContinue = false;
  if (AStream.Head.LengthGiven && limits.MaxBodySize > 0 &&
      AStream.Head.ContentLength > limits.MaxBodySize) {
    AStream.BodyTooLarge = true;
  }

  MakeStreamContext(AStream);
  if (AStream.BodyTooLarge) return;
  try {
    AStream.Request =
        Server_.OpenRequest(*AStream.Context, AStream.Head, Facts_, AStream.BodyInText);
  } catch (...) {
    // A handler's body stream event failed: the stream is answered 500.
    AStream.Request.reset();
  }
}

void TKvHTTP2Connection::MakeStreamContext(TStream& AStream) {
  auto connection = NewComponent<TKvTCPConnection>();
  auto io = NewComponent<TKvHTTP2StreamIOHandler>();
  io->SetSecure(Facts_.Secure);
  io->OpenIO();
  io->SetOutputLimit(Limits_.StreamOutputLimit);
  io->SetSendTimeout(IO_->SendTimeout());
  io->SetClockOf(IO_);
  TStream* const stream = &AStream;
  io->OnWaitForPeer = [this, stream](std::int32_t ATimeout) {
    return WaitForStreamRoom(*stream, ATimeout);
  };
  AStream.StreamIO = io.get();
  connection->AdoptIOHandler(std::move(io));
  AStream.Context = std::make_unique<TKvContext>(std::move(connection), nullptr, nullptr);
}

int TKvHTTP2Connection::DataReceived(std::int32_t AStreamId, const std::uint8_t* AData,
                                     std::size_t ALength) {
  // The connection's window opens whatever becomes of the bytes.
  nghttp2_session_consume_connection(Session_, ALength);
  const auto found = Streams_.find(AStreamId);
  if (found == Streams_.end()) return 0;
  TStream& stream = *found->second;
  stream.BodyBytes += static_cast<std::int64_t>(ALength);
  const std::int64_t limit = Server_.MaximumRequestBodySize();
  if (limit > 0 && stream.BodyBytes > limit) stream.BodyTooLarge = true;
  if (stream.BodyTooLarge || stream.Request == nullptr) {
    nghttp2_session_consume_stream(Session_, AStreamId, ALength);
    return 0;
  }
  try {
    stream.Request->BodyStream()->WriteBuffer(AData, static_cast<std::int64_t>(ALength));
  } catch (...) {
    stream.Request.reset();
  }
  // Taken by the body stream: the peer may send as much again.
  nghttp2_session_consume_stream(Session_, AStreamId, ALength);
  return 0;
}

void TKvHTTP2Connection::ServeReady() {
  while (!Ready_.empty()) {
    const std::vector<std::int32_t> ready = std::exchange(Ready_, {});
    for (const std::int32_t id : ready) {
      const auto found = Streams_.find(id);
      // Reset by the peer before its turn came: nothing is run for it.
      if (found == Streams_.end() || found->second->Answered) continue;
      Serve(*found->second);
    }
  }
}

void TKvHTTP2Connection::Serve(TStream& AStream) {
  AStream.Deadline = 0;
  if (AStream.Context == nullptr) {
    // No request could be made of the head: a fixed answer.
    MakeStreamContext(AStream);
    if (AStream.HeadTooLarge) {
      Refuse(AStream, 431, "Request Header Fields Too Large");
    } else if (AStream.Parser != nullptr && AStream.Parser->Refusal().Refused()) {
      Refuse(AStream, AStream.Parser->Refusal().StatusCode, AStream.Parser->Refusal().Reason);
    } else {
      Refuse(AStream, 400, "Bad Request");
    }
    return;
  }
  if (AStream.BodyTooLarge) {
    Refuse(AStream, 413, "Request Entity Too Large");
    return;
  }
  if (AStream.Request == nullptr) {
    Refuse(AStream, 500, "Internal Server Error");
    return;
  }
  AStream.Producing = true;
  Busy_ = &AStream;
  bool failed = false;
  try {
    const std::unique_ptr<TKvHTTPResponseInfo> response =
        Server_.AnswerRequest(*AStream.Context, AStream.Head, *AStream.Request);
    AStream.Status = response->StatusCode();
    // A handler that went on after its write failed still sent a body cut short.
    failed = AStream.StreamIO->WriteFailed();
    if (!failed && response->StreamWriter() != nullptr) StartWriter(AStream, *response);
  } catch (...) {
    // The answer could not be made (the stream's handler is closed under it,
    // or its peer took nothing within the send limit).
    failed = true;
  }
  Busy_ = nullptr;
  AStream.Producing = AStream.Writer != nullptr && !AStream.WriterDone;
  if (AStream.Closed) {
    Streams_.erase(AStream.Id);
    return;
  }
  if (failed) {
    // The stream ends, the connection goes on.
    AStream.Answered = true;
    nghttp2_submit_rst_stream(Session_, NGHTTP2_FLAG_NONE, AStream.Id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (AStream.Answered) {
    // The head went on a wait for room: the rest of the body follows it.
    ResumeBody(AStream);
    return;
  }
  Submit(AStream);
}

void TKvHTTP2Connection::StartWriter(TStream& AStream, TKvHTTPResponseInfo& AResponse) {
  const std::shared_ptr<TKvHTTPStreamWriter> writer = AResponse.StreamWriter();
  const bool body = writer->Begin(
      AResponse.BodyChunked(), !AResponse.HeadRequest() && StatusAllowsBody(AResponse.StatusCode()),
      AResponse.TakeEncoder());
  if (!body) {
    // Dropped before its head went: the body it announced never comes.
    if (writer->ClientGone()) {
      writer->Abandon();
      throw EKvException("The streamed answer ended before its head");
    }
    return;
  }
  AStream.Writer = writer;
  AStream.Producing = true;
  // The writer looks for its client without waiting: nothing comes on a
  // stream, and a reset closes it.
  AStream.StreamIO->SetFillsWithoutWaiting(true);
  TStream* const stream = &AStream;
  writer->SetResumeRequest([this, stream] { WakeStream(*stream); });
  // What the handler wrote already goes at once.
  Drive_.push_back(AStream.Id);
}

void TKvHTTP2Connection::WakeStream(TStream& AStream) {
  // One wake per turn of the stream, however many writes come meanwhile.
  if (AStream.WakePending.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(WakeLock_);
    Woken_.push_back(AStream.Id);
  }
  RequestResume();
}

void TKvHTTP2Connection::DriveWriters() {
  std::vector<std::int32_t> ids = std::exchange(Drive_, {});
  {
    std::lock_guard<std::mutex> lock(WakeLock_);
    ids.insert(ids.end(), Woken_.begin(), Woken_.end());
    Woken_.clear();
  }
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::int32_t id : ids) {
    const auto found = Streams_.find(id);
    if (found == Streams_.end()) continue;
    TStream& stream = *found->second;
    // Writes from here on wake the stream again.
    stream.WakePending = false;
    if (stream.Writer == nullptr || stream.WriterDone) continue;
    DriveWriter(stream);
  }
}

void TKvHTTP2Connection::DriveWriter(TStream& AStream) {
  TKvUpgradeStep step;
  Busy_ = &AStream;
  try {
    step = AStream.Writer->Resume(*AStream.Context, *AStream.StreamIO);
  } catch (...) {
    // The writer is left in no known state: its answer ends here.
    AStream.Writer->Abandon();
    step = TKvUpgradeStep::Finished();
  }
  Busy_ = nullptr;
  if (AStream.Closed) {
    Streams_.erase(AStream.Id);
    return;
  }
  AStream.WriterDue = 0;
  if (step.Done) {
    AStream.WriterDone = true;
    AStream.Producing = false;
    AStream.Writer->SetResumeRequest({});
    if (AStream.Writer->ClientGone()) {
      // Dropped, or its bytes could not be queued: the body is cut short.
      nghttp2_submit_rst_stream(Session_, NGHTTP2_FLAG_NONE, AStream.Id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
  } else if (step.WaitMs == 0) {
    Drive_.push_back(AStream.Id);
  } else if (step.WaitMs > 0) {
    AStream.WriterDue = IO_->ClockMilliseconds() + step.WaitMs;
  }
  ResumeBody(AStream);
}

void TKvHTTP2Connection::ResumeBody(TStream& AStream) {
  if (!AStream.Deferred || (AStream.Producing && !AStream.StreamIO->OutputPending())) return;
  AStream.Deferred = false;
  nghttp2_session_resume_data(Session_, AStream.Id);
  // Bytes wait for the peer again: its time runs.
  const std::int32_t limit = IO_->SendTimeout();
  AStream.Deadline = limit > 0 ? IO_->ClockMilliseconds() + limit : 0;
}

bool TKvHTTP2Connection::WaitForStreamRoom(TStream& AStream, std::int32_t ATimeout) {
  if (Failed_ || Ended_ || AStream.Closed) return false;
  // The head is whole: it goes now, and the body behind it as the peer takes
  // it, while the handler still writes.
  if (!AStream.Answered && AStream.StreamIO->HeadDone()) Submit(AStream);
  if (!AStream.Answered) return false;
  ResumeBody(AStream);
  const std::int64_t before = AStream.StreamIO->OutputQueued();
  Send();
  if (Failed_ || AStream.Closed) return false;
  if (AStream.StreamIO->OutputQueued() < before) return true;
  try {
    // The socket holds our frames back, or the peer's window does: room on
    // the one, or a window update on the other.
    if (IO_->SendsWithoutWaiting() && IO_->OutputPending()) {
      IO_->DrainOutput();
      return true;
    }
    if (IO_->InboundIsEmpty() && !IO_->HasDecodedInput() &&
        !IO_->WaitSourceReadable(ATimeout, -1)) {
      return true;  // the producer's own limit decides
    }
    const std::int32_t received = IO_->FillFromSource(false, 0, false);
    if (received == 0) Ended_ = true;
  } catch (...) {
    Failed_ = true;
    return false;
  }
  if (!Ended_ && !Receive()) Ended_ = true;
  return !Ended_ && !AStream.Closed;
}

void TKvHTTP2Connection::Refuse(TStream& AStream, std::int32_t AStatus,
                                const std::string& AReason) {
  auto response = NewComponent<TKvHTTPResponseInfo>(AStream.Context->Connection(), &Server_);
  response->SetStatusCode(AStatus);
  response->SetReplyText(AReason);
  if (!Server_.ServerSoftware().empty()) response->SetServer(Server_.ServerSoftware());
  response->SendResponse();
  AStream.Status = AStatus;
  Submit(AStream);
}

void TKvHTTP2Connection::Submit(TStream& AStream) {
  AStream.Answered = true;
  TKvHTTP2StreamIOHandler& io = *AStream.StreamIO;
  if (!io.HeadDone()) {
    nghttp2_submit_rst_stream(Session_, NGHTTP2_FLAG_NONE, AStream.Id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  std::vector<nghttp2_nv> fields;
  fields.reserve(io.Fields().size() + 1);
  const auto add = [&](std::string_view AName, std::string_view AValue) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(AName.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(AValue.data())),
                      AName.size(), AValue.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", io.StatusText());
  for (const auto& [name, value] : io.Fields()) add(name, value);
  const bool body = StatusAllowsBody(io.Status()) && AStream.Method != "HEAD";
  nghttp2_data_provider provider{};
  provider.read_callback = &TKvHTTP2Callbacks::ReadBody;
  // The session copies the fields before this returns.
  const int submitted = nghttp2_submit_response(Session_, AStream.Id, fields.data(), fields.size(),
                                                body ? &provider : nullptr);
  if (submitted != 0) {
    nghttp2_submit_rst_stream(Session_, NGHTTP2_FLAG_NONE, AStream.Id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  const std::int32_t limit = IO_->SendTimeout();
  AStream.Deadline = limit > 0 ? IO_->ClockMilliseconds() + limit : 0;
}

long TKvHTTP2Connection::ReadBody(std::int32_t AStreamId, std::size_t ALength,
                                  std::uint32_t& VFlags) {
  const auto found = Streams_.find(AStreamId);
  // Asked for only while Send gathers frames.
  if (found == Streams_.end() || Batch_ == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  TStream& stream = *found->second;
  TBytes& batch = *Batch_;
  DropStagedBody();
  // The body goes from the stream's queue (or its file) straight behind room
  // for the frame's header, which SendData writes once the session has made
  // it: nothing is copied into the session and out again.
  const std::size_t at = batch.size();
  batch.resize(at + kFrameHeader);
  bool end = false;
  std::size_t taken = 0;
  try {
    taken = stream.StreamIO->Take(batch, ALength, end);
  } catch (...) {
    // The file or the handler's source failed halfway: the stream is reset.
    batch.resize(at);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (stream.Producing) {
    // More comes: the provider waits for it (ResumeBody), with no time
    // running while nothing waits for the peer.
    end = false;
    if (taken == 0) {
      batch.resize(at);
      stream.Deferred = true;
      stream.Deadline = 0;
      return NGHTTP2_ERR_DEFERRED;
    }
    // Room again for the writer's queue.
    if (stream.Writer != nullptr) Drive_.push_back(AStreamId);
  }
  if (end) VFlags |= NGHTTP2_DATA_FLAG_EOF;
  VFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
  Staged_ = {at, taken, true};
  // The peer took what its window allowed: its time starts again.
  const std::int32_t limit = IO_->SendTimeout();
  stream.Deadline = limit > 0 ? IO_->ClockMilliseconds() + limit : 0;
  return static_cast<long>(taken);
}

void TKvHTTP2Connection::DropStagedBody() {
  if (!Staged_.Pending) return;
  Batch_->resize(Staged_.At);
  Staged_.Pending = false;
}

int TKvHTTP2Connection::SendData(const std::uint8_t* AHeader, std::size_t ALength) {
  // The frame is the one ReadBody staged last: nothing comes between them.
  if (Batch_ == nullptr || !Staged_.Pending || Staged_.Length != ALength) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  std::copy_n(AHeader, kFrameHeader, Batch_->begin() + static_cast<std::ptrdiff_t>(Staged_.At));
  Staged_.Pending = false;
  // A full batch goes before the session makes more frames.
  return Batch_->size() >= kSendBatch ? NGHTTP2_ERR_PAUSE : 0;
}

int TKvHTTP2Connection::StreamClosed(std::int32_t AStreamId, std::uint32_t /*AErrorCode*/) {
  const auto found = Streams_.find(AStreamId);
  if (found == Streams_.end()) return 0;
  if (found->second->Answered) RecordAccess(*found->second);
  if (found->second.get() == Busy_) {
    // Its handler or writer runs: its writes fail from now on.
    Busy_->Closed = true;
    Busy_->StreamIO->CloseIO();
    return 0;
  }
  Streams_.erase(found);
  if (Streams_.empty()) IdleSince_ = IO_->ClockMilliseconds();
  return 0;
}

void TKvHTTP2Connection::RecordAccess(TStream& AStream) {
  TKvHTTPAccessRecord record;
  record.PeerAddress = Facts_.PeerAddress;
  record.Status = AStream.Status;
  record.RequestLine = AStream.RequestLine.empty()
                           ? AStream.Method + " " + AStream.Path + " HTTP/2.0"
                           : AStream.RequestLine;
  if (AStream.Request != nullptr) {
    record.User = AStream.Request->CredentialUser();
    record.Referer = AStream.Request->Referer();
    record.UserAgent = AStream.Request->UserAgent();
  }
  record.BodyBytes = AStream.StreamIO != nullptr ? AStream.StreamIO->BodyTaken() : 0;
  const auto now = std::chrono::steady_clock::now();
  record.Duration = std::chrono::duration_cast<std::chrono::microseconds>(now - AStream.Started);
  record.Received =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - AStream.Started);
  try {
    Server_.ReportAccess(*AStream.Context, record);
  } catch (...) {
    // The log's reader failed: the stream is over either way.
  }
}

bool TKvHTTP2Connection::Send() {
  const std::int64_t until = IO_->BytesSent() + kStepBudget;
  for (;;) {
    if (IO_->SendsWithoutWaiting()) {
      // What the socket can take now, before more is made.
      if (IO_->OutputPending()) IO_->FlushOutput();
      if (IO_->OutputQueued() >= kOutputHigh) return false;
    }
    if (IO_->BytesSent() >= until) return true;
    TBytes batch;
    // Room for one more frame past the batch's size: no frame moves it.
    batch.reserve(kSendBatch + kFrameHeader + kMaxFrameBody);
    Batch_ = &batch;
    ssize_t length = 0;
    do {
      const std::uint8_t* data = nullptr;
      length = nghttp2_session_mem_send(Session_, &data);
      DropStagedBody();
      if (length > 0) batch.insert(batch.end(), data, data + length);
    } while (length > 0 && batch.size() < kSendBatch);
    Batch_ = nullptr;
    if (length < 0) {
      Failed_ = true;
      return false;
    }
    if (batch.empty()) return false;
    const bool full = batch.size() >= kSendBatch;
    IO_->SendBytes(std::move(batch));
    // The session has nothing more to send, unless it paused at a full batch.
    if (length == 0 && !full) return false;
  }
}

std::int32_t TKvHTTP2Connection::CheckTimers() {
  const std::int64_t now = IO_->ClockMilliseconds();
  std::int64_t next = 0;
  bool acted = false;
  for (const auto& [id, stream] : Streams_) {
    if (stream->WriterDue != 0) {
      if (stream->WriterDue <= now) {
        stream->WriterDue = 0;
        Drive_.push_back(id);
        acted = true;
      } else {
        next = next == 0 ? stream->WriterDue : std::min(next, stream->WriterDue);
      }
    }
    if (stream->Deadline == 0) continue;
    if (stream->Deadline <= now) {
      // A request that stopped coming, or an answer the peer's window holds
      // back for longer than the send limit.
      stream->Deadline = 0;
      nghttp2_submit_rst_stream(Session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      acted = true;
      continue;
    }
    next = next == 0 ? stream->Deadline : std::min(next, stream->Deadline);
  }
  if (acted) return -2;
  // Queued output the peer takes nothing of within the send limit ends the
  // connection.
  if (IO_->OutputPending() && IO_->SendTimeout() > 0) {
    const std::int64_t at = IO_->OutputProgressAt() + IO_->SendTimeout();
    if (at <= now) {
      Failed_ = true;
      return -2;
    }
    next = next == 0 ? at : std::min(next, at);
  }
  if (Streams_.empty() && Server_.IdleTimeout() > 0) {
    const std::int64_t at = IdleSince_ + Server_.IdleTimeout();
    if (at <= now) {
      nghttp2_session_terminate_session(Session_, NGHTTP2_NO_ERROR);
      return -2;
    }
    next = next == 0 ? at : std::min(next, at);
  }
  std::int32_t wait = next == 0 ? -1 : std::max<std::int32_t>(WaitOf(next - now), 1);
  // With streams open, a drain is looked for now and then.
  if (!Streams_.empty() && !ShutdownNoticed_)
    wait = wait < 0 ? kDrainLook : std::min(wait, kDrainLook);
  return wait;
}

void EnableHTTP2(TKvCustomHTTPServer& AServer, const TKvHTTP2Limits& ALimits) {
  AServer.SetHTTP2Handover([&AServer, ALimits](TKvContext& AContext) {
    const TKvTCPConnection* connection = AContext.Connection();
    return std::make_shared<TKvHTTP2Connection>(
        AServer, TKvHTTPConnectionFacts{PeerAddressOf(connection), IsSecureConnection(connection)},
        ALimits);
  });
}

}  // namespace kiv
