#pragma once

#include <memory>
#include <string>

#include "tls/tls_channel.h"
#include "tls/tls_handles.h"

namespace kiv {

// The settings every TLS session of one side shares: TLS 1.2 and 1.3 only, the
// system's cipher policy, no renegotiation, ALPN "http/1.1" (and "h2" for a
// server that asks), and for a server
// its certificate chain and private key. Immutable once made, so any number of
// threads make sessions from it at once; a new certificate means a new context
// (sessions made earlier keep the one they were made with).
class TKvTLSContext {
 public:
  // A server's context with the chain (leaf first) and key from PEM files.
  // Raises EKvTLSCertificateError naming the file when either is missing,
  // unreadable or holds no usable PEM, or when the key does not belong to the
  // certificate. An encrypted key is refused, never asked a password for.
  // With AOfferHTTP2 the handshake agrees on "h2" when the client offers it
  // (whatever its order), on "http/1.1" otherwise.
  static std::shared_ptr<const TKvTLSContext> ForServer(const std::string& ACertificateFile,
                                                        const std::string& AKeyFile,
                                                        bool AOfferHTTP2 = false);
  // A client's context that trusts the certificates of the PEM file (the
  // system's store when empty) and checks the server's name.
  static std::shared_ptr<const TKvTLSContext> ForClient(const std::string& ATrustedFile = {});

  bool IsServer() const { return IsServer_; }
  // A session that answers a client's handshake.
  std::unique_ptr<TKvTLSChannel> NewServerChannel() const;
  // A session that opens a handshake to AServerName: sent as SNI when it is a
  // host name, and matched against the server's certificate (a host name or an
  // IP address). Empty: no name is sent and none is checked.
  std::unique_ptr<TKvTLSChannel> NewClientChannel(const std::string& AServerName) const;
  SSL_CTX* Handle() const { return Context_.get(); }

 private:
  TKvTLSContext(TKvSSLContext AContext, bool AIsServer);

  TKvSSLContext Context_;
  bool IsServer_;
};

}  // namespace kiv
