#include "app/KWeb.GUI.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QTranslator>
#include <QMessageBox>
#include <QMenuBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/KWeb.GUI.Pipe.h"
#include "app/KWeb.GUI.WebApi.h"
#include "model/KWeb.Commons.h"
#include "model/KWeb.Model.Pipe.h"
#include "model/KWeb.Model.WebApi.h"
#include "platform/Log.h"

namespace kweb {

TKWebMainForm::TKWebMainForm(const TKWebDatabases& Databases, QWidget* Parent)
    : QMainWindow(Parent), FDatabases(Databases) {
  setObjectName("KWebMainForm");
  setWindowTitle(QString::fromStdString(ServerTitle()));
  setFont(QFont("Tahoma"));
  setMinimumSize(600, 400);
  resize(888, 550);

  ClientArea = new QStackedWidget;
  setCentralWidget(ClientArea);

  RunPipeSettings = new QAction("Настройка Pipe-каналов", this);
  RunPipeSettings->setObjectName("RunPipeSettings");
  RunPasAPISettings = new QAction("Настройка PAS API", this);
  RunPasAPISettings->setObjectName("RunPasAPISettings");
  RunPasAPISettings->setEnabled(false);
  RunWebAPISettings = new QAction("Настройка Web API", this);
  RunWebAPISettings->setObjectName("RunWebAPISettings");
  connect(RunPipeSettings, &QAction::triggered, this, [this] { RunPipeSettingsExecute(RunPipeSettings); });
  connect(RunWebAPISettings, &QAction::triggered, this, [this] { RunWebAPISettingsExecute(RunWebAPISettings); });

  QMenu* PipeMenu = menuBar()->addMenu("Pipe каналы");
  PipeMenu->addAction(RunPipeSettings);
  QMenu* ApiMenu = menuBar()->addMenu("API");
  ApiMenu->addAction(RunWebAPISettings);
  ApiMenu->addAction(RunPasAPISettings);

  KWebStatusPanel = new QLabel;
  KWebStatusPanel->setMinimumWidth(120);
  statusBar()->addWidget(KWebStatusPanel);

  if (const QScreen* S = QGuiApplication::primaryScreen()) move(S->availableGeometry().center() - rect().center());
}

TKWebMainForm::~TKWebMainForm() = default;

void TKWebMainForm::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  if (FShown) return;
  FShown = true;
  RunPipeSettingsExecute(RunPipeSettings);
}

void TKWebMainForm::closeEvent(QCloseEvent* Event) {
  // The description editor writes what is still pending in its element; what the file
  // refuses keeps the window open with it.
  if (FWebApiFrame && !FWebApiFrame->FlushEdits()) {
    Event->ignore();
    return;
  }
  // Closing by the title bar must not drop unsaved settings without a word.
  if (FPipeFrame && FPipeFrame->HasPendingChanges()) {
    const auto Answer = GuiQuestion(this, "Сохранить измененные настройки?",
                                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (Answer == QMessageBox::Cancel || (Answer == QMessageBox::Yes && !FPipeFrame->SaveUpdates())) {
      Event->ignore();
      return;
    }
    if (Answer == QMessageBox::No) FPipeFrame->CancelUpdates();
  }
  Event->accept();
}

void TKWebMainForm::RunPipeSettingsExecute(QAction* Sender) {
  if (!FPipeFrame && FDatabases.SettingsProps) {
    try {
      FPipeFrame = new TKWebPipeFrame(this, FDatabases);
      ClientArea->addWidget(FPipeFrame);
    } catch (const std::exception& E) {
      // No exception may leave an event handler of the window toolkit.
      QMessageBox::critical(this, QString(), QString::fromStdString(E.what()));
    }
  }
  if (FPipeFrame) ClientArea->setCurrentWidget(FPipeFrame);
  KWebStatusPanel->setText(Sender->text());
}

void TKWebMainForm::RunWebAPISettingsExecute(QAction* Sender) {
  if (!FWebApiFrame && FDatabases.SettingsProps && FDatabases.WebApiProps && FDatabases.WebApi) {
    try {
      FWebApiFrame = new TKWebApiFrame(this, FDatabases);
      ClientArea->addWidget(FWebApiFrame);
    } catch (const std::exception& E) {
      QMessageBox::critical(this, QString(), QString::fromStdString(E.what()));
    }
  }
  if (FWebApiFrame) ClientArea->setCurrentWidget(FWebApiFrame);
  KWebStatusPanel->setText(Sender->text());
}

namespace {

constexpr int ExitNoDisplay = 3;

void NoDisplay(const std::string& Why) {
  std::fprintf(stderr, "%s: the configuration window needs a display: %s\n", std::string(ServiceName).c_str(),
               Why.c_str());
  std::fflush(stderr);
  LogFmt(TLogLevel::Error, "==== KWebServer: the configuration window needs a display: %", Why);
}

// Qt ends the process (abort) when its platform cannot start; while the application
// object is being made, such a failure is reported and ends the mode with its code.
bool MakingApplication = false;
QtMessageHandler QtDefaultHandler = nullptr;

void StartupMessageHandler(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
  if (Type == QtFatalMsg && MakingApplication) {
    NoDisplay(Text.simplified().toStdString());
    LogClose();
    ::_exit(ExitNoDisplay);
  }
  if (QtDefaultHandler)
    QtDefaultHandler(Type, Context, Text);
  else  // what Qt's own handler would have written
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(Type, Context, Text)));
}

// Some display is named, and the X display the window would open on answers when X11
// is the platform Qt takes.
bool DisplayReachable(std::string& Why) {
  const char* Platform = std::getenv("QT_QPA_PLATFORM");
  const char* Display = std::getenv("DISPLAY");
  const char* Wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!Display || !*Display) && (!Wayland || !*Wayland) && (!Platform || !*Platform)) {
    Why = "none of DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set";
    return false;
  }
  if (Platform && *Platform && std::string(Platform).rfind("xcb", 0) != 0) return true;
  if (!Display || !*Display) return true;  // Qt picks another platform or says so itself
  if (Wayland && *Wayland && (!Platform || !*Platform)) return true;
  xcb_connection_t* C = xcb_connect(nullptr, nullptr);
  const int Error = xcb_connection_has_error(C);
  xcb_disconnect(C);
  if (Error == 0) return true;
  Why = std::string("cannot connect to the X display \"") + Display + "\"";
  return false;
}

}  // namespace

int RunConfigurationWindow(int& Argc, char** Argv, const TKWebDatabases& Databases) {
  std::string Why;
  if (!DisplayReachable(Why)) {
    NoDisplay(Why);
    return ExitNoDisplay;
  }
  QtDefaultHandler = qInstallMessageHandler(StartupMessageHandler);
  MakingApplication = true;
  QApplication App(Argc, Argv);
  MakingApplication = false;
  qInstallMessageHandler(QtDefaultHandler);
  InstallRussianTranslations(App);
  TKWebMainForm Form(Databases);
  Form.show();
  return App.exec() == 0 ? 0 : 1;
}

void InstallRussianTranslations(QCoreApplication& App) {
  // Qt's own texts (Yes, No, Cancel, Open, the file dialog) in the window's language.
  const QString Folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  for (const char* Name : {"qtbase_ru", "qt_ru"}) {
    auto* T = new QTranslator(&App);
    if (T->load(Name, Folder)) {
      App.installTranslator(T);
      return;
    }
    delete T;
  }
  Log(TLogLevel::Warning, "==== KWebServer: Qt's Russian translations not found in " + Folder.toStdString());
}

}  // namespace kweb
