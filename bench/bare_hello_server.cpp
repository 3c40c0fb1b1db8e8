// The bare reference for the side-by-side benchmark: a thread per connection on
// plain sockets and nothing else. It accepts on 127.0.0.1, reads each request to
// its blank line and answers "Hello Kiv!" with a Content-Length, keeping the
// connection open as HTTP/1.1 and HTTP/1.0 ask. What kiv-server costs beyond this
// is the work it does per request, not the threading design.
//
// Request bodies are not read: the load tools send none. A header block larger
// than the receive buffer ends the connection.
//
// Usage: kiv-bare-hello-server [PORT]   (0 or none: a port the system chooses)
// Prints "Listening on 127.0.0.1:PORT" and serves until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Connection threads only hold the receive buffer and a few frames.
constexpr std::size_t kStackSize = 64 * 1024;
constexpr std::size_t kReceiveBufferSize = 8 * 1024;

constexpr std::string_view kKeepAliveResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
    "Connection: keep-alive\r\n\r\nHello Kiv!";
constexpr std::string_view kCloseResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
    "Connection: close\r\n\r\nHello Kiv!";

bool ContainsIgnoringCase(std::string_view AText, std::string_view AWord) {
  for (std::size_t i = 0; i + AWord.size() <= AText.size(); ++i) {
    if (strncasecmp(AText.data() + i, AWord.data(), AWord.size()) == 0) return true;
  }
  return false;
}

// HTTP/1.1 keeps the connection unless the client says close; HTTP/1.0 only
// when it asks for keep-alive.
bool WantsKeepAlive(std::string_view AHead) {
  const std::size_t line_end = AHead.find("\r\n");
  const std::string_view request_line = AHead.substr(0, line_end);
  bool keep = request_line.ends_with("HTTP/1.1");
  std::size_t at = line_end;
  while (at != std::string_view::npos && at + 2 < AHead.size()) {
    const std::size_t next = AHead.find("\r\n", at + 2);
    const std::string_view line = AHead.substr(at + 2, next - (at + 2));
    constexpr std::string_view kName = "connection:";
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      const std::string_view value = line.substr(kName.size());
      if (ContainsIgnoringCase(value, "close")) keep = false;
      if (ContainsIgnoringCase(value, "keep-alive")) keep = true;
    }
    at = next;
  }
  return keep;
}

bool SendAll(int AFd, std::string_view AData) {
  while (!AData.empty()) {
    const ssize_t sent = send(AFd, AData.data(), AData.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    AData.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Serve(int AFd) {
  char buffer[kReceiveBufferSize];
  std::size_t used = 0;
  for (;;) {
    const std::string_view held(buffer, used);
    const std::size_t blank = held.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      const std::size_t head_size = blank + 4;
      const bool keep = WantsKeepAlive(held.substr(0, blank + 2));
      if (!SendAll(AFd, keep ? kKeepAliveResponse : kCloseResponse) || !keep) return;
      std::memmove(buffer, buffer + head_size, used - head_size);
      used -= head_size;
      continue;
    }
    if (used == sizeof buffer) return;
    const ssize_t got = recv(AFd, buffer + used, sizeof buffer - used, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    used += static_cast<std::size_t>(got);
  }
}

void* ConnectionThread(void* AArgument) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(AArgument));
  Serve(fd);
  close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("kiv-bare-hello-server");
    return 1;
  }
  std::printf("Listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: give finishing connections a moment
        // instead of spinning on the same failure.
        poll(nullptr, 0, 10);
        continue;
      }
      std::perror("kiv-bare-hello-server: accept");
      return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, &attributes, ConnectionThread,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))) != 0) {
      close(fd);
    }
  }
}
