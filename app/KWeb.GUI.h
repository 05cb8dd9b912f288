#pragma once
// The main window of the configuration mode: a frame window whose menu opens the pipe
// settings frame and the Web API description frame.
#include <QMainWindow>

#include "model/KWeb.Model.Pipe.h"

class QAction;
class QCoreApplication;
class QLabel;
class QStackedWidget;

namespace kweb {

class TKWebPipeFrame;
class TKWebApiFrame;

class TKWebMainForm : public QMainWindow {
 public:
  // Databases: the local databases the frames edit (the program block opened them).
  explicit TKWebMainForm(const TKWebDatabases& Databases, QWidget* Parent = nullptr);
  ~TKWebMainForm() override;

  void RunPipeSettingsExecute(QAction* Sender);
  void RunWebAPISettingsExecute(QAction* Sender);

  QAction* RunPipeSettings = nullptr;
  QAction* RunPasAPISettings = nullptr;
  QAction* RunWebAPISettings = nullptr;
  QLabel* KWebStatusPanel = nullptr;
  TKWebPipeFrame* FPipeFrame = nullptr;
  TKWebApiFrame* FWebApiFrame = nullptr;
  QStackedWidget* ClientArea = nullptr;

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  bool FShown = false;
  TKWebDatabases FDatabases;
};

// The configuration mode: the application object, the main window and its message
// loop until the window closes. Answers the exit code.
// Without a display it can reach it says so on stderr and in the log and answers 3.
int RunConfigurationWindow(int& Argc, char** Argv, const TKWebDatabases& Databases);
// Loads Qt's own Russian texts (the standard buttons and dialogs) into App.
void InstallRussianTranslations(QCoreApplication& App);

}  // namespace kweb
