#pragma once
// The machine's service manager, systemd: one unit file per service, installed,
// removed, started, stopped and queried through `systemctl` (found on PATH), and the
// notifications a running service sends to the manager (sd_notify).
//
// systemd has no "paused" state of its own. A service that pauses or continues tells the
// manager through its status text (and the reloading state while it changes over); the
// controller reads that text back, so the eight states of a service stay visible.
#include <chrono>
#include <string>
#include <vector>

namespace kweb {

enum class TServiceState {
  NotInstalled,
  Stopped,
  Starting,
  Stopping,
  Running,
  Resuming,
  Pausing,
  Paused,
  Unreadable,  // the manager could not be asked or answered something unknown
};

struct TServiceDefinition {
  std::string Name;         // unit name without ".service"
  std::string DisplayName;  // the unit's Description= (the one-line title systemctl shows)
  std::string Description;  // the longer text; a comment at the top of the unit file
  std::string Executable;   // absolute path
  std::vector<std::string> Arguments;
};

inline constexpr const char* DefaultUnitFolder = "/etc/systemd/system";

class TServiceController {
 public:
  // UnitFolder: where the unit file is written and looked for.
  explicit TServiceController(std::string Name, std::string UnitFolder = DefaultUnitFolder);

  const std::string& Name() const { return FName; }
  std::string UnitFileName() const;  // <UnitFolder>/<Name>.service

  // Each answers true on success; on failure false with the reason in Error.
  // Install: writes the unit file (started at boot), reloads the manager, enables it.
  bool Install(const TServiceDefinition& Definition, std::string& Error);
  // Uninstall: stops and disables the unit, removes its file, reloads the manager.
  bool Uninstall(std::string& Error);
  bool Start(std::string& Error);
  bool Stop(std::string& Error);

  // Reading needs no root. A unit the manager does not know is NotInstalled; when the
  // manager cannot be asked, NotInstalled without a unit file, else Unreadable.
  TServiceState State() const;

 private:
  bool Systemctl(const std::vector<std::string>& Args, std::string& Error, std::string* Output = nullptr,
                 std::chrono::seconds Bound = std::chrono::seconds(120)) const;
  std::string FName;
  std::string FUnitFolder;
};

// The text of the unit file for Definition.
std::string ServiceUnitText(const TServiceDefinition& Definition);

// Maps `systemctl show` output (Key=Value lines: LoadState, ActiveState, StatusText) to
// a state; Unreadable for anything it does not know.
TServiceState ServiceStateFromShow(const std::string& ShowOutput);

// Notifications to the service manager; they do nothing when the process was not
// started by it.
void ServiceNotifyReady();     // running (after a start or a continue)
void ServiceNotifyStopping();  // stopping for good
void ServiceNotifyPausing();
void ServiceNotifyPaused();
void ServiceNotifyResuming();
// A failure that ends the service, shown by `systemctl status`.
void ServiceNotifyFailure(const std::string& Text);

// Runs Program (looked up on PATH) with Args, without a shell, with the default signal
// mask and dispositions; Output receives stdout and stderr. Kills it after Bound.
// Answers its exit code, or -1 when it could not run or was killed.
int RunProgram(const std::string& Program, const std::vector<std::string>& Args, std::string* Output,
               std::chrono::milliseconds Bound);

}  // namespace kweb
