// A peer for the side-by-side benchmark: the hello server a user of cpp-httplib
// (Debian's libcpp-httplib-dev) would write, answering "Hello Kiv!" on
// 127.0.0.1, with the two settings such a user turns to first, so the row shows
// the library rather than its defaults: a task queue of 64 threads instead of
// max(8, cores - 1) (a kept-alive connection holds a thread between its
// requests, so the default pool starves at 32 connections), and TCP_NODELAY (it
// writes an answer's head and body apart, so without it every kept-alive answer
// waits for the client's delayed acknowledgement, about 40 ms). Everything else
// (keep-alive limits, timeouts) is the library's default.
//
// Usage: kiv-httplib-hello-server [PORT]   (0 or none: a port the system chooses)
// Prints "Listening on 127.0.0.1:PORT" and serves until SIGTERM or SIGINT.

#include <httplib.h>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr std::size_t kPoolSize = 64;
}  // namespace

int main(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kPoolSize); };
  server.set_tcp_nodelay(true);
  server.Get("/", [](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.set_content("Hello Kiv!", "text/html");
  });
  int bound = static_cast<int>(port);
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", bound)) {
    bound = -1;
  }
  if (bound < 0) {
    std::fprintf(stderr, "kiv-httplib-hello-server: cannot listen on port %ld\n", port);
    return 1;
  }
  std::printf("Listening on 127.0.0.1:%d\n", bound);
  std::fflush(stdout);
  // SIGTERM's default action ends the process, as it does the bare server.
  return server.listen_after_bind() ? 0 : 1;
}
