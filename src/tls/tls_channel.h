#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtl/bytes.h"
#include "tls/tls_handles.h"

namespace kiv {

// One TLS session over two in-memory queues: records that came from the peer go
// in with PutIncoming, records for the peer come out of TakeOutgoing. The
// channel never touches a socket, so the same code serves a connection handler,
// a unit test that pairs a client channel with a server channel, and a fuzz
// target. Owned by one handler and used by the one thread that serves it.
//
// Every failure raises EKvTLSError with OpenSSL's reasons; after one the channel
// is Failed and only TakeOutgoing (the alert for the peer) is still useful.
class TKvTLSChannel {
 public:
  // Takes a session made from a server or a client context.
  explicit TKvTLSChannel(TKvSSL ASession);
  TKvTLSChannel(const TKvTLSChannel&) = delete;
  TKvTLSChannel& operator=(const TKvTLSChannel&) = delete;

  // Bytes as they came off the wire, any split.
  void PutIncoming(const std::uint8_t* AData, std::size_t ACount);
  bool HasOutgoing() const;
  // Everything waiting for the peer, in order; the queue is empty afterwards.
  TBytes TakeOutgoing();
  // Records or plaintext taken in but not read yet: a read may answer without
  // new bytes from the peer.
  bool HasBufferedInput() const;
  // The peer's close_notify has been read: a read answers the end at once.
  bool CloseReceived() const;

  // Advances the handshake with what has come in; answers whether it is done.
  bool Handshake();
  bool HandshakeDone() const;
  // Up to ACount bytes of plaintext into AData: the count, 0 when no whole record
  // is in (put more in and read again), or -1 once the peer has sent close_notify.
  std::int32_t Read(std::uint8_t* AData, std::int32_t ACount);
  // Encrypts the whole array into outgoing records.
  void Write(const std::uint8_t* AData, std::size_t ACount);
  // Queues close_notify once; later calls do nothing.
  void Shutdown();
  bool Failed() const { return Failed_; }

  // After the handshake: the host name the client asked for (SNI; empty when it
  // sent none), "TLSv1.2" or "TLSv1.3", the agreed application protocol (ALPN;
  // empty when none) and the cipher suite.
  std::string ServerName() const;
  std::string Protocol() const;
  std::string ApplicationProtocol() const;
  std::string CipherName() const;
  SSL* Session() const { return Session_.get(); }

 private:
  // What a failed call leaves: the reasons become the exception, the channel
  // is marked failed.
  [[noreturn]] void Fail(const char* AWhat, int AError);

  TKvSSL Session_;
  BIO* Incoming_ = nullptr;  // owned by Session_
  BIO* Outgoing_ = nullptr;  // owned by Session_
  bool Failed_ = false;
  bool ShutdownSent_ = false;
};

}  // namespace kiv
