#pragma once

#include <string>

#include "core/exceptions.h"

namespace kiv {

// Every TLS failure: a handshake the peer got wrong, a record that does not
// decrypt, a certificate or key that cannot be used. The message ends with the
// reasons OpenSSL gave, so an operator sees what the peer or the file got wrong.
class EKvTLSError : public TKvExceptionOf<EKvTLSError, EKvException> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};
// The handshake did not finish within the handler's handshake time-out.
class EKvTLSHandshakeTimeout : public TKvExceptionOf<EKvTLSHandshakeTimeout, EKvTLSError> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};
// A certificate or key file is missing, unreadable, not PEM, or the two do not
// belong together; the message names the file.
class EKvTLSCertificateError : public TKvExceptionOf<EKvTLSCertificateError, EKvTLSError> {
 public:
  using TKvExceptionOf::TKvExceptionOf;
};

// Empties this thread's OpenSSL error queue. Called before each OpenSSL call
// whose failure is read from the queue, so nothing left by earlier code on the
// thread is blamed on it.
void ClearTLSErrors();

// The reasons on this thread's OpenSSL error queue, oldest first, joined by "; ";
// the queue is empty afterwards. Empty when OpenSSL queued nothing.
std::string TakeTLSErrorText();

// Raises E with AWhat, then ": " and the queued reasons when there are any.
template <class E = EKvTLSError>
[[noreturn]] void RaiseTLSError(const std::string& AWhat) {
  const std::string reasons = TakeTLSErrorText();
  E::RaiseNew(reasons.empty() ? AWhat : AWhat + ": " + reasons);
}

}  // namespace kiv
