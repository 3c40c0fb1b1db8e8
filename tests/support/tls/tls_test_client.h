#pragma once

#include <chrono>
#include <string>

#include <openssl/ssl.h>

namespace kiv::test {

// A blocking HTTPS client for tests, written straight on OpenSSL (not on the
// library under test) over a loopback socket; sends use MSG_NOSIGNAL, so a
// server that goes away never raises SIGPIPE in the test process. Every wait
// gives up after its time-out.
class TLSTestClient {
 public:
  // Connects to 127.0.0.1:APort and shakes hands trusting ACAFile, asking for
  // AServerName (sent as SNI and checked against the certificate). AMaxVersion
  // 0 allows TLS 1.3. Connected() tells whether it worked, Error() why not.
  TLSTestClient(int APort, const std::string& ACAFile, const std::string& AServerName = "localhost",
                int AMaxVersion = 0);
  ~TLSTestClient();
  TLSTestClient(const TLSTestClient&) = delete;
  TLSTestClient& operator=(const TLSTestClient&) = delete;

  bool Connected() const { return Connected_; }
  const std::string& Error() const { return Error_; }
  bool Send(const std::string& AText);
  // Encrypts the text and sends only the first half of its record: a client
  // that stalls in the middle of one.
  bool SendPartOfRecord(const std::string& AText);
  // One response: its head, and a body of its Content-Length.
  std::string ReceiveResponse(std::chrono::milliseconds ATimeout = std::chrono::seconds(5));
  // Exactly ACount bytes of plaintext, or fewer when the session ends or time
  // runs out first.
  std::string Receive(std::size_t ACount,
                      std::chrono::milliseconds ATimeout = std::chrono::seconds(5));
  // Everything until the server ends the session (or the time-out).
  std::string ReceiveAll(std::chrono::milliseconds ATimeout = std::chrono::seconds(5));
  // The session ended with the server's close_notify rather than a bare close.
  bool ClosedWithNotify() const { return ClosedWithNotify_; }
  std::string PeerCommonName() const;
  std::string Protocol() const;
  std::string ApplicationProtocol() const;

 private:
  // Moves the queued records to the socket; false when it is gone.
  bool Flush();
  // Waits for one chunk from the socket and queues it; false on close, error or
  // time-out.
  bool Pull(std::chrono::steady_clock::time_point ADeadline);
  // Reads plaintext until AEnough says the text is complete or nothing more comes.
  template <class TEnough>
  std::string ReceiveWhile(std::chrono::milliseconds ATimeout, TEnough AEnough);

  int Socket_ = -1;
  SSL_CTX* Context_ = nullptr;
  SSL* Session_ = nullptr;
  BIO* Incoming_ = nullptr;  // owned by Session_
  BIO* Outgoing_ = nullptr;  // owned by Session_
  bool Connected_ = false;
  bool ClosedWithNotify_ = false;
  bool Ended_ = false;
  std::string Error_;
  std::string Pending_;
};

}  // namespace kiv::test
