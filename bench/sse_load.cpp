// A load of server-sent event subscribers: N connections to
// 127.0.0.1:PORT/events, opened in batches (each batch's requests sent before
// the next is opened, so no listen queue overflows), then read for SECONDS.
// For every event id it notes when the first and the last subscriber received
// it. One thread and one epoll set, so the client costs little beside the
// server it measures. Prints one line:
//   subscribers=10000 open=10000 connect_seconds=1.2 ticks=5 complete=5 spread_ms_median=40.1
//   spread_ms_max=55.0 fanout_per_second=249000
// where a complete tick reached every subscriber, its spread is the time between
// the first and the last of them, and the fan-out rate is subscribers over the
// median spread. Plain sockets, none of our libraries, so it measures any
// server alike.
// Usage: kiv-sse-load PORT SUBSCRIBERS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Subscriber {
  int Socket = -1;
  std::string Tail;  // the end of the last read, where an id line may be cut
  bool Open = true;
};

struct Tick {
  Clock::time_point First;
  Clock::time_point Last;
  int Count = 0;
};

[[noreturn]] void Fail(const char* AWhat) {
  std::perror(AWhat);
  std::exit(1);
}

double Seconds(Clock::duration ADuration) {
  return std::chrono::duration<double>(ADuration).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: kiv-sse-load PORT SUBSCRIBERS SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  const int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) Fail("epoll_create1");
  std::vector<Subscriber> subscribers(static_cast<std::size_t>(count));
  const Clock::time_point connect_start = Clock::now();
  constexpr int kBatch = 250;
  for (int first = 0; first < count; first += kBatch) {
    for (int i = first; i < std::min(count, first + kBatch); ++i) {
      Subscriber& subscriber = subscribers[static_cast<std::size_t>(i)];
      subscriber.Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (subscriber.Socket < 0) Fail("socket");
      if (connect(subscriber.Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("connect");
      if (send(subscriber.Socket, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()))
        Fail("send");
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(i);
      if (epoll_ctl(set, EPOLL_CTL_ADD, subscriber.Socket, &event) != 0) Fail("epoll_ctl");
    }
  }
  const double connect_seconds = Seconds(Clock::now() - connect_start);

  std::map<long, Tick> ticks;
  std::vector<epoll_event> events(1024);
  char buffer[16384];
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const int ready = epoll_wait(set, events.data(), static_cast<int>(events.size()), 100);
    const Clock::time_point now = Clock::now();
    for (int e = 0; e < ready; ++e) {
      Subscriber& subscriber = subscribers[events[static_cast<std::size_t>(e)].data.u32];
      const ssize_t got = recv(subscriber.Socket, buffer, sizeof buffer, 0);
      if (got <= 0) {
        epoll_ctl(set, EPOLL_CTL_DEL, subscriber.Socket, nullptr);
        subscriber.Open = false;
        continue;
      }
      std::string text = subscriber.Tail;
      text.append(buffer, static_cast<std::size_t>(got));
      std::size_t at = 0;
      for (;;) {
        const std::size_t id = text.find("id: ", at);
        if (id == std::string::npos) break;
        const std::size_t line_end = text.find('\n', id);
        if (line_end == std::string::npos) {
          at = id;
          break;
        }
        const long value = std::strtol(text.c_str() + id + 4, nullptr, 10);
        Tick& tick = ticks[value];
        if (tick.Count == 0) tick.First = now;
        tick.Last = now;
        ++tick.Count;
        at = line_end + 1;
      }
      // What may hold the start of a cut id line.
      const std::size_t keep = std::min<std::size_t>(text.size() - std::min(at, text.size()), 32);
      subscriber.Tail = text.substr(text.size() - keep);
    }
  }
  int open = 0;
  for (const Subscriber& subscriber : subscribers) open += subscriber.Open ? 1 : 0;
  std::vector<double> spreads;
  for (const auto& [id, tick] : ticks) {
    if (tick.Count >= count) spreads.push_back(Seconds(tick.Last - tick.First) * 1000.0);
  }
  std::sort(spreads.begin(), spreads.end());
  const double median = spreads.empty() ? 0.0 : spreads[spreads.size() / 2];
  const double most = spreads.empty() ? 0.0 : spreads.back();
  std::printf(
      "subscribers=%d open=%d connect_seconds=%.2f ticks=%zu complete=%zu spread_ms_median=%.1f "
      "spread_ms_max=%.1f fanout_per_second=%.0f\n",
      count, open, connect_seconds, ticks.size(), spreads.size(), median, most,
      median > 0 ? count / (median / 1000.0) : 0.0);
  for (Subscriber& subscriber : subscribers) close(subscriber.Socket);
  close(set);
  return 0;
}
