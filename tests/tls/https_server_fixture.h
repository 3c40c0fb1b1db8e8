#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/http_server.h"
#include "support/loopback_server.h"
#include "support/tls/test_certificates.h"
#include "support/tls/tls_test_client.h"
#include "tls/tls_server_io_handler.h"

namespace kiv::test {

// An HTTP server on 127.0.0.1 with a TLS server handler, and the certificates
// its tests share (made once per test program).
class HTTPSServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete Certificates;
    Certificates = nullptr;
  }

  void SetUp() override {
    tls = NewComponent<TKvServerIOHandlerTLS>();
    tls->SetCertificateFile(Certificates->CertificateFile());
    tls->SetPrivateKeyFile(Certificates->KeyFile());
    server = NewComponent<TKvHTTPServer>();
    server->SetName("S");
    server->SetIOHandler(tls.get());
    server->OnCommandGet = [this](TKvContext& AContext, TKvHTTPRequestInfo& ARequest,
                                  TKvHTTPResponseInfo& AResponse) {
      if (handler) {
        handler(AContext, ARequest, AResponse);
      } else {
        AResponse.SetReplyText("hello");
      }
    };
  }

  void TearDown() override { server->SetActive(false); }

  // Listens on 127.0.0.1 and a port the system picks; answers the port.
  int Start() {
    port = test::ListenOnLoopback(*server);
    return port;
  }

  std::unique_ptr<TLSTestClient> Connect(const std::string& AServerName = "localhost",
                                         int AMaxVersion = 0) {
    return std::make_unique<TLSTestClient>(port, Certificates->CAFile(), AServerName, AMaxVersion);
  }

  static TestCertificates* Certificates;
  // Declared before the server, which must stop before its handler goes.
  std::unique_ptr<TKvServerIOHandlerTLS> tls;
  std::unique_ptr<TKvHTTPServer> server;
  // Runs on connection threads; set before the server starts.
  std::function<void(TKvContext&, TKvHTTPRequestInfo&, TKvHTTPResponseInfo&)> handler;
  int port = 0;
};

inline TestCertificates* HTTPSServerTest::Certificates = nullptr;

}  // namespace kiv::test
