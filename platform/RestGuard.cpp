#include "platform/RestGuard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

namespace kweb {

std::string RestGuardKey(const std::string& RemoteIP) {
  in6_addr A{};
  if (RemoteIP.find(':') == std::string::npos || inet_pton(AF_INET6, RemoteIP.c_str(), &A) != 1) return RemoteIP;
  // One client holds a whole /64: the network is what it cannot change at will.
  for (int I = 8; I < 16; ++I) A.s6_addr[I] = 0;
  char Buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &A, Buf, sizeof Buf);
  return std::string(Buf) + "/64";
}

TRestGuard::TRestGuard(std::function<int64_t()> Clock, std::function<void(const TRestGuardWindow&)> OnWindowClosed)
    : FClock(std::move(Clock)), FOnWindowClosed(std::move(OnWindowClosed)) {}

TRestGuard::~TRestGuard() { Flush(); }

void TRestGuard::SetOptions(const TRestGuardOptions& Options) {
  std::lock_guard<std::mutex> Lock(FLock);
  FOptions = Options;
}

void TRestGuard::Flush() {
  {
    std::lock_guard<std::mutex> Lock(FLock);
    FTimerStop = true;
  }
  FCv.notify_all();
  if (FTimer.joinable()) FTimer.join();
  std::vector<TRestGuardWindow> Closed;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    FTimerStop = false;
    SweepLocked(FClock(), true, Closed);
  }
  Report(Closed);
}

void TRestGuard::TimerMain() {
  std::unique_lock<std::mutex> Lock(FLock);
  std::vector<TRestGuardWindow> Closed;
  while (!FTimerStop) {
    if (FOrder.empty()) {
      FCv.wait(Lock);
      continue;
    }
    const int64_t Left = FEntries.find(*FOrder.front())->second.StartMs + FOptions.WindowMs - FClock();
    if (Left > 0) {
      // Bounded by the window: a clock set back is seen again after one window.
      const int64_t Wait = std::min<int64_t>(Left, std::max<int64_t>(FOptions.WindowMs, 1));
      FCv.wait_for(Lock, std::chrono::milliseconds(Wait));
      continue;
    }
    SweepLocked(FClock(), false, Closed);
    Lock.unlock();
    Report(Closed);
    Closed.clear();
    Lock.lock();
  }
}

void TRestGuard::CloseLocked(std::map<std::string, TEntry>::iterator It, std::vector<TRestGuardWindow>& Closed) {
  const TEntry& E = It->second;
  Closed.push_back(TRestGuardWindow{It->first, E.FailedSignatures, E.FailedLogins, E.Refused, FOptions.WindowMs});
  FOrder.erase(E.Order);
  FEntries.erase(It);
}

// Windows pass in the order they began: only the front of the order needs a look, so a
// request pays for the windows it closes and no more.
void TRestGuard::SweepLocked(int64_t Now, bool All, std::vector<TRestGuardWindow>& Closed) {
  while (!FOrder.empty()) {
    auto It = FEntries.find(*FOrder.front());
    if (!All && Now - It->second.StartMs < FOptions.WindowMs) break;
    CloseLocked(It, Closed);
  }
}

TRestGuard::TEntry& TRestGuard::EntryLocked(const std::string& Key, int64_t Now,
                                            std::vector<TRestGuardWindow>& Closed) {
  auto It = FEntries.find(Key);
  // A window the sweep has not reached (a clock set back) closes here.
  if (It != FEntries.end() && Now - It->second.StartMs >= FOptions.WindowMs) {
    CloseLocked(It, Closed);
    It = FEntries.end();
  }
  if (It == FEntries.end()) {
    // A full table closes the window that began first, early. Every address keeps a
    // count of its own: an entry shared by unrelated callers would let one of them get
    // all the others refused.
    const size_t Max = FOptions.MaxAddresses > 0 ? FOptions.MaxAddresses : 1;
    while (FEntries.size() >= Max) CloseLocked(FEntries.find(*FOrder.front()), Closed);
    It = FEntries.try_emplace(Key).first;
    It->second.StartMs = Now;
    It->second.Order = FOrder.insert(FOrder.end(), &It->first);
    if (!FTimer.joinable() && !FTimerStop) FTimer = std::thread([this] { TimerMain(); });
    if (FOrder.size() == 1) FCv.notify_all();
  }
  return It->second;
}

void TRestGuard::Report(const std::vector<TRestGuardWindow>& Closed) {
  if (!FOnWindowClosed) return;
  for (const TRestGuardWindow& W : Closed)
    if (W.FailedSignatures > 0 || W.FailedLogins > 0) FOnWindowClosed(W);
}

int64_t TRestGuard::Refused(const std::string& RemoteIP) {
  const int64_t Now = FClock();
  const std::string Key = RestGuardKey(RemoteIP);
  std::vector<TRestGuardWindow> Closed;
  int64_t RetryMs = -1;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    SweepLocked(Now, false, Closed);
    auto It = FEntries.find(Key);
    if (It != FEntries.end()) {
      TEntry& E = It->second;
      const int64_t Left = E.StartMs + FOptions.WindowMs - Now;
      if (Left > 0 && (E.FailedSignatures >= FOptions.MaxFailedSignatures ||
                       E.FailedLogins >= FOptions.MaxFailedLogins)) {
        ++E.Refused;
        RetryMs = Left;
      }
    }
  }
  Report(Closed);
  return RetryMs;
}

void TRestGuard::Failed(const std::string& RemoteIP, int TEntry::*Counter) {
  const int64_t Now = FClock();
  std::vector<TRestGuardWindow> Closed;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    SweepLocked(Now, false, Closed);
    ++(EntryLocked(RestGuardKey(RemoteIP), Now, Closed).*Counter);
  }
  Report(Closed);
}

void TRestGuard::FailedSignature(const std::string& RemoteIP) { Failed(RemoteIP, &TEntry::FailedSignatures); }

void TRestGuard::FailedLogin(const std::string& RemoteIP) { Failed(RemoteIP, &TEntry::FailedLogins); }

}  // namespace kweb
