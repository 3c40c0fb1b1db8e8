/*
 * Reads the command line and then runs one of four modes: password hashing, headless serving, a
 * window screenshot, or the interactive window. Every option is checked and copied into one
 * TKvServerSettings before anything listens. The TLS certificate, the password file, the --root
 * folder and the access log are opened up front, so a bad value ends the program with status 1,
 * and usage errors end it with status 2 and the help text. Headless runs go to RunHeadless with
 * the signal descriptor. Otherwise a QApplication and TfrmKivServer are built, and the settings
 * are handed to the window before the command-line fields override the remembered ones.
 */
#include "app/program.h"

#include <QApplication>
#include <QCheckBox>
#include <QCommandLineParser>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include <signal.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/hand_over.h"
#include "app/headless.h"
#include "app/listening.h"
#include "app/main_window.h"
#include "core/version.h"
#include "runtime/component.h"
#include "tls/password_hash.h"
#include "tls/tls_server_io_handler.h"

namespace kiv {

namespace {

// Any one of the three variables being set and non-empty counts as a display. An explicit
// QT_QPA_PLATFORM such as offscreen counts too.
bool HasDisplay() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// "unix:PATH" into VPath: a path that fits a Unix socket address.
bool ParseUnixListen(const std::string& AText, std::string& VPath) {
  constexpr std::string_view kPrefix = "unix:";
  // The room of a Unix socket address, less its ending NUL.
  constexpr std::size_t kLongestPath = sizeof(sockaddr_un::sun_path) - 1;
  // Refuses text without the prefix, a bare "unix:", and paths too long for sun_path (on Linux
  // that field is 108 bytes, so at most 107). For example, "unix:/run/kiv.sock" gives
  // "/run/kiv.sock".
  if (!AText.starts_with(kPrefix) || AText.size() == kPrefix.size() ||
      AText.size() - kPrefix.size() > kLongestPath) {
    return false;
  }
  VPath = AText.substr(kPrefix.size());
  return true;
}

}  // namespace

// Returns 0 after writing one hash line, or 2 when the line read is empty. Only the first line of
// input is used.
int PrintPasswordHash(std::istream& AIn, std::ostream& AOut, std::ostream& AErr) {
  // A password typed at a terminal is not shown.
  const bool terminal = &AIn == &std::cin && isatty(STDIN_FILENO) == 1;
  termios saved{};
  // When tcgetattr fails, echo stays on and no prompt is written.
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    AErr << "Password: " << std::flush;
  }
  std::string password;
  std::getline(AIn, password);
  if (terminal) {
    // Restores the saved modes and ends the prompt line, because the Enter key was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    AErr << std::endl;
  }
  // Drops a carriage return, so a password piped from a CRLF file hashes the same as one typed.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    AErr << "kiv-server: no password on standard input.\n";
    return 2;
  }
  AOut << HashPassword(password) << std::endl;
  return 0;
}

int RunKivServer(int argc, char** argv) {
  // Taken before any thread starts: the variables leave the environment.
  TKvInheritance inherited;
  try {
    // A failure here ends the program with status 1 before any option is read.
    inherited = TakeInheritance();
  } catch (const std::exception& error) {
    std::cerr << "kiv-server: " << error.what() << "\n";
    return 1;
  }

  // An upload written past the file-size limit (ulimit -f) then fails with
  // EFBIG and is refused, instead of the signal ending the program.
  signal(SIGXFSZ, SIG_IGN);
  // Standard output or error read by a pipe whose reader has gone (a log
  // shipper that restarted, `| head`) fails the write instead of ending the
  // program: the access log reports it, and status lines are lost.
  signal(SIGPIPE, SIG_IGN);
  // The main thread keeps its name: on Linux it is the process's name, the one
  // that ps, top and pkill show, and "kiv-server" tells more there than "Main".
  QCoreApplication::setApplicationName(QStringLiteral("kiv-server"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(KvVersion));
  // Ties the window to the installed desktop entry (its name and icon).
  QGuiApplication::setDesktopFileName(QStringLiteral("kiv-server"));

  // Parsed before any application object exists: which one to make depends on
  // the options, and the window needs a display.
  QStringList arguments;
  // argv[0] is included because QCommandLineParser::parse treats the first entry as the executable
  // and skips it.
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Web Server: answers every HEAD, GET and POST with \"Hello Kiv!\", or with the local\n"
      "date and time when the path contains \"/TIME\"."));
  // Not addHelpOption: its --help-all would list Qt's own options, which are
  // refused here (Qt reads them only from the environment).
  const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                       QStringLiteral("Show these options and exit."));
  const QCommandLineOption headless_option(
      QStringLiteral("headless"),
      QStringLiteral("Run without a window: start listening at once (on the sockets passed by "
                     "socket activation, LISTEN_FDS, when there are any), stop on SIGINT or "
                     "SIGTERM; SIGHUP reopens the access log and reads the certificate again, "
                     "SIGUSR2 hands the listening sockets to a new process of the program and "
                     "stops once that one serves."));
  const QCommandLineOption port_option(
      QStringLiteral("port"),
      QStringLiteral("The port text, read as the window reads its edit (default 81)."),
      QStringLiteral("TEXT"), QStringLiteral("81"));
  const QCommandLineOption screenshot_option(
      QStringLiteral("screenshot"),
      QStringLiteral("Render the window into the PNG file and exit (no display needed)."),
      QStringLiteral("FILE"));
  const QCommandLineOption keep_alive_option(
      QStringLiteral("keep-alive"),
      QStringLiteral("Keep connections open between requests (HTTP/1.1 unless the client "
                     "says close; HTTP/1.0 when it asks)."));
  const QCommandLineOption lenient_option(
      QStringLiteral("lenient"),
      QStringLiteral("Read malformed request lines and Host headers instead of answering "
                     "400 or 505 (ambiguous body framing is refused either way)."));
  const QCommandLineOption max_body_option(
      QStringLiteral("max-body-size"),
      QStringLiteral("The largest request body accepted, in bytes, or with a K, M or G "
                     "suffix; 0 for no limit (default 8M)."),
      QStringLiteral("BYTES"), QStringLiteral("8M"));
  const QCommandLineOption max_head_option(
      QStringLiteral("max-head-size"),
      QStringLiteral("The largest request head (request line and header lines) accepted, "
                     "in bytes, or with a K, M or G suffix; a larger one is answered 431; 0 "
                     "for no limit (default 64K)."),
      QStringLiteral("BYTES"), QStringLiteral("64K"));
  const QCommandLineOption tls_cert_option(
      QStringLiteral("tls-cert"),
      QStringLiteral("Serve HTTPS with the certificate chain of the PEM file (leaf first); "
                     "headless, SIGHUP reads it and the key again for new connections."),
      QStringLiteral("FILE"));
  const QCommandLineOption tls_key_option(
      QStringLiteral("tls-key"), QStringLiteral("The PEM file of the certificate's private key."),
      QStringLiteral("FILE"));
  const QCommandLineOption no_http2_option(
      QStringLiteral("no-http2"),
      QStringLiteral("Speak HTTP/1.1 only. By default HTTP/2 is served too: over HTTPS to "
                     "clients that ask for it in the handshake (ALPN h2), in the clear to "
                     "clients that open with its preface (prior knowledge; an Upgrade: h2c "
                     "request is answered in HTTP/1.1)."));
  const QCommandLineOption thread_pool_option(
      QStringLiteral("thread-pool"),
      QStringLiteral("Serve each connection on a thread of its own, keeping up to N finished "
                     "ones for the next connections (default 0: no thread per connection "
                     "unless --workers 0)."),
      QStringLiteral("N"), QStringLiteral("0"));
  // Seconds, as an operator thinks of them; 0 turns the limit off.
  const auto seconds_option = [](const char* AName, const char* AWhat, const char* ADefault) {
    return QCommandLineOption(QString::fromLatin1(AName),
                              QStringLiteral("%1, in seconds; 0 turns it off (default %2).")
                                  .arg(QString::fromLatin1(AWhat), QString::fromLatin1(ADefault)),
                              QStringLiteral("SECONDS"), QString::fromLatin1(ADefault));
  };
  const QCommandLineOption header_timeout_option = seconds_option(
      "header-timeout",
      "How long a client may take to send a request's head, from its connection (or the "
      "first byte of a later request) on; past it the answer is 408",
      "20");
  const QCommandLineOption body_timeout_option = seconds_option(
      "body-timeout", "The longest wait for the next bytes of a request body (then 408)", "20");
  const QCommandLineOption idle_timeout_option = seconds_option(
      "idle-timeout", "How long a kept-alive connection waits for its next request", "10");
  const QCommandLineOption send_timeout_option = seconds_option(
      "send-timeout", "How long an answer may wait for a client that reads nothing", "20");
  const QCommandLineOption drain_timeout_option = seconds_option(
      "drain-timeout",
      "At a stop (SIGTERM, SIGINT, the Stop button), how long requests in progress may finish "
      "while connections waiting for a next request close at once; a second signal ends at "
      "once",
      "10");
  const QCommandLineOption max_connections_option(
      QStringLiteral("max-connections"),
      QStringLiteral("Connections served at once; past it a new client gets 503 at once "
                     "(default: what the descriptor limit allows)."),
      QStringLiteral("N"));
  const QCommandLineOption workers_option(
      QStringLiteral("workers"),
      QStringLiteral("Serve every connection with N worker threads that wait for all sockets "
                     "at once, so a connection that waits for its client (its next request, "
                     "the rest of one, or room for its answer) holds none (default: one per "
                     "processor); 0 serves each connection on a thread of its own."),
      QStringLiteral("N"));
  const QCommandLineOption access_log_option(
      QStringLiteral("access-log"),
      QStringLiteral("Write one Combined Log Format line per answer to FILE ('-' for standard "
                     "output); SIGHUP reopens it (default: none)."),
      QStringLiteral("FILE"));
  const QCommandLineOption root_option(
      QStringLiteral("root"),
      QStringLiteral("Serve the files of the folder DIR instead of the greeting (GET and HEAD, "
                     "with ranges and validators)."),
      QStringLiteral("DIR"));
  const QCommandLineOption list_folders_option(
      QStringLiteral("list-folders"),
      QStringLiteral("With --root: answer a folder without an index.html with a listing."));
  const QCommandLineOption allow_upload_option(
      QStringLiteral("allow-upload"),
      QStringLiteral("Take files into the shared folder (--root, or the window's folder): an "
                     "upload form on folder listings, and PUT of a file; never replacing one."));
  const QCommandLineOption no_compress_option(
      QStringLiteral("no-compress"),
      QStringLiteral("Send the shared folder's files as they are. By default text files of "
                     "1 KiB or more (HTML, CSS, JavaScript, JSON, XML, SVG) go compressed with "
                     "brotli or gzip to clients that accept it."));
  const QCommandLineOption auth_file_option(
      QStringLiteral("auth-file"),
      QStringLiteral("Ask for a user name and password (Basic) for the shared folder; FILE "
                     "holds user:hash lines made by --hash-password. Use it with HTTPS."),
      QStringLiteral("FILE"));
  const QCommandLineOption hash_password_option(
      QStringLiteral("hash-password"),
      QStringLiteral("Read a password from standard input, write its hash for an --auth-file "
                     "line, and exit."));
  const QCommandLineOption listen_option(
      QStringLiteral("listen"),
      QStringLiteral("Listen on the Unix socket file PATH too (repeatable); a file left by a "
                     "process that died is replaced, and the file is removed at a stop. "
                     "Headless without --port: only there."),
      QStringLiteral("unix:PATH"));
  const QCommandLineOption listen_mode_option(
      QStringLiteral("listen-mode"),
      QStringLiteral("The permissions of the --listen files, in octal (default 0660)."),
      QStringLiteral("MODE"), QStringLiteral("0660"));
  parser.addOptions({help_option, headless_option, port_option, screenshot_option,
                     keep_alive_option, lenient_option, max_body_option, max_head_option,
                     tls_cert_option, tls_key_option, no_http2_option, thread_pool_option});
  parser.addOptions({header_timeout_option, body_timeout_option, idle_timeout_option,
                     send_timeout_option, drain_timeout_option, max_connections_option,
                     workers_option, access_log_option, root_option, list_folders_option,
                     allow_upload_option, no_compress_option, auth_file_option,
                     hash_password_option, listen_option, listen_mode_option});
  // addVersionOption adds -v and --version; they are answered below with KvVersion.
  const QCommandLineOption version_option = parser.addVersionOption();
  // Without an application object the usage line cannot know the program's name.
  const auto help_text = [&parser] {
    // Replaces the placeholder so that the usage line names kiv-server.
    return parser.helpText()
        .replace(QStringLiteral("<executable_name>"), QStringLiteral("kiv-server"))
        .toStdString();
  };

  // parse rather than process: process would print and exit by itself, and it needs an application
  // object that does not exist yet.
  const bool parsed = parser.parse(arguments);
  // Unknown options fail parse; stray words are refused too. For example, "kiv-server 8080" prints
  // "Unexpected argument '8080'." and exits with 2.
  if (!parsed || !parser.positionalArguments().isEmpty()) {
    const QString error = parsed ? QStringLiteral("Unexpected argument '%1'.")
                                       .arg(parser.positionalArguments().constFirst())
                                 : parser.errorText();
    std::cerr << "kiv-server: " << error.toStdString() << "\n\n" << help_text();
    return 2;
  }
  // Help, version and password hashing are answered before any file is opened or any descriptor
  // limit is changed.
  if (parser.isSet(help_option)) {
    std::cout << help_text();
    return 0;
  }
  if (parser.isSet(version_option)) {
    std::cout << "kiv-server " << KvVersion << '\n';
    return 0;
  }
  if (parser.isSet(hash_password_option)) return PrintPasswordHash(std::cin, std::cout, std::cerr);
  // Exactly one of the two options is a usage error (status 2). Neither of them means plain HTTP.
  if (parser.isSet(tls_cert_option) != parser.isSet(tls_key_option)) {
    std::cerr << "kiv-server: --tls-cert and --tls-key go together.\n\n" << help_text();
    return 2;
  }

  // Read before anything listens, so a bad file stops the program with its name;
  // declared before the server that borrows it.
  std::unique_ptr<TKvServerIOHandlerTLS> tls;
  if (parser.isSet(tls_cert_option)) {
    // A certificate or key that cannot be loaded ends the program with status 1 and the loader's
    // message.
    tls = NewComponent<TKvServerIOHandlerTLS>();
    try {
      tls->LoadCertificate(parser.value(tls_cert_option).toStdString(),
                           parser.value(tls_key_option).toStdString());
    } catch (const std::exception& error) {
      std::cerr << "kiv-server: " << error.what() << "\n";
      return 1;
    }
  }

  // A value an option cannot take: the message names it, what it should be and
  // the option, and the program ends with the usage.
  const auto refuse = [&parser, &help_text](const QCommandLineOption& AOption, const char* AWhat) {
    // Example: "--thread-pool x" prints "kiv-server: 'x' is not a thread count for --thread-pool."
    // followed by the usage, and gives 2.
    std::cerr << "kiv-server: '" << parser.value(AOption).toStdString() << "' is not " << AWhat
              << " for --" << AOption.names().constFirst().toStdString() << ".\n\n"
              << help_text();
    return 2;
  };
  // A whole number from AMin to AMax into VValue; false leaves it.
  const auto read_number = [&parser](const QCommandLineOption& AOption, std::int64_t AMin,
                                     std::int64_t AMax, std::int32_t& VValue) {
    bool read = false;
    // toInt fails on text beyond the int range, so a value such as 99999999999 is refused rather
    // than wrapped. The bounds are then checked in 64 bits.
    const int value = parser.value(AOption).toInt(&read, 10);
    if (!read || value < AMin || value > AMax) return false;
    VValue = value;
    return true;
  };
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();

  TKvServerSettings settings;
  settings.IOHandler = tls.get();
  settings.KeepAlive = parser.isSet(keep_alive_option);
  settings.HTTP2 = !parser.isSet(no_http2_option);
  settings.StrictRequestSyntax = !parser.isSet(lenient_option);
  // The body limit stays 64-bit. ParseByteSize turns "8M" into 8388608, and "0" means no limit.
  if (!ParseByteSize(parser.value(max_body_option).toStdString(),
                     settings.MaximumRequestBodySize)) {
    return refuse(max_body_option, "a byte count");
  }
  std::int64_t head_size = 0;
  // The head limit must fit the 32-bit field. For example, "4G" (4294967296) is larger than kMost
  // (2147483647) and is refused.
  if (!ParseByteSize(parser.value(max_head_option).toStdString(), head_size) || head_size > kMost) {
    return refuse(max_head_option, "a byte count");
  }
  settings.MaximumHeaderSize = static_cast<std::int32_t>(head_size);
  if (!read_number(thread_pool_option, 0, kMost, settings.ThreadPoolSize)) {
    return refuse(thread_pool_option, "a thread count");
  }

  // Binds each option to its settings field by reference, so the loop below writes straight into
  // settings.
  const struct {
    const QCommandLineOption& Option;
    std::int32_t& Value;
  } limits[] = {
      {header_timeout_option, settings.HeaderTimeout}, {body_timeout_option, settings.BodyTimeout},
      {idle_timeout_option, settings.IdleTimeout},     {send_timeout_option, settings.SendTimeout},
      {drain_timeout_option, settings.DrainTimeout},
  };
  for (const auto& limit : limits) {
    if (!read_number(limit.Option, 0, 86400, limit.Value)) {
      return refuse(limit.Option, "a number of seconds");
    }
    // Seconds become milliseconds: 20 gives 20000. The 86400 ceiling gives 86400000, which still
    // fits in 32 bits.
    limit.Value *= 1000;
  }
  // The event scheduler, one worker per processor, unless a thread pool asks
  // for a thread per connection.
  settings.Workers = settings.ThreadPoolSize > 0 ? 0 : -1;
  if (parser.isSet(workers_option) && !read_number(workers_option, 0, 1024, settings.Workers)) {
    return refuse(workers_option, "a worker count");
  }
  // As servers do: the hard limit of descriptors, and a cap that fits in it.
  settings.MaxConnections = ConnectionCapFor(RaiseDescriptorLimit());
  if (parser.isSet(max_connections_option) &&
      !read_number(max_connections_option, 1, kMost, settings.MaxConnections)) {
    return refuse(max_connections_option, "a connection count");
  }
  TKvUnixSockets unix_sockets;
  // Each --listen is checked in turn; the first bad one ends the program with status 2.
  for (const QString& value : parser.values(listen_option)) {
    std::string path;
    if (!ParseUnixListen(value.toStdString(), path)) {
      std::cerr << "kiv-server: '" << value.toStdString()
                << "' is not unix:PATH with a path of at most " << sizeof(sockaddr_un::sun_path) - 1
                << " bytes for --listen.\n\n"
                << help_text();
      return 2;
    }
    unix_sockets.Paths.push_back(path);
  }
  {
    bool read = false;
    // Read in base 8: "0660" is 432. "888" fails to read, and "1777" (1023) is above 0777 (511),
    // so both are refused.
    const uint mode = parser.value(listen_mode_option).toUInt(&read, 8);
    if (!read || mode > 0777) return refuse(listen_mode_option, "an octal file mode");
    unix_sockets.Mode = mode;
  }
  // The regional formats are read once here and passed by value to the window or to RunHeadless.
  const TKvRegionalFormats formats = RegionalFormatsOfLocale(TimeLocaleName());
  const std::string port_text = parser.value(port_option).toStdString();
  const bool screenshot = parser.isSet(screenshot_option);
  bool headless = parser.isSet(headless_option);
  // Without a display the window could not open, so the program runs headless. A screenshot is
  // excepted, because it can render offscreen below.
  if (!headless && !screenshot && !HasDisplay()) {
    std::cerr << "kiv-server: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are "
                 "unset); running headless\n";
    headless = true;
  }

  // The window shares the folder its field names; without it only --root does.
  for (const QCommandLineOption* option :
       {&list_folders_option, &allow_upload_option, &auth_file_option}) {
    if (headless && parser.isSet(*option) && !parser.isSet(root_option)) {
      std::cerr << "kiv-server: --" << option->names().constFirst().toStdString()
                << " needs --root.\n\n"
                << help_text();
      return 2;
    }
  }
  settings.ListFolders = parser.isSet(list_folders_option);
  settings.AllowUpload = parser.isSet(allow_upload_option);
  settings.Compress = !parser.isSet(no_compress_option);
  // The password file is read here, and one that cannot be read ends the program with status 1.
  // Without TLS the program still runs, but warns on standard error.
  if (parser.isSet(auth_file_option)) {
    try {
      settings.Passwords =
          std::make_shared<TKvPasswordFile>(parser.value(auth_file_option).toStdString());
    } catch (const std::exception& error) {
      std::cerr << "kiv-server: " << error.what() << "\n";
      return 1;
    }
    if (!tls) {
      std::cerr << "kiv-server: warning: --auth-file over plain HTTP: passwords cross the "
                   "network readable by anyone on the way; serve HTTPS (--tls-cert, --tls-key)."
                << std::endl;
    }
  }
  // Only headless runs share --root now. The window receives the path in its field instead,
  // because SetServerSettings clears Files.
  if (headless && parser.isSet(root_option)) {
    try {
      settings.Files = ShareFolder(parser.value(root_option).toStdString(), settings);
    } catch (const std::exception& error) {
      std::cerr << "kiv-server: " << error.what() << "\n";
      return 1;
    }
  }
  // Without a window the stop signals are read from a descriptor; they are
  // blocked before any thread starts (the access log's too), since a thread
  // that did not block them would take them and end the process.
  std::optional<TKvStopSignals> stop_signals;
  // Created only when headless, which is also the only path that calls Descriptor() below.
  if (headless) stop_signals.emplace();
  // Opened before anything listens, so a bad path stops the program with its name.
  std::unique_ptr<TKvHTTPAccessLog> access_log;
  if (parser.isSet(access_log_option)) {
    access_log = std::make_unique<TKvHTTPAccessLog>();
    // Write failures after opening are reported to standard error, and serving goes on.
    access_log->OnError = [](const std::string& AMessage) {
      std::cerr << "kiv-server: access log: " << AMessage << std::endl;
    };
    try {
      access_log->Open(parser.value(access_log_option).toStdString());
    } catch (const std::exception& error) {
      std::cerr << "kiv-server: " << error.what() << "\n";
      return 1;
    }
    settings.AccessLog = access_log.get();
  }

  if (headless) {
    TKvHeadlessStart start;
    // --listen alone listens on its sockets only.
    if (parser.isSet(port_option) || unix_sockets.Paths.empty()) start.PortText = port_text;
    start.UnixSockets = unix_sockets;
    // The sockets taken at start-up go to RunHeadless; the window path never uses them.
    start.Inherited = std::move(inherited);
    start.Program = ProgramPath();
    // The program's path and full argument list go to RunHeadless with the other start-up data.
    start.Arguments.assign(argv, argv + argc);
    return RunHeadless(start, formats, settings, stop_signals->Descriptor(), std::cout, std::cerr);
  }

  // Must be set before QApplication exists, because the platform plugin is chosen when the
  // application is constructed.
  if (screenshot && !HasDisplay()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  TfrmKivServer window(formats);
  // Must come before the command-line fields are set, because SetServerSettings copies these
  // settings and they are read at each start.
  window.SetServerSettings(settings);
  window.SetDrainTimeout(settings.DrainTimeout);
  window.SetUnixSockets(unix_sockets);
  // Overrides the port and folder that the constructor read back from QSettings, only when these
  // options were given.
  if (parser.isSet(port_option)) window.edPort->setText(parser.value(port_option));
  if (parser.isSet(root_option)) window.edFolder->setText(parser.value(root_option));
  if (parser.isSet(allow_upload_option)) window.chkAllowUpload->setChecked(true);
  // For a screenshot with --root, the window is started first, and a failure goes to standard
  // error instead of a message box.
  if (screenshot && parser.isSet(root_option)) {
    // The picture shows the window serving the folder; nobody is there to
    // close a message box.
    window.ShowError = [](const QString& AMessage) {
      std::cerr << "kiv-server: " << AMessage.toStdString() << "\n";
    };
    window.btnStartStop->click();
  }
  if (screenshot) {
    window.show();
    const QString file = parser.value(screenshot_option);
    // grab renders the window's widgets into a pixmap. A file that cannot be written gives status
    // 1.
    if (!window.grab().save(file, "PNG")) {
      std::cerr << "kiv-server: cannot write " << file.toStdString() << "\n";
      return 1;
    }
    return 0;
  }
  window.show();
  // Runs until the window closes; closeEvent stops the server first.
  return application.exec();
}

}  // namespace kiv
