#pragma once
// The guessing throttle of a REST server, by caller address (an IPv6 caller by its /64
// network): once an address has had too many requests with a session_signature that
// names no live session, or too many failed log-ins, within one window, it is refused
// until that window has passed; other addresses go on as before. Every address keeps a
// count of its own: when the table of addresses is full, the window that began first
// closes early to make room. Each window that had failures is reported once, when it
// ends: a timer thread wakes at its end, so no later request is needed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kweb {

// Limits of the guessing throttle.
struct TRestGuardOptions {
  int64_t WindowMs = 10000;
  int MaxFailedSignatures = 20;  // per address and window
  int MaxFailedLogins = 10;      // per address and window
  size_t MaxAddresses = 65536;   // addresses tracked at once; beyond, the earliest window closes
};

// Failures of one caller address in one window.
struct TRestGuardWindow {
  std::string Address;  // the address, or its /64 network for IPv6
  int FailedSignatures = 0;
  int FailedLogins = 0;
  int Refused = 0;  // requests answered 429
  int64_t WindowMs = 0;
};

class TRestGuard {
 public:
  // Clock: monotonic milliseconds the windows run on. OnWindowClosed: called, never under
  // the guard's lock, once per window that had failures.
  TRestGuard(std::function<int64_t()> Clock, std::function<void(const TRestGuardWindow&)> OnWindowClosed);
  ~TRestGuard();  // Flush()
  TRestGuard(const TRestGuard&) = delete;
  TRestGuard& operator=(const TRestGuard&) = delete;

  void SetOptions(const TRestGuardOptions& Options);
  // When the address is throttled: counts the refusal and answers the milliseconds left
  // of its window; else -1.
  int64_t Refused(const std::string& RemoteIP);
  void FailedSignature(const std::string& RemoteIP);
  void FailedLogin(const std::string& RemoteIP);
  // Stops the timer and closes every window now (reporting those with failures).
  void Flush();

 private:
  struct TEntry {
    int64_t StartMs = 0;
    int FailedSignatures = 0;
    int FailedLogins = 0;
    int Refused = 0;
    std::list<const std::string*>::iterator Order;  // its place in FOrder
  };
  void Failed(const std::string& RemoteIP, int TEntry::*Counter);
  // With FLock held: the entry of an address, made when there is none.
  TEntry& EntryLocked(const std::string& Key, int64_t Now, std::vector<TRestGuardWindow>& Closed);
  // With FLock held: closes the windows that have passed, or every window.
  void SweepLocked(int64_t Now, bool All, std::vector<TRestGuardWindow>& Closed);
  void CloseLocked(std::map<std::string, TEntry>::iterator It, std::vector<TRestGuardWindow>& Closed);
  void Report(const std::vector<TRestGuardWindow>& Closed);
  void TimerMain();

  std::function<int64_t()> FClock;
  std::function<void(const TRestGuardWindow&)> FOnWindowClosed;
  std::mutex FLock;
  std::condition_variable FCv;
  std::thread FTimer;  // started with the first window
  bool FTimerStop = false;
  TRestGuardOptions FOptions;
  std::map<std::string, TEntry> FEntries;
  // The keys of FEntries by the start of their windows, the earliest first: a window only
  // starts when its entry is made, so entries join at the back.
  std::list<const std::string*> FOrder;
};

// The key an address is throttled by: an IPv6 address by its /64 network ("2001:db8:1:2::/64"),
// anything else as it is.
std::string RestGuardKey(const std::string& RemoteIP);

}  // namespace kweb
