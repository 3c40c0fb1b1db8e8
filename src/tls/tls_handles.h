#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace kiv {

// OpenSSL's objects, each freed by its own free function. Every handle goes into
// one of these on the line that gets it, so no path (an exception included) can
// leak it.
template <auto Free>
struct TKvFreeWith {
  template <class T>
  void operator()(T* AHandle) const {
    Free(AHandle);
  }
};

using TKvSSL = std::unique_ptr<SSL, TKvFreeWith<&SSL_free>>;
using TKvSSLContext = std::unique_ptr<SSL_CTX, TKvFreeWith<&SSL_CTX_free>>;
using TKvBIO = std::unique_ptr<BIO, TKvFreeWith<&BIO_free_all>>;
using TKvX509 = std::unique_ptr<X509, TKvFreeWith<&X509_free>>;
using TKvPrivateKey = std::unique_ptr<EVP_PKEY, TKvFreeWith<&EVP_PKEY_free>>;

}  // namespace kiv
