#pragma once
// Runs the real server binary from a temporary folder: a copy of the executable with its
// own settings file, a recording stand-in for systemctl on PATH, a child process with a
// pipe on its standard input, and a socket that receives the service notifications.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "tests/common/TestCommon.h"

namespace kweb::test {

using namespace std::chrono_literals;

// A child process: working folder "/", standard input a pipe (or /dev/null), standard
// output and error into one file. Killed by the destructor if still running.
class TChild {
 public:
  TChild(const std::string& Exe, const std::vector<std::string>& Args, const std::string& OutFile,
         const std::vector<std::string>& Env, bool InputOpen = true);
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  void Send(const std::string& Text);
  void CloseInput();
  void Signal(int Sig);
  // Whether every thread of the child has come to a stop (after SIGSTOP, which takes
  // effect some time after it is sent) within Timeout.
  bool WaitStopped(std::chrono::milliseconds Timeout);
  // The exit code once it ended within Timeout (128 + signal when a signal ended it);
  // nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds Timeout);
  bool Running();
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  int FInput = -1;
  std::optional<int> FExit;
};

// A datagram socket named by NOTIFY_SOCKET for a child, receiving its sd_notify messages.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& Path);
  ~TNotifySocket();
  const std::string& Path() const { return FPath; }
  // The next message within Timeout, nullopt when none came.
  std::optional<std::string> Next(std::chrono::milliseconds Timeout);
  // Reads messages until one contains Text; every message read is appended to Seen.
  bool WaitFor(const std::string& Text, std::chrono::milliseconds Timeout, std::vector<std::string>* Seen = nullptr);

 private:
  std::string FPath;
  int FSocket = -1;
};

// A temporary folder holding a copy of the server, its databases and log, and a bin
// folder with the systemctl stand-in.
class TAppFolder {
 public:
  TAppFolder();

  const std::string& Path() const { return FDir.Path(); }
  std::string File(const std::string& Name) const { return FDir.File(Name); }
  std::string Exe() const { return File("kwebserver"); }
  std::string SettingsFile() const { return File("kwebserver_settings.db3"); }
  std::string LogFile() const { return File("kwebserver.log"); }
  std::string UnitFolder() const { return File("Units"); }
  std::string CallsFile() const { return File("systemctl.calls"); }

  // The environment of a child: ours with the stand-in's folder first on PATH.
  std::vector<std::string> Env(const std::string& NotifySocket = "") const;

  // Runs the binary to its end with the given arguments and standard input text;
  // answers its exit code, Output its standard output and error.
  int Run(const std::vector<std::string>& Args, std::string* Output = nullptr, const std::string& Input = "");
  std::unique_ptr<TChild> Start(const std::vector<std::string>& Args, bool InputOpen = true,
                                const std::string& NotifySocket = "");
  std::string Output() const { return ReadFile(File("child.out")); }

  // The stand-in answers `systemctl show` with these lines (LoadState=..., ...); with
  // none it says the unit is not found. ShowFails makes `show` exit 1; FailVerb makes
  // that verb (start, stop, ...) exit 1.
  void SetShow(const std::string& Lines);
  void SetShowFails();
  void SetFailVerb(const std::string& Verb);
  std::vector<std::string> SystemctlCalls() const;

  // Settings rows, written through the settings model (the binary creates the file with
  // its default rows on its first run).
  void ClearChannels();
  void AddPipe(int64_t ID, const std::string& Name, bool Enabled);
  // Web side of a Web API host (Connection = webHttpConnection).
  void AddWebHost(int64_t Pipe, const std::string& Name, uint16_t Port, bool SSL, const std::string& URI);
  // SQL provider connection to a Firebird server at 127.0.0.1:Port. Without a
  // database the tests give a port where nothing listens: every statement fails, the
  // channel still serves.
  void AddSqlProvider(int64_t Pipe, const std::string& Name, uint16_t Port, const std::string& Database = "",
                      const std::string& Password = ProviderPassword);
  // The pipe kind as the provider connection: a central's pipe endpoint on Port.
  void AddPipeEndpoint(int64_t Pipe, uint16_t Port);
  // Starts the binary as a central installation (console server): one channel, a Web API
  // host on WebPort (root pipeapi/v1) whose provider connection is the pipe on PipePort.
  std::unique_ptr<TChild> StartCentral(uint16_t WebPort, uint16_t PipePort);
  // An empty database on the test Firebird server, in this folder; answers its file name.
  std::string CreateFirebirdDatabase();
  // The default password of provider rows (it must never reach the log).
  static constexpr const char* ProviderPassword = "Секрет-42-пароль";
  // A self-signed certificate for 127.0.0.1 in ssl/<port>.crt and ssl/<port>.key.
  void MakeCertificate(uint16_t Port);

  std::string LogText() const { return ReadFile(LogFile()); }

 private:
  void WriteSystemctl();
  TTempDir FDir;
};

}  // namespace kweb::test
