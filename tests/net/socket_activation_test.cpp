/*
 * Tests socket activation in both directions. TakePassedDescriptors reads LISTEN_PID, LISTEN_FDS
 * and LISTEN_FDNAMES and returns named descriptors counted from 3. StartWithDescriptors starts a
 * program with chosen descriptors and names. The first test sets the variables through
 * SetVariables for each case and checks the numbers and names, and that all three variables are
 * gone afterwards. The second runs a shell that reports what it received through a pipe, read back
 * with ReadToEnd and reaped with ExitCodeOf.
 */
#include "net/socket_activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.h"

namespace kiv {
namespace {

using namespace std::chrono;

// Sets or (with none) removes the three variables.
void SetVariables(const std::optional<std::string>& APid, const std::optional<std::string>& ACount,
                  const std::optional<std::string>& ANames) {
  // Pairs each variable name with a pointer to its argument, so that one loop handles setting and
  // removing alike without copying the optionals.
  const std::pair<const char*, const std::optional<std::string>*> variables[] = {
      {"LISTEN_PID", &APid}, {"LISTEN_FDS", &ACount}, {"LISTEN_FDNAMES", &ANames}};
  for (const auto& [name, value] : variables) {
    if (value->has_value()) {
      ::setenv(name, (*value)->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

TEST(TakePassedDescriptors, OnlyWhatIsMeantForThisProcessAndNeverPassedOn) {
  // The pid that marks the variables as meant for this process; other is this pid plus one, so it
  // can never match.
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* What;
    std::optional<std::string> Pid, Count, Names;
    // Expected in order: taken[0] belongs to descriptor 3, taken[1] to 4, and so on.
    std::vector<std::string> Taken;  // the names, of descriptors 3, 4, ...
  };
  const Case cases[] = {
      {"none passed", std::nullopt, std::nullopt, std::nullopt, {}},
      {"meant for another process", other, "2", "a:b", {}},
      {"two with names", self, "2", "web:ready", {"web", "ready"}},
      {"without names", self, "2", std::nullopt, {"unknown", "unknown"}},
      {"fewer names than descriptors", self, "3", "web", {"web", "unknown", "unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    SetVariables(c.Pid, c.Count, c.Names);
    std::vector<std::string> taken;
    // Descriptors must be consecutive from 3. For "two with names", count 2 and "web:ready" give 3
    // named web and 4 named ready.
    int next = 3;
    for (const TKvPassedDescriptor& passed : TakePassedDescriptors()) {
      EXPECT_EQ(passed.Descriptor, next++);
      taken.push_back(passed.Name);
    }
    EXPECT_EQ(taken, c.Taken);
    // Checked after every case, including those that take nothing, so that no variable can reach a
    // program this process starts later.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
  }
  // Each bad count must raise: zero, not a number, negative, and a very large one. The pid
  // matches, so the count alone decides.
  for (const char* count : {"0", "x", "-1", "100000"}) {
    SetVariables(self, count, std::nullopt);
    EXPECT_THROW(TakePassedDescriptors(), EKvException) << count;
  }
}

// Everything a descriptor carries until the writers close it, or what came
// within the time.
std::string ReadToEnd(int AFd, milliseconds ATimeout = seconds(10)) {
  std::string text;
  // The deadline is fixed once. Each poll gets only the time left, so a slow stream of small
  // chunks cannot stretch the wait past ATimeout.
  const auto deadline = steady_clock::now() + ATimeout;
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd ready{AFd, POLLIN, 0};
    // A passed deadline, a poll timeout or a poll error ends the read with whatever has been
    // gathered so far.
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return text;
    char chunk[256];
    const ssize_t got = ::read(AFd, chunk, sizeof chunk);
    // Zero means every write end is closed. A read error also ends the text here.
    if (got <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// Waits for the child and returns its exit status, or -1 when it did not exit normally (for
// example, it was killed by a signal).
int ExitCodeOf(pid_t AProcess) {
  int status = 0;
  EXPECT_EQ(::waitpid(AProcess, &status, 0), AProcess);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shell started with two pipes reports what it was given: the variables it
// sees and what the first pipe carries, written into the second. A descriptor
// closed on exec and not passed does not reach it.
TEST(StartWithDescriptors, PassesTheDescriptorsInOrderWithTheirNames) {
  // All three pipes are close-on-exec, so only what StartWithDescriptors passes reaches the shell.
  // kept is never passed, and it shows that such a descriptor stays out.
  int in[2], out[2], kept[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ::setenv("LISTEN_FDS", "9", 1);  // this process's own are replaced
  // The shell prints the count, the names, "mine" when LISTEN_PID equals its own pid, and "alone"
  // when kept[1] is not open in it. It writes these to descriptor 4 and then copies descriptor 3
  // onto 4.
  const std::string script =
      "echo \"$LISTEN_FDS $LISTEN_FDNAMES $([ \"$LISTEN_PID\" = $$ ] && echo mine)"
      " $([ -e /dev/fd/" +
      std::to_string(kept[1]) + " ] || echo alone)\" >&4; cat <&3 >&4";
  // in[0] becomes descriptor 3 named "in", and out[1] becomes 4 named "out", as the expected "2
  // in:out" shows.
  const pid_t child =
      StartWithDescriptors("/bin/sh", {"sh", "-c", script}, {{in[0], "in"}, {out[1], "out"}});
  ::unsetenv("LISTEN_FDS");
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "passed\n", 7), 7);
  ::close(in[1]);
  // "2", not the "9" set above, shows the count is written for the child. "passed" is the line
  // sent through in.
  EXPECT_EQ(ReadToEnd(out[0]), "2 in:out mine alone\npassed\n");
  ::close(out[0]);
  ::close(kept[0]);
  ::close(kept[1]);
  EXPECT_EQ(ExitCodeOf(child), 0);

  // A program that cannot be executed still gives a child, and it exits with 127.
  EXPECT_EQ(ExitCodeOf(StartWithDescriptors("/nonexistent/program", {"program"}, {})), 127)
      << "a program that cannot run";
}

}  // namespace
}  // namespace kiv
