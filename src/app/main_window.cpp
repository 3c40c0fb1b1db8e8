/*
 * Builds and runs the program's window around one HTTP server that it owns. The constructor places
 * the controls at fixed pixel positions, and PlaceControls then stretches the folder row and the
 * status panel to the window's size. The button's clicked signal goes through StartStopClicked to
 * btnStartStopClick, which reads the button's Tag: 0 installs the handlers (folder or greeting)
 * and starts listening, and 1 drains the server and stops. Connection threads hand each access
 * record to RecordAccess, which queues it in Feed_ and wakes ShowRequests on the window's thread.
 * While the server listens, a 500 ms timer keeps the connection count up to date.
 */
#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "runtime/component.h"

namespace kiv {

namespace {

// The name of the dynamic property that holds every control's integer Tag. A control whose
// property was never set reads as 0, because an invalid QVariant converts to 0.
const char* const kTagProperty = "Tag";
// QSettings keys for the port and folder text. They are written only after a start succeeds and
// are read back by the constructor.
const QString kPortSetting = QStringLiteral("port");
const QString kFolderSetting = QStringLiteral("folder");

// Tahoma 8 point (11 pixels high) where it is installed, the system's sans
// otherwise. Pixels rather than points keep the text in proportion to the
// pixel-sized controls whatever the screen's DPI.
QFont FormFont() {
  // Checking for the family first avoids Qt's font matching, which would swap in some other face
  // without telling anyone.
  const QString family = QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                             ? QStringLiteral("Tahoma")
                             : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  QFont font(family);
  font.setStyleHint(QFont::SansSerif);
  // A fixed 11 pixels rather than 8 points: at 144 DPI, 8 points would come out at 16 pixels and
  // overflow the fixed control geometry.
  font.setPixelSize(11);
  return font;
}

// Every address of the machine's interfaces that are up.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> addresses;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    // Interfaces that are down are skipped, so their addresses are never offered as links.
    if (!interface.flags().testFlag(QNetworkInterface::IsUp)) continue;
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      QHostAddress address = entry.ip();
      // Clears the scope so that an IPv6 link-local address prints without its "%interface"
      // suffix, which a browser link would not take.
      address.setScopeId({});
      addresses.push_back(address.toString().toStdString());
    }
  }
  // IPv4 first: the shorter ones to type.
  std::stable_partition(addresses.begin(), addresses.end(), [](const std::string& AAddress) {
    return AAddress.find(':') == std::string::npos;
  });
  return addresses;
}

}  // namespace

int TagOf(const QWidget* AControl) {
  return AControl->property(kTagProperty).toInt();
}

void SetTag(QWidget* AControl, int AValue) {
  AControl->setProperty(kTagProperty, AValue);
}

// Handler_ takes the formats by move. It answers the greeting and the time on connection threads
// for the window's whole life.
TfrmKivServer::TfrmKivServer(TKvRegionalFormats AFormats, QWidget* AParent)
    : QWidget(AParent), Handler_(std::move(AFormats)) {
  setObjectName(QStringLiteral("frmKivServer"));
  setWindowTitle(QStringLiteral("Web Server"));
  setFont(FormFont());
  QPalette colours = palette();
  // The window background takes the button colour, so the form looks like one flat panel.
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);
  // The port and the button keep their places; the folder goes above them
  // and the status below.
  setMinimumSize(291, 300);
  resize(560, 460);
  // Centres the window on the primary screen. When no screen is reported, the position is left to
  // the window system.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  Label1 = new QLabel(QStringLiteral("Port"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(134, 76, 20, 13);
  // Labels size themselves to their caption: grow when this font needs more room.
  const QSize caption = Label1->sizeHint();
  // Keeps 20x13 as the smallest size. For example, a 26x14 size hint gives a 26x14 label, so a
  // wider font does not clip "Port".
  Label1->resize(std::max(20, caption.width()), std::max(13, caption.height()));

  btnStartStop = new QPushButton(QStringLiteral("Start Server Listening"), this);
  btnStartStop->setObjectName(QStringLiteral("btnStartStop"));
  btnStartStop->setGeometry(32, 128, 217, 25);
  btnStartStop->setAutoDefault(false);

  // 81 is only the fallback: the constructor replaces it below with the remembered port when one
  // was saved.
  edPort = new QLineEdit(QStringLiteral("81"), this);
  edPort->setObjectName(QStringLiteral("edPort"));
  edPort->setGeometry(160, 72, 41, 21);

  lblFolder = new QLabel(QStringLiteral("Folder"), this);
  lblFolder->setObjectName(QStringLiteral("lblFolder"));
  lblFolder->setGeometry(16, 20, std::max(40, lblFolder->sizeHint().width()), 13);
  edFolder = new QLineEdit(this);
  edFolder->setObjectName(QStringLiteral("edFolder"));
  edFolder->setPlaceholderText(QStringLiteral("none: every request gets the greeting"));
  btnBrowse = new QPushButton(QStringLiteral("Browse..."), this);
  btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
  btnBrowse->setAutoDefault(false);
  chkAllowUpload = new QCheckBox(QStringLiteral("Allow uploads"), this);
  chkAllowUpload->setObjectName(QStringLiteral("chkAllowUpload"));
  // Only the checkbox, the port row and the button have fixed places. edFolder, btnBrowse and
  // pnlStatus get their geometry from PlaceControls.
  chkAllowUpload->setGeometry(60, 44, 160, 17);

  pnlStatus = new QWidget(this);
  pnlStatus->setObjectName(QStringLiteral("pnlStatus"));
  auto* status = new QVBoxLayout(pnlStatus);
  status->setContentsMargins(0, 0, 0, 0);
  lblAddresses = new QLabel(pnlStatus);
  lblAddresses->setObjectName(QStringLiteral("lblAddresses"));
  // Each address opens in the browser, and can be selected or its link copied.
  lblAddresses->setTextFormat(Qt::RichText);
  lblAddresses->setTextInteractionFlags(Qt::TextBrowserInteraction);
  lblAddresses->setOpenExternalLinks(true);
  lblAddresses->setWordWrap(true);
  lblCounts = new QLabel(pnlStatus);
  lblCounts->setObjectName(QStringLiteral("lblCounts"));
  lvRequests = new QTreeWidget(pnlStatus);
  lvRequests->setObjectName(QStringLiteral("lvRequests"));
  lvRequests->setRootIsDecorated(false);
  lvRequests->setUniformRowHeights(true);
  lvRequests->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Client"),
                               QStringLiteral("Method"), QStringLiteral("Path"),
                               QStringLiteral("Status"), QStringLiteral("Bytes")});
  // Sets widths for columns 0 to 4 only. Bytes, the last column, is left to the header's own
  // sizing.
  for (const auto& [column, width] : {std::pair{0, 64}, {1, 110}, {2, 56}, {3, 150}, {4, 46}}) {
    lvRequests->setColumnWidth(column, width);
  }
  status->addWidget(lblAddresses);
  status->addWidget(lblCounts);
  // Stretch 1: the request list takes all the height that the two labels leave.
  status->addWidget(lvRequests, 1);

  // Called once here, because no resizeEvent has arrived yet to give the folder row and the panel
  // their geometry.
  PlaceControls(size());
  // Tag 0 on the button is the stopped state that btnStartStopClick and StartStopClicked test.
  for (QWidget* control : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(btnStartStop),
                           static_cast<QWidget*>(edPort)}) {
    SetTag(control, 0);
  }
  setTabOrder(btnStartStop, edPort);
  setTabOrder(edPort, edFolder);
  setTabOrder(edFolder, btnBrowse);
  setTabOrder(btnBrowse, chkAllowUpload);
  btnStartStop->setFocus();

  // The three hooks below are the defaults. Each one is a plain std::function, so the program (or
  // a test) can replace it after construction.
  ShowError = [this](const QString& AMessage) {
    QMessageBox::critical(this, windowTitle(), AMessage);
  };
  ChooseFolder = [this](const QString& AStart) {
    return QFileDialog::getExistingDirectory(this, QStringLiteral("Folder to share"), AStart);
  };
  // Hands the addresses of the interfaces that are up to NetworkAddresses, and ShowListening turns
  // what it returns into links.
  MachineAddresses = [] { return NetworkAddresses(InterfaceAddresses()); };
  QObject::connect(btnStartStop, &QPushButton::clicked, this, [this] { StartStopClicked(); });
  QObject::connect(btnBrowse, &QPushButton::clicked, this, [this] { BrowseClicked(); });
  // The timer is only started by ShowListening(true) and stopped by ShowListening(false), so
  // counts are polled only while the server listens.
  CountTimer_ = new QTimer(this);
  CountTimer_->setInterval(500);
  QObject::connect(CountTimer_, &QTimer::timeout, this, [this] { ShowCounts(); });

  // Read under the application name that RunKivServer sets before the window is made. With nothing
  // saved, the port keeps the built-in "81" and the folder stays empty.
  const QSettings remembered;
  edPort->setText(remembered.value(kPortSetting, edPort->text()).toString());
  edFolder->setText(remembered.value(kFolderSetting).toString());

  // KvHTTPServer1_ is declared after Handler_, Settings_ and Feed_, so it is destroyed before
  // them. The destructor has already stopped it by then.
  KvHTTPServer1_ = NewComponent<TKvHTTPServer>();
  KvHTTPServer1_->SetName("KvHTTPServer1");
  // Called on connection threads, so RecordAccess only queues the record and never touches a
  // control.
  KvHTTPServer1_->OnAccess = [this](TKvContext&, const TKvHTTPAccessRecord& ARecord) {
    RecordAccess(ARecord);
  };
  // The folder, if any, is shared from the next start on.
  KvHTTPServer1_->OnCommandGet = [this](TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                        TKvHTTPResponseInfo& AResponseInfo) {
    KvHTTPServer1CommandGet(AContext, ARequestInfo, AResponseInfo);
  };
  // Starts in the stopped display: "Not listening.", folder controls enabled, timer off.
  ShowListening(false);
}

TfrmKivServer::~TfrmKivServer() {
  // Connection threads call into this window; they must all have ended before
  // any part of it goes away.
  KvHTTPServer1_->SetActive(false);
}

// Keeps a copy for InstallHandlers and ShowListening. Any OnAccess that the caller set is replaced
// here, so the window's list is fed even without an access log.
void TfrmKivServer::SetServerSettings(const TKvServerSettings& ASettings) {
  Settings_ = ASettings;
  // The list is fed beside the access log.
  Settings_.OnAccess = [this](TKvContext&, const TKvHTTPAccessRecord& ARecord) {
    RecordAccess(ARecord);
  };
  // A folder comes from the window's field at each start.
  Settings_.Files = nullptr;
  ApplyServerSettings(*KvHTTPServer1_, Settings_);
}

// Called at each start, before StartListening. An empty folder restores the greeting and clears
// the handlers that a previous folder start installed. A folder that ShareFolder cannot open
// raises before InstallFileHandler runs, so the previous handlers remain.
void TfrmKivServer::InstallHandlers() {
  const QString folder = edFolder->text().trimmed();
  TKvHTTPServer& server = *KvHTTPServer1_;
  if (folder.isEmpty()) {
    server.OnCommandGet = [this](TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                 TKvHTTPResponseInfo& AResponseInfo) {
      KvHTTPServer1CommandGet(AContext, ARequestInfo, AResponseInfo);
    };
    server.OnCommandOther = nullptr;
    server.OnCreateBodyStream = nullptr;
    return;
  }
  // Works on a copy, so Settings_ keeps the command line's ListFolders and AllowUpload values for
  // later starts.
  TKvServerSettings share = Settings_;
  // A person who shares a folder wants to see what is in it.
  share.ListFolders = true;
  // The checkbox decides uploads at each start. With --allow-upload, RunKivServer only ticks it
  // beforehand.
  share.AllowUpload = chkAllowUpload->isChecked();
  InstallFileHandler(server, ShareFolder(folder.toStdString(), share));
}

void TfrmKivServer::btnStartStopClick() {
  if (TagOf(btnStartStop) == 0) {
    // Both raise and leave the window as it was: the folder first, so that a
    // folder that cannot be shared never starts the greeting instead.
    InstallHandlers();
    // When StartListening raises, the lines below do not run: the Tag stays 0, the caption stays
    // the same and nothing is saved.
    StartListening(*KvHTTPServer1_, edPort->text().toStdString(), UnixSockets_);
    btnStartStop->setText(QStringLiteral("Stop Server Listening"));
    SetTag(btnStartStop, 1);
    QSettings remembered;
    remembered.setValue(kPortSetting, edPort->text());
    remembered.setValue(kFolderSetting, edFolder->text().trimmed());
    ShowListening(true);
  } else {
    // Returns once requests in progress have finished, or after DrainTimeout_ milliseconds.
    KvHTTPServer1_->Drain(DrainTimeout_);
    btnStartStop->setText(QStringLiteral("Start Server Listening"));
    SetTag(btnStartStop, 0);
    ShowListening(false);
  }
}

// The Active check makes a close while stopped do nothing. The button's Tag and caption are not
// changed.
void TfrmKivServer::FormClose() {
  if (KvHTTPServer1_->Active()) KvHTTPServer1_->SetActive(false);
}

// Runs on connection threads, several at once. Handler_ is const, so only its const members are
// called here.
void TfrmKivServer::KvHTTPServer1CommandGet(TKvContext& AContext, TKvHTTPRequestInfo& ARequestInfo,
                                            TKvHTTPResponseInfo& AResponseInfo) {
  Handler_.CommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TfrmKivServer::closeEvent(QCloseEvent* AEvent) {
  // Stops the server before the window closes, then always lets the close go ahead.
  FormClose();
  AEvent->accept();
}

void TfrmKivServer::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  // The base handler runs first; then the stretching controls follow the new size.
  PlaceControls(AEvent->size());
}

// Worked example at the default 560x460: edFolder is at x 60 and 412 wide, btnBrowse at x 480, and
// the panel is 528x284. At the 291x300 minimum: edFolder is 143 wide, btnBrowse at x 211, and the
// panel is 259x124. The max() floors only apply below that minimum.
void TfrmKivServer::PlaceControls(const QSize& ASize) {
  const int width = ASize.width();
  edFolder->setGeometry(60, 16, std::max(80, width - 60 - 88), 21);
  btnBrowse->setGeometry(std::max(144, width - 80), 15, 64, 23);
  pnlStatus->setGeometry(16, 164, std::max(100, width - 32), std::max(60, ASize.height() - 176));
}

void TfrmKivServer::StartStopClicked() {
  // Both values are read before the click. The state decides which text a failure gets, and the
  // port text is the one the start actually tried.
  const bool starting = TagOf(btnStartStop) == 0;
  const std::string port_text = edPort->text().toStdString();
  try {
    btnStartStopClick();
  } catch (const std::exception& error) {
    // Only a failed start gets the second line about privileged ports; a failed stop shows the
    // exception's message as it is. Exceptions not derived from std::exception are not caught
    // here.
    const std::string text = starting
                                 ? StartFailureText(error.what(), port_text, SystemPortPrivileges())
                                 : std::string(error.what());
    if (ShowError) ShowError(QString::fromStdString(text));
  }
}

void TfrmKivServer::BrowseClicked() {
  if (!ChooseFolder) return;
  // The dialog opens at the current field text. Cancelling returns an empty string, which leaves
  // the field unchanged.
  const QString folder = ChooseFolder(edFolder->text());
  if (!folder.isEmpty()) edFolder->setText(folder);
}

void TfrmKivServer::RecordAccess(const TKvHTTPAccessRecord& ARecord) {
  // Push returns true only when the feed was empty, so a burst of records queues one ShowRequests
  // call instead of one per record.
  if (Feed_.Push(RequestRowOf(ARecord))) {
    QMetaObject::invokeMethod(
        this, [this] { ShowRequests(); }, Qt::QueuedConnection);
  }
}

// Each taken row is inserted at the top, so the newest row ends up first. For example, rows A then
// B show as B above A. After that, the oldest rows are removed from the bottom until at most
// KvRequestListLength remain.
void TfrmKivServer::ShowRequests() {
  const std::vector<TKvRequestRow> rows = Feed_.Take();
  for (const TKvRequestRow& row : rows) {
    auto* item =
        new QTreeWidgetItem({QString::fromStdString(row.Time), QString::fromStdString(row.Client),
                             QString::fromStdString(row.Method), QString::fromUtf8(row.Path),
                             QString::number(row.Status), QString::number(row.Bytes)});
    // Columns 4 and 5 (Status and Bytes) are numbers, so they are right-aligned.
    item->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(5, Qt::AlignRight | Qt::AlignVCenter);
    lvRequests->insertTopLevelItem(0, item);
  }
  // takeTopLevelItem gives up ownership of the item, so it has to be deleted here.
  while (lvRequests->topLevelItemCount() > static_cast<int>(KvRequestListLength)) {
    delete lvRequests->takeTopLevelItem(lvRequests->topLevelItemCount() - 1);
  }
  ShowCounts();
}

void TfrmKivServer::ShowCounts() {
  // LiveContexts is only read while the server is active; a stopped server shows 0 open
  // connections.
  const int open = KvHTTPServer1_->Active() ? KvHTTPServer1_->LiveContexts()->Count() : 0;
  lblCounts->setText(
      QStringLiteral("Open connections: %1    Requests served: %2").arg(open).arg(Feed_.Served()));
}

void TfrmKivServer::ShowListening(bool AListening) {
  // The folder, Browse and uploads are read only at the next start, so they are locked while
  // listening.
  for (QWidget* control : {static_cast<QWidget*>(edFolder), static_cast<QWidget*>(btnBrowse),
                           static_cast<QWidget*>(chkAllowUpload)}) {
    // They take effect at the next start.
    control->setEnabled(!AListening);
  }
  if (!AListening) {
    CountTimer_->stop();
    lblAddresses->setText(QStringLiteral("Not listening."));
    ShowCounts();
    return;
  }
  // ShareLinks builds the links from the server's bindings and the machine addresses. An empty
  // MachineAddresses hook is treated as no addresses.
  const std::vector<std::string> links = ShareLinks(
      *KvHTTPServer1_, MachineAddresses ? MachineAddresses() : std::vector<std::string>());
  // lblAddresses shows rich text, so the folder name and each link are HTML-escaped before they go
  // into the markup.
  QString text =
      edFolder->text().trimmed().isEmpty()
          ? QStringLiteral("Serving the greeting. Open:")
          : QStringLiteral("Sharing %1. Open:").arg(edFolder->text().trimmed().toHtmlEscaped());
  for (const std::string& link : links) {
    const QString escaped = QString::fromStdString(link).toHtmlEscaped();
    text += QStringLiteral("<br><a href=\"%1\">%1</a>").arg(escaped);
  }
  // Without any link, a localhost link is shown on the first binding's port. It shows port 0 when
  // there is no binding at all.
  if (links.empty()) {
    text +=
        QStringLiteral(
            "<br>no network address of this machine; on it: <a "
            "href=\"http://localhost:%1/\">http://localhost:%1/</a>")
            .arg(KvHTTPServer1_->Bindings().Count() > 0 ? KvHTTPServer1_->Bindings().Items(0).Port()
                                                        : 0);
  }
  // The warning appears only when credentials apply: a password file, no TLS handler, and a folder
  // actually shared.
  if (Settings_.Passwords && Settings_.IOHandler == nullptr &&
      !edFolder->text().trimmed().isEmpty()) {
    text += QStringLiteral("<br>Passwords cross the network unencrypted over plain HTTP.");
  }
  lblAddresses->setText(text);
  ShowCounts();
  CountTimer_->start();
}

}  // namespace kiv
