#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kiv::test {

// A redis-server of the test's own: on 127.0.0.1 at a free port, in a fresh
// temporary folder, keeping nothing on disk (a restart loses every key), with
// extra arguments as the test needs (a password, TLS). Stopped and its folder
// removed by the destructor. Start, Stop, Pause and Resume are bounded in time.
class RedisServer {
 public:
  // The server program, or empty when it is not installed.
  static std::string ProgramPath();

  explicit RedisServer(std::vector<std::string> AExtraArguments = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it (again, on the same port); answers whether it answers within 10 s.
  bool Start();
  // SIGTERM, then SIGKILL when it has not ended within 5 s. The port stays
  // the server's while it is stopped: a socket bound to it (not listening)
  // refuses connections as a stopped server does, and keeps another test's
  // server, started meanwhile, from being given the port and answering in
  // this one's place.
  void Stop();
  // SIGSTOP and SIGCONT: a server that hangs without closing anything.
  void Pause();
  void Resume();

  int Port() const { return Port_; }
  const std::string& Folder() const { return Folder_; }
  // When it speaks TLS only, the port the test gives it "--tls-port".
  void SetTLS(bool AValue) { TLS_ = AValue; }

 private:
  std::vector<std::string> ExtraArguments_;
  std::string Folder_;
  int Port_ = 0;
  pid_t Pid_ = -1;
  bool TLS_ = false;
  int Reservation_ = -1;  // holds the port while the server is stopped
};

}  // namespace kiv::test
