#include "platform/Service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

extern char** environ;

namespace kweb {

namespace {

// Status texts that carry the pause state through the manager (written by the notify
// side, read back by State()).
constexpr const char* StatusRunning = "Running";
constexpr const char* StatusPausing = "Pausing";
constexpr const char* StatusPaused = "Paused";
constexpr const char* StatusResuming = "Resuming";

// One argument of ExecStart=: "%" and "$" are specifiers and variables to systemd;
// blanks, quotes and backslashes need the quoted form.
std::string UnitArgument(const std::string& Arg) {
  std::string Escaped;
  bool Quote = Arg.empty();
  for (char C : Arg) {
    if (C == '%') {
      Escaped += "%%";
    } else if (C == '$') {
      Escaped += "$$";
    } else if (C == '\\' || C == '"') {
      Escaped += '\\';
      Escaped += C;
      Quote = true;
    } else {
      if (C == ' ' || C == '\t' || C == '\'' || C == ';') Quote = true;
      Escaped += C;
    }
  }
  return Quote ? "\"" + Escaped + "\"" : Escaped;
}

// Unit file values are single lines.
std::string OneLine(std::string Text) {
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return Text;
}

std::string Trimmed(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' ')) Text.pop_back();
  return Text;
}

// A program's output as one log line: every line break becomes "; ".
std::string Folded(const std::string& Text) {
  std::string Out;
  bool Break = false;
  for (char C : Trimmed(Text)) {
    if (C == '\n' || C == '\r') {
      Break = true;
      continue;
    }
    if (Break && !Out.empty()) Out += "; ";
    Break = false;
    Out += C;
  }
  return Out;
}

std::optional<std::string> ReadWhole(const std::string& FileName) {
  std::ifstream F(FileName, std::ios::binary);
  if (!F) return std::nullopt;
  std::ostringstream S;
  S << F.rdbuf();
  return S.str();
}

void Notify(const std::string& State) { sd_notify(0, State.c_str()); }

std::string MonotonicUsec() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return std::to_string(uint64_t(Ts.tv_sec) * 1000000u + uint64_t(Ts.tv_nsec) / 1000u);
}

}  // namespace

TServiceController::TServiceController(std::string Name, std::string UnitFolder)
    : FName(std::move(Name)), FUnitFolder(std::move(UnitFolder)) {
  while (FUnitFolder.size() > 1 && FUnitFolder.back() == '/') FUnitFolder.pop_back();
}

std::string TServiceController::UnitFileName() const { return FUnitFolder + "/" + FName + ".service"; }

std::string ServiceUnitText(const TServiceDefinition& D) {
  std::string Exec = UnitArgument(D.Executable);
  for (const auto& A : D.Arguments) {
    Exec += ' ';
    Exec += UnitArgument(A);
  }
  std::ostringstream S;
  S << "# " << OneLine(D.Description) << "\n"
    << "[Unit]\n"
    << "Description=" << OneLine(D.DisplayName) << "\n"
    << "\n"
    << "[Service]\n"
    << "Type=notify\n"
    << "ExecStart=" << OneLine(Exec) << "\n"
    << "LimitNOFILE=65536\n"
    << "\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return S.str();
}

bool TServiceController::Systemctl(const std::vector<std::string>& Args, std::string& Error, std::string* Output,
                                   std::chrono::seconds Bound) const {
  std::vector<std::string> Full{"--no-ask-password"};
  Full.insert(Full.end(), Args.begin(), Args.end());
  std::string Out;
  int Rc = RunProgram("systemctl", Full, &Out, Bound);
  if (Output) *Output = Out;
  if (Rc == 0) return true;
  std::string Command = "systemctl";
  for (const auto& A : Full) Command += " " + A;
  Error = Command + (Rc < 0 ? " could not run" : " exited with " + std::to_string(Rc));
  if (!Trimmed(Out).empty()) Error += ": " + Folded(Out);
  return false;
}

bool TServiceController::Install(const TServiceDefinition& Definition, std::string& Error) {
  // Written beside the final name, then renamed over it: the manager never reads a
  // half-written unit.
  std::string Target = UnitFileName();
  std::string Temp = Target + ".tmp";
  // A failed install leaves the folder as it found it.
  const std::optional<std::string> Before = ReadWhole(Target);
  {
    std::ofstream F(Temp, std::ios::binary | std::ios::trunc);
    if (!F) {
      Error = "cannot write " + Temp + ": " + std::strerror(errno);
      return false;
    }
    F << ServiceUnitText(Definition);
    F.close();
    if (!F) {
      Error = "cannot write " + Temp;
      std::filesystem::remove(Temp);
      return false;
    }
  }
  ::chmod(Temp.c_str(), 0644);
  std::error_code Ec;
  std::filesystem::rename(Temp, Target, Ec);
  if (Ec) {
    Error = "cannot write " + Target + ": " + Ec.message();
    std::filesystem::remove(Temp, Ec);
    return false;
  }
  if (Systemctl({"daemon-reload"}, Error) && Systemctl({"enable", FName + ".service"}, Error)) return true;
  bool Restored = true;
  if (Before) {
    std::ofstream F(Target, std::ios::binary | std::ios::trunc);
    F << *Before;
    F.close();
    Restored = bool(F);
  } else {
    Restored = std::filesystem::remove(Target, Ec) || !Ec;
  }
  if (!Restored) Error += "; the unit file " + Target + " could not be put back";
  std::string Ignored;
  Systemctl({"daemon-reload"}, Ignored);  // the manager forgets the unit it may have read
  return false;
}

bool TServiceController::Uninstall(std::string& Error) {
  std::error_code Ec;
  if (!std::filesystem::exists(UnitFileName(), Ec)) {
    Error = "the service is not installed: no " + UnitFileName();
    return false;
  }
  if (!Systemctl({"stop", FName + ".service"}, Error)) {
    // A unit that is not running (or that the manager never loaded) needs no stop; one
    // that may still run stays installed.
    const TServiceState Now = State();
    if (Now != TServiceState::Stopped && Now != TServiceState::NotInstalled) return false;
    Error.clear();
  }
  if (!Systemctl({"disable", FName + ".service"}, Error)) return false;
  if (!std::filesystem::remove(UnitFileName(), Ec) && Ec) {
    Error = "cannot remove " + UnitFileName() + ": " + Ec.message();
    return false;
  }
  return Systemctl({"daemon-reload"}, Error);
}

bool TServiceController::Start(std::string& Error) {
  // Waits until the service reports itself ready or fails.
  return Systemctl({"start", FName + ".service"}, Error, nullptr, std::chrono::seconds(180));
}

bool TServiceController::Stop(std::string& Error) {
  return Systemctl({"stop", FName + ".service"}, Error, nullptr, std::chrono::seconds(180));
}

TServiceState ServiceStateFromShow(const std::string& ShowOutput) {
  std::map<std::string, std::string> Values;
  std::istringstream In(ShowOutput);
  std::string Line;
  while (std::getline(In, Line)) {
    Line = Trimmed(Line);
    auto Eq = Line.find('=');
    if (Eq != std::string::npos) Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  if (Values["LoadState"] == "not-found") return TServiceState::NotInstalled;
  const std::string& Active = Values["ActiveState"];
  const std::string& Status = Values["StatusText"];
  if (Active == "active") return Status == StatusPaused ? TServiceState::Paused : TServiceState::Running;
  if (Active == "reloading") return Status == StatusPausing ? TServiceState::Pausing : TServiceState::Resuming;
  if (Active == "activating") return TServiceState::Starting;
  if (Active == "deactivating") return TServiceState::Stopping;
  if (Active == "inactive" || Active == "failed") return TServiceState::Stopped;
  return TServiceState::Unreadable;
}

TServiceState TServiceController::State() const {
  std::string Out, Error;
  if (!Systemctl({"show", FName + ".service", "--property=LoadState,ActiveState,SubState,StatusText"}, Error, &Out,
                 std::chrono::seconds(30))) {
    std::error_code Ec;
    return std::filesystem::exists(UnitFileName(), Ec) ? TServiceState::Unreadable : TServiceState::NotInstalled;
  }
  return ServiceStateFromShow(Out);
}

void ServiceNotifyReady() { Notify(std::string("READY=1\nSTATUS=") + StatusRunning); }
void ServiceNotifyStopping() { Notify("STOPPING=1"); }
void ServiceNotifyPausing() {
  Notify(std::string("RELOADING=1\nMONOTONIC_USEC=") + MonotonicUsec() + "\nSTATUS=" + StatusPausing);
}
void ServiceNotifyPaused() { Notify(std::string("READY=1\nSTATUS=") + StatusPaused); }
void ServiceNotifyResuming() {
  Notify(std::string("RELOADING=1\nMONOTONIC_USEC=") + MonotonicUsec() + "\nSTATUS=" + StatusResuming);
}
void ServiceNotifyFailure(const std::string& Text) { Notify("STATUS=" + OneLine(Text)); }

int RunProgram(const std::string& Program, const std::vector<std::string>& Args, std::string* Output,
               std::chrono::milliseconds Bound) {
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
  // The caller may block signals it takes with sigwait; the child gets a clean slate.
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  sigset_t Empty, Defaults;
  sigemptyset(&Empty);
  sigemptyset(&Defaults);
  for (int Sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&Defaults, Sig);
  posix_spawnattr_setsigmask(&Attr, &Empty);
  posix_spawnattr_setsigdefault(&Attr, &Defaults);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> Argv;
  Argv.push_back(const_cast<char*>(Program.c_str()));
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  int Rc = posix_spawnp(&Pid, Program.c_str(), &Actions, &Attr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  ::close(Pipe[1]);
  if (Rc != 0) {
    ::close(Pipe[0]);
    if (Output) *Output = Program + ": " + std::strerror(Rc);
    return -1;
  }

  std::string Out;
  auto Deadline = std::chrono::steady_clock::now() + Bound;
  bool Killed = false;
  while (true) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      ::kill(Pid, SIGKILL);
      Killed = true;
      break;
    }
    pollfd P{Pipe[0], POLLIN, 0};
    int N = ::poll(&P, 1, int(std::min<int64_t>(Left.count(), 1000)));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) continue;
    char Buf[4096];
    ssize_t R = ::read(Pipe[0], Buf, sizeof Buf);
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) break;  // the child closed its end
    Out.append(Buf, size_t(R));
  }
  ::close(Pipe[0]);
  int Status = 0;
  // The output is closed: the child is ending (or was killed); wait for it within the
  // bound all the same, in case it handed its output to a child of its own.
  while (true) {
    pid_t W = ::waitpid(Pid, &Status, Killed ? 0 : WNOHANG);
    if (W == Pid) break;
    if (W < 0 && errno != EINTR) return -1;
    if (W == 0) {
      if (std::chrono::steady_clock::now() >= Deadline) {
        ::kill(Pid, SIGKILL);
        Killed = true;
      } else {
        ::usleep(10000);
      }
    }
  }
  if (Output) *Output = Out;
  if (Killed) {
    if (Output) *Output += "\n(killed after " + std::to_string(Bound.count()) + " ms)";
    return -1;
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

}  // namespace kweb
