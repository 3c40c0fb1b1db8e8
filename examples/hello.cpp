// Answers every GET, HEAD and POST with a greeting, on 127.0.0.1.
// Usage: hello [PORT]   (8080 when not given; 0 lets the system choose)
#include <kiv/http/http_server.h>
#include <kiv/server/event_scheduler.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  // Ctrl+C and SIGTERM are waited for at the end instead of ending the process.
  // Blocked before the server starts its threads, so that they inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Connections wait for their next bytes without a thread: a worker per
  // processor serves them all.
  auto scheduler = kiv::NewComponent<kiv::TKvSchedulerOfEvents>();
  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  server->SetScheduler(scheduler.get());
  // Runs on the scheduler's workers, several at once: handlers must be safe
  // to run at once.
  server->OnCommandGet = [](kiv::TKvContext&, kiv::TKvHTTPRequestInfo&,
                            kiv::TKvHTTPResponseInfo& AResponse) {
    AResponse.SetContentType("text/plain");
    AResponse.SetReplyText("Hello from Kiv!\n");
  };
  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(argc > 1 ? std::atoi(argv[1]) : 8080);
  try {
    server->SetActive(true);
  } catch (const std::exception& AError) {
    std::cerr << "Cannot listen: " << AError.what() << '\n';
    return 1;
  }
  std::cout << "Listening on http://127.0.0.1:" << binding.Port() << "/" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  server->SetActive(false);
  return 0;
}
