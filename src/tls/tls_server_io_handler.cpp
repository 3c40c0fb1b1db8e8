/*
 * Accepts connections as the socket server handler does, but makes each accepted handler a
 * TKvIOHandlerTLS and hands it the context in force and the handshake's time limit. The file names
 * and the context sit under Lock_. LoadCertificate can therefore build a new context outside the
 * lock and swap it in while listener threads read Context() in PrepareAccepted. PrepareListening
 * first does the base preparation and then reloads the pair from the files set at that moment.
 */
#include "tls/tls_server_io_handler.h"

#include <utility>

#include "tls/tls_context.h"
#include "tls/tls_io_handler.h"

namespace kiv {

TKvServerIOHandlerTLS::~TKvServerIOHandlerTLS() = default;

void TKvServerIOHandlerTLS::SetupComponent() {
  TKvServerIOHandlerSocket::SetupComponent();
  // Every handler the base accepts is made as a TKvIOHandlerTLS, which PrepareAccepted relies on
  // to attach the context.
  SetHandlerClass(&MakeSocketHandlerOf<TKvIOHandlerTLS>);
  HandshakeTimeout_ = TKvIOHandlerTLS::KvTLSHandshakeTimeout;
}

std::string TKvServerIOHandlerTLS::CertificateFile() const {
  std::lock_guard<std::mutex> guard(Lock_);
  return CertificateFile_;
}

void TKvServerIOHandlerTLS::SetCertificateFile(const std::string& AValue) {
  std::lock_guard<std::mutex> guard(Lock_);
  CertificateFile_ = AValue;
}

std::string TKvServerIOHandlerTLS::PrivateKeyFile() const {
  std::lock_guard<std::mutex> guard(Lock_);
  return PrivateKeyFile_;
}

void TKvServerIOHandlerTLS::SetPrivateKeyFile(const std::string& AValue) {
  std::lock_guard<std::mutex> guard(Lock_);
  PrivateKeyFile_ = AValue;
}

void TKvServerIOHandlerTLS::LoadCertificate(const std::string& ACertificateFile,
                                            const std::string& AKeyFile) {
  // Read outside the lock: listeners keep accepting with the old pair meanwhile.
  std::shared_ptr<const TKvTLSContext> context =
      TKvTLSContext::ForServer(ACertificateFile, AKeyFile, OfferHTTP2_.load());
  // The files change only together with the context, after ForServer returned; if it raised,
  // nothing below ran and the old files and pair stay.
  std::lock_guard<std::mutex> guard(Lock_);
  CertificateFile_ = ACertificateFile;
  PrivateKeyFile_ = AKeyFile;
  Context_ = std::move(context);
}

void TKvServerIOHandlerTLS::ReloadCertificate() {
  // Reads the files through the locked getters; LoadCertificate takes Lock_ itself, so it must not
  // be called while Lock_ is held.
  LoadCertificate(CertificateFile(), PrivateKeyFile());
}

std::shared_ptr<const TKvTLSContext> TKvServerIOHandlerTLS::Context() const {
  std::lock_guard<std::mutex> guard(Lock_);
  return Context_;
}

void TKvServerIOHandlerTLS::PrepareListening() {
  TKvServerIOHandlerSocket::PrepareListening();
  ReloadCertificate();
}

void TKvServerIOHandlerTLS::PrepareAccepted(TKvIOHandler& AHandler) {
  TKvServerIOHandlerSocket::PrepareAccepted(AHandler);
  // dynamic_cast yields null for any other handler class, which is then left as the base prepared
  // it.
  if (auto* tls = dynamic_cast<TKvIOHandlerTLS*>(&AHandler)) {
    tls->AttachContext(Context());
    tls->SetHandshakeTimeout(HandshakeTimeout_);
  }
}

}  // namespace kiv
