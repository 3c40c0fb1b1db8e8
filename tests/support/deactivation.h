#pragma once

namespace kiv::test {

// Deactivates a server when it goes out of scope. A test whose event handlers
// capture locals declares it after those locals, so that no connection thread
// still runs a handler once they are gone (also when an assertion ends the test
// early).
template <class TServer>
class Deactivation {
 public:
  explicit Deactivation(TServer& server) : server_(server) {}
  ~Deactivation() { server_.SetActive(false); }
  Deactivation(const Deactivation&) = delete;
  Deactivation& operator=(const Deactivation&) = delete;

 private:
  TServer& server_;
};

}  // namespace kiv::test
