#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "http/access_log.h"
#include "http/http_server.h"

// What the window shows while it shares a folder: the addresses to open and
// the answers the server made, on their way from its connection threads.
namespace kiv {

// Answers the window's list keeps, newest first.
inline constexpr std::size_t KvRequestListLength = 200;

// One answer as the list shows it. Everything in it came from the client and
// is shown as text only, its control bytes escaped.
struct TKvRequestRow {
  std::string Time;  // local, "HH:MM:SS"
  std::string Client;
  std::string Method;
  std::string Path;
  std::int32_t Status = 0;
  std::int64_t Bytes = 0;
};

TKvRequestRow RequestRowOf(const TKvHTTPAccessRecord& ARecord);

// Rows handed from the connection threads (Push, any number at once) to the
// window's thread (Take). Bounded: past ACapacity rows waiting, the oldest go,
// since the list would drop them anyway; the count of answers still counts
// them. Push tells when the queue was empty, so the window is woken once for
// a batch, not once per row.
class TKvAccessFeed {
 public:
  explicit TKvAccessFeed(std::size_t ACapacity = KvRequestListLength) : Capacity_(ACapacity) {}

  // True when the reader must be woken for this row.
  bool Push(TKvRequestRow ARow);
  // The rows waiting, oldest first.
  std::vector<TKvRequestRow> Take();
  // Every row pushed since construction.
  std::int64_t Served() const { return Served_.load(std::memory_order_relaxed); }

 private:
  const std::size_t Capacity_;
  std::mutex Lock_;
  std::deque<TKvRequestRow> Rows_;
  std::atomic<std::int64_t> Served_{0};
};

// The addresses another machine may reach this one at: loopback, link-local
// (which need a scope to be used) and IPv4-mapped ones left out, each once.
std::vector<std::string> NetworkAddresses(const std::vector<std::string>& AAddresses);

// "http://ADDRESS:PORT/" for each of AAddresses that a binding listens on
// (all IPv4 ones for 0.0.0.0, all IPv6 ones for ::, in brackets), each once.
std::vector<std::string> ShareLinks(TKvHTTPServer& AServer,
                                    const std::vector<std::string>& AAddresses);

}  // namespace kiv
