#include "app/headless.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

#include <sstream>
#include <string>
#include <vector>

namespace kiv {
namespace {

// A stop descriptor that is readable from the start: the run starts, reports,
// stops and returns without another thread.
class StopPipe {
 public:
  StopPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], "x", 1), 1);
  }
  ~StopPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int ReadEnd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// Whether the line is PREFIX followed by a port number other than 0.
bool IsAddressLine(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size()) return false;
  const std::string port = line.substr(prefix.size());
  return port[0] != '0' && port.find_first_not_of("0123456789") == std::string::npos;
}

TEST(Headless, ReportsEveryBindingAndStops) {
  StopPipe stop;
  std::ostringstream out, err;
  TKvHeadlessStart start;
  start.PortText = "0";
  EXPECT_EQ(RunHeadless(start, EnglishRegionalFormats(), {}, stop.ReadEnd(), out, err), 0);
  EXPECT_EQ(err.str(), "");
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4U) << out.str();
  EXPECT_TRUE(IsAddressLine(lines[0], "Listening on 0.0.0.0:")) << lines[0];
  if (lines.size() == 5) {  // where the system has IPv6
    EXPECT_TRUE(IsAddressLine(lines[1], "Listening on [::]:")) << lines[1];
  }
  EXPECT_EQ(lines[lines.size() - 3], "Stop with Ctrl+C (SIGINT) or SIGTERM.");
  EXPECT_EQ(lines[lines.size() - 2].rfind("Stopping: ", 0), 0u) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "Stopped.");
}

TEST(Headless, AFailedStartReportsAndAnswersOne) {
  StopPipe stop;
  for (const char* text : {"81a", ""}) {
    std::ostringstream out, err;
    TKvHeadlessStart start;
    start.PortText = text;
    EXPECT_EQ(RunHeadless(start, EnglishRegionalFormats(), {}, stop.ReadEnd(), out, err), 1);
    EXPECT_EQ(err.str(), "'" + std::string(text) + "' is not a valid integer value\n");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(StopSignals, ArriveAsDataAndNeverEndTheProcess) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    TKvStopSignals stop_signals;
    // raise() directs the signal at this thread, which now blocks it.
    ASSERT_EQ(raise(signal_number), 0);
    pollfd ready{stop_signals.Descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    signalfd_siginfo info{};
    ASSERT_EQ(read(stop_signals.Descriptor(), &info, sizeof info),
              static_cast<ssize_t>(sizeof info));
    EXPECT_EQ(static_cast<int>(info.ssi_signo), signal_number);
    // Left unread: the destructor must take it, or unblocking it would end
    // this test program.
    ASSERT_EQ(raise(signal_number), 0);
  }
}

}  // namespace
}  // namespace kiv
