// A clock as server-sent events on 127.0.0.1: /events sends an event "tick"
// every second whose id counts up from 1 across the whole server and whose
// data is the time (UTC); / serves a page that shows the ticks. The last 100
// ticks are kept, so a client that reconnects with Last-Event-ID: N gets
// N+1 onward before the next tick. A subscriber that stops reading is
// dropped (a line on stderr says so) once its queue is full; its browser
// reconnects and catches up from the kept ticks.
// HTTP/1.1 and HTTP/2 (prior knowledge) alike.
// Usage: sse_clock [PORT]   (8080 when not given; 0 lets the system choose)
#include <kiv/http/event_stream.h>
#include <kiv/http/http_server.h>
#include <kiv/http2/http2_connection.h>
#include <kiv/server/event_scheduler.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Clock</title></head>
<body>
<h1 id="time">...</h1>
<p>Tick <span id="id">-</span></p>
<script>
const source = new EventSource("/events");
source.addEventListener("tick", (event) => {
  document.getElementById("time").textContent = event.data;
  document.getElementById("id").textContent = event.lastEventId;
});
</script>
</body>
</html>
)";

// The subscribers and the kept ticks. A new subscriber gets what it missed
// and joins the list under one lock, so no tick comes twice or falls between.
class TClock {
 public:
  static constexpr std::size_t kKept = 100;

  void Subscribe(const std::shared_ptr<kiv::TKvEventStream>& AStream) {
    // None, or not one of ours: only what comes next.
    bool replay = false;
    std::uint64_t last = 0;
    try {
      last = std::stoull(AStream->LastEventID());
      replay = true;
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(Lock_);
    if (replay) {
      for (const TKept& tick : Kept_) {
        if (tick.ID > last) AStream->SendFormatted(tick.Wire);
      }
    }
    Subscribers_.push_back(AStream);
  }

  // One tick to every subscriber; the ones that have gone leave the list.
  void Tick() {
    char text[16];
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    std::lock_guard<std::mutex> lock(Lock_);
    const std::uint64_t id = ++LastID_;
    std::string wire = kiv::TKvEventStream::Format({std::to_string(id), "tick", text, -1});
    std::erase_if(Subscribers_, [&](const std::shared_ptr<kiv::TKvEventStream>& AStream) {
      return !AStream->SendFormatted(wire);
    });
    Kept_.push_back({id, std::move(wire)});
    if (Kept_.size() > kKept) Kept_.pop_front();
  }

 private:
  struct TKept {
    std::uint64_t ID;
    std::string Wire;
  };
  std::mutex Lock_;
  std::uint64_t LastID_ = 0;
  std::deque<TKept> Kept_;
  std::vector<std::shared_ptr<kiv::TKvEventStream>> Subscribers_;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  TClock clock;
  // Subscribers wait without a thread of their own: a few workers serve all.
  auto scheduler = kiv::NewComponent<kiv::TKvSchedulerOfEvents>();
  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  server->SetScheduler(scheduler.get());
  server->SetKeepAlive(true);
  // HTTP/2 too, for clients that open with its preface: every subscriber is
  // then a stream, many on one connection.
  kiv::EnableHTTP2(*server);
  server->OnCommandGet = [&clock](kiv::TKvContext&, kiv::TKvHTTPRequestInfo& ARequest,
                                  kiv::TKvHTTPResponseInfo& AResponse) {
    if (ARequest.DocumentPath() == "/events") {
      auto stream = std::make_shared<kiv::TKvEventStream>();
      stream->OnDropped = [](kiv::TKvEventStream&, const std::string& AReason) {
        std::cerr << "sse_clock: " << AReason << '\n';
      };
      stream->Start(ARequest, AResponse);
      clock.Subscribe(stream);
      return;
    }
    if (ARequest.DocumentPath() != "/") {
      AResponse.SetStatusCode(404);
      AResponse.SetReplyText("Not found\n");
      AResponse.SetContentType("text/plain");
      return;
    }
    AResponse.SetContentType("text/html; charset=utf-8");
    AResponse.SetReplyText(kPage);
  };
  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(argc > 1 ? std::atoi(argv[1]) : 8080);
  try {
    server->SetActive(true);
  } catch (const std::exception& AError) {
    std::cerr << "Cannot listen: " << AError.what() << '\n';
    return 1;
  }
  std::cout << "Listening on http://127.0.0.1:" << binding.Port() << "/" << std::endl;

  std::mutex lock;
  std::condition_variable stopped;
  bool stopping = false;
  std::thread ticker([&] {
    std::unique_lock<std::mutex> guard(lock);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::seconds(1);
      if (stopped.wait_until(guard, next, [&] { return stopping; })) return;
      clock.Tick();
    }
  });

  int signal = 0;
  sigwait(&stop, &signal);
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  stopped.notify_all();
  ticker.join();
  server->SetActive(false);
  return 0;
}
