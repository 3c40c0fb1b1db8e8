// Drives the server side of a TLS session from fuzzer bytes through its
// in-memory record queues. The first byte picks what the bytes are and the
// second how they are cut into deliveries:
// - a client's first flight and whatever follows, straight off the wire;
// - records after a real handshake, as if a peer sent them;
// - plaintext a real client encrypts, which the server must read back
//   byte for byte until the client's close_notify.
// Besides crashes, leaks and hangs it checks that a failed session leaves no
// reason on the thread's error queue.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/tls/test_certificates.h"
#include "tls/tls_channel.h"
#include "tls/tls_context.h"
#include "tls/tls_error.h"

namespace {

using kiv::TBytes;
using kiv::TKvTLSChannel;
using kiv::TKvTLSContext;

struct Contexts {
  std::shared_ptr<const TKvTLSContext> Server;
  std::shared_ptr<const TKvTLSContext> Client;
};

const Contexts& TheContexts() {
  static const Contexts contexts = [] {
    const kiv::test::TestCertificates certificates;
    return Contexts{
        TKvTLSContext::ForServer(certificates.CertificateFile(), certificates.KeyFile()),
        TKvTLSContext::ForClient(certificates.CAFile())};
  }();
  return contexts;
}

void Require(bool ACondition) {
  if (!ACondition) std::abort();
}

void Move(TKvTLSChannel& AFrom, TKvTLSChannel& ATo) {
  const TBytes records = AFrom.TakeOutgoing();
  ATo.PutIncoming(records.data(), records.size());
}

// Plaintext the server reads now; stops at "nothing complete" or the end.
std::string Drain(TKvTLSChannel& AServer, bool& VEnded) {
  std::string text;
  std::uint8_t buffer[4096];
  for (;;) {
    const std::int32_t got = AServer.Read(buffer, sizeof buffer);
    if (got < 0) VEnded = true;
    if (got <= 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
  }
}

// Hands ABytes to the server in deliveries of ASlice bytes (all at once for 0),
// stepping the handshake or reading after each.
void Deliver(TKvTLSChannel& AServer, const std::uint8_t* AData, std::size_t ASize,
             std::size_t ASlice) {
  if (ASlice == 0) ASlice = ASize;
  bool ended = false;
  for (std::size_t at = 0; at < ASize && !ended; at += ASlice) {
    const std::size_t count = ASize - at < ASlice ? ASize - at : ASlice;
    AServer.PutIncoming(AData + at, count);
    if (AServer.Handshake()) Drain(AServer, ended);
    AServer.TakeOutgoing();
  }
}

std::unique_ptr<TKvTLSChannel> ShakenClient(TKvTLSChannel& AServer) {
  auto client = TheContexts().Client->NewClientChannel("localhost");
  for (int round = 0; round < 8; ++round) {
    const bool client_done = client->Handshake();
    Move(*client, AServer);
    const bool server_done = AServer.Handshake();
    Move(AServer, *client);
    if (client_done && server_done) return client;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 2) return 0;
  const std::uint8_t mode = AData[0] % 3;
  const std::size_t slice = AData[1];
  AData += 2;
  ASize -= 2;
  const auto server = TheContexts().Server->NewServerChannel();
  try {
    if (mode == 0) {
      Deliver(*server, AData, ASize, slice);
    } else if (mode == 1) {
      ShakenClient(*server);
      Deliver(*server, AData, ASize, slice);
    } else {
      const auto client = ShakenClient(*server);
      client->Write(AData, ASize);
      client->Shutdown();
      const TBytes records = client->TakeOutgoing();
      std::string read;
      bool ended = false;
      const std::size_t step = slice == 0 ? records.size() + 1 : slice;
      for (std::size_t at = 0; at < records.size(); at += step) {
        const std::size_t count = records.size() - at < step ? records.size() - at : step;
        server->PutIncoming(records.data() + at, count);
        read += Drain(*server, ended);
      }
      Require(ended);
      Require(read == std::string(reinterpret_cast<const char*>(AData), ASize));
    }
  } catch (const kiv::EKvTLSError&) {
    Require(ERR_peek_error() == 0);
    Require(mode != 2);
  }
  return 0;
}
