/*
 * Turns server-sent events into their text/event-stream wire form and queues them on the
 * underlying stream writer. Start records Last-Event-ID and sends the head; Send, SendFormatted
 * and SendComment all pass text to Deliver, which maps the writer's result to true or false. On a
 * full queue, Deliver raises OnDropped once and drops the subscriber. Each idle interval sends an
 * empty comment as a heartbeat.
 */
#include "http/event_stream.h"

#include "http/request_info.h"
#include "http/response_info.h"
#include "rtl/text.h"

namespace kiv {

namespace {

// A field's value on one line: what would end the line goes as a space.
void AppendField(std::string& VText, std::string_view AName, std::string_view AValue) {
  VText.append(AName).append(": ");
  for (const char c : AValue) VText.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  VText.push_back('\n');
}

}  // namespace

TKvEventStream::TKvEventStream() {
  SetIdleInterval(KvEventStreamHeartbeat);
}

void TKvEventStream::Start(const TKvHTTPRequestInfo& ARequest, TKvHTTPResponseInfo& AResponse) {
  LastEventID_ = ARequest.RawHeaderLines().HeaderValue("Last-Event-ID");
  AResponse.SetStatusCode(200);
  AResponse.SetContentType("text/event-stream");
  AResponse.CustomHeaders().SetHeaderValue("Cache-Control", "no-cache");
  TKvHTTPStreamWriter::Start(AResponse);
}

std::string TKvEventStream::Format(const TKvServerEvent& AEvent) {
  std::string text;
  text.reserve(AEvent.Data.size() + AEvent.ID.size() + AEvent.Event.size() + 32);
  if (!AEvent.ID.empty()) AppendField(text, "id", AEvent.ID);
  if (!AEvent.Event.empty()) AppendField(text, "event", AEvent.Event);
  if (AEvent.Retry >= 0) AppendField(text, "retry", rtl::IntToStr(AEvent.Retry));
  std::string_view data = AEvent.Data;
  for (;;) {
    // An empty Data still yields one "data: " line, since find answers npos at once; "a\r\nb"
    // gives "data: a" then "data: b".
    const std::size_t end = data.find_first_of("\r\n");
    text.append("data: ").append(data.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos) break;
    // CR LF is one line end.
    const std::size_t next =
        data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? end + 2 : end + 1;
    data.remove_prefix(next);
  }
  // The empty line ends the event, so the client dispatches it.
  text.push_back('\n');
  return text;
}

bool TKvEventStream::Send(const TKvServerEvent& AEvent) {
  return Deliver(Format(AEvent));
}

bool TKvEventStream::SendFormatted(std::string_view AText) {
  return Deliver(AText);
}

bool TKvEventStream::SendComment(std::string_view AText) {
  std::string text = ":";
  // The leading colon marks a comment line, and the blank line after it ends it.
  for (const char c : AText) text.push_back(c == '\r' || c == '\n' ? ' ' : c);
  text.append("\n\n");
  return Deliver(text);
}

bool TKvEventStream::Deliver(std::string_view AText) {
  switch (Write(AText)) {
    case TKvStreamWriteResult::swQueued:
      return true;
    case TKvStreamWriteResult::swEnded:
      return false;
    case TKvStreamWriteResult::swFull:
      break;
  }
  // Too far behind: dropped rather than queued without end or skipped in
  // silence. The client's reconnection brings what it missed.
  if (Dropped_.exchange(true)) return false;
  try {
    NotifyDropped("subscriber dropped: " + rtl::IntToStr(Queued()) +
                  " bytes of events queued, not read");
  } catch (...) {
    // A failing log line does not keep the subscriber.
  }
  // Reached even when the notice threw, so the subscriber is dropped either way.
  Drop();
  return false;
}

void TKvEventStream::NotifyIdle() {
  // An empty comment ":\n\n" is the heartbeat; its result is ignored because a full queue is
  // already handled inside Deliver.
  SendComment({});
  TKvHTTPStreamWriter::NotifyIdle();
}

void TKvEventStream::NotifyDropped(const std::string& AReason) {
  if (OnDropped) OnDropped(*this, AReason);
}

}  // namespace kiv
