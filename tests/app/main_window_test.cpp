/*
 * Drives the server window end to end under Qt, the way a user would. Each test gets a fresh
 * window with cleared settings, types a port and clicks the start/stop button. It then checks the
 * button's tag and caption, the server's state and bindings, and what a loopback client receives.
 * ShowError, ChooseFolder and MachineAddresses are replaced by lambdas, so errors are collected
 * instead of shown and no dialog opens. The cases cover plain HTTP, TLS, a shared folder with
 * upload, Unix sockets, bad or busy ports, and settings remembered by the next window.
 */
#include "app/main_window.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/listening.h"
#include "runtime/component.h"
#include "support/http_wire.h"
#include "support/loopback_client.h"
#include "support/temporary_folder.h"
#include "support/tls/test_certificates.h"
#include "support/tls/tls_test_client.h"
#include "support/wait.h"
#include "tls/tls_server_io_handler.h"

namespace kiv {
namespace {

// One application object for the whole test program, on the offscreen
// platform unless another is asked for (the window's tests also run on a
// virtual X display), so that no window needs a real one; never freed.
void EnsureApplication() {
  // The window's settings: never the user's, nor another test program's
  // running at the same time.
  static test::TemporaryFolder settings("kiv_app_settings");
  static QApplication* application = [] {
    // The last argument 0 keeps a platform already set in the environment. The settings path is
    // set before the application exists, so every QSettings in the program writes to the temporary
    // folder.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings.Text()));
    // These are static because QApplication keeps references to argc and argv for its whole
    // lifetime.
    static int argc = 1;
    static char name[] = "kiv_app_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)application;
}

// Runs the window's events until the condition holds (bounded).
bool WaitWithEvents(const std::function<bool()>& ACondition) {
  return test::WaitFor([&] {
    // Processing events on each poll lets queued updates reach the widgets. Without it, a
    // condition on the request list or the counts label would never change.
    QCoreApplication::processEvents();
    return ACondition();
  });
}

// A loopback socket bound to a port the system picks; listening when asked.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen_on_it) {
    // Port 0 in the address lets the system pick a port, and getsockname reads back the one it
    // chose.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    if (listen_on_it) {
      // A listening socket holds the port, so the server's bind on it fails.
      EXPECT_EQ(listen(fd_, 1), 0);
    }
  }
  ~LoopbackPort() { Close(); }
  void Close() {
    // Setting fd_ to -1 makes a second call do nothing, so the destructor does not close a
    // descriptor again after an explicit Close.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    // Clearing drops what an earlier test's window stored, so each window starts from the form's
    // defaults, such as port "81".
    QSettings().clear();
    window = std::make_unique<TfrmKivServer>(EnglishRegionalFormats());
    window->ShowError = [this](const QString& AMessage) {
      errors.push_back(AMessage.toStdString());
    };
  }

  void Click(const std::string& port_text) {
    window->edPort->setText(QString::fromStdString(port_text));
    window->btnStartStop->click();
  }

  TKvHTTPServer& Server() { return window->KvHTTPServer1(); }
  // A tag of 1 means listening and 0 means stopped, as the tests below check.
  int Tag() const { return TagOf(window->btnStartStop); }
  std::string Caption() const { return window->btnStartStop->text().toStdString(); }

  void ExpectStopped(const char* why) {
    EXPECT_EQ(Tag(), 0) << why;
    EXPECT_EQ(Caption(), "Start Server Listening") << why;
    EXPECT_FALSE(Server().Active()) << why;
  }

  std::vector<int> BoundPorts() {
    std::vector<int> ports;
    for (int i = 0; i < Server().Bindings().Count(); ++i) {
      ports.push_back(Server().Bindings().Items(i).Port());
    }
    return ports;
  }

  static std::string Get(int port) {
    test::LoopbackClient client("127.0.0.1", port);
    // "<refused>" marks a failed connect, so callers compare plain strings. WithoutDate strips the
    // Date header so the answer can match kHelloResponse exactly.
    if (!client.Connected()) return "<refused>";
    EXPECT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    return test::WithoutDate(client.ReceiveAll());
  }

  std::unique_ptr<TfrmKivServer> window;
  std::vector<std::string> errors;
};

// Content-Length 10 is the length of "Hello Kiv!".
const std::string kHelloResponse =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
    "Content-Length: 10\r\nServer: Kiv/10.1.5\r\n\r\nHello Kiv!";

TEST_F(WindowTest, BuiltFromTheFormTable) {
  EXPECT_EQ(window->objectName(), "frmKivServer");
  EXPECT_EQ(window->windowTitle(), "Web Server");
  EXPECT_EQ(window->size(), QSize(560, 460));
  EXPECT_EQ(window->font().pixelSize(), 11);
  EXPECT_EQ(window->Label1->text(), "Port");
  EXPECT_EQ(window->Label1->pos(), QPoint(134, 76));
  EXPECT_EQ(window->edPort->text(), "81");
  EXPECT_EQ(window->edPort->geometry(), QRect(160, 72, 41, 21));
  EXPECT_EQ(window->btnStartStop->geometry(), QRect(32, 128, 217, 25));
  EXPECT_EQ(window->btnStartStop->nextInFocusChain(), window->edPort) << "tab order";
  for (QWidget* control :
       {static_cast<QWidget*>(window->Label1), static_cast<QWidget*>(window->edPort)}) {
    EXPECT_EQ(TagOf(control), 0);
  }
  EXPECT_EQ(window->edFolder->text(), "") << "the greeting";
  EXPECT_FALSE(window->chkAllowUpload->isChecked());
  EXPECT_EQ(window->lblAddresses->text(), "Not listening.");
  EXPECT_EQ(window->lvRequests->columnCount(), 6);
  // The folder above the button, the status below it.
  EXPECT_LT(window->edFolder->geometry().bottom(), window->btnStartStop->geometry().top());
  EXPECT_GT(window->pnlStatus->geometry().top(), window->btnStartStop->geometry().bottom());
  ExpectStopped("at creation");
  EXPECT_EQ(Server().Name(), "KvHTTPServer1");
  EXPECT_EQ(Server().Bindings().Count(), 0);
  EXPECT_EQ(Server().DefaultPort(), 80);
  EXPECT_FALSE(Server().KeepAlive());
}

TEST_F(WindowTest, StartAnswersAndStopToggleBack) {
  // Any text the platform's conversion reads as 0 lets the system pick the port.
  for (const char* text : {"0", " +0", "$0", "0x0"}) {
    Click(text);
    ASSERT_EQ(Tag(), 1) << text;
    EXPECT_EQ(Caption(), "Stop Server Listening");
    ASSERT_TRUE(Server().Active());
    const int port = BoundPorts().at(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Get(port), kHelloResponse);

    window->btnStartStop->click();
    ExpectStopped(text);
    EXPECT_EQ(Get(port), "<refused>");
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, TheSameButtonServesHTTPSWithATLSHandlerAndReportsABadFile) {
  const test::TestCertificates certificates;
  const auto tls = NewComponent<TKvServerIOHandlerTLS>();
  tls->LoadCertificate(certificates.CertificateFile(), certificates.KeyFile());
  // The handler is detached at the end of the test, before tls goes out of scope, while the window
  // lives on in the fixture until teardown.
  Server().SetIOHandler(tls.get());
  Click("0");
  ASSERT_EQ(Tag(), 1);
  const int port = BoundPorts().at(0);
  {
    test::TLSTestClient client(port, certificates.CAFile());
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(test::WithoutDate(client.ReceiveAll()), kHelloResponse);
  }
  window->btnStartStop->click();
  ExpectStopped("stopped");

  // Every start reads the files again: one that went away fails the start.
  tls->SetCertificateFile(certificates.Folder() + "/gone.pem");
  Click("0");
  ExpectStopped("bad certificate file");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_NE(errors[0].find("gone.pem"), std::string::npos) << errors[0];
  Server().SetIOHandler(nullptr);
}

TEST_F(WindowTest, WithAFolderTheSameButtonServesItsFiles) {
  const test::TemporaryFolder shared("kiv_window_root");
  const std::string folder = shared.Text();
  std::ofstream(folder + "/index.html") << "<p>shared</p>";
  // Browse goes through ChooseFolder, so no dialog opens.
  window->ChooseFolder = [&](const QString&) { return QString::fromStdString(folder); };
  window->btnBrowse->click();
  EXPECT_EQ(window->edFolder->text().toStdString(), folder);
  Click("0");
  ASSERT_EQ(Tag(), 1);
  EXPECT_FALSE(window->edFolder->isEnabled()) << "it takes effect at the next start";
  const std::string answer = Get(BoundPorts().at(0));
  window->btnStartStop->click();
  EXPECT_TRUE(window->edFolder->isEnabled());

  // Emptied, the field gives the greeting back; a folder that cannot be
  // shared stops the start with its name.
  window->edFolder->clear();
  // An empty field gives the greeting back. After remove_all, the same path is typed again, so the
  // start meets a folder that no longer exists.
  Click("0");
  const std::string greeting = Get(BoundPorts().at(0));
  window->btnStartStop->click();
  std::filesystem::remove_all(folder);
  window->edFolder->setText(QString::fromStdString(folder));
  Click("0");
  ExpectStopped("no such folder");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_NE(errors[0].find(folder), std::string::npos) << errors[0];
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n<p>shared</p>")) << answer;
  EXPECT_EQ(greeting, kHelloResponse);
}

// Sharing a folder from the window: the address it shows answers, with the
// upload form; the requests appear in the list (newest first) with the counts;
// Stop ends it; the next window starts with the port and folder used.
TEST_F(WindowTest, SharesAFolderShowsWhereAndListsTheRequests) {
  const test::TemporaryFolder shared("kiv_window_share");
  const std::string folder = shared.Text();
  std::ofstream(folder + "/notes.txt") << "0123456789";
  // Tests reach the server on loopback only: that is the address shown.
  window->MachineAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  window->show();
  window->edFolder->setText(QString::fromStdString(folder));
  window->chkAllowUpload->setChecked(true);
  Click("0");
  ASSERT_EQ(Tag(), 1) << (errors.empty() ? "" : errors[0]);
  const int port = BoundPorts().at(0);
  const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string shown = window->lblAddresses->text().toStdString();
  EXPECT_NE(shown.find("<a href=\"" + link + "\">" + link + "</a>"), std::string::npos) << shown;
  EXPECT_TRUE(window->lblAddresses->openExternalLinks());

  test::LoopbackClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string listing = client.ReceiveAll();
  EXPECT_NE(listing.find("notes.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("enctype=\"multipart/form-data\""), std::string::npos);
  test::LoopbackClient upload("127.0.0.1", port);
  // The PUT gets 201 Created because uploads were allowed above.
  ASSERT_TRUE(upload.Send("PUT /new.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(upload.ReceiveLine(), "HTTP/1.1 201 Created\r\n");

  // Rows appear as requests are handled, so the test waits while running events. Row 0 is the
  // newest request, the PUT.
  ASSERT_TRUE(WaitWithEvents([&] { return window->lvRequests->topLevelItemCount() == 2; }));
  const auto row = [&](int AIndex) {
    std::vector<std::string> texts;
    for (int column = 1; column < 6; ++column) {
      texts.push_back(window->lvRequests->topLevelItem(AIndex)->text(column).toStdString());
    }
    return texts;
  };
  // The row lambda skips column 0, the time. The last column varies, so row(0) is compared with
  // its own value there.
  EXPECT_EQ(row(0), (std::vector<std::string>{"127.0.0.1", "PUT", "/new.txt", "201", row(0)[4]}));
  EXPECT_EQ(row(1)[0], "127.0.0.1");
  EXPECT_EQ(row(1)[2], "/");
  EXPECT_EQ(row(1)[3], "200");
  EXPECT_GT(std::stoi(row(1)[4]), 0);
  // The time column holds eight characters.
  EXPECT_EQ(window->lvRequests->topLevelItem(0)->text(0).size(), 8) << "HH:MM:SS";
  EXPECT_TRUE(WaitWithEvents([&] {
    return window->lblCounts->text().endsWith(QStringLiteral("Requests served: 2"));
  })) << window->lblCounts->text().toStdString();
  EXPECT_TRUE(std::filesystem::exists(folder + "/new.txt"));

  window->btnStartStop->click();
  ExpectStopped("stopped");
  EXPECT_EQ(window->lblAddresses->text(), "Not listening.");
  EXPECT_EQ(Get(port), "<refused>");
  window.reset();
  // The new window reads back the port and folder of the last start from the settings.
  window = std::make_unique<TfrmKivServer>(EnglishRegionalFormats());
  EXPECT_EQ(window->edPort->text(), "0");
  EXPECT_EQ(window->edFolder->text().toStdString(), folder);
  // A remembered folder that went away is refused at the start, not before.
  std::filesystem::remove_all(folder);
  window = std::make_unique<TfrmKivServer>(EnglishRegionalFormats());
  // A new window comes without the fixture's hook, so ShowError is set again to collect the error.
  window->ShowError = [this](const QString& AMessage) { errors.push_back(AMessage.toStdString()); };
  // Clicking without typing starts with the remembered values, and the missing folder is only
  // refused then.
  window->btnStartStop->click();
  ExpectStopped("the folder is gone");
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(WindowTest, TextThatIsNoNumberShowsTheConversionError) {
  for (const char* text : {"81a", ""}) {
    errors.clear();
    Click(text);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], "'" + std::string(text) + "' is not a valid integer value");
    ExpectStopped(text);
    // A text that does not convert fails before the server is configured, so its default port
    // stays at 80.
    EXPECT_EQ(Server().DefaultPort(), 80) << "the server is not touched";
  }
}

TEST_F(WindowTest, ABusyPortShowsTheBindErrorAndAnotherClickRetries) {
  LoopbackPort busy(true);
  Click(std::to_string(busy.Port()));
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0], "Could not bind socket. Address and port are already in use.");
  ExpectStopped("port in use");

  busy.Close();
  // The same text is read again. Once the busy socket has closed, the bind succeeds on that port.
  window->btnStartStop->click();
  EXPECT_EQ(Tag(), 1);
  EXPECT_EQ(BoundPorts().at(0), busy.Port());
  EXPECT_EQ(Get(busy.Port()), kHelloResponse);
}

TEST_F(WindowTest, ARestartListensOnlyOnTheNewlyTypedPort) {
  Click("0");
  const int first = BoundPorts().at(0);
  window->btnStartStop->click();

  // A port the system picked and then released is used as one that is very likely free.
  LoopbackPort free_port(false);
  const int second = free_port.Port();
  free_port.Close();
  Click(std::to_string(second));
  ASSERT_EQ(Tag(), 1) << (errors.empty() ? "" : errors[0]);
  // Every binding is on the new port, and the old port refuses connections.
  for (int port : BoundPorts()) EXPECT_EQ(port, second);
  EXPECT_EQ(Get(second), kHelloResponse);
  EXPECT_EQ(Get(first), "<refused>");
}

TEST_F(WindowTest, EveryStartListensOnTheUnixSocketsBesideThePort) {
  const test::TemporaryFolder folder;
  const std::string path = folder.File("kiv.sock");
  window->SetUnixSockets({{path}, 0600});
  for (int start = 0; start < 2; ++start) {
    Click("0");
    ASSERT_EQ(Tag(), 1) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(Get(BoundPorts().at(0)), kHelloResponse);
    test::LoopbackClient client(path);
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(test::WithoutDate(client.ReceiveAll()), kHelloResponse);
    window->btnStartStop->click();
    // The socket file is removed at each stop, so the second start can create it again.
    EXPECT_FALSE(std::filesystem::exists(path)) << "removed at the stop";
  }
}

TEST_F(WindowTest, ClosingTheWindowEndsAHeldConnection) {
  window->show();
  Click("0");
  test::LoopbackClient client("127.0.0.1", BoundPorts().at(0));
  ASSERT_TRUE(client.Connected());
  // Without the blank line the head never ends, so the server holds the connection as a live
  // context.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n"));  // the head never ends
  ASSERT_TRUE(test::WaitFor([&] { return Server().LiveContexts()->Count() == 1; }));

  // Closing the window stops the server and drops the held client within two seconds. It does not
  // reset the button's tag.
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(Server().Active());
  EXPECT_TRUE(client.ClosedByPeer(std::chrono::seconds(2)));
  EXPECT_EQ(Tag(), 1) << "closing leaves the button alone";
}

}  // namespace
}  // namespace kiv
