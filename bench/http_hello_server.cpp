// An HTTP server that answers every request with "Hello Kiv!", for load tools such
// as wrk. Listens on 127.0.0.1 at the given port (0: any) and stops by itself;
// with a certificate chain and key it serves HTTPS. With WORKERS, an event
// scheduler of that many worker threads serves the connections instead of a
// thread per connection.
//
// Usage: kiv-http-hello-server PORT SECONDS [keep-alive|close [CERT KEY [WORKERS]]]
//        (an empty CERT: plain HTTP)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "http/http_server.h"
#include "server/event_scheduler.h"
#include "tls/tls_server_io_handler.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SECONDS [keep-alive|close [CERT KEY [WORKERS]]]\n",
                 argv[0]);
    return 2;
  }
  std::unique_ptr<kiv::TKvServerIOHandlerTLS> tls;
  if (argc > 5 && argv[4][0] != '\0') {
    tls = kiv::NewComponent<kiv::TKvServerIOHandlerTLS>();
    tls->SetCertificateFile(argv[4]);
    tls->SetPrivateKeyFile(argv[5]);
  }
  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  server->SetName("Hello");
  server->SetListenQueue(1024);
  server->SetIOHandler(tls.get());
  server->SetKeepAlive(argc > 3 && std::strcmp(argv[3], "keep-alive") == 0);
  if (argc > 6) {
    auto* engine = kiv::NewOwnedComponent<kiv::TKvSchedulerOfEvents>(server.get());
    engine->SetWorkerCount(std::atoi(argv[6]));
    server->SetScheduler(engine);
  }
  server->OnCommandGet = [](kiv::TKvContext&, kiv::TKvHTTPRequestInfo&,
                            kiv::TKvHTTPResponseInfo& AResponse) {
    AResponse.SetReplyText("Hello Kiv!");
  };
  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(std::atoi(argv[1]));
  server->SetActive(true);
  std::printf("listening on 127.0.0.1:%d\n", binding.Port());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  server->SetActive(false);
  return 0;
}
