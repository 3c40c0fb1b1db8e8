/*
 * Tests the HTTP access log in two layers: the line formatter, and the file writer that buffers
 * lines and flushes them. ParseAccessLine reads a formatted line back the way a log reader would,
 * so tests can check the fields after a round trip instead of comparing whole strings. The writer
 * tests cover opening and appending, standard output, timed and size-driven flushing, reopening
 * after a rename, concurrent writers during rotation, the pending-byte limit, and failing writes.
 * TempDir gives each test its own directory and removes it afterwards.
 */
#include "http/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/time_zone.h"
#include "support/wait.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates a unique directory with mkdtemp, which fills in the XXXXXX of the pattern in place. The
// destructor removes the directory and everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kiv_access_log_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Returns a string so the result can go straight to Open and to the fstream helpers. The name
  // may contain a subdirectory, as in "no-such-dir/access.log".
  std::string operator/(const std::string& AName) const { return (path_ / AName).string(); }

 private:
  fs::path path_;
};

// Reads the whole file in binary mode, so the WaitFor polls can compare its byte count with the
// bytes written, newlines included.
std::string ReadFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines come back without their '\n'. A trailing newline adds no empty entry.
std::vector<std::string> ReadLines(const std::string& AFileName) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(AFileName));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A moment given in UTC.
std::chrono::system_clock::time_point At(int AYear, int AMonth, int ADay, int AHour, int AMinute,
                                         int ASecond) {
  // timegm reads the fields as UTC whatever TZ is set, so a test's ScopedTimeZone changes only how
  // the instant is printed, not which instant it is. For example, At(2000, 10, 10, ...) stores
  // tm_year 100 and tm_mon 9.
  std::tm utc{};
  utc.tm_year = AYear - 1900;
  utc.tm_mon = AMonth - 1;
  utc.tm_mday = ADay;
  utc.tm_hour = AHour;
  utc.tm_min = AMinute;
  utc.tm_sec = ASecond;
  return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

// The fields of an access line as a log reader finds them: split on blanks, a
// bracketed time, quoted fields with their escapes undone, "-" read as empty.
struct ParsedLine {
  // Status and Bytes stay as text, so "-" and numbers can both be compared.
  std::string Host, Ident, User, Time, Request, Status, Bytes, Referer, Agent;
};

// Accepts only the exact layout host, ident, user, [time], "request", status, bytes, "referer",
// "agent", each separated by a single blank. A bad escape, a missing delimiter or any byte after
// the agent's closing quote gives nullopt.
std::optional<ParsedLine> ParseAccessLine(std::string_view ALine) {
  std::size_t at = 0;
  const auto unescape = [&](char AEnd) -> std::optional<std::string> {
    std::string value;
    while (at < ALine.size() && ALine[at] != AEnd) {
      char c = ALine[at++];
      if (c == '\\') {
        if (at >= ALine.size()) return std::nullopt;
        c = ALine[at++];
        if (c == 'x') {
          if (at + 2 > ALine.size()) return std::nullopt;
          // Turns the two hex digits into one byte, for example "0A" into 10.
          c = static_cast<char>(std::stoi(std::string(ALine.substr(at, 2)), nullptr, 16));
          at += 2;
        } else if (c != '"' && c != '\\') {
          return std::nullopt;
        }
      }
      value += c;
    }
    // A blank-ended token may stop at the end of the line, but a quote or bracket that is never
    // closed fails the parse.
    if (at >= ALine.size() && AEnd != ' ') return std::nullopt;
    return value == "-" ? std::string() : value;
  };
  const auto token = [&](std::optional<std::string>& VField) {
    VField = unescape(' ');
    return VField.has_value();
  };
  // Consumes one byte and is true only when it is AChar. A mismatch still advances, but the parse
  // fails anyway.
  const auto expect = [&](char AChar) { return at < ALine.size() && ALine[at++] == AChar; };
  const auto quoted = [&](std::optional<std::string>& VField) {
    if (!expect('"')) return false;
    VField = unescape('"');
    return VField.has_value() && expect('"');
  };
  // Holds, in order: host, ident, user, time, request, status, bytes, referer and agent.
  std::optional<std::string> f[9];
  if (!token(f[0]) || !expect(' ') || !token(f[1]) || !expect(' ') || !token(f[2]) ||
      !expect(' ') || !expect('[')) {
    return std::nullopt;
  }
  f[3] = unescape(']');
  // at != ALine.size() rejects anything left after the agent's closing quote, such as a forged
  // second line that was not escaped.
  if (!f[3] || !expect(']') || !expect(' ') || !quoted(f[4]) || !expect(' ') || !token(f[5]) ||
      !expect(' ') || !token(f[6]) || !expect(' ') || !quoted(f[7]) || !expect(' ') ||
      !quoted(f[8]) || at != ALine.size()) {
    return std::nullopt;
  }
  return ParsedLine{*f[0], *f[1], *f[2], *f[3], *f[4], *f[5], *f[6], *f[7], *f[8]};
}

// Status 200 and BodyBytes 11 are the values EveryByteInEveryFieldReadsBackAsSent expects to read
// back as "200" and "11".
TKvHTTPAccessRecord Record(std::string ARequestLine, std::string AAgent = "test/1.0") {
  TKvHTTPAccessRecord record;
  record.PeerAddress = "127.0.0.1";
  record.RequestLine = std::move(ARequestLine);
  record.Status = 200;
  record.BodyBytes = 11;
  record.UserAgent = std::move(AAgent);
  record.Received = std::chrono::system_clock::now();
  return record;
}

TEST(AccessLineTest, FieldsEmptyValuesAndEscapes) {
  // UTC0 makes the offset +0000, so the expected strings do not depend on the machine's zone.
  const test::ScopedTimeZone zone("UTC0");
  const auto at = At(2000, 10, 10, 13, 55, 36);
  const struct {
    TKvHTTPAccessRecord record;
    const char* expected;
  } cases[] = {
      {{"192.0.2.7", "alice", "GET /a?b=c HTTP/1.1", 200, 1234, "http://example.test/",
        "curl/8.5.0", at, 1ms},
       R"(192.0.2.7 - alice [10/Oct/2000:13:55:36 +0000] "GET /a?b=c HTTP/1.1" 200 1234 )"
       R"("http://example.test/" "curl/8.5.0")"},
      // A refusal before a request line came whole: nothing but the peer and status.
      {{"::1", "", "", 408, 0, "", "", at, {}},
       R"(::1 - - [10/Oct/2000:13:55:36 +0000] "-" 408 - "-" "-")"},
      {{"10.0.0.1", "", "GET / HTTP/1.1", 304, -1, "", "", at, {}},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 304 - "-" "-")"},
      {{"10.0.0.1", "", "GET / HTTP/1.1", 200, 5000000000, "", "", at, {}},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 5000000000 "-" "-")"},
      // Quotes and backslashes cannot end a field or make an escape of their own.
      {{"10.0.0.1", "", R"(GET /"x\y HTTP/1.1)", 400, 0, R"(a" "b)", R"(\")", at, {}},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] "GET /\"x\\y HTTP/1.1" 400 - )"
       R"("a\" \"b" "\\\"")"},
      // A forged second line in the agent stays on this one.
      {{"10.0.0.1",
        "",
        "GET / HTTP/1.1",
        200,
        2,
        "",
        "x\r\n6.6.6.6 - - [01/Jan/2000:00:00:00 +0000] \"GET /admin HTTP/1.1\" 200 1",
        at,
        {}},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 2 "-" )"
       R"("x\x0D\x0A6.6.6.6 - - [01/Jan/2000:00:00:00 +0000] \"GET /admin HTTP/1.1\" 200 1")"},
      // Control bytes, DEL and bytes above ASCII.
      {{"10.0.0.1", "", std::string("GET /\0\t\x7F\xC3\xA9 HTTP/1.1", 19), 200, 2, "", "", at, {}},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] "GET /\x00\x09\x7F\xC3\xA9 HTTP/1.1" 200 2 )"
       R"("-" "-")"},
      // The user field is not quoted: a blank would start a field of its own.
      {{"10.0.0.1", "bob \"x\\", "GET / HTTP/1.1", 200, 2, "", "", at, {}},
       R"(10.0.0.1 - bob\x20\"x\\ [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 2 "-" "-")"},
      {{"10.0.0.1", "-", "-", 200, 2, "-", "-", at, {}},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] "-" 200 2 "-" "-")"},
  };
  // These expected lines show the format rules. Ident is always "-". An empty text field, a body
  // of 0 or of -1 are all written as "-", while 5000000000 is written in full. Quotes and
  // backslashes are escaped, and other bytes outside 0x20–0x7E become uppercase \xHH. A literal
  // "-" is written the same way as an empty value.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAccessLine(c.record), c.expected);
  }
}

// Each case checks only the time field: local time with its numeric offset, fractions of a second
// dropped. For example, 23:30 UTC on 5 Jan 2024 in CET prints as 06/Jan/2024:00:30:00 +0100, and
// 23:30:00.999 still prints :00.
TEST(AccessLineTest, TimeIsLocalWithItsOffset) {
  const struct {
    const char* zone;
    std::chrono::system_clock::time_point at;
    const char* expected;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2000, 10, 10, 11, 55, 36), "10/Oct/2000:13:55:36 +0200"},
      // Winter time, and the local date a day past the UTC one.
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 1, 5, 23, 30, 0), "06/Jan/2024:00:30:00 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 1, 5, 23, 30, 0) + 999ms,
       "06/Jan/2024:00:30:00 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 1, 5, 23, 30, 1), "06/Jan/2024:00:30:01 +0100"},
      {"IST-5:30", At(2023, 7, 1, 0, 0, 0), "01/Jul/2023:05:30:00 +0530"},
      {"<-0330>3:30", At(2023, 3, 1, 2, 0, 0), "28/Feb/2023:22:30:00 -0330"},
      {"EST5EDT,M3.2.0,M11.1.0", At(1999, 12, 31, 23, 59, 59), "31/Dec/1999:18:59:59 -0500"},
  };
  for (const auto& c : cases) {
    // The zone is scoped inside the loop, so each case sets its own TZ and restores the previous
    // one.
    const test::ScopedTimeZone zone(c.zone);
    // All fields but Received stay default, so the parser must also accept a line built from an
    // empty record.
    TKvHTTPAccessRecord record;
    record.Received = c.at;
    const std::string line = FormatAccessLine(record);
    const auto parsed = ParseAccessLine(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(parsed->Time, c.expected) << c.zone;
  }
}

// Puts each byte value, and finally all 256 bytes at once (b == 256), between "a" and " b" in
// every text field. The line must then hold only printable ASCII, and each field must parse back
// to exactly what was set.
TEST(AccessLineTest, EveryByteInEveryFieldReadsBackAsSent) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  // Pointers to members let one loop set each of the five text fields in turn.
  std::string TKvHTTPAccessRecord::*const text_fields[] = {
      &TKvHTTPAccessRecord::PeerAddress, &TKvHTTPAccessRecord::User,
      &TKvHTTPAccessRecord::RequestLine, &TKvHTTPAccessRecord::Referer,
      &TKvHTTPAccessRecord::UserAgent};
  for (const auto field : text_fields) {
    for (int b = 0; b <= 256; ++b) {
      TKvHTTPAccessRecord record = Record("GET / HTTP/1.1");
      record.*field = b < 256 ? "a" + std::string(1, static_cast<char>(b)) + " b" : all_bytes;
      const std::string line = FormatAccessLine(record);
      for (const char c : line) {
        // char may be signed, so bytes above 0x7F would compare as negative and fail this check.
        ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << b << ": " << line;
      }
      const auto parsed = ParseAccessLine(line);
      ASSERT_TRUE(parsed.has_value()) << "byte " << b << ": " << line;
      EXPECT_EQ(parsed->Host, record.PeerAddress) << line;
      EXPECT_EQ(parsed->User, record.User) << line;
      EXPECT_EQ(parsed->Request, record.RequestLine) << line;
      EXPECT_EQ(parsed->Referer, record.Referer) << line;
      EXPECT_EQ(parsed->Agent, record.UserAgent) << line;
      EXPECT_EQ(parsed->Status, "200");
      EXPECT_EQ(parsed->Bytes, "11");
    }
  }
}

TEST(AccessLogTest, OpensForAppendingAndNamesAFileItCannotOpen) {
  TempDir dir;
  const std::string name = dir / "access.log";
  { std::ofstream(name) << "kept\n"; }
  fs::remove(name);
  // Under umask 022 the created file must come out 0640: owner read-write, group read, no access
  // for others.
  const mode_t umask_before = ::umask(022);
  {
    TKvHTTPAccessLog log;
    log.Open(name);
    log.Write(Record("GET /one HTTP/1.1"));
    log.Close();
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  }
  ::umask(umask_before);
  {
    // This log is neither flushed nor closed; the second line below can only reach the file if
    // destruction writes out what is pending.
    TKvHTTPAccessLog log;
    log.Open(name);
    log.Write(Record("GET /two HTTP/1.1"));
  }
  const auto lines = ReadLines(name);
  // Two lines show that the second Open appended to the file instead of truncating it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseAccessLine(lines[0])->Request, "GET /one HTTP/1.1");
  EXPECT_EQ(ParseAccessLine(lines[1])->Request, "GET /two HTTP/1.1");

  TKvHTTPAccessLog log;
  const std::string missing = dir / "no-such-dir/access.log";
  try {
    log.Open(missing);
    ADD_FAILURE() << "opened " << missing;
  } catch (const EKvHTTPAccessLogError& e) {
    EXPECT_NE(e.Message().find(missing), std::string::npos) << e.Message();
  }
  // A failed Open leaves the log closed. A Write to a closed log is not counted as lost.
  EXPECT_FALSE(log.IsOpen());
  log.Write(Record("GET /nowhere HTTP/1.1"));
  EXPECT_EQ(log.LinesLost(), 0u);
}

// Standard output is the process's: the log writes there and leaves it open.
TEST(AccessLogTest, WritesToStandardOutputAndLeavesItOpen) {
  TempDir dir;
  const std::string name = dir / "stdout";
  // Flushing stdio first keeps earlier buffered output out of the redirected file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  bool still_open = false;
  {
    TKvHTTPAccessLog log;
    log.Open("-");
    log.Write(Record("GET /out HTTP/1.1"));
    log.Close();
    // F_GETFD fails on a closed descriptor, so this shows that Close left standard output open.
    still_open = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_TRUE(still_open);
  const auto lines = ReadLines(name);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseAccessLine(lines[0])->Request, "GET /out HTTP/1.1");
}

// Lines reach the file without Flush: after the interval, or at once when
// FlushBytes are pending. The second round of a full buffer finds the flusher
// waiting, so only the writer's wake-up can end its wait in time.
TEST(AccessLogTest, BufferedLinesReachTheFileWithinABoundedWait) {
  const struct {
    const char* what;
    std::chrono::milliseconds interval;
    std::size_t flush_bytes;
    std::size_t bytes_per_round;  // at least one line
    int rounds;
  } cases[] = {
      {"a single line, by the interval", TKvHTTPAccessLog::kDefaultFlushInterval,
       TKvHTTPAccessLog::kDefaultFlushBytes, 1, 1},
      {"a full buffer, long before the interval", 1h, TKvHTTPAccessLog::kDefaultFlushBytes,
       TKvHTTPAccessLog::kDefaultFlushBytes, 2},
      {"each line, when nothing is to be kept", 1h, 0, 1, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string name = dir / "access.log";
    TKvHTTPAccessLog log;
    log.SetFlushInterval(c.interval);
    log.SetFlushBytes(c.flush_bytes);
    log.Open(name);
    std::size_t written = 0;
    for (int round = 0; round < c.rounds; ++round) {
      const std::size_t round_end = written + c.bytes_per_round;
      // Writes whole lines until the round reaches at least bytes_per_round, so a round may go
      // past it by part of a line. The 100-byte agent makes each line longer.
      for (int i = 0; written < round_end; ++i) {
        const auto record =
            Record("GET /" + std::to_string(i) + " HTTP/1.1", std::string(100, 'a'));
        // The + 1 counts the newline after each formatted line.
        written += FormatAccessLine(record).size() + 1;
        log.Write(record);
      }
      EXPECT_TRUE(test::WaitFor([&] { return ReadFile(name).size() == written; }, 5s))
          << c.what << ", round " << round;
    }
  }
}

// Logrotate's way: rename the file, then ask for a reopen.
TEST(AccessLogTest, ReopenAfterRenameWritesANewFileOfTheOldName) {
  TempDir dir;
  const std::string name = dir / "access.log";
  const std::string rotated = dir / "access.log.1";
  TKvHTTPAccessLog log;
  log.Open(name);
  log.Write(Record("GET /before HTTP/1.1"));
  // The flush puts the first line into the file before the rename, so it stays in the rotated
  // file.
  log.Flush();
  fs::rename(name, rotated);
  // This line is still buffered at the rename, and the test expects it in the new file, not the
  // renamed one.
  log.Write(Record("GET /pending HTTP/1.1"));
  log.Reopen();
  log.Write(Record("GET /after HTTP/1.1"));
  log.Flush();

  const auto old_lines = ReadLines(rotated);
  ASSERT_EQ(old_lines.size(), 1u);
  EXPECT_EQ(ParseAccessLine(old_lines[0])->Request, "GET /before HTTP/1.1");
  const auto new_lines = ReadLines(name);
  ASSERT_EQ(new_lines.size(), 2u);
  EXPECT_EQ(ParseAccessLine(new_lines[0])->Request, "GET /pending HTTP/1.1");
  EXPECT_EQ(ParseAccessLine(new_lines[1])->Request, "GET /after HTTP/1.1");

  // A reopen that fails (a directory took the name) keeps the file the log had.
  fs::rename(name, rotated);
  fs::create_directory(name);
  EXPECT_THROW(log.Reopen(), EKvHTTPAccessLogError);
  log.Write(Record("GET /still HTTP/1.1"));
  log.Flush();
  const auto kept_lines = ReadLines(rotated);
  ASSERT_EQ(kept_lines.size(), 3u);
  EXPECT_EQ(ParseAccessLine(kept_lines[2])->Request, "GET /still HTTP/1.1");
}

// Writers on many threads while the file is rotated under them: every line lands
// whole in exactly one file, each thread's lines in the order it wrote them.
TEST(AccessLogTest, ManyWritersAndRotationsLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  constexpr int kRotations = 5;
  TempDir dir;
  const std::string name = dir / "access.log";
  TKvHTTPAccessLog log;
  // A 4096-byte flush threshold makes flushes happen often and overlap with the rotations.
  log.SetFlushBytes(4096);
  std::atomic<int> errors{0};
  log.OnError = [&](const std::string&) { ++errors; };
  log.Open(name);

  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, &finished, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // Agents of different lengths, with bytes that get escaped.
        log.Write(Record("GET /" + std::to_string(t) + "/" + std::to_string(i) + " HTTP/1.1",
                         std::string(static_cast<std::size_t>(i % 97), '"')));
      }
      ++finished;
    });
  }
  std::vector<std::string> files;
  for (int r = 1; r <= kRotations; ++r) {
    const std::uint64_t seen = log.LinesWritten();
    // Waits until something was written since the last rotation, so each rotated file can receive
    // lines. It stops early once all writers are done. The WaitFor result is ignored.
    test::WaitFor([&] { return log.LinesWritten() > seen || finished == kThreads; }, 5s);
    files.push_back(name + "." + std::to_string(r));
    fs::rename(name, files.back());
    log.Reopen();
  }
  for (auto& writer : writers) writer.join();
  log.Close();
  // The current file comes last, matching the order of rotations, so each thread's indexes can be
  // checked for order across all the files.
  files.push_back(name);

  std::map<int, int> next_of_thread;
  int total = 0;
  for (const auto& file : files) {
    const std::string text = ReadFile(file);
    // A file that does not end in '\n' would hold a partial line.
    ASSERT_TRUE(text.empty() || text.back() == '\n') << file;
    for (const auto& line : ReadLines(file)) {
      const auto parsed = ParseAccessLine(line);
      ASSERT_TRUE(parsed.has_value()) << line;
      int thread = -1;
      int index = -1;
      ASSERT_EQ(std::sscanf(parsed->Request.c_str(), "GET /%d/%d HTTP/1.1", &thread, &index), 2);
      // map::operator[] starts each thread at 0, so every index must follow the previous one with
      // no gap or repeat.
      EXPECT_EQ(index, next_of_thread[thread]) << line;
      next_of_thread[thread] = index + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLinesPerThread);
  EXPECT_EQ(log.LinesWritten(), static_cast<std::uint64_t>(total));
  EXPECT_EQ(log.LinesLost(), 0u);
  EXPECT_EQ(errors, 0);
}

// Pending bytes stop at MaxPendingBytes: a line that fits is kept, the next one
// is dropped and counted, and the log reports it once.
TEST(AccessLogTest, LinesPastThePendingLimitAreDroppedAndCounted) {
  TempDir dir;
  const std::string name = dir / "access.log";
  const auto record = Record("GET /limit HTTP/1.1");
  const std::size_t line_size = FormatAccessLine(record).size() + 1;
  TKvHTTPAccessLog log;
  // With an interval of one hour and FlushBytes at SIZE_MAX, nothing leaves the buffer until
  // Flush.
  log.SetFlushInterval(1h);
  log.SetFlushBytes(SIZE_MAX);
  // A limit of exactly three lines: the third line fits, so the limit is inclusive, and the fourth
  // and fifth are dropped.
  log.SetMaxPendingBytes(3 * line_size);
  std::vector<std::string> reports;
  log.OnError = [&](const std::string& AMessage) { reports.push_back(AMessage); };
  log.Open(name);
  for (int i = 0; i < 3; ++i) log.Write(record);
  EXPECT_EQ(log.LinesLost(), 0u);
  log.Write(record);
  log.Write(record);
  EXPECT_EQ(log.LinesLost(), 2u);
  log.Flush();
  EXPECT_EQ(ReadLines(name).size(), 3u);
  ASSERT_EQ(reports.size(), 1u);
  // There are two drops but only one report, and it names the file.
  EXPECT_NE(reports[0].find(name), std::string::npos) << reports[0];

  // Once written out, there is room again.
  log.Write(record);
  log.Flush();
  EXPECT_EQ(ReadLines(name).size(), 4u);
  EXPECT_EQ(log.LinesWritten(), 4u);
  EXPECT_EQ(log.LinesLost(), 2u);
}

// A full disk or a reader that went away costs lines, never the writer or the
// process (no SIGPIPE), and is reported once until writing works again.
TEST(AccessLogTest, FailedWritesAreCountedAndReportedOnce) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Opens the pipe's write end through its /proc path, so Open gets a name like any other file.
  const std::string pipe_name = "/proc/self/fd/" + std::to_string(pipe_ends[1]);
  const struct {
    const char* what;
    std::string name;
    bool close_reader;
  } cases[] = {
      {"a full disk", "/dev/full", false},
      {"a closed pipe", pipe_name, true},
  };
  for (const auto& c : cases) {
    TKvHTTPAccessLog log;
    std::vector<std::string> reports;
    log.OnError = [&](const std::string& AMessage) { reports.push_back(AMessage); };
    log.Open(c.name);
    // Both ends are closed after Open, so the only descriptor left is the log's own, and its
    // writes fail for lack of a reader. The process surviving these writes shows no SIGPIPE ended
    // it.
    if (c.close_reader) {
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
    }
    for (int i = 0; i < 3; ++i) log.Write(Record("GET /lost HTTP/1.1"));
    log.Flush();
    log.Write(Record("GET /lost HTTP/1.1"));
    log.Flush();
    // Three lines from the first flush and one from the second are all lost, nothing counts as
    // written, and the two failed flushes make a single report.
    EXPECT_EQ(log.LinesLost(), 4u) << c.what;
    EXPECT_EQ(log.LinesWritten(), 0u) << c.what;
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_NE(reports[0].find(c.name), std::string::npos) << reports[0];
  }
}

}  // namespace
}  // namespace kiv
