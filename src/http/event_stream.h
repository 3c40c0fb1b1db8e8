#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/stream_writer.h"

namespace kiv {

class TKvHTTPRequestInfo;
class TKvEventStream;

// One server-sent event. Empty ID and Event are left out (the client keeps
// its last ID, and names the event "message"); Retry below 0 is left out.
struct TKvServerEvent {
  std::string ID;
  std::string Event;
  std::string Data;
  std::int32_t Retry = -1;
};

using TKvEventStreamDropEvent =
    std::function<void(TKvEventStream& ASender, const std::string& AReason)>;

// Milliseconds of silence after which a subscriber gets a comment line, so
// that proxies and the client's own time limits see a live connection.
inline constexpr std::int32_t KvEventStreamHeartbeat = 15000;

// A streamed answer of server-sent events ("text/event-stream"), one per
// subscriber: Start it from the request handler (held by a std::shared_ptr),
// keep it in the application's list of subscribers and Send to it from any
// thread. The request's Last-Event-ID comes with Start, so the handler can
// send what the client missed first.
//
// Each subscriber has its own bounded queue (the writer's QueueLimit). A
// subscriber that falls so far behind that an event no longer fits is
// dropped: its connection closes, OnDropped is raised on the sending thread
// (a log line's place) and then OnClientGone on the connection's; Send
// answers false then and from then on. A client
// that reconnects sends the last ID it received, and the application sends
// what followed from its history. Nothing is lost silently in between and no
// subscriber's slowness costs another's memory.
class TKvEventStream : public TKvHTTPStreamWriter {
 public:
  TKvEventStream();

  // Answers the request with the event stream's head: status 200,
  // "Content-Type: text/event-stream", "Cache-Control: no-cache". Raises as
  // TKvHTTPStreamWriter::Start does.
  void Start(const TKvHTTPRequestInfo& ARequest, TKvHTTPResponseInfo& AResponse);
  // The request's Last-Event-ID (empty when it sent none).
  const std::string& LastEventID() const { return LastEventID_; }

  // From any thread: answers whether the event was queued.
  bool Send(const TKvServerEvent& AEvent);
  // An event already in its wire form (Format), so one event sent to many
  // subscribers is formatted once.
  bool SendFormatted(std::string_view AText);
  // A comment line, which clients ignore.
  bool SendComment(std::string_view AText);

  // The event as it goes on the wire: "id:", "event:", "retry:" and one
  // "data:" line per line of Data (CR LF, CR and LF all end a line), then an
  // empty line. A CR, LF or NUL in ID or Event would end the field early: each
  // goes as a space.
  static std::string Format(const TKvServerEvent& AEvent);

  TKvEventStreamDropEvent OnDropped;

 protected:
  // A comment when the subscriber has heard nothing for the heartbeat time.
  void NotifyIdle() override;
  virtual void NotifyDropped(const std::string& AReason);

 private:
  bool Deliver(std::string_view AText);

  std::string LastEventID_;
  std::atomic<bool> Dropped_{false};  // OnDropped has been raised
};

}  // namespace kiv
