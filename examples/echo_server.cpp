// Sends every byte it receives back to its sender, on 127.0.0.1: the TCP server
// alone, without HTTP. Each connection has a thread of its own.
// Usage: echo_server [PORT]   (7007 when not given; 0 lets the system choose)
#include <kiv/server/tcp_server.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = kiv::NewComponent<kiv::TKvCustomTCPServer>();
  // Called again and again while the client stays connected; when it closes, the
  // read raises and the server ends the connection.
  server->OnServeConnection = [](kiv::TKvContext& AContext) {
    kiv::TKvIOHandler& io = *AContext.Connection()->IOHandler();
    kiv::TBytes bytes;
    io.ReceiveBytes(bytes, -1);  // whatever one read brings
    io.SendBytes(std::move(bytes));
  };
  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(argc > 1 ? std::atoi(argv[1]) : 7007);
  try {
    server->SetActive(true);
  } catch (const std::exception& AError) {
    std::cerr << "Cannot listen: " << AError.what() << '\n';
    return 1;
  }
  std::cout << "Listening on 127.0.0.1:" << binding.Port() << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  server->SetActive(false);
  return 0;
}
