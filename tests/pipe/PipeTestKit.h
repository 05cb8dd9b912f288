#pragma once
// Helpers of the pipe tests: keyless websockets against a pipe endpoint, as a flood would
// open them (raw loopback sockets from chosen source addresses that ask for the upgrade
// and never send a frame), and a look at a running server's process.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kweb::test {

// A blocking socket from SourceIP to 127.0.0.1:Port that has asked for the websocket
// upgrade; -1 when it could not connect.
int OpenUpgraded(uint16_t Port, const std::string& SourceIP = "127.0.0.1");
// Reads the upgrade answer (up to its blank line); true for 101.
bool UpgradeAnswered(int Socket);

// A field of /proc/<pid>/status as a number (VmRSS in kB, Threads), -1 when not there.
long ProcField(pid_t Pid, const std::string& Name);
// The process running the executable Exe, -1 when none.
pid_t PidOf(const std::string& Exe);

// Holds Count keyless websockets open from the source addresses in turn, on a thread of
// its own; each one the other side closes is opened again, until Stop (or two minutes).
class TKeylessFlood {
 public:
  TKeylessFlood(uint16_t Port, std::vector<std::string> Sources, size_t Count);
  ~TKeylessFlood();
  void Stop();
  size_t Opened() const { return FOpened.load(); }      // opened at least once
  size_t Reopened() const { return FReopened.load(); }  // opened again after a close

 private:
  void Run();
  uint16_t FPort;
  std::vector<std::string> FSources;
  size_t FCount;
  std::atomic<bool> FStop{false};
  std::atomic<size_t> FOpened{0}, FReopened{0};
  std::thread FThread;
};

}  // namespace kweb::test
