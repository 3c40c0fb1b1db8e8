#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/listening.h"
#include "app/request_handler.h"
#include "app/time_text.h"
#include "http/http_server.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kiv {

// The program's window: a port edit and one button that starts and stops the
// HTTP server it owns. The button's Tag records the state (0 stopped, 1
// listening). Everything here runs on the GUI thread except
// KvHTTPServer1CommandGet, which the server calls on its connection threads.
class TfrmKivServer : public QWidget {
 public:
  // AFormats are the regional formats of the time answer, read once at start-up.
  explicit TfrmKivServer(TKvRegionalFormats AFormats, QWidget* AParent = nullptr);
  ~TfrmKivServer() override;

  // The start/stop toggle. Raises what a failing step raises; the window then
  // stays in Stopped. Stopping returns when every connection has ended.
  void btnStartStopClick();
  // Stops the server when it is active; the button is left as it is.
  void FormClose();
  void KvHTTPServer1CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                               TKvHTTPResponseInfo& AResponseInfo);

  TKvHTTPServer& KvHTTPServer1() { return *KvHTTPServer1_; }
  // How long the Stop button lets requests in progress finish, in milliseconds;
  // connections waiting for their next request close at once either way.
  std::int32_t DrainTimeout() const { return DrainTimeout_; }
  void SetDrainTimeout(std::int32_t AValue) { DrainTimeout_ = AValue; }
  // Unix sockets every start listens on besides the typed port.
  void SetUnixSockets(const TKvUnixSockets& AValue) { UnixSockets_ = AValue; }

  // Shows a failed click's message to the operator. A modal message box unless
  // replaced (tests replace it so that nothing waits for a person).
  std::function<void(const QString& AMessage)> ShowError;

  // The controls, owned by the window through Qt's parent chain.
  QLabel* Label1 = nullptr;
  QPushButton* btnStartStop = nullptr;
  QLineEdit* edPort = nullptr;

 protected:
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  // The button's clicked signal: the toggle, with a failure shown through ShowError.
  void StartStopClicked();

  const TKvAppRequestHandler Handler_;
  std::unique_ptr<TKvHTTPServer> KvHTTPServer1_;
  std::int32_t DrainTimeout_ = 10000;
  TKvUnixSockets UnixSockets_;
};

// The integer Tag every control carries (0 until set), kept as a Qt property.
int TagOf(const QWidget* AControl);
void SetTag(QWidget* AControl, int AValue);

}  // namespace kiv
