// Runs arbitrary bytes through the whole request cycle of an HTTP server, as
// what one client sends on one connection: request reading and framing,
// parameters, cookies, Basic credentials, sessions, and a handler that echoes
// what it was sent into its response's headers, cookies and body. Besides
// crashes, hangs and leaks it checks what goes back on the wire: every
// response is one well-formed head with a body its head frames, no request
// byte makes a header line of its own, and every request the handler saw got
// exactly one answer.
//
// The cycle runs as a thread runs it (waiting for bytes) and as the event
// scheduler runs it (parked whenever it runs out of bytes, each read's bytes
// arriving apart, and whenever the client has taken what it takes of an
// answer); both must write the same bytes.
//
// Byte 0 chooses the settings (strict syntax, keep-alive, sessions), which of
// the two runs is checked in full, and how many bytes each read hands over;
// the rest is the connection's input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "http/memory_cycle.h"
#include "support/http_wire.h"

namespace {

using kiv::test::WireResponse;

// Header names the server or the handler below write; any other on the wire
// came from request bytes.
bool IsExpectedHeader(std::string_view ALine) {
  for (const char* name :
       {"Connection:", "Content-Type:", "Content-Length:", "Server:", "Set-Cookie:", "X-Echo:",
        "X-Method:", "Location:", "WWW-Authenticate:", "Date:", "Allow:"}) {
    if (ALine.substr(0, std::string_view(name).size()) == name) return true;
  }
  return false;
}

void CheckHead(const WireResponse& AResponse) {
  std::string_view head = AResponse.Head;
  const std::size_t status_end = head.find("\r\n");
  const std::string_view status = head.substr(0, status_end);
  if (status.size() < 13 || status[12] != ' ') std::abort();
  head.remove_prefix(status_end + 2);
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') std::abort();
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
    if (!IsExpectedHeader(line)) std::abort();
    head.remove_prefix(end + 2);
  }
}

}  // namespace

// Made once: building a server (its MIME table, its session store) costs far
// more than serving one input. Sessions are ended after every input.
struct TFuzzServer {
  std::unique_ptr<kiv::test::MemoryCycleServer> Server;
  int Handled = 0;
  std::vector<bool> Heads;  // per handled request: was it HEAD
};

TFuzzServer* Fuzz = nullptr;

void Echo(kiv::TKvContext&, kiv::TKvHTTPRequestInfo& request, kiv::TKvHTTPResponseInfo& response) {
  ++Fuzz->Handled;
  Fuzz->Heads.push_back(request.MethodKind() == kiv::TKvHTTPMethodKind::mkHead);
  // Everything the client controls goes back out.
  for (const std::string& param : request.ParamList()) {
    response.CustomHeaders().SetHeaderValue("X-Echo", param);
  }
  response.CustomHeaders().Add("X-Method: " + request.Method());
  if (request.ReceivedCookies().Count() > 0) {
    kiv::TKvServerCookie& cookie = response.CookiesToSet().NewServerCookie();
    cookie.SetName(request.ReceivedCookies().CookieAt(0).Name());
    cookie.SetValue(request.ReceivedCookies().CookieAt(0).Value());
  }
  if (request.DocumentPath().find("/redirect") == 0) {
    response.SetStatusCode(302);
    response.SetLocation(request.DocumentPath());
  }
  if (request.DocumentPath().find("/auth") == 0 && request.CredentialUser().empty()) {
    response.SetBasicRealm(request.QueryText());
  }
  response.SetReplyText(request.CredentialUser() + request.BodyText());
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "KVT-5:30", 1);
  Fuzz = new TFuzzServer;
  Fuzz->Server = kiv::NewComponent<kiv::test::MemoryCycleServer>();
  Fuzz->Server->SetMaximumRequestBodySize(4096);
  Fuzz->Server->SetMaximumHeaderLineCount(64);
  Fuzz->Server->SessionStore().SetSessionTimeout(60000);
  Fuzz->Server->OnCommandGet = Echo;
  Fuzz->Server->OnCommandOther = Echo;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 1) return 0;
  const std::uint8_t settings = AData[0];
  const std::string input(reinterpret_cast<const char*>(AData) + 1, ASize - 1);

  kiv::test::MemoryCycleServer& server = *Fuzz->Server;
  server.SetStrictRequestSyntax((settings & 1) != 0);
  server.SetKeepAlive((settings & 2) != 0);
  server.SetSessionState((settings & 4) != 0);
  server.SetAutoStartSession((settings & 4) != 0);
  Fuzz->Handled = 0;
  Fuzz->Heads.clear();

  const int chunk = settings >> 4;
  const bool parking = (settings & 8) != 0;
  // Parked, the client also takes the answers a few dozen bytes at a time.
  server.RoomPerPark = (chunk + 1) * 53;
  const std::string wire = server.Serve(input, chunk, parking);
  server.SessionStore().CloseAll();
  if (!server.SessionState()) {
    // Without sessions (whose keys are random) the other way of running
    // writes the same, but for the Date header's second.
    const int handled = Fuzz->Handled;
    const std::vector<bool> heads = Fuzz->Heads;
    Fuzz->Handled = 0;
    Fuzz->Heads.clear();
    const std::string other = server.Serve(input, chunk, !parking);
    if (kiv::test::WithoutDate(other) != kiv::test::WithoutDate(wire)) std::abort();
    Fuzz->Handled = handled;
    Fuzz->Heads = heads;
  }
  const auto responses = kiv::test::SplitResponses(wire, Fuzz->Heads);
  int finals = 0;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const WireResponse& response = responses[i];
    if (response.Status < 100 || response.Status > 999) std::abort();
    CheckHead(response);
    if (response.Status == 100) continue;
    ++finals;
    // A body that only the close can end must be the last thing sent.
    const bool framed = response.Head.find("\r\nContent-Length: ") != std::string::npos;
    if (!framed && i + 1 != responses.size()) std::abort();
    if (!framed && !response.Has("Connection: close")) std::abort();
  }
  // One answer per handled request, and at most one refusal after them.
  if (finals < Fuzz->Handled || finals > Fuzz->Handled + 1) std::abort();
  return 0;
}
