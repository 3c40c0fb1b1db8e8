// A peer for the side-by-side benchmark: the hello server a user of POCO's
// HTTPServer (Debian's libpoco-dev) would write, answering "Hello Kiv!" on
// 127.0.0.1 from a thread pool of up to 64. The queue of accepted connections
// waiting for a thread holds 1,024 instead of the default 64, so that at 256
// kept-alive connections the ones beyond the pool wait instead of being
// refused; keep-alive and its limits are POCO's defaults.
//
// Usage: kiv-poco-hello-server [PORT]   (0 or none: a port the system chooses)
// Prints "Listening on 127.0.0.1:PORT" and serves until SIGTERM or SIGINT,
// then stops the server.

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kPoolSize = 64;
constexpr int kQueueSize = 1024;
constexpr int kListenQueue = 1024;

class THelloHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest&,
                     Poco::Net::HTTPServerResponse& AResponse) override {
    static constexpr char kBody[] = "Hello Kiv!";
    AResponse.setContentType("text/html");
    AResponse.sendBuffer(kBody, sizeof kBody - 1);
  }
};

class THelloFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new THelloHandler;  // POCO deletes it after the request
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits it and the
  // signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Poco::Net::ServerSocket socket(
      Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), kListenQueue);
  auto* params = new Poco::Net::HTTPServerParams;  // the server holds a reference
  params->setMaxQueued(kQueueSize);
  Poco::ThreadPool pool(2, kPoolSize);
  Poco::Net::HTTPServer server(new THelloFactory, pool, socket, params);
  server.start();
  std::printf("Listening on 127.0.0.1:%u\n", static_cast<unsigned>(socket.address().port()));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stopAll(true);
  pool.joinAll();
  return 0;
}
