#pragma once

namespace kiv::test {

// Binds the server to 127.0.0.1 on a port the system picks, activates it and
// answers that port.
template <class TServer>
int ListenOnLoopback(TServer& AServer) {
  auto& binding = AServer.Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(0);
  AServer.SetActive(true);
  return binding.Port();
}

}  // namespace kiv::test
