#pragma once

#include <string>

namespace kiv::test {

// A throw-away certificate authority and server certificates it signed, made
// when a test runs and written as PEM files into a fresh temporary folder that
// the destructor removes. Keys are P-256 and live only as long as the object.
class TestCertificates {
 public:
  // The CA (ca.pem) and a server pair for "localhost", 127.0.0.1 and ::1
  // (server.pem holds the leaf then the CA, server.key its key).
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& Folder() const { return Folder_; }
  std::string CAFile() const { return Folder_ + "/ca.pem"; }
  std::string CertificateFile() const { return Folder_ + "/server.pem"; }
  std::string KeyFile() const { return Folder_ + "/server.key"; }

  // Another server pair signed by the same CA for the same names, with its own
  // common name, written to NAME.pem and NAME.key; answers the folder's path of
  // NAME. With APassword the key file is encrypted with it.
  std::string MakeServerPair(const std::string& AName, const std::string& ACommonName,
                             const std::string& APassword = {});
  // Writes AText to the file AName in the folder; answers its path.
  std::string WriteFile(const std::string& AName, const std::string& AText) const;

 private:
  std::string Folder_;
  std::string CAKeyPEM_;
  std::string CACertificatePEM_;
};

}  // namespace kiv::test
