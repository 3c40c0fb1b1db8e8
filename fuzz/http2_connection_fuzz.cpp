// Runs arbitrary bytes through an HTTP/2 connection of an HTTP server, after
// the client's preface: frame reading, header blocks, flow control, stream
// states and their limits, and each stream served by a handler that echoes
// what it was sent. Besides crashes, hangs and leaks it checks that what goes
// back on the wire is a sequence of whole frames.
//
// Byte 0 chooses how the bytes arrive (how many per read, and whether the
// connection parks between them as under the event scheduler); the rest
// follows the preface.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/memory_cycle.h"
#include "http2/client_frames.h"
#include "http2/http2_connection.h"

namespace {

kiv::test::MemoryCycleServer* Server = nullptr;

void Echo(kiv::TKvContext&, kiv::TKvHTTPRequestInfo& request, kiv::TKvHTTPResponseInfo& response) {
  for (const std::string& param : request.ParamList()) {
    response.CustomHeaders().SetHeaderValue("X-Echo", param);
  }
  response.SetReplyText(request.Method() + request.DocumentPath() + request.BodyText());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Server = kiv::NewComponent<kiv::test::MemoryCycleServer>().release();
  Server->SetMaximumRequestBodySize(4096);
  Server->SetMaximumHeaderSize(2048);
  Server->OnCommandGet = Echo;
  Server->OnCommandOther = Echo;
  kiv::EnableHTTP2(*Server);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 1) return 0;
  const std::uint8_t settings = AData[0];
  const std::string input =
      kiv::test::Preface() + std::string(reinterpret_cast<const char*>(AData) + 1, ASize - 1);
  const int chunk = settings >> 4;
  const bool parking = (settings & 8) != 0;
  const std::string wire = Server->Serve(input, chunk, parking);
  if (kiv::test::ReadServerFrames(wire).Malformed) std::abort();
  return 0;
}
