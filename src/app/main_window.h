#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/listening.h"
#include "app/request_handler.h"
#include "app/share_status.h"
#include "app/time_text.h"
#include "http/http_server.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QResizeEvent;
class QSize;
class QTimer;
class QTreeWidget;

namespace kiv {

// The program's window: a port edit and one button that starts and stops the
// HTTP server it owns, above them a folder to share (empty: the greeting) with
// whether it takes uploads, and below them, while listening, the addresses to
// open, the open connections, the answers made and the last ones in a list.
// The button's Tag records the state (0 stopped, 1 listening). Everything here
// runs on the GUI thread except KvHTTPServer1CommandGet and the access records,
// which the server hands over on its connection threads.
class TfrmKivServer : public QWidget {
 public:
  // AFormats are the regional formats of the time answer, read once at start-up.
  // The last port and folder come back from the user's settings (QSettings).
  explicit TfrmKivServer(TKvRegionalFormats AFormats, QWidget* AParent = nullptr);
  ~TfrmKivServer() override;

  // The start/stop toggle. Raises what a failing step raises (a folder that
  // cannot be shared, a port that cannot be bound); the window then stays in
  // Stopped. Stopping returns when every connection has ended.
  void btnStartStopClick();
  // Stops the server when it is active; the button is left as it is.
  void FormClose();
  void KvHTTPServer1CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                               TKvHTTPResponseInfo& AResponseInfo);

  TKvHTTPServer& KvHTTPServer1() { return *KvHTTPServer1_; }
  // Applies the command line's settings to the server and keeps how a folder
  // is shared (uploads, credentials) for each start; meant while stopped.
  void SetServerSettings(const TKvServerSettings& ASettings);
  // How long the Stop button lets requests in progress finish, in milliseconds;
  // connections waiting for their next request close at once either way.
  std::int32_t DrainTimeout() const { return DrainTimeout_; }
  void SetDrainTimeout(std::int32_t AValue) { DrainTimeout_ = AValue; }
  // Unix sockets every start listens on besides the typed port.
  void SetUnixSockets(const TKvUnixSockets& AValue) { UnixSockets_ = AValue; }

  // Shows a failed click's message to the operator. A modal message box unless
  // replaced (tests replace it so that nothing waits for a person).
  std::function<void(const QString& AMessage)> ShowError;
  // Asks the operator for a folder (Browse); empty when none was chosen. A
  // folder dialog unless replaced.
  std::function<QString(const QString& AStart)> ChooseFolder;
  // The addresses to show, of those the server listens on: the network
  // interfaces' that other machines can reach, unless replaced.
  std::function<std::vector<std::string>()> MachineAddresses;

  // The controls, owned by the window through Qt's parent chain.
  QLabel* Label1 = nullptr;
  QPushButton* btnStartStop = nullptr;
  QLineEdit* edPort = nullptr;
  QLabel* lblFolder = nullptr;
  QLineEdit* edFolder = nullptr;
  QPushButton* btnBrowse = nullptr;
  QCheckBox* chkAllowUpload = nullptr;
  QWidget* pnlStatus = nullptr;
  QLabel* lblAddresses = nullptr;
  QLabel* lblCounts = nullptr;
  QTreeWidget* lvRequests = nullptr;

 protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;

 private:
  // The button's clicked signal: the toggle, with a failure shown through ShowError.
  void StartStopClicked();
  void BrowseClicked();
  // The folder row and the status area follow the window's width and height.
  void PlaceControls(const QSize& ASize);
  // The handlers for this start: the folder's, or the greeting.
  void InstallHandlers();
  // Raised on connection threads: the row goes to the feed, and the window
  // is woken (queued to its thread) when the feed was empty.
  void RecordAccess(const TKvHTTPAccessRecord& ARecord);
  // On the window's thread: the rows that came, and the counts.
  void ShowRequests();
  void ShowCounts();
  void ShowListening(bool AListening);

  const TKvAppRequestHandler Handler_;
  TKvServerSettings Settings_;
  TKvAccessFeed Feed_;
  QTimer* CountTimer_ = nullptr;
  // After what its handlers use, so it is gone (stopped) before that.
  std::unique_ptr<TKvHTTPServer> KvHTTPServer1_;
  std::int32_t DrainTimeout_ = 10000;
  TKvUnixSockets UnixSockets_;
};

// The integer Tag every control carries (0 until set), kept as a Qt property.
int TagOf(const QWidget* AControl);
void SetTag(QWidget* AControl, int AValue);

}  // namespace kiv
