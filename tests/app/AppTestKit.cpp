#include "tests/app/AppTestKit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "platform/Orm.h"

extern char** environ;

namespace kweb::test {

// ---------------------------------------------------------------------------------
// TChild

TChild::TChild(const std::string& Exe, const std::vector<std::string>& Args, const std::string& OutFile,
               const std::vector<std::string>& Env, bool InputOpen) {
  int In[2] = {-1, -1};
  if (InputOpen && ::pipe2(In, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t A;
  posix_spawn_file_actions_init(&A);
  if (InputOpen) posix_spawn_file_actions_adddup2(&A, In[0], 0);
  else posix_spawn_file_actions_addopen(&A, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&A, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&A, 1, 2);
  // From another working folder: the server must find its files beside itself.
  posix_spawn_file_actions_addchdir_np(&A, "/");
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  sigset_t Empty;
  sigemptyset(&Empty);
  posix_spawnattr_setsigmask(&Attr, &Empty);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> Argv{const_cast<char*>(Exe.c_str())};
  for (const auto& S : Args) Argv.push_back(const_cast<char*>(S.c_str()));
  Argv.push_back(nullptr);
  std::vector<char*> Envp;
  for (const auto& S : Env) Envp.push_back(const_cast<char*>(S.c_str()));
  Envp.push_back(nullptr);
  int Rc = posix_spawn(&FPid, Exe.c_str(), &A, &Attr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&A);
  posix_spawnattr_destroy(&Attr);
  if (InputOpen) ::close(In[0]);
  if (Rc != 0) {
    if (InputOpen) ::close(In[1]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(Rc));
  }
  FInput = InputOpen ? In[1] : -1;
}

TChild::~TChild() {
  if (Running()) {
    ::kill(FPid, SIGKILL);
    Wait(10s);
  }
  CloseInput();
}

void TChild::Send(const std::string& Text) {
  if (FInput < 0) return;
  // The child may have gone: a write error, not a SIGPIPE.
  auto Old = ::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] ssize_t N = ::write(FInput, Text.data(), Text.size());
  ::signal(SIGPIPE, Old);
}

void TChild::CloseInput() {
  if (FInput >= 0) ::close(FInput);
  FInput = -1;
}

void TChild::Signal(int Sig) {
  if (!FExit) ::kill(FPid, Sig);
}

bool TChild::WaitStopped(std::chrono::milliseconds Timeout) {
  const std::string Tasks = "/proc/" + std::to_string(FPid) + "/task";
  return kweb::test::WaitFor(
      [&] {
        std::error_code Ec;
        size_t Seen = 0;
        for (const auto& Task : std::filesystem::directory_iterator(Tasks, Ec)) {
          // The state follows the parenthesised command name: "pid (name) T ...".
          const std::string Stat = ReadFile(Task.path().string() + "/stat");
          const size_t Close = Stat.rfind(')');
          if (Close == std::string::npos || Close + 2 >= Stat.size()) return false;
          const char State = Stat[Close + 2];
          if (State != 'T' && State != 't') return false;
          ++Seen;
        }
        return !Ec && Seen > 0;
      },
      Timeout);
}

std::optional<int> TChild::Wait(std::chrono::milliseconds Timeout) {
  if (FExit) return FExit;
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (true) {
    int Status = 0;
    pid_t W = ::waitpid(FPid, &Status, WNOHANG);
    if (W == FPid) {
      FExit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      return FExit;
    }
    if (W < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= Deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool TChild::Running() { return FPid > 0 && !Wait(0ms).has_value(); }

// ---------------------------------------------------------------------------------
// TNotifySocket

TNotifySocket::TNotifySocket(const std::string& Path) : FPath(Path) {
  FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  if (Path.size() >= sizeof A.sun_path) throw std::runtime_error("notify socket path too long");
  std::memcpy(A.sun_path, Path.c_str(), Path.size());
  if (::bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
    throw std::runtime_error("cannot bind the notify socket " + Path);
}

TNotifySocket::~TNotifySocket() {
  if (FSocket >= 0) ::close(FSocket);
  ::unlink(FPath.c_str());
}

std::optional<std::string> TNotifySocket::Next(std::chrono::milliseconds Timeout) {
  pollfd P{FSocket, POLLIN, 0};
  if (::poll(&P, 1, int(Timeout.count())) <= 0) return std::nullopt;
  char Buf[4096];
  ssize_t N = ::recv(FSocket, Buf, sizeof Buf, 0);
  if (N < 0) return std::nullopt;
  return std::string(Buf, size_t(N));
}

bool TNotifySocket::WaitFor(const std::string& Text, std::chrono::milliseconds Timeout,
                            std::vector<std::string>* Seen) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (true) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    auto M = Next(Left);
    if (!M) return false;
    if (Seen) Seen->push_back(*M);
    if (M->find(Text) != std::string::npos) return true;
  }
}

// ---------------------------------------------------------------------------------
// TAppFolder

TAppFolder::TAppFolder() {
  std::filesystem::copy_file(ServerExe(), Exe());
  std::filesystem::create_directories(File("bin"));
  std::filesystem::create_directories(UnitFolder());
  WriteSystemctl();
}

void TAppFolder::WriteSystemctl() {
  const std::string D = Path();
  std::string Script =
      "#!/bin/sh\n"
      "D='" + D + "'\n"
      "echo \"$*\" >> \"$D/systemctl.calls\"\n"
      "verb=\n"
      "for a in \"$@\"; do case \"$a\" in --*) ;; *) verb=\"$a\"; break;; esac; done\n"
      "if [ -f \"$D/systemctl.fail\" ] && [ \"$(cat \"$D/systemctl.fail\")\" = \"$verb\" ]; then\n"
      "  echo \"Failed to $verb: refused by the stand-in\" >&2; echo 'See the journal for details.' >&2; exit 1\n"
      "fi\n"
      "if [ \"$verb\" = show ]; then\n"
      "  if [ -f \"$D/systemctl.showfails\" ]; then echo 'System has not been booted with systemd' >&2; exit 1; fi\n"
      "  if [ -f \"$D/systemctl.show\" ]; then cat \"$D/systemctl.show\";\n"
      "  else printf 'LoadState=not-found\\nActiveState=inactive\\nSubState=dead\\nStatusText=\\n'; fi\n"
      "fi\n"
      "exit 0\n";
  WriteFile(File("bin/systemctl"), Script);
  ::chmod(File("bin/systemctl").c_str(), 0755);
}

std::vector<std::string> TAppFolder::Env(const std::string& NotifySocket) const {
  std::vector<std::string> E;
  std::string Path = File("bin");
  for (char** P = environ; *P; ++P) {
    std::string V = *P;
    if (V.rfind("PATH=", 0) == 0) Path.append(":").append(V, 5);
    else if (V.rfind("NOTIFY_SOCKET=", 0) != 0) E.push_back(V);
  }
  E.push_back("PATH=" + Path);
  if (!NotifySocket.empty()) E.push_back("NOTIFY_SOCKET=" + NotifySocket);
  return E;
}

int TAppFolder::Run(const std::vector<std::string>& Args, std::string* Output, const std::string& Input) {
  auto C = Start(Args, !Input.empty());
  if (!Input.empty()) {
    C->Send(Input);
    C->CloseInput();
  }
  auto Code = C->Wait(60s);
  if (Output) *Output = this->Output();
  return Code ? *Code : -1;
}

std::unique_ptr<TChild> TAppFolder::Start(const std::vector<std::string>& Args, bool InputOpen,
                                          const std::string& NotifySocket) {
  return std::make_unique<TChild>(Exe(), Args, File("child.out"), Env(NotifySocket), InputOpen);
}

void TAppFolder::SetShow(const std::string& Lines) {
  WriteFile(File("systemctl.show"), Lines);
  std::filesystem::remove(File("systemctl.showfails"));
}
void TAppFolder::SetShowFails() { WriteFile(File("systemctl.showfails"), "1"); }
void TAppFolder::SetFailVerb(const std::string& Verb) { WriteFile(File("systemctl.fail"), Verb); }

std::vector<std::string> TAppFolder::SystemctlCalls() const {
  std::vector<std::string> Out;
  std::istringstream In(ReadFile(CallsFile()));
  std::string Line;
  while (std::getline(In, Line)) Out.push_back(Line);
  return Out;
}

void TAppFolder::ClearChannels() {
  TOrmServer S(SettingsFile(), CreateSettingsModel());
  S.Execute("DELETE FROM Pipe");
  S.Execute("DELETE FROM PASettings");
  S.Execute("DELETE FROM WebSettings");
}

void TAppFolder::AddPipe(int64_t ID, const std::string& Name, bool Enabled) {
  TOrmServer S(SettingsFile(), CreateSettingsModel());
  S.Add("Pipe", Json{{"ID", ID}, {"Name", Name}, {"Enabled", Enabled}});
}

void TAppFolder::AddWebHost(int64_t Pipe, const std::string& Name, uint16_t Port, bool SSL, const std::string& URI) {
  TOrmServer S(SettingsFile(), CreateSettingsModel());
  S.Add("WebSettings", Json{{"Name", Name},
                            {"Pipe", Pipe},
                            {"Connection", int(webHttpConnection)},
                            {"SSL", SSL},
                            {"Address", "127.0.0.1"},
                            {"Port", std::to_string(Port)},
                            {"SessionTimeOut", 20},
                            {"URI", URI},
                            {"User", ""},
                            {"Password", ""}});
}

void TAppFolder::AddSqlProvider(int64_t Pipe, const std::string& Name, uint16_t Port, const std::string& Database,
                                const std::string& Password) {
  TOrmServer S(SettingsFile(), CreateSettingsModel());
  S.Add("PASettings", Json{{"Name", Name},
                           {"Pipe", Pipe},
                           {"Connection", int(dbSQLConnection)},
                           {"SSL", false},
                           {"FileName", Database.empty() ? File("none.fdb") : Database},
                           {"Address", "127.0.0.1"},
                           {"Port", std::to_string(Port)},
                           {"URI", ""},
                           {"Login", "SYSDBA"},
                           {"Password", Password}});
}

void TAppFolder::AddPipeEndpoint(int64_t Pipe, uint16_t Port) {
  TOrmServer S(SettingsFile(), CreateSettingsModel());
  S.Add("PASettings", Json{{"Name", "Pipe"}, {"Pipe", Pipe}, {"Connection", int(dbPipeConnection)}, {"SSL", false},
                           {"FileName", ""}, {"Address", ""}, {"Port", std::to_string(Port)}, {"URI", ""},
                           {"Login", ""}, {"Password", ""}});
}

std::unique_ptr<TChild> TAppFolder::StartCentral(uint16_t WebPort, uint16_t PipePort) {
  ClearChannels();
  AddPipe(1, "Central", true);
  AddWebHost(1, "Central", WebPort, false, "pipeapi/v1");
  AddPipeEndpoint(1, PipePort);
  return Start({"-c"}, true);
}

void TAppFolder::MakeCertificate(uint16_t Port) {
  std::filesystem::create_directories(File("ssl"));
  std::string Base = File("ssl/" + std::to_string(Port));
  std::string Out;
  int Rc = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          Base + ".key' -out '" + Base + ".crt'",
                      &Out);
  if (Rc != 0) throw std::runtime_error("openssl failed: " + Out);
}

std::string TAppFolder::CreateFirebirdDatabase() {
  const auto& Fb = Firebird();
  std::string Db = File("provider.fdb");
  std::string Sql = "CREATE DATABASE '" + Fb.Host + "/" + std::to_string(Fb.Port) + ":" + Db + "' USER '" + Fb.User +
                    "' PASSWORD '" + Fb.Password + "' DEFAULT CHARACTER SET UTF8; QUIT;";
  WriteFile(File("create.sql"), Sql);
  std::string Out;
  int Rc = RunCommand("timeout 60 isql-fb -q -i '" + File("create.sql") + "'", &Out);
  if (Rc != 0) throw std::runtime_error("cannot create " + Db + ": " + Out);
  return Db;
}

}  // namespace kweb::test
