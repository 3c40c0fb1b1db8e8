#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/access_log.h"
#include "http/file_handler.h"
#include "http/http_server.h"
#include "net/socket_activation.h"
#include "tls/password_file.h"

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
  // The server's time limits in milliseconds (0: off), its connection cap (0:
  // none) and how long a stop lets requests in progress finish.
  std::int32_t HeaderTimeout = 20000;
  std::int32_t BodyTimeout = 20000;
  std::int32_t IdleTimeout = 10000;
  std::int32_t SendTimeout = 20000;
  std::int32_t MaxConnections = 0;
  std::int32_t DrainTimeout = 10000;
  // Not owned: the caller's, open, and it outlives the server. Every answer
  // goes to it when there is one.
  TKvHTTPAccessLog* AccessLog = nullptr;
  // Raised for every answer too, beside the access log (the window's list).
  TKvHTTPAccessEvent OnAccess;
  // Finished connection threads kept for the next connections; 0 keeps none
  // and gives every connection a new thread.
  std::int32_t ThreadPoolSize = 0;
  // Not 0: worker threads serve every connection, and connections that wait
  // for their client hold none (the event scheduler): that many, or one per
  // processor below 0. 0: a thread per connection.
  std::int32_t Workers = 0;
  // Serves HTTP/2 too: to a client that opens with its preface, and over TLS
  // to one whose handshake agrees on it (the TLS handler then offers it).
  bool HTTP2 = false;
  // Serves this folder's files in place of the greeting (--root); none keeps
  // the greeting. Shared with the server's handlers, which keep it alive.
  std::shared_ptr<TKvHTTPFileHandler> Files;
  // How a folder is shared (--list-folders, --allow-upload, --auth-file), by
  // --root and by the window's folder alike. The password file is shared with
  // the file handlers, which keep it alive.
  bool ListFolders = false;
  bool AllowUpload = false;
  std::shared_ptr<const TKvPasswordFile> Passwords;
  // A shared folder's text answers are compressed for clients that accept it
  // (gzip, brotli) unless --no-compress turns it off.
  bool Compress = true;
};

// A handler for AFolder shared as ASettings say; raises EKvException naming
// the folder when it cannot be opened as one.
std::shared_ptr<TKvHTTPFileHandler> ShareFolder(const std::string& AFolder,
                                                const TKvServerSettings& ASettings);
// The folder's handler answers every request of the server and takes its bodies.
void InstallFileHandler(TKvHTTPServer& AServer, std::shared_ptr<TKvHTTPFileHandler> AFiles);

// Sets the settings on the server; meant for an inactive server. A worker count
// other than 0 gives the server an event scheduler, else a pool size above 0 a
// thread-pool scheduler; the server owns either. Files replace the server's
// command handlers with the file handler's (InstallFileHandler).
void ApplyServerSettings(TKvHTTPServer& AServer, const TKvServerSettings& ASettings);

// Raises the soft limit of open descriptors to the hard one, as servers do, and
// answers the limit now in force.
std::int64_t RaiseDescriptorLimit();
// The connection cap for a descriptor limit: what it leaves after the
// descriptors the program holds besides its connections.
std::int32_t ConnectionCapFor(std::int64_t ADescriptorLimit);

// A byte count as typed: decimal digits, optionally followed by K, M or G
// (binary multiples, either letter case). False for anything else, or beyond
// 64 bits.
bool ParseByteSize(const std::string& AText, std::int64_t& VBytes);

// Unix socket files the program listens on besides (or instead of) its port
// (--listen unix:PATH), made with Mode (--listen-mode).
struct TKvUnixSockets {
  std::vector<std::string> Paths;
  std::uint32_t Mode = 0660;
};

// Converts the port text with the platform's integer conversion (EConvertError
// "'%s' is not a valid integer value"), sets DefaultPort to it, empties Bindings
// so that the activation makes the default bindings anew on that port, adds a
// binding for each Unix socket, and sets Active. Without a port text only the
// Unix sockets listen. A failing step leaves the later ones undone and the
// server inactive.
void StartListening(TKvHTTPServer& AServer, const std::optional<std::string>& APortText,
                    const TKvUnixSockets& AUnixSockets = {});

// Serves the listening sockets this process inherited (from the service
// manager, or from the process it takes over from) instead of binding any:
// one binding each, in their order. Raises EKvException naming a descriptor
// that is not a listening socket.
void StartInherited(TKvHTTPServer& AServer, const std::vector<TKvPassedDescriptor>& ASockets);

// "address:port" of every binding, IPv6 addresses in brackets, Unix sockets as
// "unix:PATH".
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
