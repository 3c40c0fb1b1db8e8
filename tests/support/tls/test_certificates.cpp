/*
 * Builds a throw-away P-256 certificate authority and server certificates it signs, using OpenSSL,
 * and writes them as PEM files into a fresh temporary folder. The constructor makes the
 * self-signed CA, keeps its key and certificate only as PEM text, and then makes the default
 * "server" pair. Each MakeServerPair call parses the CA back from that text to sign a new leaf. A
 * failed step that Check guards throws a runtime_error naming that step.
 */
#include "support/tls/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "tls/tls_handles.h"

namespace kiv::test {

namespace {

using Key = TKvPrivateKey;
using Certificate = TKvX509;
using Bio = TKvBIO;
using Extension = std::unique_ptr<X509_EXTENSION, TKvFreeWith<&X509_EXTENSION_free>>;

// Turns a failed OpenSSL step into an exception whose text names the step.
void Check(bool AGood, const char* AWhat) {
  if (!AGood) throw std::runtime_error(std::string("making test certificates: ") + AWhat);
}

// Generates an EC key on the P-256 curve in one call and throws when OpenSSL returns none.
Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key");
  return key;
}

// The pointer refers to the BIO's own buffer, so the text must be copied out before the BIO is
// freed.
std::string BioText(BIO* ABio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(ABio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string KeyPEM(EVP_PKEY* AKey, const std::string& APassword = {}) {
  Bio bio(BIO_new(BIO_s_mem()));
  // An empty password writes the key unencrypted; any other password encrypts it with AES-128-CBC.
  const EVP_CIPHER* cipher = APassword.empty() ? nullptr : EVP_aes_128_cbc();
  Check(PEM_write_bio_PrivateKey(bio.get(), AKey, cipher,
                                 reinterpret_cast<const unsigned char*>(APassword.data()),
                                 static_cast<int>(APassword.size()), nullptr, nullptr) == 1,
        "key PEM");
  return BioText(bio.get());
}

std::string CertificatePEM(X509* ACertificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), ACertificate) == 1, "certificate PEM");
  return BioText(bio.get());
}

void AddExtension(X509* ACertificate, X509* AIssuer, int ANid, const char* AValue) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are both set in the context because the "hash" and "keyid" values are
  // computed from their keys.
  X509V3_set_ctx(&context, AIssuer, ACertificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, ANid, AValue));
  Check(extension != nullptr && X509_add_ext(ACertificate, extension.get(), -1) == 1, AValue);
}

// A certificate for AKey named ACommonName, signed by AIssuerKey as AIssuer
// (itself when AIssuer is null).
Certificate NewCertificate(EVP_PKEY* AKey, const std::string& ACommonName, long ASerial,
                           X509* AIssuer, EVP_PKEY* AIssuerKey) {
  Certificate certificate(X509_new());
  Check(certificate != nullptr, "certificate");
  X509* raw = certificate.get();
  // Version value 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(raw, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(raw), ASerial);
  // Valid from one hour before now until 30 days after (30 × 86400 s).
  X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 30L * 86400);
  X509_set_pubkey(raw, AKey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(raw), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(ACommonName.c_str()), -1, -1,
                             0);
  // With a null issuer the certificate names itself as issuer and gets the CA extensions below,
  // but it is still signed with AIssuerKey, which the constructor passes as the certificate's own
  // key.
  X509* issuer = AIssuer != nullptr ? AIssuer : raw;
  X509_set_issuer_name(raw, X509_get_subject_name(issuer));
  AddExtension(raw, issuer, NID_subject_key_identifier, "hash");
  if (AIssuer == nullptr) {
    AddExtension(raw, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(raw, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(raw, issuer, NID_authority_key_identifier, "keyid");
    AddExtension(raw, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(raw, issuer, NID_key_usage, "critical,digitalSignature");
    AddExtension(raw, issuer, NID_ext_key_usage, "serverAuth");
    AddExtension(raw, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  Check(X509_sign(raw, AIssuerKey, EVP_sha256()) > 0, "signature");
  return certificate;
}

Certificate ReadCertificate(const std::string& APEM) {
  Bio bio(BIO_new_mem_buf(APEM.data(), static_cast<int>(APEM.size())));
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(certificate != nullptr, "reading the CA");
  return certificate;
}

Key ReadKey(const std::string& APEM) {
  Bio bio(BIO_new_mem_buf(APEM.data(), static_cast<int>(APEM.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "reading the CA key");
  return key;
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string folder = (std::filesystem::temp_directory_path() / "kiv-tls-XXXXXX").string();
  Check(mkdtemp(folder.data()) != nullptr, "temporary folder");
  Folder_ = folder;
  const Key ca_key = NewKey();
  const Certificate ca = NewCertificate(ca_key.get(), "Kiv Test CA", 1, nullptr, ca_key.get());
  CAKeyPEM_ = KeyPEM(ca_key.get());
  CACertificatePEM_ = CertificatePEM(ca.get());
  WriteFile("ca.pem", CACertificatePEM_);
  MakeServerPair("server", "localhost");
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(Folder_, ignored);
}

std::string TestCertificates::MakeServerPair(const std::string& AName,
                                             const std::string& ACommonName,
                                             const std::string& APassword) {
  // The counter is shared by every instance and call, so the first leaf gets serial 101 and later
  // leaves count up, apart from the CA's serial 1.
  static long serial = 100;
  const Certificate ca = ReadCertificate(CACertificatePEM_);
  const Key ca_key = ReadKey(CAKeyPEM_);
  const Key key = NewKey();
  const Certificate leaf = NewCertificate(key.get(), ACommonName, ++serial, ca.get(), ca_key.get());
  // The leaf comes first, followed by the CA, so that a server loading this file can send the
  // whole chain.
  WriteFile(AName + ".pem", CertificatePEM(leaf.get()) + CACertificatePEM_);
  WriteFile(AName + ".key", KeyPEM(key.get(), APassword));
  return Folder_ + "/" + AName;
}

std::string TestCertificates::WriteFile(const std::string& AName, const std::string& AText) const {
  const std::string path = Folder_ + "/" + AName;
  // Truncates any file of the same name; a failed open or write leaves good() false and throws.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << AText;
  Check(file.good(), "writing a file");
  return path;
}

}  // namespace kiv::test
