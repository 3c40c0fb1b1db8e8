/*
 * Runs a redis-server child process for tests on a loopback port chosen once at construction, with
 * its data and log in a temporary folder removed at destruction. Start spawns the program with
 * persistence off and waits until the port accepts connections. Stop ends the child, then binds
 * the port without listening, so the port stays free for a later Start and clients meanwhile are
 * refused. Pause and Resume stop and continue the child with signals.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/wait.h"

extern char** environ;

namespace kiv::test {

namespace {

// A port nothing listens on now: bound at port 0 and let go. Another program
// could take it before the server does; Start then fails and says so.
int FreePort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // getsockname reads back the port the system picked for port 0; on any failure 0 is returned.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(socket);
  return port;
}

// Whether something accepts a TCP connection on the port.
bool Accepts(int APort) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  const bool connected =
      ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

}  // namespace

std::string RedisServer::ProgramPath() {
  for (const char* path : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    // The first executable found is used; "" means none, and Start then returns false.
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

RedisServer::RedisServer(std::vector<std::string> AExtraArguments)
    : ExtraArguments_(std::move(AExtraArguments)) {
  std::string folder = (std::filesystem::temp_directory_path() / "kiv-redis-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure Folder_ stays empty, which makes Start
  // refuse.
  if (::mkdtemp(folder.data()) != nullptr) Folder_ = folder;
  Port_ = FreePort();
}

RedisServer::~RedisServer() {
  Stop();
  if (Reservation_ >= 0) ::close(Reservation_);
  std::error_code ignored;
  if (!Folder_.empty()) std::filesystem::remove_all(Folder_, ignored);
}

bool RedisServer::Start() {
  // Refusing while a child runs keeps a second Start from spawning another server.
  if (Pid_ > 0 || ProgramPath().empty() || Folder_.empty()) return false;
  // The reservation left by an earlier Stop must be released first, or the new server could not
  // bind the port.
  if (Reservation_ >= 0) {
    ::close(Reservation_);
    Reservation_ = -1;
  }
  const std::string port = std::to_string(Port_);
  std::vector<std::string> arguments{
      ProgramPath(), "--bind",     "127.0.0.1",    "--dir",     Folder_,
      "--save",      "",           "--appendonly", "no",        "--daemonize",
      "no",          "--loglevel", "warning",      "--logfile", Folder_ + "/redis.log"};
  if (TLS_) {
    // With TLS the plain port is 0 and the chosen port serves TLS; Accepts only tests a TCP
    // connect, so the wait works either way.
    arguments.insert(arguments.end(), {"--port", "0", "--tls-port", port});
  } else {
    arguments.insert(arguments.end(), {"--port", port});
  }
  arguments.insert(arguments.end(), ExtraArguments_.begin(), ExtraArguments_.end());
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must outlive the spawn call.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&Pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    Pid_ = -1;
    return false;
  }
  // False when nothing accepts within 10 seconds, e.g. when another program took the port; Pid_
  // stays set, so Stop still ends and reaps the child.
  return WaitFor([this] { return Accepts(Port_); }, std::chrono::seconds(10));
}

void RedisServer::Stop() {
  if (Pid_ <= 0) return;
  ::kill(Pid_, SIGCONT);
  ::kill(Pid_, SIGTERM);
  int status = 0;
  // Polling with WNOHANG lets the wait give up after 5 seconds; then SIGKILL and a blocking
  // waitpid reap the child.
  const bool ended =
      WaitFor([&] { return ::waitpid(Pid_, &status, WNOHANG) == Pid_; }, std::chrono::seconds(5));
  if (!ended) {
    ::kill(Pid_, SIGKILL);
    ::waitpid(Pid_, &status, 0);
  }
  Pid_ = -1;
  // Bound without address reuse, so nothing else can bind the port, and not
  // listening, so a client is refused.
  Reservation_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(Port_));
  if (Reservation_ >= 0 &&
      ::bind(Reservation_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(Reservation_);
    Reservation_ = -1;
  }
}

void RedisServer::Pause() {
  if (Pid_ > 0) ::kill(Pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (Pid_ > 0) ::kill(Pid_, SIGCONT);
}

}  // namespace kiv::test
