#include "app/KWeb.Service.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

#include "app/KWeb.GUI.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Service.h"
#include "model/KWeb.Model.WebApi.h"
#include "server/KWeb.Server.PipeLine.h"

namespace kweb {

std::string ExeName;
std::string ServiceCommandLine;

namespace {

// Pause and continue of the service: systemd has no such requests, so the operator
// sends these signals (`systemctl kill -s SIGUSR1 KWebServer_x64`).
constexpr int SignalPause = SIGUSR1;
constexpr int SignalContinue = SIGUSR2;

sigset_t ServerSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  for (int Sig : {SIGINT, SIGTERM, SignalPause, SignalContinue}) sigaddset(&Set, Sig);
  return Set;
}

sigset_t StopSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  return Set;
}

void Write(const std::string& Text) {
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  std::fflush(stdout);
}

std::string ObjectText(const TKPipeLine* P) {
  std::ostringstream S;
  S << "TKPipeLine(" << static_cast<const void*>(P) << ")";
  return S.str();
}

// Waits for Enter on the standard input, SIGINT or SIGTERM. A closed (or unreadable)
// input no longer counts: the server then runs until a signal.
void WaitForEnterOrSignal() {
  sigset_t Set = StopSignals();
  int SigFd = ::signalfd(-1, &Set, SFD_CLOEXEC);
  bool InputOpen = true;
  while (true) {
    pollfd P[2] = {{SigFd, POLLIN, 0}, {InputOpen ? 0 : -1, POLLIN, 0}};
    int N = ::poll(P, 2, -1);
    if (N < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (P[0].revents & POLLIN) {
      signalfd_siginfo Info{};
      if (::read(SigFd, &Info, sizeof Info) == ssize_t(sizeof Info))
        LogFmt(TLogLevel::Debug, "==== TKWebAPIService: signal % received", int(Info.ssi_signo));
      break;
    }
    if (P[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char Buf[256];
      ssize_t R = ::read(0, Buf, sizeof Buf);
      if (R < 0 && errno == EINTR) continue;
      if (R <= 0) {
        InputOpen = false;
        continue;
      }
      if (std::string_view(Buf, size_t(R)).find('\n') != std::string_view::npos) break;
    }
  }
  if (SigFd >= 0) ::close(SigFd);
}

std::string StateLine(TServiceState State) {
  const std::string Name(ServiceName);
  switch (State) {
    case TServiceState::NotInstalled:
      return Name + ": служба не установлена. Для установки службы запустите:\r\n" + ExeName + " /install";
    case TServiceState::Stopped:
      return Name + ": служба остановлена. Для запуска службы запустите:\r\n" + ExeName + " /start";
    case TServiceState::Starting: return Name + ": служба запускается. Ожидайте ...";
    case TServiceState::Stopping: return Name + ": служба останавливается.  Ожидайте ...";
    case TServiceState::Running:
      return Name + ": служба запущена. Для остановки службы запустите:\r\n" + ExeName + " /stop";
    case TServiceState::Resuming: return Name + ": служба возобновляется ...";
    case TServiceState::Pausing: return Name + ": служба приостанавливается ...";
    case TServiceState::Paused: return Name + ": служба приостановлена.";
    case TServiceState::Unreadable: break;
  }
  return Name + ": ошибка службы при получении состояния.";
}

// A service without its channels must not pass for a running one: the error goes to
// the log, to the manager's status line and to stderr (the journal), and the process
// ends non-zero so the manager marks the unit failed.
void ServiceStartFailed(const std::exception& E) {
  LogFmt(TLogLevel::Error, "==== TKWebAPIService: PipeLine not started: %", E.what());
  ServiceNotifyFailure(std::string("PipeLine not started: ") + E.what());
  std::fprintf(stderr, "%s: PipeLine not started: %s\n", std::string(ServiceName).c_str(), E.what());
}

}  // namespace

// ---------------------------------------------------------------------------------
// TKWebAPIService

TKWebAPIService::TKWebAPIService(const TKWebDatabases& Databases) : FDatabases(Databases) {}

std::unique_ptr<TKWebAPIService> TKWebAPIService::CreateAsConsole(const TKWebDatabases& Databases) {
  auto Service = std::make_unique<TKWebAPIService>(Databases);
  LogSetConsoleEcho(true);
  return Service;
}

TKWebAPIService::~TKWebAPIService() {
  if (PipeLine) DoStop();
}

void TKWebAPIService::DoStart() {
  if (PipeLine) DoStop();
  TKPipeLineOptions Options;
  Options.Settings = FDatabases.Settings;
  Options.History = FDatabases.History;
  PipeLine = std::make_unique<TKPipeLine>(Options);
}

void TKWebAPIService::DoStop() {
  if (!PipeLine) return;
  LogFmt(TLogLevel::Debug, "==== TKWebAPIService: STOPPING PipeLine: %", ObjectText(PipeLine.get()));
  std::unique_ptr<TKPipeLine> Old = std::move(PipeLine);
  Old.reset();
  Log(TLogLevel::Debug, "==== TKWebAPIService: STOPPED PipeLine");
}

// ---------------------------------------------------------------------------------
// Command line and signals

TKRunMode RunModeOf(const std::vector<std::string>& Args) {
  if (Args.empty()) return TKRunMode::Status;
  const std::string First = LowerA(Args[0]);
  for (const char* A : {"-g", "-gui", "/g", "/gui"})
    if (First == A) return TKRunMode::Gui;
  for (const char* A : {"-c", "-console", "/c", "/console"})
    if (First == A) return TKRunMode::Console;
  for (const char* A : {"-r", "-run", "/run"})
    if (First == A) return TKRunMode::Service;
  return TKRunMode::Status;
}

void BlockServerSignals() {
  sigset_t Set = ServerSignals();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

void UnblockServerSignals() {
  sigset_t Set = ServerSignals();
  // Anything that arrived while blocked is dropped rather than acted on late.
  for (int Sig : {SIGINT, SIGTERM, SignalPause, SignalContinue}) {
    struct sigaction Ignore {};
    Ignore.sa_handler = SIG_IGN;
    struct sigaction Old {};
    sigaction(Sig, &Ignore, &Old);
    sigaction(Sig, &Old, nullptr);
  }
  pthread_sigmask(SIG_UNBLOCK, &Set, nullptr);
}

// ---------------------------------------------------------------------------------
// Modes

int RunConsole(const TKWebDatabases& Databases) {
  auto Service = TKWebAPIService::CreateAsConsole(Databases);
  try {
    Service->DoStart();
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Error, "==== TKWebAPIService: PipeLine not started: %", E.what());
    Service.reset();
    return ecFailure;
  }

  const bool Terminal = ::isatty(1);
  if (Terminal) Write("\x1b[37m");  // light grey
  Write("\r\nBackground KWebServer_x64 is running\r\n\n");
  Write("Press [Enter] to close http-server ...\r\n\n");

  WaitForEnterOrSignal();

  // The pipe line stops (and joins its threads) before the service object goes; the
  // print-form module is made on the first bill and kept to the end of the process.
  Service->DoStop();
  Service.reset();
  if (Terminal) Write("\x1b[0m");
  return ecSuccess;
}

int RunService(const TKWebDatabases& Databases) {
  TKWebAPIService Service(Databases);
  try {
    Service.DoStart();
  } catch (const std::exception& E) {
    ServiceStartFailed(E);
    return ecFailure;
  }
  ServiceNotifyReady();

  sigset_t Set = ServerSignals();
  bool Paused = false;
  while (true) {
    int Sig = 0;
    if (sigwait(&Set, &Sig) != 0) continue;
    if (Sig == SIGTERM || Sig == SIGINT) {
      LogFmt(TLogLevel::Debug, "==== TKWebAPIService: signal % received", Sig);
      ServiceNotifyStopping();
      Service.DoStop();
      return ecSuccess;
    }
    if (Sig == SignalPause && !Paused) {
      ServiceNotifyPausing();
      Service.DoStop();
      Paused = true;
      ServiceNotifyPaused();
    } else if (Sig == SignalContinue && Paused) {
      ServiceNotifyResuming();
      try {
        Service.DoStart();
      } catch (const std::exception& E) {
        ServiceStartFailed(E);
        return ecFailure;
      }
      Paused = false;
      ServiceNotifyReady();
    }
  }
}

int RunStatusScreen(const std::vector<std::string>& Args) {
  ServiceCommandLine = ExeFolder() + ExeName + " -r";

  std::string UnitFolder = DefaultUnitFolder;
  constexpr std::string_view UnitDirOption = "/unitdir=";
  for (const auto& A : Args)
    if (A.size() > UnitDirOption.size() && SameTextA(A.substr(0, UnitDirOption.size()), UnitDirOption))
      UnitFolder = A.substr(UnitDirOption.size());

  TServiceController Controller(std::string(ServiceName), UnitFolder);
  TServiceDefinition Definition{std::string(ServiceName), std::string(ServiceDisplayName),
                                std::string(ServiceDescription), ExeFolder() + ExeName, {"-r"}};
  bool Failed = false;
  for (const auto& A : Args) {
    const std::string Command = LowerA(A);
    std::string Error;
    bool Ok = true;
    if (Command == "/install") Ok = Controller.Install(Definition, Error);
    else if (Command == "/uninstall") Ok = Controller.Uninstall(Error);
    else if (Command == "/start") Ok = Controller.Start(Error);
    else if (Command == "/stop") Ok = Controller.Stop(Error);
    else continue;
    if (!Ok) {
      LogFmt(TLogLevel::Error, "==== % %: %", ServiceName, Command, Error);
      std::fprintf(stderr, "%s %s: %s\n", std::string(ServiceName).c_str(), Command.c_str(), Error.c_str());
      Failed = true;
    }
  }

  Write(StateLine(Controller.State()) + "\n");
  Write("\r\nДругие параметры командной строки:\n");
  Write(ExeName + " /c[onsole] : запуск web сервера в консольном режиме\r\n" + ExeName +
        " /g[ui] : запуск GUI для настройки web сервера\n");
  Write("\r\nPress any key to exit ...\n");
  std::string Line;
  std::getline(std::cin, Line);
  return Failed ? ecServiceAction : ecSuccess;
}

int RunConfigWindow(const TKWebDatabases& Databases) {
  // Without a display the window says why (and logs it) and answers ecUnavailable.
  std::string Arg0 = ExeName.empty() ? std::string(ServiceName) : ExeName;
  int Argc = 1;
  char* Argv[] = {Arg0.data(), nullptr};
  return RunConfigurationWindow(Argc, Argv, Databases);
}

}  // namespace kweb
