// The program block: opens the local databases, then looks at the command line,
// configures the process log and runs one of the four modes.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/KWeb.Service.h"
#include "model/KWeb.Commons.h"
#include "model/KWeb.Model.WebApi.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

// Every connection holds a descriptor, and the servers cap their connections well above
// the usual soft limit of 1024: the soft limit goes up to what the hard one allows.
void RaiseOpenFileLimit() {
  rlimit L{};
  if (::getrlimit(RLIMIT_NOFILE, &L) != 0 || L.rlim_cur >= L.rlim_max) return;
  L.rlim_cur = L.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &L);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kweb;
  RaiseOpenFileLimit();
  // Before any thread exists (see BlockServerSignals). A peer that closes its socket
  // must give a write error, not end the process.
  BlockServerSignals();
  ::signal(SIGPIPE, SIG_IGN);

  // Every mode, the status screen included, opens (and if need be creates) the three
  // databases before the command line is looked at; the modes get them from here.
  TKWebDatabases Databases;
  try {
    Databases = OpenDatabases(ExeFileName());
  } catch (const std::exception& E) {
    // The message names the file; a service has no terminal, so the log keeps it too.
    std::fprintf(stderr, "%s\n", E.what());
    try {
      LogOpen(TLogSettings{});
      LogFmt(TLogLevel::Error, "==== KWebServer: %", E.what());
      LogClose();
    } catch (const std::exception&) {
      // No log either: stderr has said it.
    }
    return ecFailure;
  }

  const std::vector<std::string> Args(argv + 1, argv + argc);
  ExeName = std::filesystem::path(ExeFileName()).filename().string();
  RunMode = RunModeOf(Args);
  const bool Serving = RunMode == TKRunMode::Console || RunMode == TKRunMode::Service;
  if (!Serving) UnblockServerSignals();

  // The process log, before any mode runs (the console mode adds its echo).
  try {
    LogOpen(TLogSettings{});
  } catch (const std::exception& E) {
    std::fprintf(stderr, "cannot open the log: %s\n", E.what());
    // The servers must leave a trace; the status screen can do without one.
    if (Serving) {
      CloseDatabases(Databases);
      return ecFailure;
    }
  }

  int Code = ecFailure;
  try {
    switch (RunMode) {
      case TKRunMode::Gui: Code = RunConfigWindow(Databases); break;
      case TKRunMode::Console: Code = RunConsole(Databases); break;
      case TKRunMode::Service: Code = RunService(Databases); break;
      case TKRunMode::Status: Code = RunStatusScreen(Args); break;
    }
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Exception, "==== KWebServer: %", E.what());
    std::fprintf(stderr, "%s\n", E.what());
    Code = ecFailure;
  } catch (...) {
    Log(TLogLevel::Exception, "==== KWebServer: unknown exception");
    Code = ecFailure;
  }

  CloseDatabases(Databases);
  LogClose();
  ExeName.clear();
  ServiceCommandLine.clear();
  return Code;
}
