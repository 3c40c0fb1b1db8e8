// Starts the kiv-server program as a child process and speaks raw bytes to it
// over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_wire.h"
#include "support/loopback_client.h"
#include "support/temporary_folder.h"
#include "support/tls/test_certificates.h"
#include "support/tls/tls_test_client.h"
#include "support/wait.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Whether the text has the shape of the pattern, where '9' stands for any digit.
bool HasShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// The C locale's date ("M/d/yyyy"), then a blank and its time ("h:mm:ss AM")
// unless it is exactly midnight.
bool IsEnglishDateTime(const std::string& text) {
  for (const char* date : {"9/9/9999", "99/9/9999", "9/99/9999", "99/99/9999"}) {
    if (HasShape(text, date)) return true;
    for (const char* time : {" 9:99:99 ", " 99:99:99 "}) {
      for (const char* marker : {"AM", "PM"}) {
        if (HasShape(text, std::string(date) + time + marker)) return true;
      }
    }
  }
  return false;
}

// A port that was free a moment ago: bound on loopback with port 0, then closed.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

// What curl prints for the URL over the Unix socket file (its errors too).
std::string CurlOverUnixSocket(const std::string& socket_file, const std::string& path = "/",
                               const std::string& options = "") {
  const std::string command = "curl -sS --max-time 5 " + options + " --unix-socket '" +
                              socket_file + "' http://localhost" + path + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
      output.append(chunk, got);
    pclose(pipe);
  }
  return output;
}

// What a shell command prints (its errors too).
std::string OutputOf(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char chunk[512];
    for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
      output.append(chunk, got);
    pclose(pipe);
  }
  return output;
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Collects the end of a child of this process: its exit code (-1 when a
// signal ended it), or nothing when it has not ended within the time.
std::optional<int> ExitCodeOf(pid_t process, std::chrono::milliseconds timeout = 10s) {
  std::optional<int> code;
  test::WaitFor(
      [&] {
        int status = 0;
        if (waitpid(process, &status, WNOHANG) != process) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      timeout);
  return code;
}

// The program as a child with its output on pipes, in the C locale and without a
// display (so it never opens a window). The
// destructor kills and reaps it if a test left it running.
class Program {
 public:
  // A positive address_space_limit caps the child's virtual memory (bytes);
  // in_child runs in the child before the program starts (limits, mounts);
  // input is what the program reads on its standard input. Another program
  // may run in place of kiv-server (one that starts it).
  explicit Program(const std::vector<std::string>& arguments, rlim_t address_space_limit = 0,
                   const std::function<void()>& in_child = {}, const std::string& input = {},
                   const std::string& program = KIV_SERVER_PATH) {
    int out[2], err[2], in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (address_space_limit > 0) {
        const rlimit limit{address_space_limit, address_space_limit};
        setrlimit(RLIMIT_AS, &limit);
      }
      if (in_child) in_child();
      setenv("LC_ALL", "C", 1);
      for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        unsetenv(variable);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The next line of standard output (without its LF), or nothing when the
  // output ends or the time runs out first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s) {
    return ReadLineOf(out_, out_text_, timeout);
  }
  // The same of standard error.
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds timeout = 10s) {
    return ReadLineOf(err_, err_text_, timeout);
  }
  // Lines of standard output until one starts with the prefix: that one, or
  // nothing when the output ends or the time runs out first.
  std::optional<std::string> ReadLineStartingWith(const std::string& prefix,
                                                  std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = ReadLine(left);
      if (!line || line->rfind(prefix, 0) == 0) return line;
    }
  }

  // Waits for the exit and answers the exit code (-1 when it did not exit in time
  // or was killed by a signal), with everything the program still wrote.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    if (!exit_code_) exit_code_ = ExitCodeOf(pid_, timeout);
    Drain(out_, out_text_);
    Drain(err_, err_text_);
    return exit_code_.value_or(-1);
  }

  void Signal(int signal_number) { kill(pid_, signal_number); }
  // Stops reading the program's standard output, as a reader that went away.
  void CloseOutput() {
    close(out_);
    out_ = -1;
  }
  pid_t Pid() const { return pid_; }
  // The most memory the process has held so far (VmHWM), in bytes; 0 when unreadable.
  long PeakMemory() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    return 0;
  }
  int ThreadsNamed(const std::string& prefix) const { return test::ThreadsNamed(prefix, pid_); }
  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

 private:
  static void Drain(int fd, std::string& text) {
    pollfd ready{fd, POLLIN, 0};
    char chunk[512];
    while (poll(&ready, 1, 0) == 1) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
  }

  static std::optional<std::string> ReadLineOf(int fd, std::string& text,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = text.find('\n');
      if (end != std::string::npos) {
        std::string line = text.substr(0, end);
        text.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      text.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> exit_code_;
};

// A headless server on a free port; a port taken between finding and binding
// it is tried again with another.
class HeadlessServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Launch({}); }

  // (Re)starts the program with the options given besides --headless and --port.
  void Launch(const std::vector<std::string>& options, rlim_t address_space_limit = 0,
              const std::function<void()>& in_child = {}) {
    program.reset();
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = FreePort();
      std::vector<std::string> arguments{"--headless", "--port", std::to_string(port)};
      arguments.insert(arguments.end(), options.begin(), options.end());
      program = std::make_unique<Program>(arguments, address_space_limit, in_child);
      const std::optional<std::string> line = program->ReadLine();
      if (line && *line == "Listening on 0.0.0.0:" + std::to_string(port)) return;
      const int code = program->Wait();
      ASSERT_NE(program->Err().find("Could not bind socket"), std::string::npos)
          << "exit " << code << ": " << program->Err();
    }
    FAIL() << "no free port in five attempts";
  }

  std::string Exchange(const std::string& request) {
    test::LoopbackClient client("127.0.0.1", port);
    EXPECT_TRUE(client.Send(request));
    return test::WithoutDate(client.ReceiveAll());
  }

  // Reads the program's output up to the line that says how to stop it.
  void SkipToTheStopHint() {
    for (;;) {
      const std::optional<std::string> line = program->ReadLine();
      ASSERT_TRUE(line.has_value());
      if (line->rfind("Stop with ", 0) == 0) return;
    }
  }

  int port = 0;
  std::unique_ptr<Program> program;
};

TEST_F(HeadlessServerTest, AnswersTheTwoExampleExchanges) {
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 10\r\nServer: Kiv/10.1.5\r\n\r\nHello Kiv!");

  const std::string response = Exchange("GET /TIME HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string before_length =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: ";
  const std::string after_length = "\r\nServer: Kiv/10.1.5\r\n\r\n";
  ASSERT_EQ(response.rfind(before_length, 0), 0U) << response;
  const std::size_t length_end = response.find(after_length);
  ASSERT_NE(length_end, std::string::npos) << response;
  const std::string length =
      response.substr(before_length.size(), length_end - before_length.size());
  const std::string body = response.substr(length_end + after_length.size());
  EXPECT_EQ(length, std::to_string(body.size()));
  ASSERT_EQ(body.rfind("Time Is: ", 0), 0U) << body;
  EXPECT_TRUE(IsEnglishDateTime(body.substr(9))) << body;
}

TEST_F(HeadlessServerTest, RefusesMalformedRequestsUnlessLenient) {
  const std::string no_host = "GET / HTTP/1.1\r\n\r\n";
  const std::string answer = Exchange(no_host);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n", 0), 0u) << answer;
  EXPECT_EQ(Exchange("GET / HTTP/2.0\r\nHost: a\r\n\r\n").rfind("HTTP/1.1 505 ", 0), 0u);
  Launch({"--lenient"});
  EXPECT_EQ(Exchange(no_host).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(HeadlessServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Launch({"--keep-alive"});
  test::LoopbackClient client("127.0.0.1", port);
  const std::string expected =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
      "Content-Length: 10\r\nServer: Kiv/10.1.5\r\n\r\nHello Kiv!";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(test::WithoutDate(client.Receive(expected.size() + test::kDateLineSize)), expected);
  }
}

TEST_F(HeadlessServerTest, RootServesAFolderInPlaceOfTheGreeting) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kiv_root_XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "docs");
  std::ofstream(root / "notes.txt") << "0123456789";
  std::ofstream(root / "docs" / "a b.txt") << "x";
  Launch({"--root", root.string(), "--list-folders", "--keep-alive"});

  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET /notes.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=2-4\r\n\r\n"));
  const std::string partial = client.ReceiveLine();
  EXPECT_EQ(partial, "HTTP/1.1 206 Partial Content\r\n");
  std::string line;
  while (!(line = client.ReceiveLine()).empty() && line != "\r\n") {
  }
  EXPECT_EQ(client.Receive(3), "234");
  ASSERT_TRUE(client.Send("GET /docs/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string listing = client.ReceiveAll();
  EXPECT_NE(listing.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << listing;
  EXPECT_EQ(Exchange("GET /TIME HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(Exchange("PUT /notes.txt HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
  fs::remove_all(root);
}

std::string UploadRequest(const std::string& ATarget, const std::string& AName,
                          const std::string& AContent) {
  const std::string body = "--q\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           AName + "\"\r\n\r\n" + AContent + "\r\n--q--\r\n";
  return "POST " + ATarget +
         " HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=q\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HeadlessServerTest, AllowUploadTakesFilesIntoTheRoot) {
  const test::TemporaryFolder root;
  std::ofstream(root.Path() / "a.txt") << "here first";
  Launch({"--root", root.Path().string(), "--list-folders", "--allow-upload"});
  EXPECT_NE(Exchange("GET / HTTP/1.0\r\n\r\n").find("multipart/form-data"), std::string::npos);
  const std::string stored = Exchange(UploadRequest("/", "../a\x01.txt", "uploaded"));
  EXPECT_EQ(stored.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << stored;
  EXPECT_NE(stored.find("Location: /_a.txt\r\n"), std::string::npos) << stored;
  EXPECT_EQ(Exchange("PUT /a.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nput")
                    .find("Location: /a%20%281%29.txt\r\n") != std::string::npos,
            true);
  const auto text = [&](const char* AName) {
    std::ifstream file(root.Path() / AName);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  EXPECT_EQ(text("a.txt"), "here first");
  EXPECT_EQ(text("_a.txt"), "uploaded");
  EXPECT_EQ(text("a (1).txt"), "put");
}

// A disk that fills up, and a file-size limit (ulimit -f), refuse the upload
// with a clear page and leave nothing in the folder.
TEST_F(HeadlessServerTest, AFullDiskOrAFileSizeLimitLeavesNothing) {
  const test::TemporaryFolder root;
  const std::string folder = root.Path().string();
  const std::string big(2 * 1024 * 1024, 'x');
  const struct {
    const char* Name;
    std::function<void()> InChild;
    const char* Status;
  } cases[] = {
      // A 1 MiB tmpfs over the folder, in a mount namespace of the child's own.
      {"full disk",
       [&folder] {
         if (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
           _exit(77);
         }
       },
       "HTTP/1.1 507 Insufficient Storage\r\n"},
      {"file-size limit",
       [] {
         const rlimit limit{256 * 1024, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    program.reset();
    port = FreePort();
    program = std::make_unique<Program>(
        std::vector<std::string>{"--headless", "--port", std::to_string(port), "--root", folder,
                                 "--allow-upload", "--max-body-size", "0"},
        0, c.InChild);
    const std::optional<std::string> line = program->ReadLine();
    if (!line && program->Wait() == 77) GTEST_SKIP() << "no mount namespace here (not root?)";
    ASSERT_TRUE(line.has_value()) << program->Err();
    const std::string answer = Exchange(UploadRequest("/", "big.bin", big));
    EXPECT_EQ(answer.rfind(c.Status, 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("<p>"), std::string::npos) << "says why";
    // What the program sees of the folder (its own mount, for the tmpfs).
    const std::filesystem::path seen = "/proc/" + std::to_string(program->Pid()) + "/root" + folder;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(seen), {}), 0);
    EXPECT_EQ(Exchange(UploadRequest("/", "small.txt", "fits")).rfind("HTTP/1.1 201 ", 0), 0u)
        << "what fits is still taken";
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(), 0) << program->Err();
  }
}

TEST_F(HeadlessServerTest, AnAuthFileAsksForBasicCredentials) {
  Program hasher({"--hash-password"}, 0, {}, "s3cret\n");
  ASSERT_EQ(hasher.Wait(), 0) << hasher.Err();
  const std::string hash = hasher.Out().substr(0, hasher.Out().find('\n'));
  ASSERT_EQ(hash.rfind("$pbkdf2-sha256$i=150000$", 0), 0u) << hash;
  const test::TemporaryFolder root;
  std::ofstream(root.Path() / "a.txt") << "for ann";
  const std::string users = (root.Path() / ".users").string();
  std::ofstream(users) << "ann:" << hash << "\n";
  Launch({"--root", root.Path().string(), "--auth-file", users});
  const std::string get = "GET /a.txt HTTP/1.0\r\n";
  const std::string refused = Exchange(get + "\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"Shared folder\"\r\n"), std::string::npos);
  // ann:wrong, then ann:s3cret
  EXPECT_EQ(Exchange(get + "Authorization: Basic YW5uOndyb25n\r\n\r\n").rfind("HTTP/1.1 401", 0),
            0u);
  EXPECT_TRUE(Exchange(get + "Authorization: Basic YW5uOnMzY3JldA==\r\n\r\n").ends_with("for ann"));
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0);
  EXPECT_NE(program->Err().find("warning: --auth-file over plain HTTP"), std::string::npos)
      << program->Err();
}

TEST_F(HeadlessServerTest, EventWorkersByDefaultElseAThreadPerConnectionOrAPool) {
  // Workers and connection threads carry the scheduler's name, cut to Linux's
  // 15 bytes.
  const auto connection_threads = [&] { return program->ThreadsNamed("KvHTTPServer1Sc"); };
  const auto serve_three = [&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
  };
  serve_three();
  const int processors = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  // A worker names itself when it first runs, which a loaded machine may put off
  // past the three answers the others gave.
  EXPECT_TRUE(test::WaitFor([&] { return connection_threads() == processors; }))
      << "one event worker per processor by default: " << connection_threads();
  Launch({"--workers", "0"});
  serve_three();
  EXPECT_TRUE(test::WaitFor([&] { return connection_threads() == 0; }))
      << "with --workers 0 every connection thread ends with its connection";
  Launch({"--thread-pool", "2"});
  serve_three();
  EXPECT_FALSE(test::WaitFor([&] { return connection_threads() == 0; }, 500ms))
      << "with a pool the threads stay";
  // Up to two kept idle, and the one that the listener holds for its next client.
  EXPECT_LE(connection_threads(), 3);
}

TEST_F(HeadlessServerTest, BodiesOverTheLimitAreRefusedAtOnce) {
  Launch({"--max-body-size", "1K"});
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1025\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = client.ReceiveAll();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1024\r\n\r\n" +
                     std::string(1024, 'x'))
                .rfind("HTTP/1.1 200 OK", 0),
            0u);
}

TEST_F(HeadlessServerTest, HeadsOverTheLimitAreAnswered431) {
  Launch({"--max-head-size", "1K"});
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string fits = start + "X: " + std::string(1024 - start.size() - 7, 'x') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1024u);
  EXPECT_EQ(Exchange(fits).rfind("HTTP/1.1 200 OK", 0), 0u);
  const std::string answer = Exchange(start + "X: " + std::string(2000, 'x') + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer;
}

#ifndef __SANITIZE_ADDRESS__
// The sanitizer's own bookkeeping (freed blocks held back, shadow memory)
// would swamp both measures.

// A body of N bytes costs at most about twice N at its peak: it is held once.
TEST_F(HeadlessServerTest, ABodyIsHeldOnce) {
  constexpr long kBody = 48L * 1024 * 1024;
  Launch({"--max-body-size", "64M"});
  const long before = program->PeakMemory();
  ASSERT_GT(before, 0);
  const std::string request =
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  const std::string answer = Exchange(request + std::string(kBody, 'x'));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
  const long grown = program->PeakMemory() - before;
  EXPECT_LT(grown, 2 * kBody + 8 * 1024 * 1024) << "peak grew by " << grown / 1024 << " KiB";
}

// Under a tight address-space limit no single client takes the server down,
// and each one costs only its own connection.
TEST_F(HeadlessServerTest, SurvivesHostileClientsUnderAMemoryLimit) {
  Launch({}, 1024UL * 1024 * 1024);
  const std::string good = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string cookie_line = "Cookie: a=1";
  while (cookie_line.size() < 16000) cookie_line += ";a";
  std::string cookie_bomb = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 1000; ++i) cookie_bomb += cookie_line + "\r\n";
  cookie_bomb += "\r\n";
  const std::string hostile[] = {
      "POST / HTTP/1.0\r\n\r\n" + std::string(64L * 1024 * 1024, 'x'),
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFFFFFF\r\n",
      cookie_bomb,
  };
  for (const std::string& request : hostile) {
    test::LoopbackClient client("127.0.0.1", port);
    client.Send(request);
    const std::string answer = client.ReceiveAll();
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0) << answer.substr(0, 80);
    EXPECT_EQ(Exchange(good).rfind("HTTP/1.1 200 OK", 0), 0u) << program->Err();
  }
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
}
#endif

TEST_F(HeadlessServerTest, StopSignalsEndIdleConnectionsAndTheProgram) {
  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Connected());
  program->Signal(SIGTERM);
  EXPECT_TRUE(client.ClosedByPeer(10s));
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_NE(program->Out().find("Stopped."), std::string::npos);
}

// SIGTERM drains: idle connections close at once, an upload halfway through is
// finished and answered, and then the program ends; a second signal ends the
// rest at once.
TEST_F(HeadlessServerTest, AStopLetsAnUploadInProgressFinish) {
  Launch({"--keep-alive"});
  test::LoopbackClient idle("127.0.0.1", port);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(idle.ReceiveLine().rfind("HTTP/1.1 200", 0), 0u);
  // Its head read (the go-ahead shows it), the upload is under way.
  test::LoopbackClient upload("127.0.0.1", port);
  ASSERT_TRUE(upload.Send(
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_EQ(upload.ReceiveLine(), "HTTP/1.1 100 Continue\r\n");
  ASSERT_EQ(upload.ReceiveLine(), "\r\n");
  ASSERT_TRUE(upload.Send("01234"));
  SkipToTheStopHint();
  program->Signal(SIGTERM);
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  const std::optional<std::string> stopping = program->ReadLine(5s);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(stopping->rfind("Stopping: ", 0), 0u) << *stopping;
  ASSERT_TRUE(upload.Send("56789"));
  const std::string answer = test::WithoutDate(upload.ReceiveAll());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u) << answer;
  EXPECT_EQ(program->Wait(), 0) << program->Err();

  Launch({});
  test::LoopbackClient stalled("127.0.0.1", port);
  ASSERT_TRUE(stalled.Send(
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_EQ(stalled.ReceiveLine(), "HTTP/1.1 100 Continue\r\n");
  ASSERT_TRUE(stalled.Send("01"));
  SkipToTheStopHint();
  program->Signal(SIGTERM);
  ASSERT_TRUE(program->ReadLine(5s).has_value());
  program->Signal(SIGTERM);
  EXPECT_TRUE(stalled.ClosedByPeer(5s));
  EXPECT_EQ(program->Wait(5s), 0) << program->Err();
}

// --access-log writes a Combined Log Format line per answer, and SIGHUP
// reopens the file, as log rotation needs.
TEST_F(HeadlessServerTest, AccessLogLinesAndReopen) {
  char folder_template[] = "/tmp/kiv-access-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  const std::string log = folder + "/access.log";
  Launch({"--access-log", log});
  Exchange("GET /first HTTP/1.1\r\nHost: a\r\nUser-Agent: test/1\r\n\r\n");
  const auto file_text = [](const std::string& AName) {
    std::ifstream file(AName);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  ASSERT_TRUE(test::WaitFor([&] { return !file_text(log).empty(); }, 5s));
  const std::string first = file_text(log);
  EXPECT_NE(first.find("127.0.0.1 - - ["), std::string::npos) << first;
  EXPECT_NE(first.find("] \"GET /first HTTP/1.1\" 200 10 \"-\" \"test/1\"\n"), std::string::npos)
      << first;
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  program->Signal(SIGHUP);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Exchange("GET /second HTTP/1.1\r\nHost: a\r\n\r\n");
        return file_text(log).find("GET /second") != std::string::npos;
      },
      5s));
  EXPECT_EQ(file_text(log + ".1").find("GET /second"), std::string::npos);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  std::filesystem::remove_all(folder);
}

TEST_F(HeadlessServerTest, InterruptStopsToo) {
  program->Signal(SIGINT);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
}

// Output read by a pipe whose reader went away (`| head`) costs the lines, not
// the program: the access log says it cannot write, and the stop is clean.
TEST_F(HeadlessServerTest, AReaderOfItsOutputThatWentAwayEndsNothing) {
  Launch({"--access-log", "-"});
  program->CloseOutput();
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_NE(program->Err().find("Broken pipe"), std::string::npos) << program->Err();
}

// --listen adds a Unix socket file beside the port (made with --listen-mode,
// replacing one that a process that died left), which curl reaches and the
// access log names "unix"; a stop removes it. Without --port it is all that
// listens.
TEST_F(HeadlessServerTest, AUnixSocketServesBesideThePortOrAlone) {
  test::TemporaryFolder folder;
  const std::string socket_file = folder.File("kiv.sock");
  test::LeaveStaleSocketFile(socket_file);
  Launch({"--listen", "unix:" + socket_file, "--listen-mode", "600", "--access-log", "-"});
  EXPECT_EQ(program->ReadLineStartingWith("Listening on unix:"),
            "Listening on unix:" + socket_file);
  SkipToTheStopHint();
  EXPECT_EQ(CurlOverUnixSocket(socket_file), "Hello Kiv!");
  const std::optional<std::string> logged = program->ReadLine();
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->rfind("unix - - [", 0), 0u) << *logged;
  EXPECT_EQ(std::filesystem::status(socket_file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_FALSE(FileExists(socket_file)) << "removed at a stop";

  Program alone({"--headless", "--listen", "unix:" + socket_file});
  EXPECT_EQ(alone.ReadLine(), "Listening on unix:" + socket_file);
  EXPECT_EQ(alone.ReadLine(), "Stop with Ctrl+C (SIGINT) or SIGTERM.");
  EXPECT_EQ(CurlOverUnixSocket(socket_file), "Hello Kiv!");
  EXPECT_EQ(CurlOverUnixSocket(socket_file, "/", "--http2-prior-knowledge -w ' %{http_version}'"),
            "Hello Kiv! 2");
  Program second({"--headless", "--listen", "unix:" + socket_file});
  EXPECT_EQ(second.Wait(), 1) << "a socket file that answers is not taken";
  EXPECT_NE(second.Err().find("Could not bind socket"), std::string::npos) << second.Err();
  EXPECT_EQ(CurlOverUnixSocket(socket_file), "Hello Kiv!");
  alone.Signal(SIGTERM);
  EXPECT_EQ(alone.Wait(), 0) << alone.Err();
}

// SIGUSR2 hands the listening sockets, the Unix one too, to a new process of
// the program: no connection is refused meanwhile, a kept-alive connection of
// the old process gets its next request answered with its end, the old process
// ends with 0 after its drain, and the new one serves on until its own stop,
// which removes the socket file. With a thread per connection and with two
// event workers.
TEST_F(HeadlessServerTest, USR2HandsTheListeningSocketsToANewProcess) {
  // The new process becomes this one's child when the old one ends.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TemporaryFolder folder;
  const std::string socket_file = folder.File("kiv.sock");
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const std::vector<std::string>& engine :
       {std::vector<std::string>{"--workers", "0"}, std::vector<std::string>{"--workers", "2"}}) {
    SCOPED_TRACE(engine[1] == "0" ? "thread per connection" : "two workers");
    std::vector<std::string> options{"--keep-alive", "--listen", "unix:" + socket_file};
    options.insert(options.end(), engine.begin(), engine.end());
    Launch(options);
    SkipToTheStopHint();
    test::LoopbackClient kept("127.0.0.1", port);
    ASSERT_TRUE(kept.Send(request));
    ASSERT_EQ(kept.ReceiveLine(), "HTTP/1.1 200 OK\r\n");

    // New clients all along: none may be refused or go unanswered.
    std::atomic<bool> done{false};
    std::atomic<int> served{0}, failed{0};
    std::thread prober([&] {
      for (int i = 0; i < 100000 && !done; ++i) {
        const bool answered = Exchange("GET / HTTP/1.0\r\n\r\n").ends_with("Hello Kiv!");
        ++(answered ? served : failed);
      }
    });
    program->Signal(SIGUSR2);
    const std::optional<std::string> handing =
        program->ReadLineStartingWith("Handing over to a new process ");
    ASSERT_TRUE(handing.has_value()) << program->Err();
    const pid_t successor = std::stoi(handing->substr(30));
    ASSERT_TRUE(program->ReadLineStartingWith("Handed over to process ").has_value());

    while (!kept.ReceiveLine(100ms).empty()) {
    }
    ASSERT_TRUE(kept.Send(request));
    const std::string answer = test::WithoutDate(kept.ReceiveAll());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("Hello Kiv!")) << answer;
    EXPECT_EQ(program->Wait(), 0) << program->Err();
    done = true;
    prober.join();
    EXPECT_GT(served, 0);
    EXPECT_EQ(failed, 0);

    EXPECT_EQ(CurlOverUnixSocket(socket_file), "Hello Kiv!");
    EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    kill(successor, SIGTERM);
    EXPECT_EQ(ExitCodeOf(successor), 0);
    EXPECT_FALSE(FileExists(socket_file)) << "the new process removes it at its stop";
  }
}

// The sockets of socket activation are served in place of --port, and their
// file is left to the service manager at the stop.
TEST(KivServerProgram, ServesTheSocketsOfSocketActivation) {
  test::TemporaryFolder folder;
  const std::string socket_file = folder.File("activated.sock");
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Program activated(
        {"-l", address, "-l", socket_file, KIV_SERVER_PATH, "--headless", "--port", "0"}, 0, {}, {},
        "/usr/bin/systemd-socket-activate");
    // The program starts at the first connection.
    if (!test::WaitFor([&] { return FileExists(socket_file); })) {
      activated.Wait();
      ASSERT_NE(activated.Err().find(address), std::string::npos) << activated.Err();
      continue;
    }
    EXPECT_EQ(CurlOverUnixSocket(socket_file), "Hello Kiv!");
    EXPECT_EQ(activated.ReadLine(), "Listening on " + address);
    EXPECT_EQ(activated.ReadLine(), "Listening on unix:" + socket_file);
    test::LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(client.ReceiveAll().ends_with("Hello Kiv!"));
    activated.Signal(SIGTERM);
    EXPECT_EQ(activated.Wait(), 0) << activated.Err();
    EXPECT_TRUE(FileExists(socket_file)) << "the service manager's file";
    return;
  }
  FAIL() << "no free port in five attempts";
}

// The same over HTTPS, with a certificate made for the test.
class HeadlessHTTPSServerTest : public HeadlessServerTest {
 protected:
  static void SetUpTestSuite() { Certificates = new test::TestCertificates(); }
  static void TearDownTestSuite() {
    delete Certificates;
    Certificates = nullptr;
  }
  void SetUp() override {
    Launch({"--tls-cert", Certificates->CertificateFile(), "--tls-key", Certificates->KeyFile()});
  }

  static test::TestCertificates* Certificates;
};

test::TestCertificates* HeadlessHTTPSServerTest::Certificates = nullptr;

TEST_F(HeadlessHTTPSServerTest, AnswersOverHTTPSOnlyAndEndsWithCloseNotify) {
  for (const char* path : {"/", "/time"}) {
    SCOPED_TRACE(path);
    test::TLSTestClient client(port, Certificates->CAFile());
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string answer = client.ReceiveAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0U) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (std::string(path) == "/") {
      EXPECT_EQ(body, "Hello Kiv!");
    } else {
      ASSERT_EQ(body.rfind("Time Is: ", 0), 0U) << body;
      EXPECT_TRUE(IsEnglishDateTime(body.substr(9))) << body;
    }
    EXPECT_TRUE(client.ClosedWithNotify());
  }
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n").find("Hello"), std::string::npos)
      << "plain HTTP gets no answer on the HTTPS port";
}

// HTTP/2 by default: over TLS when the handshake agrees on h2, in the clear
// with prior knowledge; --no-http2 leaves HTTP/1.1 alone on both.
TEST_F(HeadlessHTTPSServerTest, HTTP2UnlessTurnedOff) {
  const std::string curl = "curl -sS --max-time 5 -w ' %{http_version}' ";
  const std::string https =
      curl + "--cacert '" + Certificates->CAFile() + "' --http2 https://localhost:";
  EXPECT_EQ(OutputOf(https + std::to_string(port) + "/"), "Hello Kiv! 2");
  Launch({});
  const std::string prior = curl + "--http2-prior-knowledge http://127.0.0.1:";
  EXPECT_EQ(OutputOf(prior + std::to_string(port) + "/"), "Hello Kiv! 2");

  Launch({"--no-http2", "--tls-cert", Certificates->CertificateFile(), "--tls-key",
          Certificates->KeyFile()});
  EXPECT_EQ(OutputOf(https + std::to_string(port) + "/"), "Hello Kiv! 1.1");
  Launch({"--no-http2"});
  EXPECT_EQ(Exchange("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n").rfind("HTTP/1.1 505 ", 0), 0u);
}

// SIGHUP reads the certificate and key again: the next handshake gets the new
// pair, an open connection keeps working, and a pair that does not load is
// reported in one line while the one in force stays.
TEST_F(HeadlessHTTPSServerTest, SIGHUPReadsTheCertificateAgain) {
  test::TemporaryFolder folder;
  const std::string certificate = folder.File("server.pem");
  const std::string key = folder.File("server.key");
  CopyFile(Certificates->CertificateFile(), certificate);
  CopyFile(Certificates->KeyFile(), key);
  Launch({"--keep-alive", "--tls-cert", certificate, "--tls-key", key});
  SkipToTheStopHint();
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  test::TLSTestClient open(port, Certificates->CAFile());
  ASSERT_TRUE(open.Connected()) << open.Error();
  EXPECT_EQ(open.PeerCommonName(), "localhost");
  ASSERT_TRUE(open.Send(request));
  EXPECT_TRUE(open.ReceiveResponse().ends_with("Hello Kiv!"));

  const std::string second = Certificates->MakeServerPair("second", "second");
  CopyFile(second + ".pem", certificate);
  CopyFile(second + ".key", key);
  program->Signal(SIGHUP);
  EXPECT_EQ(program->ReadLine(), "Reloaded the certificate from " + certificate + ".");
  EXPECT_EQ(test::TLSTestClient(port, Certificates->CAFile()).PeerCommonName(), "second");

  std::ofstream(key) << "not a key\n";
  program->Signal(SIGHUP);
  const std::optional<std::string> refused = program->ReadErrLine();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("Cannot reload the certificate, the one in force stays: ", 0), 0u)
      << *refused;
  EXPECT_NE(refused->find(key), std::string::npos) << *refused;
  EXPECT_EQ(test::TLSTestClient(port, Certificates->CAFile()).PeerCommonName(), "second");

  ASSERT_TRUE(open.Send(request)) << "the open connection keeps its pair";
  EXPECT_TRUE(open.ReceiveResponse().ends_with("Hello Kiv!"));
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_EQ(program->Err(), "") << "one line for the failed reload";
}

// A new process that cannot start (its key is gone) leaves the old one
// serving, which says so in one line.
TEST_F(HeadlessHTTPSServerTest, AHandOverThatFailsLeavesTheOldProcessServing) {
  test::TemporaryFolder folder;
  const std::string key = folder.File("server.key");
  CopyFile(Certificates->KeyFile(), key);
  Launch({"--tls-cert", Certificates->CertificateFile(), "--tls-key", key});
  SkipToTheStopHint();
  std::filesystem::remove(key);
  program->Signal(SIGUSR2);
  const std::optional<std::string> handing =
      program->ReadLineStartingWith("Handing over to a new process ");
  ASSERT_TRUE(handing.has_value()) << program->Err();
  const std::string successor = handing->substr(30, handing->size() - 31);
  std::optional<std::string> line;
  while ((line = program->ReadErrLine()) && line->rfind("The new process", 0) != 0) {
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "The new process " + successor +
                       " did not take over (it ended with exit code 1); this one serves on.");
  test::TLSTestClient client(port, Certificates->CAFile());
  ASSERT_TRUE(client.Connected()) << client.Error();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(client.ReceiveAll().ends_with("Hello Kiv!"));
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
}

TEST(KivServerProgram, OptionsAndFailedStarts) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    const char* in_out;
    const char* in_err;
  } cases[] = {
      {{"--help"}, 0, "--headless", ""},
      {{"--version"}, 0, "kiv-server 10.1.5\n", ""},
      {{"--bogus"}, 2, "", "Unknown option 'bogus'"},
      {{"--headless", "extra"}, 2, "", "Usage: kiv-server"},
      {{"--headless", "--port", "81a"}, 1, "", "'81a' is not a valid integer value\n"},
      {{"--headless", "--port", ""}, 1, "", "'' is not a valid integer value\n"},
      {{"--port", "81a"}, 1, "", "no display"},  // runs headless then
      {{"--headless", "--max-body-size", "12X"}, 2, "", "not a byte count for --max-body-size"},
      {{"--headless", "--max-head-size", "3G"}, 2, "", "not a byte count for --max-head-size"},
      {{"--headless", "--idle-timeout", "x"}, 2, "", "not a number of seconds for --idle-timeout"},
      {{"--headless", "--max-connections", "0"}, 2, "", "not a connection count"},
      {{"--headless", "--access-log", "/nonexistent/a.log"}, 1, "", "/nonexistent/a.log"},
      {{"--headless", "--tls-cert", "/nonexistent/c.pem"},
       2,
       "",
       "--tls-cert and --tls-key go together"},
      // The files are read before anything listens, in the window's mode too.
      {{"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
       1,
       "",
       "Cannot read the certificate file \"/nonexistent/c.pem\": No such file or directory\n"},
      {{"--headless", "--thread-pool", "-1"}, 2, "", "not a thread count for --thread-pool"},
      {{"--headless", "--workers", "-1"}, 2, "", "not a worker count for --workers"},
      {{"--headless", "--root", "/nonexistent/folder"},
       1,
       "",
       "Cannot serve the folder /nonexistent/folder: No such file or directory\n"},
      {{"--headless", "--list-folders"}, 2, "", "--list-folders needs --root"},
      {{"--headless", "--allow-upload"}, 2, "", "--allow-upload needs --root"},
      {{"--headless", "--root", "/tmp", "--auth-file", "/nonexistent/users"},
       1,
       "",
       "Cannot read the password file /nonexistent/users.\n"},
      {{"--hash-password"}, 2, "", "no password on standard input"},
      {{"--headless", "--listen", "/run/kiv.sock"}, 2, "", "is not unix:PATH"},
      {{"--headless", "--listen", "unix:/" + std::string(200, 'x')}, 2, "", "at most 107 bytes"},
      {{"--headless", "--listen-mode", "0800"}, 2, "", "not an octal file mode"},
  };
  for (const Case& c : cases) {
    Program program(c.arguments);
    EXPECT_EQ(program.Wait(), c.exit_code) << c.arguments[0];
    EXPECT_NE(program.Out().find(c.in_out), std::string::npos) << program.Out();
    EXPECT_NE(program.Err().find(c.in_err), std::string::npos) << program.Err();
  }
}

}  // namespace
}  // namespace kiv
