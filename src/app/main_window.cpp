#include "app/main_window.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include "app/listening.h"
#include "runtime/component.h"

namespace kiv {

namespace {

const char* const kTagProperty = "Tag";

// Tahoma 8 point (11 pixels high) where it is installed, the system's sans
// otherwise. Pixels rather than points keep the text in proportion to the
// pixel-sized controls whatever the screen's DPI.
QFont FormFont() {
  const QString family = QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                             ? QStringLiteral("Tahoma")
                             : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  QFont font(family);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

}  // namespace

int TagOf(const QWidget* AControl) {
  return AControl->property(kTagProperty).toInt();
}

void SetTag(QWidget* AControl, int AValue) {
  AControl->setProperty(kTagProperty, AValue);
}

TfrmKivServer::TfrmKivServer(TKvRegionalFormats AFormats, QWidget* AParent)
    : QWidget(AParent), Handler_(std::move(AFormats)) {
  setObjectName(QStringLiteral("frmKivServer"));
  setWindowTitle(QStringLiteral("Web Server"));
  setFont(FormFont());
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);
  resize(291, 239);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  Label1 = new QLabel(QStringLiteral("Port"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(134, 76, 20, 13);
  // Labels size themselves to their caption: grow when this font needs more room.
  const QSize caption = Label1->sizeHint();
  Label1->resize(std::max(20, caption.width()), std::max(13, caption.height()));

  btnStartStop = new QPushButton(QStringLiteral("Start Server Listening"), this);
  btnStartStop->setObjectName(QStringLiteral("btnStartStop"));
  btnStartStop->setGeometry(32, 128, 217, 25);
  btnStartStop->setAutoDefault(false);

  edPort = new QLineEdit(QStringLiteral("81"), this);
  edPort->setObjectName(QStringLiteral("edPort"));
  edPort->setGeometry(160, 72, 41, 21);

  for (QWidget* control : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(btnStartStop),
                           static_cast<QWidget*>(edPort)}) {
    SetTag(control, 0);
  }
  setTabOrder(btnStartStop, edPort);
  btnStartStop->setFocus();

  ShowError = [this](const QString& AMessage) {
    QMessageBox::critical(this, windowTitle(), AMessage);
  };
  QObject::connect(btnStartStop, &QPushButton::clicked, this, [this] { StartStopClicked(); });

  KvHTTPServer1_ = NewComponent<TKvHTTPServer>();
  KvHTTPServer1_->SetName("KvHTTPServer1");
  KvHTTPServer1_->OnCommandGet = [this](TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                        TKvHTTPResponseInfo& AResponseInfo) {
    KvHTTPServer1CommandGet(AContext, ARequestInfo, AResponseInfo);
  };
}

TfrmKivServer::~TfrmKivServer() {
  // Connection threads call into this window; they must all have ended before
  // any part of it goes away.
  KvHTTPServer1_->SetActive(false);
}

void TfrmKivServer::btnStartStopClick() {
  if (TagOf(btnStartStop) == 0) {
    StartListening(*KvHTTPServer1_, edPort->text().toStdString(), UnixSockets_);
    btnStartStop->setText(QStringLiteral("Stop Server Listening"));
    SetTag(btnStartStop, 1);
  } else {
    KvHTTPServer1_->Drain(DrainTimeout_);
    btnStartStop->setText(QStringLiteral("Start Server Listening"));
    SetTag(btnStartStop, 0);
  }
}

void TfrmKivServer::FormClose() {
  if (KvHTTPServer1_->Active()) KvHTTPServer1_->SetActive(false);
}

void TfrmKivServer::KvHTTPServer1CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                            TKvHTTPResponseInfo& AResponseInfo) {
  Handler_.CommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TfrmKivServer::closeEvent(QCloseEvent* AEvent) {
  FormClose();
  AEvent->accept();
}

void TfrmKivServer::StartStopClicked() {
  const bool starting = TagOf(btnStartStop) == 0;
  const std::string port_text = edPort->text().toStdString();
  try {
    btnStartStopClick();
  } catch (const std::exception& error) {
    const std::string text = starting
                                 ? StartFailureText(error.what(), port_text, SystemPortPrivileges())
                                 : std::string(error.what());
    if (ShowError) ShowError(QString::fromStdString(text));
  }
}

}  // namespace kiv
