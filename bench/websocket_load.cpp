// A WebSocket echo load generator: N connections to 127.0.0.1:PORT/PATH, each
// sending one masked binary message of SIZE bytes and waiting for its echo
// before it sends the next, for SECONDS. One thread and one epoll set, so the
// client costs little beside the server it measures. Prints one line:
//   connections=64 size=32 seconds=5.00 messages=123456 per_second=24691 MiB_per_second=0.75
// SIZE 0 only opens the connections and holds them, idle, for SECONDS (to
// measure what an idle WebSocket costs the server).
// Plain sockets, none of our libraries, so it measures any server alike.
// Usage: kiv-websocket-load PORT CONNECTIONS SIZE SECONDS [PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Per-connection state for the echo loop. Sent advances through the shared request frame across
// partial sends. Received gathers bytes until one whole echo frame is in.
struct Connection {
  int Socket = -1;
  std::size_t Sent = 0;  // of the request frame
  std::vector<std::uint8_t> Received;
  bool Waiting = false;  // the whole request is out; its echo is due
};

// Prints the errno text for AWhat and ends the process; used for setup steps the benchmark cannot
// go on without.
[[noreturn]] void Fail(const char* AWhat) {
  std::perror(AWhat);
  std::exit(1);
}

// The masked client frame for a payload of ASize bytes.
std::vector<std::uint8_t> RequestFrame(std::size_t ASize) {
  // 0x82 is a final frame with the binary opcode. Each length byte below carries the mask bit
  // 0x80, as a client frame must.
  std::vector<std::uint8_t> frame = {0x82};
  // Length takes 7 bits up to 125, then marker 126 with a 2-byte big-endian length, then 127 with
  // 8 bytes. For example, 32 gives 0xA0, and 300 gives 0xFE 0x01 0x2C.
  if (ASize <= 125) {
    frame.push_back(static_cast<std::uint8_t>(0x80 | ASize));
  } else if (ASize <= 0xFFFF) {
    frame.push_back(0x80 | 126);
    frame.push_back(static_cast<std::uint8_t>(ASize >> 8));
    frame.push_back(static_cast<std::uint8_t>(ASize));
  } else {
    frame.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(ASize >> (8 * i)));
  }
  const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.insert(frame.end(), mask, mask + 4);
  // Payload byte i is i % 251 masked with mask[i % 4], so the server unmasks it to a repeating
  // 0..250 pattern. A 32-byte message makes a frame of 2 + 4 + 32 = 38 bytes.
  for (std::size_t i = 0; i < ASize; ++i) {
    frame.push_back(static_cast<std::uint8_t>((i % 251) ^ mask[i % 4]));
  }
  return frame;
}

// Length of the first whole server frame in ABytes, or 0 when it is not all in.
std::size_t FrameLength(const std::vector<std::uint8_t>& ABytes) {
  // Server frames are read as unmasked: the mask bit is dropped and no mask key is counted. For
  // example, 0x82 0x20 followed by 32 bytes gives 34.
  if (ABytes.size() < 2) return 0;
  std::uint64_t length = ABytes[1] & 0x7F;
  std::size_t head = 2;
  if (length == 126) {
    if (ABytes.size() < 4) return 0;
    length = (std::uint64_t{ABytes[2]} << 8) | ABytes[3];
    head = 4;
  } else if (length == 127) {
    if (ABytes.size() < 10) return 0;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | ABytes[i];
    head = 10;
  }
  return ABytes.size() >= head + length ? head + length : 0;
}

int Connect(int APort, const std::string& APath) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
  const int one = 1;
  // Without delaying small writes, each short frame goes out at once instead of waiting on the
  // previous echo's acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request =
      "GET " + APath +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    Fail("send handshake");
  }
  std::string head;
  char byte = 0;
  // Reads one byte at a time so that reading stops exactly at the blank line, and any frame bytes
  // after the head stay in the socket for the epoll loop.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &byte, 1, 0) != 1) Fail("handshake answer");
    head += byte;
  }
  // Only the status line is checked: any answer other than 101 ends the run.
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    std::fprintf(stderr, "not switched: %s\n", head.c_str());
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: kiv-websocket-load PORT CONNECTIONS SIZE SECONDS [PATH]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const auto size = static_cast<std::size_t>(std::atol(argv[3]));
  const double seconds = std::atof(argv[4]);
  const std::string path = argc > 5 ? argv[5] : "/echo";
  // Built once; every message on every connection resends these same bytes.
  const std::vector<std::uint8_t> request = RequestFrame(size);

  const int epoll = epoll_create1(0);
  std::vector<Connection> connections(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    connections[i].Socket = Connect(port, path);
    epoll_event event{};
    // The index in data.u64 maps each event back to its Connection. The connection starts out
    // wanting to write its first frame.
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, connections[i].Socket, &event);
  }

  // With SIZE 0 the connections just stay open and idle for SECONDS, and nothing is sent or
  // counted.
  if (size == 0) {
    std::printf("connections=%d open\n", count);
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    for (Connection& connection : connections) close(connection.Socket);
    return 0;
  }

  std::uint64_t messages = 0;
  std::vector<std::uint8_t> chunk(1 << 20);
  // Sized to the connection count, so a single epoll_wait can report every connection at once.
  std::vector<epoll_event> events(connections.size());
  const Clock::time_point started = Clock::now();
  const Clock::time_point end =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < ready; ++e) {
      Connection& connection = connections[events[static_cast<std::size_t>(e)].data.u64];
      const std::uint32_t flags = events[static_cast<std::size_t>(e)].events;
      // A send may be partial, and Sent keeps the offset for the next writable event. Once the
      // whole frame is out, interest narrows to EPOLLIN only, so a socket that stays writable does
      // not wake the loop while its echo is due.
      if ((flags & EPOLLOUT) != 0 && !connection.Waiting) {
        const ssize_t sent = send(connection.Socket, request.data() + connection.Sent,
                                  request.size() - connection.Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) connection.Sent += static_cast<std::size_t>(sent);
        if (connection.Sent == request.size()) {
          connection.Waiting = true;
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.u64 = events[static_cast<std::size_t>(e)].data.u64;
          epoll_ctl(epoll, EPOLL_CTL_MOD, connection.Socket, &event);
        }
      }
      // Hang-ups and errors also go to recv, so a closed connection shows up as 0 or an error and
      // ends the run.
      if ((flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        const ssize_t got = recv(connection.Socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
        // EAGAIN only means nothing was readable yet, for example after a spurious wakeup.
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          std::fprintf(stderr, "the server closed a connection\n");
          return 1;
        }
        if (got > 0) {
          connection.Received.insert(connection.Received.end(), chunk.data(), chunk.data() + got);
        }
        // Only one message is ever outstanding per connection, so one whole frame completes the
        // round trip. Sent and Waiting are then reset, and EPOLLOUT is armed again for the next
        // send.
        if (const std::size_t length = FrameLength(connection.Received); length > 0) {
          connection.Received.erase(
              connection.Received.begin(),
              connection.Received.begin() + static_cast<std::ptrdiff_t>(length));
          ++messages;
          connection.Sent = 0;
          connection.Waiting = false;
          epoll_event event{};
          event.events = EPOLLIN | EPOLLOUT;
          event.data.u64 = events[static_cast<std::size_t>(e)].data.u64;
          epoll_ctl(epoll, EPOLL_CTL_MOD, connection.Socket, &event);
        }
      }
    }
  }
  // Counted from the start of the echo loop, so the time spent opening connections is left out.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  // MiB per second counts payload bytes only, not frame heads. For example, 123456 messages of 32
  // bytes in 5 s give 24691 per second and about 0.75 MiB/s.
  std::printf(
      "connections=%d size=%zu seconds=%.2f messages=%llu per_second=%.0f MiB_per_second=%.2f\n",
      count, size, elapsed, static_cast<unsigned long long>(messages),
      static_cast<double>(messages) / elapsed,
      static_cast<double>(messages) * static_cast<double>(size) / elapsed / (1 << 20));
  for (Connection& connection : connections) close(connection.Socket);
  close(epoll);
  return 0;
}
