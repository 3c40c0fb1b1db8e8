/*
 * Tests TKvTLSChannel with a client channel and a server channel joined in memory. Pump hands each
 * side's queued records to the other until both are quiet, and ShakeHands alternates Handshake
 * calls with pumping for up to 8 rounds. The suite makes one set of certificates and one server
 * context and one client context, shared by all its tests. The cases cover both TLS versions, ALPN
 * choice, SNI, refused hellos, renegotiation and a ClientHello cut at each offset.
 */
#include "tls/tls_channel.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <memory>
#include <string>

#include "support/tls/test_certificates.h"
#include "tls/tls_context.h"
#include "tls/tls_error.h"

namespace kiv {
namespace {

// Moves records between two channels until neither has anything for the other.
void Pump(TKvTLSChannel& AOne, TKvTLSChannel& AOther) {
  while (AOne.HasOutgoing() || AOther.HasOutgoing()) {
    const TBytes there = AOne.TakeOutgoing();
    AOther.PutIncoming(there.data(), there.size());
    const TBytes back = AOther.TakeOutgoing();
    AOne.PutIncoming(back.data(), back.size());
  }
}

bool ShakeHands(TKvTLSChannel& AClient, TKvTLSChannel& AServer) {
  // Eight rounds bound the loop, so a handshake that stalls on either side fails instead of
  // spinning.
  for (int round = 0; round < 8; ++round) {
    const bool client = AClient.Handshake();
    Pump(AClient, AServer);
    const bool server = AServer.Handshake();
    Pump(AClient, AServer);
    // Both sides must report done, because the client can finish before the server has read the
    // client's last flight.
    if (client && server) return true;
  }
  return false;
}

std::string ReadText(TKvTLSChannel& AChannel) {
  std::uint8_t buffer[256];
  const std::int32_t got = AChannel.Read(buffer, sizeof buffer);
  // A read answering 0 (nothing yet) or -1 (the end) gives an empty text.
  return got > 0 ? std::string(buffer, buffer + got) : std::string();
}

void WriteText(TKvTLSChannel& AChannel, const std::string& AText) {
  AChannel.Write(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size());
}

class TLSChannelTest : public ::testing::Test {
 protected:
  // The contexts are built once from the shared certificates, and the teardown releases them
  // before the certificate folder is removed.
  static void SetUpTestSuite() {
    Certificates = new test::TestCertificates();
    Server = TKvTLSContext::ForServer(Certificates->CertificateFile(), Certificates->KeyFile());
    Client = TKvTLSContext::ForClient(Certificates->CAFile());
  }
  static void TearDownTestSuite() {
    Server.reset();
    Client.reset();
    delete Certificates;
  }

  static test::TestCertificates* Certificates;
  static std::shared_ptr<const TKvTLSContext> Server;
  static std::shared_ptr<const TKvTLSContext> Client;
};

test::TestCertificates* TLSChannelTest::Certificates = nullptr;
std::shared_ptr<const TKvTLSContext> TLSChannelTest::Server;
std::shared_ptr<const TKvTLSContext> TLSChannelTest::Client;

TEST_F(TLSChannelTest, BothVersionsAgreeOnHTTP11AndServerNameAndCarryDataUntilCloseNotify) {
  // Each version gets its own fresh pair of channels.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    const auto client = Client->NewClientChannel("localhost");
    const auto server = Server->NewServerChannel();
    // Capping only the client's maximum makes the pair settle on that version.
    SSL_set_max_proto_version(client->Session(), version);
    ASSERT_TRUE(ShakeHands(*client, *server));

    EXPECT_EQ(server->Protocol(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
    EXPECT_EQ(server->ApplicationProtocol(), "http/1.1");
    EXPECT_EQ(client->ApplicationProtocol(), "http/1.1");
    EXPECT_EQ(server->ServerName(), "localhost");
    EXPECT_FALSE(server->CipherName().empty());

    WriteText(*client, "GET / HTTP/1.1\r\n\r\n");
    Pump(*client, *server);
    EXPECT_EQ(ReadText(*server), "GET / HTTP/1.1\r\n\r\n");
    WriteText(*server, "HTTP/1.1 200 OK\r\n\r\n");
    Pump(*client, *server);
    EXPECT_EQ(ReadText(*client), "HTTP/1.1 200 OK\r\n\r\n");

    std::uint8_t byte = 0;
    EXPECT_EQ(server->Read(&byte, 1), 0) << "nothing more has come";
    client->Shutdown();
    Pump(*client, *server);
    EXPECT_EQ(server->Read(&byte, 1), -1) << "close_notify reads as the end";
  }
}

// A server that offers HTTP/2 agrees on it whenever the client offers it,
// whatever its place in the client's list; otherwise on HTTP/1.1, as a
// server that does not offer it always does.
TEST_F(TLSChannelTest, AServerOfferingHTTP2AgreesOnH2WhenTheClientOffersIt) {
  // The extra true argument makes this server offer HTTP/2.
  const auto h2_server =
      TKvTLSContext::ForServer(Certificates->CertificateFile(), Certificates->KeyFile(), true);
  const struct {
    const TKvTLSContext* Server;
    std::string Offer;  // ALPN's wire form
    const char* Agreed;
  } rows[] = {
      {h2_server.get(), std::string("\x02h2\x08http/1.1"), "h2"},
      {h2_server.get(), std::string("\x08http/1.1\x02h2"), "h2"},
      {h2_server.get(), std::string("\x08http/1.1"), "http/1.1"},
      {Server.get(), std::string("\x02h2\x08http/1.1"), "http/1.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Agreed);
    const auto client = Client->NewClientChannel("localhost");
    // Replaces the client channel's own ALPN offer with the row's offer.
    SSL_set_alpn_protos(client->Session(), reinterpret_cast<const unsigned char*>(row.Offer.data()),
                        static_cast<unsigned int>(row.Offer.size()));
    const auto server = row.Server->NewServerChannel();
    ASSERT_TRUE(ShakeHands(*client, *server));
    EXPECT_EQ(server->ApplicationProtocol(), row.Agreed);
    EXPECT_EQ(client->ApplicationProtocol(), row.Agreed);
  }
}

TEST_F(TLSChannelTest, AClientAskingForAnIPAddressSendsNoServerName) {
  const auto client = Client->NewClientChannel("127.0.0.1");
  const auto server = Server->NewServerChannel();
  ASSERT_TRUE(ShakeHands(*client, *server)) << "the certificate names 127.0.0.1";
  EXPECT_EQ(server->ServerName(), "");
}

// Each row makes the first bytes a server sees from a client that it must refuse.
struct RefusedHello {
  const char* Name;
  std::function<TBytes()> FirstFlight;
  // Text that the server's exception must contain; an empty text accepts any message.
  const char* ServerReason;
  bool Alerted;  // a peer that does not speak TLS gets no alert
};

TEST_F(TLSChannelTest, RefusedHandshakesRaiseOpenSSLsReasonAlertThePeerAndLeaveNoQueuedError) {
  // Each row's hello comes from a fresh client channel prepared by ASetUp: one Handshake step
  // queues its ClientHello, and TakeOutgoing hands it back unsent.
  const auto hello_from = [](const std::function<void(SSL*)>& ASetUp) {
    return [ASetUp] {
      const auto client = Client->NewClientChannel("localhost");
      ASetUp(client->Session());
      client->Handshake();
      return client->TakeOutgoing();
    };
  };
  // The first two rows are real TLS hellos, so the server answers them with an alert; plain HTTP
  // and the repeated bytes get none.
  const RefusedHello rows[] = {
      {"TLS 1.1 at most", hello_from([](SSL* ASession) {
         // The client's own policy would not even offer 1.1 otherwise.
         SSL_set_security_level(ASession, 0);
         SSL_set_cipher_list(ASession, "DEFAULT:@SECLEVEL=0");
         SSL_set_min_proto_version(ASession, TLS1_VERSION);
         SSL_set_max_proto_version(ASession, TLS1_1_VERSION);
       }),
       "unsupported protocol", true},
      {"ALPN without http/1.1", hello_from([](SSL* ASession) {
         static const unsigned char h2[] = {2, 'h', '2'};
         SSL_set_alpn_protos(ASession, h2, sizeof h2);
       }),
       "no application protocol", true},
      {"plain HTTP",
       [] {
         const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
         return TBytes(request.begin(), request.end());
       },
       "http request", false},
      {"random bytes", [] { return TBytes(300, 0x16); }, "", false},
  };
  for (const RefusedHello& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto server = Server->NewServerChannel();
    const TBytes hello = row.FirstFlight();
    server->PutIncoming(hello.data(), hello.size());
    try {
      server->Handshake();
      ADD_FAILURE() << "the handshake went on";
    } catch (const EKvTLSError& e) {
      // Checks for the fixed prefix and for OpenSSL's reason; the last row's reason is empty, and
      // every message contains the empty text.
      EXPECT_NE(e.Message().find(row.ServerReason), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find("TLS handshake failed: "), std::string::npos) << e.Message();
    }
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the reasons went into the exception";
    EXPECT_TRUE(server->Failed());
    EXPECT_EQ(server->HasOutgoing(), row.Alerted) << "an alert for the peer";
    // A failed channel stays failed, so a second Handshake throws again.
    EXPECT_THROW(server->Handshake(), EKvTLSError);
  }

  // The next session on this thread starts clean.
  const auto client = Client->NewClientChannel("localhost");
  const auto server = Server->NewServerChannel();
  EXPECT_TRUE(ShakeHands(*client, *server));
}

TEST_F(TLSChannelTest, ARenegotiationIsRefused) {
  // A client of our own refuses to renegotiate itself; this one would.
  TKvSSLContext raw(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(raw.get(), SSL_VERIFY_NONE, nullptr);
  TKvTLSChannel client{TKvSSL(SSL_new(raw.get()))};
  SSL_set_connect_state(client.Session());
  // Capped at TLS 1.2, because TLS 1.3 has no renegotiation.
  SSL_set_max_proto_version(client.Session(), TLS1_2_VERSION);
  const auto server = Server->NewServerChannel();
  ASSERT_TRUE(ShakeHands(client, *server));

  // SSL_renegotiate only schedules the renegotiation; SSL_do_handshake then queues the new
  // ClientHello, which Pump delivers.
  ASSERT_EQ(SSL_renegotiate(client.Session()), 1);
  SSL_do_handshake(client.Session());
  Pump(client, *server);
  std::uint8_t byte = 0;
  // The server's Read handles the request and answers 0 with no data; the next Pump carries the
  // server's reply back to the client.
  EXPECT_EQ(server->Read(&byte, 1), 0);
  Pump(client, *server);
  EXPECT_LE(SSL_do_handshake(client.Session()), 0) << "the renegotiation does not complete";
  // The taken error text must mention the refusal, and the server must count no renegotiation.
  EXPECT_NE(TakeTLSErrorText().find("no renegotiation"), std::string::npos);
  EXPECT_EQ(SSL_num_renegotiations(server->Session()), 0);
}

TEST_F(TLSChannelTest, AClientHelloSplitAtEveryOffsetIsReadAlike) {
  const auto client = Client->NewClientChannel("localhost");
  client->Handshake();
  const TBytes hello = client->TakeOutgoing();
  ASSERT_GT(hello.size(), 100U);
  // Tries each cut from 1 byte to one short of the whole hello: the first part alone must neither
  // finish the handshake nor make the server send anything, and the rest must produce the server's
  // first flight.
  for (std::size_t split = 1; split < hello.size(); ++split) {
    const auto server = Server->NewServerChannel();
    server->PutIncoming(hello.data(), split);
    ASSERT_FALSE(server->Handshake()) << split;
    ASSERT_FALSE(server->HasOutgoing()) << split;
    server->PutIncoming(hello.data() + split, hello.size() - split);
    ASSERT_FALSE(server->Handshake()) << split;
    ASSERT_TRUE(server->HasOutgoing()) << "the server's flight after " << split;
  }
}

}  // namespace
}  // namespace kiv
