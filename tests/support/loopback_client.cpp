/*
 * Gives tests a blocking stream client over TCP or a Unix socket file, plus counts of the
 * process's threads and descriptors read from /proc. Every receive method goes through ReadSome,
 * which polls until a deadline and sets eof_ once recv reports close or an error. Bytes read
 * beyond what a call returns wait in pending_ for the next call. A client whose constructor failed
 * keeps fd_ at -1, so Connected() is false and every read loop ends at once.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kiv::test {

namespace {

// Counts the names that don't begin with a dot, which skips "." and ".."; answers -1 when the
// directory can't be opened.
int CountEntries(const char* directory) {
  DIR* dir = ::opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

LoopbackClient::LoopbackClient(const std::string& address, int port, int receive_buffer) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    // On an address inet_pton rejects, the constructor returns before any socket exists, leaving
    // fd_ at -1.
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return;
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The buffer is set before connect, since TCP agrees on the window scale during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return;
  }
  // TCP_NODELAY sends small writes at once instead of holding them back to join later ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

namespace {

sockaddr_un UnixAddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path and always ends it with NUL.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

}  // namespace

LoopbackClient::LoopbackClient(const std::string& socket_file) {
  const sockaddr_un address = UnixAddressOf(socket_file);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

void LeaveStaleSocketFile(const std::string& path) {
  const sockaddr_un address = UnixAddressOf(path);
  // Closing after bind leaves the file in place with no listener, so a later connect to it is
  // refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}

LoopbackClient::~LoopbackClient() {
  Close();
}

void LoopbackClient::Close() {
  // Resetting fd_ to -1 lets a second call and the destructor do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoopbackClient::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool LoopbackClient::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero result or any failure other than EINTR ends with false; bytes already sent stay sent.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string LoopbackClient::ReadSome(std::size_t max,
                                     std::chrono::steady_clock::time_point deadline) {
  // Once eof_ is set no read is tried again, so every later call returns "" at once.
  while (fd_ >= 0 && !eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The wait is recomputed from the deadline on each turn, so retries after EINTR don't stretch
    // the total time; under 1 ms left counts as expired.
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out returns "" without setting eof_, so a later call can still read.
    if (ready <= 0) return {};
    std::string chunk(max, '\0');
    const ssize_t n = ::recv(fd_, chunk.data(), max, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv gives 0 on an orderly close; that and a failure both set eof_.
    if (n <= 0) {
      eof_ = true;
      return {};
    }
    chunk.resize(static_cast<std::size_t>(n));
    return chunk;
  }
  return {};
}

std::string LoopbackClient::ReceiveLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line left in pending_ by an earlier read is returned before reading again.
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    std::string chunk = ReadSome(4096, deadline);
    // On close or time-out the buffered partial line is handed over and pending_ emptied; "" means
    // nothing was buffered.
    if (chunk.empty()) {
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
    pending_ += chunk;
  }
}

std::string LoopbackClient::Receive(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < count) {
    // Only the missing bytes are asked for: with count 10 and 4 buffered, at most 6 are read.
    std::string chunk = ReadSome(count - pending_.size(), deadline);
    if (chunk.empty()) break;
    pending_ += chunk;
  }
  // If pending_ already held more than count, from an earlier ReceiveLine, the rest stays for the
  // next call.
  std::string result = pending_.substr(0, count);
  pending_.erase(0, result.size());
  return result;
}

std::string LoopbackClient::ReceiveAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reads until close or the deadline, so on a connection the server keeps open this waits out
    // the whole time-out.
    std::string chunk = ReadSome(65536, deadline);
    if (chunk.empty()) break;
    pending_ += chunk;
  }
  std::string result;
  result.swap(pending_);
  return result;
}

bool LoopbackClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    // Bytes arriving meanwhile are kept in pending_, so a later receive still sees them.
    pending_ += ReadSome(65536, deadline);
  }
  return eof_;
}

int ThreadCount() {
  return CountEntries("/proc/self/task");
}

int OpenDescriptorCount() {
  // Opening the directory uses a descriptor that shows up in the listing, hence the subtraction.
  return CountEntries("/proc/self/fd") - 1;
}  // minus the one reading

int ThreadsNamed(const std::string& prefix, int pid) {
  const std::string process = pid == 0 ? "self" : std::to_string(pid);
  int count = 0;
  // Passing error_code makes the iterator report failure through it instead of throwing; a thread
  // that has ended leaves comm unreadable, getline fails and it is not counted.
  std::error_code error;  // a thread may end while the folder is read
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + process + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // rfind from position 0 only matches at the start, so this is a prefix test.
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

}  // namespace kiv::test
