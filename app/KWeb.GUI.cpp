#include "app/KWeb.GUI.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMenuBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <exception>

#include "app/KWeb.GUI.Pipe.h"
#include "app/KWeb.GUI.WebApi.h"
#include "model/KWeb.Commons.h"
#include "model/KWeb.Model.Pipe.h"
#include "model/KWeb.Model.WebApi.h"

namespace kweb {

TKWebMainForm::TKWebMainForm(QWidget* Parent) : QMainWindow(Parent) {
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
  // The description editor writes what is still pending in its element.
  if (FWebApiFrame) FWebApiFrame->FlushEdits();
  Event->accept();
}

void TKWebMainForm::RunPipeSettingsExecute(QAction* Sender) {
  if (!FPipeFrame && SettingsDBProps) {
    try {
      FPipeFrame = new TKWebPipeFrame(this);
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
  if (!FWebApiFrame && SettingsDBProps && WebApiDBProps) {
    try {
      FWebApiFrame = new TKWebApiFrame(this);
      ClientArea->addWidget(FWebApiFrame);
    } catch (const std::exception& E) {
      QMessageBox::critical(this, QString(), QString::fromStdString(E.what()));
    }
  }
  if (FWebApiFrame) ClientArea->setCurrentWidget(FWebApiFrame);
  KWebStatusPanel->setText(Sender->text());
}

int RunConfigurationWindow(int& Argc, char** Argv) {
  QApplication App(Argc, Argv);
  TKWebMainForm Form;
  Form.show();
  return App.exec() == 0 ? 0 : 1;
}

}  // namespace kweb
