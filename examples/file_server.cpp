// Serves the files of one folder on 127.0.0.1 with the library's file handler
// (types, validators, ranges, precompressed siblings, folder listings); counts
// each visitor's requests to /visits in a session; keeps /private behind a
// password (Basic authentication, user "admin").
// Usage: file_server FOLDER [PORT [PASSWORD]]   (port 0 lets the system choose;
// without a password nobody gets into /private)
// With KIV_REDIS_URL=redis://[user:password@]host:port[/db] the sessions live in
// that Redis, so instances that share it share their visitors' counts.
#include <kiv/http/file_handler.h>
#include <kiv/http/http_server.h>
#include <kiv/redis_sessions/redis_session_list.h>
#include <kiv/server/event_scheduler.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: file_server FOLDER [PORT [PASSWORD]]\n";
    return 2;
  }
  std::unique_ptr<kiv::TKvHTTPFileHandler> files;
  try {
    files = std::make_unique<kiv::TKvHTTPFileHandler>(argv[1]);
  } catch (const std::exception& AError) {
    std::cerr << AError.what() << '\n';
    return 2;
  }
  files->SetListFolders(true);
  const std::string password = argc > 3 ? argv[3] : "";

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Connections wait for their next bytes without a thread: a worker per
  // processor serves them all.
  auto scheduler = kiv::NewComponent<kiv::TKvSchedulerOfEvents>();
  auto server = kiv::NewComponent<kiv::TKvHTTPServer>();
  server->SetScheduler(scheduler.get());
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

  server->OnCommandGet = [&files, &password](kiv::TKvContext& AContext,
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
    files->CommandGet(AContext, ARequest, AResponse);
  };

  // PUT, DELETE and the rest: 405 with the methods the files allow.
  server->OnCommandOther = server->OnCommandGet;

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
