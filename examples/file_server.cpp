// Serves the files of one folder on 127.0.0.1, each with its MIME type; counts
// each visitor's requests to /visits in a session; keeps /private behind a
// password (Basic authentication, user "admin").
// Usage: file_server FOLDER [PORT [PASSWORD]]   (port 0 lets the system choose;
// without a password nobody gets into /private)
// With KIV_REDIS_URL=redis://[user:password@]host:port[/db] the sessions live in
// that Redis, so instances that share it share their visitors' counts.
#include <kiv/http/http_server.h>
#include <kiv/redis_sessions/redis_session_list.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// The regular file that the request's decoded path names inside ARoot (itself
// canonical), or nothing when there is none or the path leads out of ARoot,
// whether through ".." or through a link that points elsewhere.
std::optional<fs::path> FileInside(const fs::path& ARoot, const std::string& ADocumentPath) {
  // The system would end the name at a NUL byte, so "a.txt%00.png" would be a.txt.
  if (ADocumentPath.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  const fs::path file = fs::canonical(ARoot / fs::path(ADocumentPath).relative_path(), error);
  if (error || !fs::is_regular_file(file, error)) return std::nullopt;
  // canonical has resolved every ".." and link, so a prefix check is enough.
  const auto inside = std::mismatch(ARoot.begin(), ARoot.end(), file.begin(), file.end());
  if (inside.first != ARoot.end()) return std::nullopt;
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: file_server FOLDER [PORT [PASSWORD]]\n";
    return 2;
  }
  std::error_code error;
  const fs::path root = fs::canonical(argv[1], error);
  if (error || !fs::is_directory(root)) {
    std::cerr << "Not a folder: " << argv[1] << '\n';
    return 2;
  }
  const std::string password = argc > 3 ? argv[3] : "";

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  // Types come from a built-in table and the system's /etc/mime.types; a program
  // adds its own where both are silent.
  kiv::TKvMimeTable& types = server->ContentTypeTable();
  if (types.MimeTypeOf("notes.md") == "application/octet-stream") {
    types.AddMapping(".md", "text/markdown");
  }
  // Every request without a valid session cookie gets a new session; one idle
  // for ten minutes ends.
  server->SetSessionState(true);
  server->SetSessionTimeOut(10 * 60 * 1000);
  server->SetAutoStartSession(true);
  if (const char* url = std::getenv("KIV_REDIS_URL"); url != nullptr && *url != '\0') {
    auto store = kiv::NewComponent<kiv::TKvRedisSessionList>();
    try {
      store->SetSettings(kiv::TKvRedisSettings::FromURL(url));
    } catch (const std::exception& AError) {
      std::cerr << "KIV_REDIS_URL: " << AError.what() << '\n';
      return 2;
    }
    store->OnStoreStatus = [](bool, const std::string& AMessage) {
      std::cerr << AMessage << std::endl;
    };
    server->SetSessionStore(std::move(store));
    // Only /visits has a session: files are served while Redis is away.
    server->SetSessionPath("/visits");
  }

  server->OnCommandGet = [&root, &password](kiv::TKvContext& AContext,
                                            kiv::TKvHTTPRequestInfo& ARequest,
                                            kiv::TKvHTTPResponseInfo& AResponse) {
    const std::string& path = ARequest.DocumentPath();
    if (path == "/private") {
      if (password.empty() || ARequest.CredentialUser() != "admin" ||
          ARequest.CredentialPassword() != password) {
        AResponse.SetBasicRealm("file_server");  // answers 401 with a challenge
        return;
      }
      AResponse.SetContentType("text/plain");
      AResponse.SetReplyText("Only admin reads this.\n");
      return;
    }
    if (path == "/visits") {
      kiv::TKvHTTPSession* session = ARequest.LinkedSession();
      int visits = 1;
      if (session != nullptr) {
        // Requests of one visitor may run at once on several connections.
        kiv::TKvCriticalSection::Guard guard(session->AccessLock());
        const std::string before = session->DataList().Values("visits");
        visits = before.empty() ? 1 : std::stoi(before) + 1;
        session->DataList().SetValue("visits", std::to_string(visits));
      }
      AResponse.SetContentType("text/plain");
      AResponse.SetReplyText("Visits in this session: " + std::to_string(visits) + "\n");
      return;
    }
    const std::optional<fs::path> file = FileInside(root, path == "/" ? "/index.html" : path);
    if (!file) {
      AResponse.SetStatusCode(404);
      return;
    }
    // A response starts as text/html; cleared, the type comes from the server's
    // MIME table by the file's extension. Content-Length is the file's size.
    AResponse.SetContentType("");
    AResponse.SendFileReply(AContext, file->string());
  };

  kiv::TKvSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(argc > 2 ? std::atoi(argv[2]) : 8080);
  try {
    server->SetActive(true);
  } catch (const std::exception& AError) {
    std::cerr << "Cannot listen: " << AError.what() << '\n';
    return 1;
  }
  std::cout << "Listening on http://127.0.0.1:" << binding.Port() << "/" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  server->SetActive(false);
  return 0;
}
