#pragma once
// The service object that starts and stops the pipe line, and the run modes of the
// program: console server, systemd service, status screen, configuration window.
#include <memory>
#include <string>
#include <vector>

#include "model/KWeb.Commons.h"
#include "model/KWeb.Model.Pipe.h"

namespace kweb {

class TKPipeLine;

// The executable's file name, used in the status screen's texts.
extern std::string ExeName;
// The command line registered for the service: the executable's path and " -r".
extern std::string ServiceCommandLine;

// Exit codes of the program.
enum TKExitCode : int {
  ecSuccess = 0,
  ecFailure = 1,        // the databases, the log or the pipe line could not be set up
  ecServiceAction = 2,  // a status-screen action (/install, /uninstall, /start, /stop) failed
  ecUnavailable = 3,    // the configuration window has no display to open on
};

class TKWebAPIService {
 public:
  // For the service mode. Databases: the process's local databases, which every pipe
  // line the service starts reads.
  explicit TKWebAPIService(const TKWebDatabases& Databases);
  // For the console mode: echoes error-class and debug log lines to the console.
  static std::unique_ptr<TKWebAPIService> CreateAsConsole(const TKWebDatabases& Databases);
  // Stops a pipe line that still runs.
  ~TKWebAPIService();
  TKWebAPIService(const TKWebAPIService&) = delete;
  TKWebAPIService& operator=(const TKWebAPIService&) = delete;

  // Start and continue: builds a new pipe line (freeing a running one first). Raises
  // what the pipe line raises; PipeLine then stays absent.
  void DoStart();
  // Stop and pause: frees the pipe line, which stops every channel and joins its threads.
  void DoStop();

  std::unique_ptr<TKPipeLine> PipeLine;

 private:
  TKWebDatabases FDatabases;
};

// The mode chosen by the first argument (without regard to case); the status screen
// when there is none or it names no other mode.
TKRunMode RunModeOf(const std::vector<std::string>& Args);

// Blocks the signals the server modes take (SIGINT, SIGTERM and the pause/continue
// pair SIGUSR1/SIGUSR2) in the calling thread. Called first in main, before any thread
// exists, so that every later thread inherits the mask and no library's handler (the
// Firebird client installs its own for SIGINT/SIGTERM) gets them instead.
void BlockServerSignals();
// Gives those signals back to the default handling (modes that do not serve).
void UnblockServerSignals();

// The modes. Each answers the process's exit code. Databases: the local databases the
// program block opened.
int RunConsole(const TKWebDatabases& Databases);
int RunService(const TKWebDatabases& Databases);
// Args: every command-line argument. "/unitdir=<folder>" names the folder of the unit
// file (default /etc/systemd/system).
int RunStatusScreen(const std::vector<std::string>& Args);
int RunConfigWindow(const TKWebDatabases& Databases);

}  // namespace kweb
