/*
 * Builds the OpenSSL settings for a server or a client and makes sessions from them, each wrapped
 * in a TKvTLSChannel. ForServer starts from NewContext's shared policy, installs the ALPN choice,
 * then LoadChain and LoadKey in that order, because the key check compares the key with the
 * certificate already installed. ForClient adds peer verification, a trust store and an "http/1.1"
 * offer. The context is not changed after it is made; NewServerChannel and NewClientChannel only
 * create sessions from it, and the client side also sets the name to send and to check.
 */
#include "tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/system_services.h"
#include "net/socket_stack.h"
#include "tls/tls_error.h"

namespace kiv {

namespace {

// ALPN's wire form: each name after its length byte.
constexpr unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr unsigned char kHTTP2[] = {2, 'h', '2'};

// Where the client's list holds the protocol (in wire form), or false.
bool FindOffered(const unsigned char* AOffered, unsigned int AOfferedLength,
                 const unsigned char* AName, std::size_t ANameSize, const unsigned char** VOut,
                 unsigned char* VOutLength) {
  // Walks the length-prefixed entries; with the list {2,'h','2',8,'h','t','t','p','/','1','.','1'}
  // (12 bytes), looking for http/1.1 skips the entry at 0 (length 2) and matches at 3, since 3+1+8
  // = 12 fits the list.
  for (unsigned int at = 0; at < AOfferedLength;) {
    const unsigned int length = AOffered[at];
    // An entry whose length runs past the list's end stops the search, so nothing beyond
    // AOfferedLength is read.
    if (at + 1 + length > AOfferedLength) break;
    // The compare includes the length byte, so ANameSize is the name's length plus one (3 for
    // kHTTP2, 9 for kHTTP11).
    if (length + 1 == ANameSize && std::memcmp(AOffered + at, AName, ANameSize) == 0) {
      *VOut = AOffered + at + 1;
      *VOutLength = static_cast<unsigned char>(length);
      return true;
    }
    at += 1 + length;
  }
  return false;
}

// A server picks HTTP/2 from the client's list when it speaks it (AArg not
// null), else HTTP/1.1, or refuses the handshake with no_application_protocol
// when the client offers only protocols it cannot speak. A client that offers
// no list gets none.
int SelectProtocol(SSL* /*ASession*/, const unsigned char** VOut, unsigned char* VOutLength,
                   const unsigned char* AOffered, unsigned int AOfferedLength, void* AArg) {
  // "h2" is looked for before "http/1.1", so the server's order wins over the client's.
  if (AArg != nullptr &&
      FindOffered(AOffered, AOfferedLength, kHTTP2, sizeof kHTTP2, VOut, VOutLength)) {
    return SSL_TLSEXT_ERR_OK;
  }
  if (FindOffered(AOffered, AOfferedLength, kHTTP11, sizeof kHTTP11, VOut, VOutLength)) {
    return SSL_TLSEXT_ERR_OK;
  }
  // Reached when the client's list holds neither name; the handshake fails with a fatal alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Keys are read without a person at hand: an encrypted one fails to load
// instead of prompting on the terminal.
int NoPassword(char* /*VBuffer*/, int /*ASize*/, int /*AWriting*/, void* /*AArg*/) {
  // A zero-length password makes decrypting an encrypted key fail.
  return 0;
}

// The whole file, or EKvTLSCertificateError naming it with the system's reason.
std::string ReadPEMFile(const std::string& AFile, const char* AKind) {
  const auto fail = [&](int AError) {
    EKvTLSCertificateError::RaiseNew(TKvSysLinux::FormatEnglish(
        "Cannot read the %s file \"%s\": %s", AKind, AFile.c_str(), std::strerror(AError)));
  };
  if (AFile.empty()) {
    EKvTLSCertificateError::RaiseNew(
        TKvSysLinux::FormatEnglish("No %s file is given for TLS", AKind));
  }
  // Reset so the check after the loop can tell a read error that left errno at 0 and report EIO
  // instead.
  errno = 0;
  std::unique_ptr<std::FILE, TKvFreeWith<&std::fclose>> file(std::fopen(AFile.c_str(), "rb"));
  if (file == nullptr) fail(errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, got);
    // A short read means end of file or an error; ferror below tells the two apart.
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get()) != 0) fail(errno != 0 ? errno : EIO);
  return text;
}

TKvBIO MemoryBIO(const std::string& AText) {
  ClearTLSErrors();
  // The memory BIO reads AText in place, so the caller's string must outlive it; LoadChain and
  // LoadKey declare the text before the BIO for this reason.
  TKvBIO bio(BIO_new_mem_buf(AText.data(), static_cast<int>(AText.size())));
  if (bio == nullptr) RaiseTLSError("Cannot read PEM text");
  return bio;
}

// Whether the queue's last entry says only that no further PEM block follows.
bool OnlyNoMorePEM() {
  // A chain read that ends normally leaves only PEM's "no start line" entry, or nothing at all.
  const unsigned long last = ERR_peek_last_error();
  return last == 0 ||
         (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
}

void LoadChain(SSL_CTX* AContext, const std::string& AFile) {
  const std::string text = ReadPEMFile(AFile, "certificate");
  const TKvBIO bio = MemoryBIO(text);
  const auto fail = [&](const char* AWhat) {
    RaiseTLSError<EKvTLSCertificateError>(TKvSysLinux::FormatEnglish(AWhat, AFile.c_str()));
  };
  // The leaf is read with the _AUX reader, which also accepts a certificate that carries trust
  // settings; the rest of the chain is read with the plain reader.
  TKvX509 leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, &NoPassword, nullptr));
  if (leaf == nullptr) fail("The certificate file \"%s\" holds no PEM certificate");
  if (SSL_CTX_use_certificate(AContext, leaf.get()) != 1) {
    fail("The certificate in \"%s\" cannot be used");
  }
  for (;;) {
    TKvX509 next(PEM_read_bio_X509(bio.get(), nullptr, &NoPassword, nullptr));
    if (next == nullptr) break;
    // The context takes ownership only when this succeeds, so the handle is released only
    // afterwards; on failure `next` frees it.
    if (SSL_CTX_add0_chain_cert(AContext, next.get()) != 1) {
      fail("A chain certificate in \"%s\" cannot be used");
    }
    (void)next.release();  // the context owns it now
  }
  // Any other last entry means a block that started but did not parse.
  if (!OnlyNoMorePEM()) fail("The certificate file \"%s\" holds a broken certificate");
  // Removes the expected "no start line" entry so later calls are not blamed for it.
  ClearTLSErrors();
}

void LoadKey(SSL_CTX* AContext, const std::string& AFile, const std::string& ACertificateFile) {
  const std::string text = ReadPEMFile(AFile, "private key");
  const TKvBIO bio = MemoryBIO(text);
  TKvPrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr));
  if (key == nullptr) {
    RaiseTLSError<EKvTLSCertificateError>(TKvSysLinux::FormatEnglish(
        "The private key file \"%s\" holds no usable unencrypted PEM key", AFile.c_str()));
  }
  // The check matches the key against the leaf that LoadChain installed, so LoadChain must run
  // first.
  if (SSL_CTX_use_PrivateKey(AContext, key.get()) != 1 ||
      SSL_CTX_check_private_key(AContext) != 1) {
    RaiseTLSError<EKvTLSCertificateError>(TKvSysLinux::FormatEnglish(
        "The private key in \"%s\" does not belong to the certificate in \"%s\"", AFile.c_str(),
        ACertificateFile.c_str()));
  }
}

// What both sides share: TLS 1.2 and 1.3, the system's cipher policy (nothing
// set here overrides it), no renegotiation.
TKvSSLContext NewContext(const SSL_METHOD* AMethod) {
  ClearTLSErrors();
  TKvSSLContext context(SSL_CTX_new(AMethod));
  if (context == nullptr) RaiseTLSError("Cannot make a TLS context");
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    RaiseTLSError("Cannot limit TLS to version 1.2 and later");
  }
  // With renegotiation refused, a channel's state only moves forward after the handshake.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(context.get(), &NoPassword);
  return context;
}

bool IsIPAddress(const std::string& AText) {
  return TKvStack::IsIPv4Text(AText) || !TKvStack::CanonicalIPv6Text(AText).empty();
}

}  // namespace

TKvTLSContext::TKvTLSContext(TKvSSLContext AContext, bool AIsServer)
    : Context_(std::move(AContext)), IsServer_(AIsServer) {}

std::shared_ptr<const TKvTLSContext> TKvTLSContext::ForServer(const std::string& ACertificateFile,
                                                              const std::string& AKeyFile,
                                                              bool AOfferHTTP2) {
  TKvSSLContext context = NewContext(TLS_server_method());
  // The server's cipher order decides which suite is chosen, not the client's.
  SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Any non-null argument says yes; the callback reads nothing through it.
  static char offers_http2 = 1;
  // offers_http2 is static, so the pointer stays valid for as long as the context holds it.
  SSL_CTX_set_alpn_select_cb(context.get(), &SelectProtocol, AOfferHTTP2 ? &offers_http2 : nullptr);
  LoadChain(context.get(), ACertificateFile);
  LoadKey(context.get(), AKeyFile, ACertificateFile);
  return std::shared_ptr<const TKvTLSContext>(new TKvTLSContext(std::move(context), true));
}

std::shared_ptr<const TKvTLSContext> TKvTLSContext::ForClient(const std::string& ATrustedFile) {
  TKvSSLContext context = NewContext(TLS_client_method());
  // With no verify callback, a server chain that does not verify fails the handshake.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (ATrustedFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
      RaiseTLSError("Cannot read the system's trusted certificates");
    }
  } else {
    // Read only to raise a certificate error that names the file and the system's reason; OpenSSL
    // then opens the file again itself.
    ReadPEMFile(ATrustedFile, "trusted certificate");
    if (SSL_CTX_load_verify_locations(context.get(), ATrustedFile.c_str(), nullptr) != 1) {
      RaiseTLSError<EKvTLSCertificateError>(TKvSysLinux::FormatEnglish(
          "The trusted certificate file \"%s\" holds no PEM certificate", ATrustedFile.c_str()));
    }
  }
  // Answers 0 on success, unlike the rest.
  if (SSL_CTX_set_alpn_protos(context.get(), kHTTP11, sizeof kHTTP11) != 0) {
    RaiseTLSError("Cannot offer ALPN");
  }
  return std::shared_ptr<const TKvTLSContext>(new TKvTLSContext(std::move(context), false));
}

std::unique_ptr<TKvTLSChannel> TKvTLSContext::NewServerChannel() const {
  ClearTLSErrors();
  TKvSSL session(SSL_new(Context_.get()));
  if (session == nullptr) RaiseTLSError("Cannot make a TLS session");
  // Accept state: the first Handshake waits for the client's hello.
  SSL_set_accept_state(session.get());
  return std::make_unique<TKvTLSChannel>(std::move(session));
}

std::unique_ptr<TKvTLSChannel> TKvTLSContext::NewClientChannel(
    const std::string& AServerName) const {
  ClearTLSErrors();
  TKvSSL session(SSL_new(Context_.get()));
  if (session == nullptr) RaiseTLSError("Cannot make a TLS session");
  SSL_set_connect_state(session.get());
  if (!AServerName.empty()) {
    bool named = false;
    // An IP address is never sent as SNI; it is only matched against the certificate's address
    // entries.
    if (IsIPAddress(AServerName)) {
      named =
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.get()), AServerName.c_str()) == 1;
    } else {
      // SSL_set_tlsext_host_name spelled out: the macro casts away const the C way.
      named = SSL_ctrl(session.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(AServerName.c_str())) == 1 &&
              SSL_set1_host(session.get(), AServerName.c_str()) == 1;
    }
    if (!named) RaiseTLSError("Cannot ask for the server name \"" + AServerName + "\"");
  }
  return std::make_unique<TKvTLSChannel>(std::move(session));
}

}  // namespace kiv
