/*
 * Checks the server's certificate and key pair from outside, through the HTTPS fixture. The first
 * test walks a table of bad pairs: each must make SetActive throw an EKvTLSCertificateError that
 * quotes the offending file and gives a reason, while the server stays inactive and its binding
 * never gets a socket. The second test swaps the pair on a running server. New connections must
 * then see the new certificate's common name, a failed swap must keep the pair in force, and a
 * kept-alive connection opened earlier must go on being served.
 */
#include "tls/tls_server_io_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "https_server_fixture.h"
#include "support/deactivation.h"
#include "tls/tls_error.h"

namespace kiv {
namespace {

using test::HTTPSServerTest;
using Deactivation = test::Deactivation<TKvCustomTCPServer>;

TEST_F(HTTPSServerTest, ABadPairFailsTheStartNamingItsFileBeforeAnySocketListens) {
  const std::string other = Certificates->MakeServerPair("other", "other");
  // The pair is made with a passphrase, so its key is encrypted. The table expects it to be turned
  // down with the same reason as a file holding no PEM key.
  const std::string locked = Certificates->MakeServerPair("locked", "localhost", "secret");
  const std::string folder = Certificates->Folder();
  const std::string not_pem = Certificates->WriteFile("not.pem", "just text\n");
  const std::string good_cert = Certificates->CertificateFile();
  const std::string good_key = Certificates->KeyFile();
  struct Case {
    std::string certificate, key;
    std::string named;   // the file the message names, when there is one
    std::string reason;  // and what it says
  };
  // Only the last case has an empty named file, so for it just the reason is checked.
  const Case cases[] = {
      {folder + "/missing.pem", good_key, folder + "/missing.pem", "No such file or directory"},
      {good_cert, folder + "/missing.key", folder + "/missing.key", "No such file or directory"},
      {folder, good_key, folder, "Is a directory"},
      {not_pem, good_key, not_pem, "holds no PEM certificate"},
      {good_cert, not_pem, not_pem, "holds no usable unencrypted PEM key"},
      {good_cert, other + ".key", other + ".key", "does not belong to the certificate"},
      {good_cert, locked + ".key", locked + ".key", "holds no usable unencrypted PEM key"},
      {"", good_key, "", "No certificate file is given"},
  };
  // The binding is added once, before the loop, so that IsAllocated can show whether a failed
  // start had already made a socket.
  TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " + " + c.key);
    tls->SetCertificateFile(c.certificate);
    tls->SetPrivateKeyFile(c.key);
    try {
      server->SetActive(true);
      ADD_FAILURE() << "started";
    } catch (const EKvTLSCertificateError& e) {
      if (!c.named.empty()) {
        // The path is searched for between double quotes, so the message must quote the file by
        // its full name.
        EXPECT_NE(e.Message().find("\"" + c.named + "\""), std::string::npos) << e.Message();
      }
      EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(server->Active());
    EXPECT_FALSE(binding.IsAllocated()) << "no socket was made";
  }
}

TEST_F(HTTPSServerTest, AReloadServesNewConnectionsTheNewPairAndLeavesRunningOnesBe) {
  server->SetKeepAlive(true);
  Deactivation stop(*server);
  Start();
  const std::string keep_alive = "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  const auto before = Connect();
  ASSERT_TRUE(before->Connected()) << before->Error();
  EXPECT_EQ(before->PeerCommonName(), "localhost");
  ASSERT_TRUE(before->Send(keep_alive));
  EXPECT_TRUE(before->ReceiveResponse().ends_with("hello"));

  const std::string second = Certificates->MakeServerPair("second", "second");
  // The swap happens while the server runs; the connection named before stays open from the old
  // pair.
  tls->LoadCertificate(second + ".pem", second + ".key");
  const auto after = Connect();
  ASSERT_TRUE(after->Connected()) << after->Error();
  EXPECT_EQ(after->PeerCommonName(), "second");

  // A reload that fails leaves the pair in force, and says why.
  EXPECT_THROW(tls->LoadCertificate(second + ".pem", second + ".missing"), EKvTLSCertificateError);
  // After the failed load, CertificateFile still names the second certificate, and a fresh
  // connection still presents its common name.
  EXPECT_EQ(tls->CertificateFile(), second + ".pem");
  EXPECT_EQ(Connect()->PeerCommonName(), "second");

  ASSERT_TRUE(before->Send(keep_alive)) << "the running connection goes on";
  EXPECT_TRUE(before->ReceiveResponse().ends_with("hello"));
}

}  // namespace
}  // namespace kiv
