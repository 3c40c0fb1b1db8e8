#include "tls/tls_channel.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/exceptions.h"
#include "tls/tls_error.h"

namespace kiv {

TKvTLSChannel::TKvTLSChannel(TKvSSL ASession) : Session_(std::move(ASession)) {
  KV_CHECK(Session_ != nullptr);
  TKvBIO incoming(BIO_new(BIO_s_mem()));
  TKvBIO outgoing(BIO_new(BIO_s_mem()));
  if (incoming == nullptr || outgoing == nullptr)
    RaiseTLSError("Cannot make the TLS record queues");
  // An empty queue means "more to come", not the end of the stream: the socket
  // side tells the end apart.
  BIO_set_mem_eof_return(incoming.get(), -1);
  BIO_set_mem_eof_return(outgoing.get(), -1);
  Incoming_ = incoming.get();
  Outgoing_ = outgoing.get();
  SSL_set_bio(Session_.get(), incoming.release(), outgoing.release());
}

void TKvTLSChannel::PutIncoming(const std::uint8_t* AData, std::size_t ACount) {
  while (ACount > 0) {
    const std::size_t piece = std::min<std::size_t>(ACount, std::numeric_limits<int>::max());
    // Only a memory shortage fails here; every read and write of the session
    // starts from an empty error queue anyway.
    if (BIO_write(Incoming_, AData, static_cast<int>(piece)) != static_cast<int>(piece)) {
      RaiseTLSError("Cannot queue incoming TLS records");
    }
    AData += piece;
    ACount -= piece;
  }
}

bool TKvTLSChannel::HasOutgoing() const {
  return BIO_ctrl_pending(Outgoing_) > 0;
}

TBytes TKvTLSChannel::TakeOutgoing() {
  TBytes records(BIO_ctrl_pending(Outgoing_));
  if (!records.empty()) {
    const int taken = BIO_read(Outgoing_, records.data(), static_cast<int>(records.size()));
    records.resize(taken > 0 ? static_cast<std::size_t>(taken) : 0);
  }
  return records;
}

bool TKvTLSChannel::HasBufferedInput() const {
  return SSL_has_pending(Session_.get()) == 1 || BIO_ctrl_pending(Incoming_) > 0;
}

bool TKvTLSChannel::CloseReceived() const {
  return (SSL_get_shutdown(Session_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

bool TKvTLSChannel::Handshake() {
  if (HandshakeDone()) return true;
  if (Failed_) EKvTLSError::RaiseNew("The TLS session has failed");
  ClearTLSErrors();
  const int result = SSL_do_handshake(Session_.get());
  if (result == 1) return true;
  const int error = SSL_get_error(Session_.get(), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
  Fail("TLS handshake failed", error);
}

bool TKvTLSChannel::HandshakeDone() const {
  return SSL_is_init_finished(Session_.get()) == 1;
}

std::int32_t TKvTLSChannel::Read(std::uint8_t* AData, std::int32_t ACount) {
  if (Failed_) EKvTLSError::RaiseNew("The TLS session has failed");
  ClearTLSErrors();
  std::size_t got = 0;
  if (SSL_read_ex(Session_.get(), AData, static_cast<std::size_t>(ACount), &got) == 1) {
    return static_cast<std::int32_t>(got);
  }
  const int error = SSL_get_error(Session_.get(), 0);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      return -1;
    default:
      Fail("TLS read failed", error);
  }
}

void TKvTLSChannel::Write(const std::uint8_t* AData, std::size_t ACount) {
  if (ACount == 0) return;
  if (Failed_) EKvTLSError::RaiseNew("The TLS session has failed");
  ClearTLSErrors();
  std::size_t written = 0;
  // Without partial writes the whole array is taken or nothing; the outgoing
  // queue is memory, so it never has to wait.
  if (SSL_write_ex(Session_.get(), AData, ACount, &written) == 1 && written == ACount) return;
  Fail("TLS write failed", SSL_get_error(Session_.get(), 0));
}

void TKvTLSChannel::Shutdown() {
  if (ShutdownSent_ || Failed_ || !HandshakeDone()) return;
  ShutdownSent_ = true;
  ClearTLSErrors();
  // Answers 0 ("sent, the peer's has not come"): we do not wait for the peer's.
  SSL_shutdown(Session_.get());
  ClearTLSErrors();
}

std::string TKvTLSChannel::ServerName() const {
  const char* name = SSL_get_servername(Session_.get(), TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

std::string TKvTLSChannel::Protocol() const {
  return SSL_get_version(Session_.get());
}

std::string TKvTLSChannel::ApplicationProtocol() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(Session_.get(), &name, &length);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : "";
}

std::string TKvTLSChannel::CipherName() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(Session_.get());
  return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

void TKvTLSChannel::Fail(const char* AWhat, int AError) {
  Failed_ = true;
  if (AError == SSL_ERROR_ZERO_RETURN) {
    ClearTLSErrors();
    EKvTLSError::RaiseNew(std::string(AWhat) + ": the peer closed the TLS session");
  }
  RaiseTLSError(AWhat);
}

}  // namespace kiv
