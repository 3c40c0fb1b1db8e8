/*
 * Turns server access records into list rows, queues them between connection threads and the
 * window's thread, and works out the addresses and share links to show. RequestRowOf formats one
 * record. Push may run on many threads at once, and Take drains the queue under the same mutex.
 * NetworkAddresses filters the host's addresses, and ShareLinks pairs those addresses with the
 * server's bindings to build URLs.
 */
#include "app/share_status.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace kiv {

namespace {

// Control bytes as "\xHH", so that nothing a client sent can break a row.
std::string Printable(std::string_view AText) {
  // Each escaped byte becomes four characters: 0x1B gives "\x1B", since the high nibble is 1 and
  // the low nibble 11 picks 'B'.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : AText) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      text += "\\x";
      text += kDigits[byte >> 4];
      text += kDigits[byte & 15];
    } else {
      text += c;
    }
  }
  return text;
}

bool IsReachable(const std::string& AAddress) {
  // No colon means IPv4 text; text that inet_pton cannot parse counts as unreachable.
  if (AAddress.find(':') == std::string::npos) {
    in_addr address{};
    if (inet_pton(AF_INET, AAddress.c_str(), &address) != 1) return false;
    const std::uint32_t value = ntohl(address.s_addr);
    return (value >> 24) != 127 && (value >> 16) != 0xA9FE;  // 127/8, 169.254/16
  }
  in6_addr address{};
  if (inet_pton(AF_INET6, AAddress.c_str(), &address) != 1) return false;
  return !IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_LINKLOCAL(&address) &&
         !IN6_IS_ADDR_V4MAPPED(&address);
}

}  // namespace

TKvRequestRow RequestRowOf(const TKvHTTPAccessRecord& ARecord) {
  TKvRequestRow row;
  // localtime_r writes into the caller's own tm, so calls on several threads share no buffer.
  const std::time_t when = std::chrono::system_clock::to_time_t(ARecord.Received);
  std::tm local{};
  localtime_r(&when, &local);
  // "HH:MM:SS" and its terminator need 9 bytes, well under 16.
  char time[16];
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  row.Time = time;
  row.Client = Printable(ARecord.PeerAddress);
  // "METHOD TARGET VERSION"; a refusal may have no line at all.
  const std::string_view line = ARecord.RequestLine;
  // For "GET /a b HTTP/1.1", Method is "GET" and rfind keeps "/a b" as Path. With no space at all,
  // the whole line becomes Method and Path stays empty.
  const std::size_t space = line.find(' ');
  row.Method = Printable(line.substr(0, space));
  if (space != std::string_view::npos) {
    const std::string_view rest = line.substr(space + 1);
    row.Path = Printable(rest.substr(0, rest.rfind(' ')));
  }
  row.Status = ARecord.Status;
  row.Bytes = ARecord.BodyBytes;
  return row;
}

bool TKvAccessFeed::Push(TKvRequestRow ARow) {
  // Counted before the lock and before any drop, so Served includes rows later pushed out by the
  // capacity limit.
  Served_.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> guard(Lock_);
  // Only a push into an empty queue asks for a wake. Later pushes before the next Take are picked
  // up by that same wake.
  const bool wake = Rows_.empty();
  // With capacity 200 and 200 rows waiting, the oldest goes and the size stays at 200.
  if (Rows_.size() >= Capacity_) Rows_.pop_front();
  Rows_.push_back(std::move(ARow));
  return wake;
}

std::vector<TKvRequestRow> TKvAccessFeed::Take() {
  const std::lock_guard<std::mutex> guard(Lock_);
  std::vector<TKvRequestRow> rows(std::make_move_iterator(Rows_.begin()),
                                  std::make_move_iterator(Rows_.end()));
  // After this clear, the next Push sees an empty queue and wakes the reader again.
  Rows_.clear();
  return rows;
}

std::vector<std::string> NetworkAddresses(const std::vector<std::string>& AAddresses) {
  std::vector<std::string> reachable;
  for (const std::string& address : AAddresses) {
    // The linear duplicate check keeps addresses in first-seen order.
    if (IsReachable(address) &&
        std::find(reachable.begin(), reachable.end(), address) == reachable.end()) {
      reachable.push_back(address);
    }
  }
  return reachable;
}

std::vector<std::string> ShareLinks(TKvHTTPServer& AServer,
                                    const std::vector<std::string>& AAddresses) {
  std::vector<std::string> links;
  const auto add = [&links](const std::string& AAddress, bool AIPv6, int APort) {
    const std::string host = AIPv6 ? "[" + AAddress + "]" : AAddress;
    std::string link = "http://" + host + ":" + std::to_string(APort) + "/";
    if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
  };
  TKvSocketHandles& bindings = AServer.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    const TKvSocketHandle& binding = bindings.Items(i);
    // A socket file is no address to open.
    if (binding.IPVersion() == TKvIPVersion::Kv_Unix) continue;
    const bool ipv6 = binding.IPVersion() == TKvIPVersion::Kv_IPv6;
    const std::string& ip = binding.IP();
    const bool any = ip.empty() || ip == "0.0.0.0" || ip == "::" ||
                     ip.find_first_not_of("0:") == std::string::npos;
    if (!any) {
      add(ip, ipv6, binding.Port());
      continue;
    }
    for (const std::string& address : AAddresses) {
      // A colon marks IPv6 text, so each wildcard binding is paired only with addresses of its own
      // family.
      if ((address.find(':') != std::string::npos) == ipv6) add(address, ipv6, binding.Port());
    }
  }
  return links;
}

}  // namespace kiv
