#pragma once

#include <chrono>
#include <string>

namespace kiv::test {

// A plain blocking TCP client for tests that speak raw bytes to a server on
// loopback. Every read gives up after its time-out, so a test never hangs.
class LoopbackClient {
 public:
  // Connects to the address ("127.0.0.1" or "::1") and port; Connected() tells.
  // A receive buffer of the given bytes (0: the system's): a small one makes a
  // client that stops reading hold up the server's sends early.
  LoopbackClient(const std::string& address, int port, int receive_buffer = 0);
  // Connects to the Unix socket file.
  explicit LoopbackClient(const std::string& socket_file);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Bytes up to and including the first LF, or what came before close/time-out.
  std::string ReceiveLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything until the server closes the connection (or the time-out).
  std::string ReceiveAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Exactly `count` bytes, or fewer if the connection closes first or time runs out.
  std::string Receive(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server closed the connection (a read gives end of file) within the time.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Half-closes: no more sending, reading goes on.
  void ShutdownSend();
  void Close();

 private:
  // One read of at most `max` bytes; "" on close, time-out or error (see eof_).
  std::string ReadSome(std::size_t max, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// Binds a Unix socket file and closes the socket, as a process that died
// leaves it: nothing answers on it.
void LeaveStaleSocketFile(const std::string& path);

// Counts for leak checks: the process's threads and open descriptors.
int ThreadCount();
int OpenDescriptorCount();
// How many threads of this process, or of the one with the given id, carry a
// name that starts with the prefix (Linux keeps 15 bytes of a name).
int ThreadsNamed(const std::string& prefix, int pid = 0);

}  // namespace kiv::test
