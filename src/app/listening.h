#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/http_server.h"

// Starting the program's server on a port the operator typed, shared by the
// window's Start button and the headless mode, and the text shown when that fails.
namespace kiv {

// What the command line sets on the program's server besides the port: the
// same for the window and the headless mode.
struct TKvServerSettings {
  // Not owned: the caller's, and it outlives the server. A TLS one serves
  // HTTPS; none leaves the server's own plain TCP handler.
  TKvServerIOHandler* IOHandler = nullptr;
  bool KeepAlive = false;
  // The program refuses malformed requests; --lenient reads them as the
  // library does by default.
  bool StrictRequestSyntax = true;
  std::int64_t MaximumRequestBodySize = KvDefaultMaxRequestBodySize;
  std::int32_t MaximumHeaderSize = KvDefaultMaxRequestHeadSize;
  // Finished connection threads kept for the next connections; 0 keeps none
  // and gives every connection a new thread.
  std::int32_t ThreadPoolSize = 0;
};

// Sets the settings on the server; meant for an inactive server. A pool size
// above 0 gives the server a thread-pool scheduler that the server owns.
void ApplyServerSettings(TKvHTTPServer& AServer, const TKvServerSettings& ASettings);

// A byte count as typed: decimal digits, optionally followed by K, M or G
// (binary multiples, either letter case). False for anything else, or beyond
// 64 bits.
bool ParseByteSize(const std::string& AText, std::int64_t& VBytes);

// Converts the port text with the platform's integer conversion (EConvertError
// "'%s' is not a valid integer value"), sets DefaultPort to it, empties Bindings
// so that the activation makes the default bindings anew on that port, and sets
// Active. A failing step leaves the later ones undone and the server inactive.
void StartListening(TKvHTTPServer& AServer, const std::string& APortText);

// "address:port" of every binding, IPv6 addresses in brackets.
std::vector<std::string> ListeningAddresses(TKvHTTPServer& AServer);

// Whether this process may bind ports below the system's unprivileged start.
struct TKvPortPrivileges {
  int UnprivilegedPortStart = 1024;
  bool MayBindLowPorts = false;
};

// From /proc/sys/net/ipv4/ip_unprivileged_port_start (1024 when unreadable) and
// CAP_NET_BIND_SERVICE in the effective capabilities (an effective uid of 0 when
// those cannot be read).
TKvPortPrivileges SystemPortPrivileges();

// The text shown for a failed start: the exception's message as it is, then,
// when the port text names a port below the unprivileged start that this process
// may not bind, a second line saying that such ports need privileges.
std::string StartFailureText(const std::string& AMessage, const std::string& APortText,
                             const TKvPortPrivileges& APrivileges);

}  // namespace kiv
