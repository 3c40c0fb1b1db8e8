/*
 * Turns the program's server settings into the configuration of a TKvHTTPServer and starts it,
 * either on ports and Unix sockets or on descriptors inherited from another process.
 * ApplyServerSettings must run before StartListening or StartInherited, since both end by
 * activating the server. ListeningAddresses then reads back the bindings in their order, and
 * StartFailureText, given SystemPortPrivileges, explains a failed start.
 */
#include "app/listening.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string_view>

#include "core/exceptions.h"
#include "core/system_services.h"
#include "http2/http2_connection.h"
#include "server/event_scheduler.h"
#include "server/scheduler.h"
#include "tls/tls_server_io_handler.h"

namespace kiv {

namespace {

// The bit of CAP_NET_BIND_SERVICE in a Linux capability mask.
constexpr int kCapNetBindService = 10;

// The effective capability set from /proc/self/status; false when unreadable.
bool ReadEffectiveCapabilities(unsigned long long& VCapabilities) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Only the line that starts with "CapEff:" counts; substr(7) drops that prefix, leaving the
    // hexadecimal mask.
    if (line.rfind("CapEff:", 0) != 0) continue;
    try {
      VCapabilities = std::stoull(line.substr(7), nullptr, 16);
      return true;
    } catch (const std::exception&) {
      // A CapEff line that does not parse is treated as unreadable, so the caller falls back to
      // the effective user id.
      return false;
    }
  }
  return false;
}

// The shortest text of an IPv6 address ("::" for all addresses).
std::string CompactIPv6(const std::string& AAddress) {
  in6_addr address{};
  char text[INET6_ADDRSTRLEN] = {};
  // The round trip through the binary form shortens the text, for example "0:0:0:0:0:0:0:1"
  // becomes "::1". Text that does not parse is returned as given.
  if (inet_pton(AF_INET6, AAddress.c_str(), &address) != 1 ||
      inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) {
    return AAddress;
  }
  return text;
}

// The event scheduler with Workers, else a pool with ThreadPoolSize, else the
// server's own thread per connection. Named as the server's implicit scheduler
// would be; its threads carry the name.
void ApplyScheduler(TKvHTTPServer& AServer, const TKvServerSettings& ASettings) {
  if (ASettings.Workers != 0) {
    // An event scheduler the server already has is reused, so applying the settings again only
    // changes its worker count.
    auto* engine = dynamic_cast<TKvSchedulerOfEvents*>(AServer.Scheduler());
    if (engine == nullptr) {
      engine = NewOwnedComponent<TKvSchedulerOfEvents>(&AServer);
      engine->SetName(AServer.Name() + "Scheduler");
      AServer.SetScheduler(engine);
    }
    engine->SetWorkerCount(ASettings.Workers);
    return;
  }
  auto* pool = dynamic_cast<TKvSchedulerOfThreadPool*>(AServer.Scheduler());
  // A pool is made only for a positive size, but an existing pool is still given the size, even
  // zero.
  if (pool == nullptr && ASettings.ThreadPoolSize > 0) {
    pool = NewOwnedComponent<TKvSchedulerOfThreadPool>(&AServer);
    pool->SetName(AServer.Name() + "Scheduler");
    AServer.SetScheduler(pool);
  }
  if (pool != nullptr) pool->SetPoolSize(ASettings.ThreadPoolSize);
}

}  // namespace

void ApplyServerSettings(TKvHTTPServer& AServer, const TKvServerSettings& ASettings) {
  AServer.SetIOHandler(ASettings.IOHandler);
  AServer.SetKeepAlive(ASettings.KeepAlive);
  AServer.SetStrictRequestSyntax(ASettings.StrictRequestSyntax);
  AServer.SetMaximumRequestBodySize(ASettings.MaximumRequestBodySize);
  AServer.SetMaximumHeaderSize(ASettings.MaximumHeaderSize);
  AServer.SetHeaderTimeout(ASettings.HeaderTimeout);
  AServer.SetBodyTimeout(ASettings.BodyTimeout);
  AServer.SetIdleTimeout(ASettings.IdleTimeout);
  AServer.SetSendTimeout(ASettings.SendTimeout);
  AServer.SetMaxConnections(ASettings.MaxConnections);
  TKvHTTPAccessLog* log = ASettings.AccessLog;
  if (log == nullptr) {
    AServer.OnAccess = ASettings.OnAccess;
  } else {
    // The log is written before any OnAccess from the settings, and both see the same record.
    AServer.OnAccess = [log, also = ASettings.OnAccess](TKvContext& AContext,
                                                        const TKvHTTPAccessRecord& ARecord) {
      log->Write(ARecord);
      if (also) also(AContext, ARecord);
    };
  }
  ApplyScheduler(AServer, ASettings);
  TKvCompressionSettings compression;
  // Compression is only enabled when folder files are served.
  compression.Enabled = ASettings.Files != nullptr && ASettings.Compress;
  AServer.SetCompression(compression);
  if (ASettings.HTTP2) {
    EnableHTTP2(AServer);
  } else {
    // With HTTP/2 off, the hand-over is cleared, so a server configured earlier with HTTP/2 no
    // longer upgrades.
    AServer.SetHTTP2Handover({});
  }
  if (auto* tls = dynamic_cast<TKvServerIOHandlerTLS*>(ASettings.IOHandler)) {
    tls->SetOfferHTTP2(ASettings.HTTP2);
  }
  // Installed last, the file handler replaces any OnCommandGet set on the server before this call.
  if (ASettings.Files) InstallFileHandler(AServer, ASettings.Files);
}

std::shared_ptr<TKvHTTPFileHandler> ShareFolder(const std::string& AFolder,
                                                const TKvServerSettings& ASettings) {
  auto files = std::make_shared<TKvHTTPFileHandler>(AFolder);
  files->SetListFolders(ASettings.ListFolders);
  files->SetAllowUpload(ASettings.AllowUpload);
  if (ASettings.Passwords) {
    // The lambda holds its own reference to Passwords, so the checker stays alive as long as the
    // handler.
    files->OnCheckCredentials = [passwords = ASettings.Passwords](const std::string& AUser,
                                                                  const std::string& APassword) {
      return passwords->Check(AUser, APassword);
    };
  }
  return files;
}

void InstallFileHandler(TKvHTTPServer& AServer, std::shared_ptr<TKvHTTPFileHandler> AFiles) {
  // Each lambda holds a share of AFiles. OnCommandOther gets the same function, so every method
  // goes to CommandGet.
  AServer.OnCommandGet = [AFiles](TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                  TKvHTTPResponseInfo& AResponseInfo) {
    AFiles->CommandGet(AContext, ARequestInfo, AResponseInfo);
  };
  AServer.OnCommandOther = AServer.OnCommandGet;
  AServer.OnCreateBodyStream = [AFiles](TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                        std::unique_ptr<rtl::Stream>& VStream) {
    AFiles->CreateBodyStream(AContext, ARequestInfo, VStream);
  };
}

std::int64_t RaiseDescriptorLimit() {
  rlimit limit{};
  // When the limits cannot be read, 1024 is assumed.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Only the soft limit is raised, up to the hard one. If that fails, the old soft limit is
    // reported.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit is reported as the largest int32.
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::int32_t>::max()
                                         : static_cast<std::int64_t>(limit.rlim_cur);
}

std::int32_t ConnectionCapFor(std::int64_t ADescriptorLimit) {
  // Listening sockets, the access log, the standard streams and the files a
  // handler opens for an answer.
  constexpr std::int64_t kReserved = 64;
  // For example, a limit of 1024 gives 960 connections, and a limit of 50 gives the floor of 16.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      ADescriptorLimit - kReserved, 16, std::numeric_limits<std::int32_t>::max()));
}

bool ParseByteSize(const std::string& AText, std::int64_t& VBytes) {
  std::string_view digits = AText;
  int shift = 0;
  if (!digits.empty()) {
    // One trailing k, m or g (either case) multiplies by 2^10, 2^20 or 2^30. Any other last
    // character is left for the digit check.
    switch (digits.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  // Empty text, or a suffix alone such as "K", is refused.
  if (digits.empty()) return false;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const char c : digits) {
    // Anything but a digit, including a sign, is refused, and so is a value whose next step would
    // pass int64's maximum.
    if (c < '0' || c > '9' || value > (kMax - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  // Checks that the shift cannot overflow. For example, "4K" gives 4 << 10 = 4096.
  if (value > (kMax >> shift)) return false;
  VBytes = value << shift;
  return true;
}

void StartListening(TKvHTTPServer& AServer, const std::optional<std::string>& APortText,
                    const TKvUnixSockets& AUnixSockets) {
  if (APortText) AServer.SetDefaultPort(TKvSysLinux::StrToInt(*APortText));
  AServer.Bindings().Clear();
  if (!AUnixSockets.Paths.empty()) {
    // With Unix sockets, TCP bindings on the default port are added only when a port text was
    // given. Without Unix sockets, the cleared bindings are left to SetActive.
    if (APortText) AServer.AddDefaultBindings();
    for (const std::string& path : AUnixSockets.Paths) {
      TKvSocketHandle& binding = AServer.Bindings().AddBinding();
      binding.SetIPVersion(TKvIPVersion::Kv_Unix);
      binding.SetIP(path);
      binding.SetPort(0);
      binding.SetFileMode(AUnixSockets.Mode);
    }
  }
  AServer.SetActive(true);
}

void StartInherited(TKvHTTPServer& AServer, const std::vector<TKvPassedDescriptor>& ASockets) {
  AServer.Bindings().Clear();
  for (const TKvPassedDescriptor& socket : ASockets) {
    // One binding per descriptor, in the given order, which ReportServing relies on to pair
    // sockets with bindings.
    TKvSocketHandle& binding = AServer.Bindings().AddBinding();
    const auto refuse = [&socket](const std::string& AWhy) {
      EKvException::RaiseNew("The inherited descriptor " + std::to_string(socket.Descriptor) +
                             " (" + socket.Name + ") " + AWhy);
    };
    try {
      binding.AdoptInheritedSocket(socket.Descriptor);
    } catch (const std::exception& error) {
      refuse(std::string("cannot be served: ") + error.what());
    }
    // refuse raises an exception, so the first unusable descriptor stops the start before
    // SetActive.
    if (!binding.IsListening()) refuse("is not a listening socket");
  }
  AServer.SetActive(true);
}

std::vector<std::string> ListeningAddresses(TKvHTTPServer& AServer) {
  std::vector<std::string> addresses;
  TKvSocketHandles& bindings = AServer.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    const TKvSocketHandle& binding = bindings.Items(i);
    const std::string port = std::to_string(binding.Port());
    if (binding.IPVersion() == TKvIPVersion::Kv_Unix) {
      // A Unix binding shows its path; an IPv6 one is bracketed so its colons stay apart from the
      // port.
      addresses.push_back("unix:" + binding.IP());
    } else if (binding.IPVersion() == TKvIPVersion::Kv_IPv6) {
      addresses.push_back("[" + CompactIPv6(binding.IP()) + "]:" + port);
    } else {
      addresses.push_back(binding.IP() + ":" + port);
    }
  }
  return addresses;
}

TKvPortPrivileges SystemPortPrivileges() {
  TKvPortPrivileges privileges;
  std::ifstream start_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 0;
  // An unreadable file leaves UnprivilegedPortStart at its default.
  if (start_file >> start) privileges.UnprivilegedPortStart = start;
  unsigned long long capabilities = 0;
  if (ReadEffectiveCapabilities(capabilities)) {
    privileges.MayBindLowPorts = ((capabilities >> kCapNetBindService) & 1U) != 0;
  } else {
    // Without readable capabilities, only root is taken to bind low ports.
    privileges.MayBindLowPorts = geteuid() == 0;
  }
  return privileges;
}

std::string StartFailureText(const std::string& AMessage, const std::string& APortText,
                             const TKvPortPrivileges& APrivileges) {
  std::int32_t port = 0;
  // For example, port text "80" with a start of 1024 and no privilege adds the hint. Text that is
  // not a positive number leaves the message as it is.
  if (!APrivileges.MayBindLowPorts && rtl::TryStrToInt(APortText, port) && port > 0 &&
      port < APrivileges.UnprivilegedPortStart) {
    return AMessage + "\n" +
           TKvSysLinux::FormatEnglish(
               "Ports below %d need privileges on this system (root or CAP_NET_BIND_SERVICE).",
               APrivileges.UnprivilegedPortStart);
  }
  return AMessage;
}

}  // namespace kiv
