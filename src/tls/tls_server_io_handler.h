#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "io/server_io_handler.h"

namespace kiv {

class TKvTLSContext;

// A TCP server's factory of TLS connection handlers: accepts like the socket
// server handler, on the listener thread, and gives every accepted handler the
// context in force at that moment; the handshake itself waits for the
// connection's own thread. Set it as the server's IOHandler (it stays the
// caller's) and the whole protocol stack above serves HTTPS.
//
// The certificate chain and key are read from their PEM files at every
// activation, before any socket listens, so a bad file fails the start with its
// name in the message. LoadCertificate swaps in a new pair while the server
// runs: connections accepted from then on get it, running ones keep theirs.
class TKvServerIOHandlerTLS : public TKvServerIOHandlerSocket {
 public:
  using TKvServerIOHandlerSocket::TKvServerIOHandlerSocket;
  ~TKvServerIOHandlerTLS() override;

  std::string CertificateFile() const;
  void SetCertificateFile(const std::string& AValue);
  std::string PrivateKeyFile() const;
  void SetPrivateKeyFile(const std::string& AValue);
  // Given to every accepted handler; 0 or less: no limit.
  std::int32_t HandshakeTimeout() const { return HandshakeTimeout_.load(); }
  void SetHandshakeTimeout(std::int32_t AValue) { HandshakeTimeout_ = AValue; }

  // Whether the handshake offers HTTP/2 ("h2") besides HTTP/1.1; takes
  // effect at the next load. For a server that serves HTTP/2 (EnableHTTP2).
  bool OfferHTTP2() const { return OfferHTTP2_.load(); }
  void SetOfferHTTP2(bool AValue) { OfferHTTP2_ = AValue; }

  // Reads the pair and, when both are good, makes them the files and the pair in
  // force. Raises EKvTLSCertificateError naming the file otherwise, and the pair
  // in force stays. Safe while listener threads accept.
  void LoadCertificate(const std::string& ACertificateFile, const std::string& AKeyFile);
  // LoadCertificate with the files set now.
  void ReloadCertificate();
  // The pair in force; none before the first load.
  std::shared_ptr<const TKvTLSContext> Context() const;

  void PrepareListening() override;

 protected:
  void SetupComponent() override;
  // Attaches the shared context and the handshake's time limit.
  void PrepareAccepted(TKvIOHandler& AHandler) override;

 private:
  // Guards the files and the context, read by listener threads.
  mutable std::mutex Lock_;
  std::string CertificateFile_;
  std::string PrivateKeyFile_;
  std::shared_ptr<const TKvTLSContext> Context_;
  std::atomic<std::int32_t> HandshakeTimeout_{0};
  std::atomic<bool> OfferHTTP2_{false};
};

}  // namespace kiv
