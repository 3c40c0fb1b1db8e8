// Session lookups against the in-memory store and against Redis, side by side:
//   store:  FindSession, one value changed, WriteBack, as a request does it, from
//           1 and 4 threads for SECONDS each: lookups per second, p50 and p99;
//   http:   one keep-alive client sending GET with its session cookie to a server
//           whose handler counts visits in the session, for SECONDS: requests
//           per second, p50 and p99, and what Redis adds at p99.
// The two stores take turns, one operation each, so that whatever else the
// machine does at the time weighs on both alike; per second counts the time
// each one took.
// Redis must already run on 127.0.0.1:REDIS_PORT; everything else is in-process
// and on loopback. Usage: kiv-session-bench REDIS_PORT [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "redis_sessions/redis_session_list.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// AConcurrency operations ran at once; the time is what they took together.
Figures Summarise(std::vector<double>& ALatencies, int AConcurrency) {
  Figures figures;
  if (ALatencies.empty()) return figures;
  std::sort(ALatencies.begin(), ALatencies.end());
  double total_ms = 0;
  for (const double latency : ALatencies) total_ms += latency;
  figures.per_second = static_cast<double>(ALatencies.size()) * 1000.0 * AConcurrency / total_ms;
  figures.p50_ms = ALatencies[ALatencies.size() / 2];
  figures.p99_ms = ALatencies[ALatencies.size() * 99 / 100];
  return figures;
}

double MillisecondsSince(Clock::time_point AStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// Lookups with a write-back from AThreads threads, each on a session of its own
// in each store, the two stores in turn.
std::pair<Figures, Figures> StoreLookups(kiv::TKvHTTPCustomSessionList& AFirst,
                                         kiv::TKvHTTPCustomSessionList& ASecond, int AThreads,
                                         double ASeconds) {
  std::vector<std::vector<double>> first(static_cast<std::size_t>(AThreads));
  std::vector<std::vector<double>> second(first.size());
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::duration<double>(ASeconds);
  const auto lookup = [](kiv::TKvHTTPCustomSessionList& AStore, const std::string& AKey, int AI,
                         std::vector<double>& VLatencies) {
    const auto start = Clock::now();
    const auto session = AStore.FindSession(AKey, "127.0.0.1");
    session->DataList().SetValue("visits", std::to_string(AI));
    AStore.WriteBack(*session);
    VLatencies.push_back(MillisecondsSince(start));
  };
  for (int t = 0; t < AThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key_first = AFirst.OpenUniqueSession("127.0.0.1")->SessionKey();
      const std::string key_second = ASecond.OpenUniqueSession("127.0.0.1")->SessionKey();
      const auto index = static_cast<std::size_t>(t);
      for (int i = 0; Clock::now() < end; ++i) {
        lookup(AFirst, key_first, i, first[index]);
        lookup(ASecond, key_second, i, second[index]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all_first, all_second;
  for (auto& mine : first) all_first.insert(all_first.end(), mine.begin(), mine.end());
  for (auto& mine : second) all_second.insert(all_second.end(), mine.begin(), mine.end());
  return {Summarise(all_first, AThreads), Summarise(all_second, AThreads)};
}

std::unique_ptr<kiv::TKvHTTPServer> CountingServer(
    std::unique_ptr<kiv::TKvHTTPCustomSessionList> AStore) {
  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  if (AStore != nullptr) server->SetSessionStore(std::move(AStore));
  server->SetKeepAlive(true);
  server->SetSessionState(true);
  server->SetSessionTimeOut(60000);
  server->SetAutoStartSession(true);
  server->OnCommandGet = [](kiv::TKvContext&, kiv::TKvHTTPRequestInfo& ARequest,
                            kiv::TKvHTTPResponseInfo& AResponse) {
    kiv::TKvHTTPSession* session = ARequest.LinkedSession();
    kiv::TKvCriticalSection::Guard guard(session->AccessLock());
    const std::string before = session->DataList().Values("visits");
    const std::string visits = std::to_string(before.empty() ? 1 : std::stoi(before) + 1);
    session->DataList().SetValue("visits", visits);
    AResponse.SetReplyText(visits);
  };
  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(0);
  server->SetActive(true);
  return server;
}

// One response on the connection: the bytes up to the end of its body.
bool ReadResponse(int ASocket, std::string& VPending, std::string& VCookie) {
  for (;;) {
    const std::size_t head_end = VPending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t length_at = VPending.find("Content-Length: ");
      const std::size_t length = std::strtoul(VPending.c_str() + length_at + 16, nullptr, 10);
      if (VPending.size() >= head_end + 4 + length) {
        const std::string marker = "KVHTTPSESSIONID=";
        const std::size_t cookie = VPending.find(marker);
        if (cookie != std::string::npos && cookie < head_end) {
          VCookie = VPending.substr(cookie + marker.size(), 15);
        }
        VPending.erase(0, head_end + 4 + length);
        return true;
      }
    }
    char chunk[4096];
    const ssize_t got = ::recv(ASocket, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    VPending.append(chunk, static_cast<std::size_t>(got));
  }
}

int ConnectTo(int APort) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return client;
}

// One keep-alive client per server, the two servers in turn.
std::pair<Figures, Figures> HttpRequests(int AFirstPort, int ASecondPort, double ASeconds) {
  struct Client {
    int socket;
    std::string pending, cookie;
    std::vector<double> latencies;
  } clients[] = {{ConnectTo(AFirstPort), {}, {}, {}}, {ConnectTo(ASecondPort), {}, {}, {}}};
  const auto end = Clock::now() + std::chrono::duration<double>(ASeconds);
  while (Clock::now() < end) {
    for (Client& client : clients) {
      std::string request = "GET /visits HTTP/1.1\r\nHost: bench\r\n";
      if (!client.cookie.empty()) request += "Cookie: KVHTTPSESSIONID=" + client.cookie + "\r\n";
      request += "\r\n";
      const auto start = Clock::now();
      if (::send(client.socket, request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
          !ReadResponse(client.socket, client.pending, client.cookie)) {
        std::fprintf(stderr, "the server closed the connection\n");
        std::exit(1);
      }
      client.latencies.push_back(MillisecondsSince(start));
    }
  }
  for (Client& client : clients) ::close(client.socket);
  return {Summarise(clients[0].latencies, 1), Summarise(clients[1].latencies, 1)};
}

void Row(const char* AWhat, const Figures& AFigures, double ABaselineP99) {
  std::printf("| %s | %.0f | %.3f ms | %.3f ms |", AWhat, AFigures.per_second, AFigures.p50_ms,
              AFigures.p99_ms);
  if (ABaselineP99 >= 0) {
    std::printf(" %+.3f ms |\n", AFigures.p99_ms - ABaselineP99);
  } else {
    std::printf(" |\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REDIS_PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  kiv::TKvRedisSettings settings;
  settings.Port = std::atoi(argv[1]);
  const auto redis_store = [&settings] {
    auto store = kiv::NewComponent<kiv::TKvRedisSessionList>();
    store->SetSettings(settings);
    store->SetKeyPrefix("bench:");
    store->SetSessionTimeout(60000);
    return store;
  };

  std::printf("| what | per second | p50 | p99 | added at p99 |\n|---|---|---|---|---|\n");
  for (const int threads : {1, 4}) {
    auto memory = kiv::NewComponent<kiv::TKvHTTPDefaultSessionList>();
    memory->SetSessionTimeout(60000);
    const auto [in_memory, in_redis] = StoreLookups(*memory, *redis_store(), threads, seconds);
    const std::string label = "store lookup + write-back, " + std::to_string(threads) + " thread" +
                              (threads > 1 ? "s" : "");
    Row((label + ", in memory").c_str(), in_memory, -1);
    Row((label + ", Redis").c_str(), in_redis, in_memory.p99_ms);
  }
  auto memory_server = CountingServer(nullptr);
  auto redis_server = CountingServer(redis_store());
  const auto [http_memory, http_redis] = HttpRequests(
      memory_server->Bindings().Items(0).Port(), redis_server->Bindings().Items(0).Port(), seconds);
  memory_server->SetActive(false);
  redis_server->SetActive(false);
  Row("HTTP GET with session, 1 keep-alive client, in memory", http_memory, -1);
  Row("HTTP GET with session, 1 keep-alive client, Redis", http_redis, http_memory.p99_ms);
  return 0;
}
