// Connections per second of the TCP server with a keep-nothing client: every
// client connection sends one line, reads the echo and closes. Server and clients
// run in this process on 127.0.0.1; the run is bounded by time.
//
// Usage: kiv-tcp-echo-bench [SECONDS] [CLIENT_THREADS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/tcp_server.h"

namespace {

// Echoes one line per connection on top of TKvCustomTCPServer, so what the benchmark counts is
// mostly the cost of accepting and closing connections.
class EchoServer : public kiv::TKvCustomTCPServer {
 public:
  using kiv::TKvCustomTCPServer::TKvCustomTCPServer;
  // Deactivates the server before the base class is destroyed, so no connection is still being
  // served through this object's overrides once they are gone.
  ~EchoServer() override { SetActive(false); }

 protected:
  // Whatever line arrives is sent straight back. The return value is left for the base class to
  // act on.
  bool ServeConnection(kiv::TKvContext& AContext) override {
    kiv::TKvIOHandler& io = *AContext.Connection()->IOHandler();
    io.SendLine(io.ReceiveLine());
    return false;
  }
};

// One complete client cycle: connect, send "ping\r\n", read the echo, close. Any failure along the
// way returns false and is counted as failed.
bool OneConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, "ping\r\n", 6, MSG_NOSIGNAL) == 6;
  char reply[16];
  std::size_t got = 0;
  // The echo counts as whole once 6 bytes, the length of what was sent, have arrived. An early
  // close or error ends the loop with got below 6.
  while (ok && got < 6) {
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && got == 6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;

  auto server = kiv::NewComponent<EchoServer>();
  server->SetName("Bench");
  server->SetListenQueue(1024);
  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  server->SetActive(true);
  // No port was set on the binding, so the port is read back only after SetActive(true), once the
  // binding listens.
  const int port = binding.Port();

  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    // Every client thread shares stop, done and failed by reference, which is why the counters are
    // atomic.
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (OneConnection(port)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  // Measured after the joins, so connections that finish after stop are still inside the interval.
  // For example, 50000 done in 5.02 s gives about 9960 connections/s.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server->SetActive(false);
  std::printf("%ld connections in %.2f s with %d client threads: %.0f connections/s (%ld failed)\n",
              done.load(), elapsed, clients, static_cast<double>(done.load()) / elapsed,
              failed.load());
  // The exit status is 1 if even one connection failed.
  return failed.load() == 0 ? 0 : 1;
}
