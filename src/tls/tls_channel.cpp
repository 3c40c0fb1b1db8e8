#include "tls/tls_channel.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "core/exceptions.h"
#include "tls/tls_error.h"

namespace kiv {

namespace {

// The outgoing queue: the session writes its records straight into the bytes
// TakeOutgoing hands over, with no memory queue of the library's between (which
// would clear its room, take a copy and give another). The BIO owns the bytes.
TBytes& RecordsOf(BIO* ABio) {
  return *static_cast<TBytes*>(BIO_get_data(ABio));
}

int RecordsCreate(BIO* ABio) {
  BIO_set_data(ABio, new (std::nothrow) TBytes);
  BIO_set_init(ABio, BIO_get_data(ABio) != nullptr ? 1 : 0);
  return BIO_get_data(ABio) != nullptr ? 1 : 0;
}

int RecordsDestroy(BIO* ABio) {
  delete static_cast<TBytes*>(BIO_get_data(ABio));
  BIO_set_data(ABio, nullptr);
  return 1;
}

int RecordsWrite(BIO* ABio, const char* AData, std::size_t ACount, std::size_t* VWritten) {
  try {
    TBytes& records = RecordsOf(ABio);
    const auto* data = reinterpret_cast<const std::uint8_t*>(AData);
    records.insert(records.end(), data, data + ACount);
  } catch (...) {
    return 0;  // out of memory: the write fails as a full queue's would
  }
  *VWritten = ACount;
  return 1;
}

long RecordsControl(BIO* ABio, int ACommand, long /*ANumber*/, void* /*APointer*/) {
  switch (ACommand) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(RecordsOf(ABio).size());
    default:
      return 0;
  }
}

BIO_METHOD* RecordsMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv records");
    if (made != nullptr) {
      BIO_meth_set_create(made, &RecordsCreate);
      BIO_meth_set_destroy(made, &RecordsDestroy);
      BIO_meth_set_write_ex(made, &RecordsWrite);
      BIO_meth_set_ctrl(made, &RecordsControl);
    }
    return made;
  }();
  return method;
}

// A TLS record's header and its protection, at most (what a plaintext grows
// by in each record).
constexpr std::size_t kRecordOverhead = 5 + 256;
constexpr std::size_t kRecordPlaintext = 16384;

}  // namespace

TKvTLSChannel::TKvTLSChannel(TKvSSL ASession) : Session_(std::move(ASession)) {
  KV_CHECK(Session_ != nullptr);
  TKvBIO incoming(BIO_new(BIO_s_mem()));
  TKvBIO outgoing(RecordsMethod() != nullptr ? BIO_new(RecordsMethod()) : nullptr);
  if (incoming == nullptr || outgoing == nullptr)
    RaiseTLSError("Cannot make the TLS record queues");
  // An empty queue means "more to come", not the end of the stream: the socket
  // side tells the end apart.
  BIO_set_mem_eof_return(incoming.get(), -1);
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
  return !RecordsOf(Outgoing_).empty();
}

TBytes TKvTLSChannel::TakeOutgoing() {
  return std::exchange(RecordsOf(Outgoing_), TBytes());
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
  // The records take room once, not again for each record.
  TBytes& records = RecordsOf(Outgoing_);
  records.reserve(records.size() + ACount + (ACount / kRecordPlaintext + 1) * kRecordOverhead);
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
