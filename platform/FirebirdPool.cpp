#include "platform/FirebirdPool.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/Format.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace kweb {

using TClock = std::chrono::steady_clock;

struct TFbPool {
  std::mutex Lock;
  std::condition_variable Cv;
  std::string Name;
  std::string ClientFolder;
  std::shared_ptr<const TFbConnectionDef> Def;
  uint64_t Generation = 1;
  bool Closed = false;

  struct TIdle {
    std::unique_ptr<TFbAttachment> Attachment;
    uint64_t Generation = 0;
    TClock::time_point Since;
  };
  std::vector<TIdle> Idle;  // the most recently returned last
  std::map<TFbAttachment*, TClock::time_point> Busy;  // lent attachments and their deadlines
  size_t Open = 0;  // idle, lent and being made

  // Moves out, under Lock, the idle attachments that Keep refuses; the caller destroys
  // them (which detaches) after releasing the lock.
  template <class F>
  std::vector<std::unique_ptr<TFbAttachment>> TakeIdle(const F& Keep) {
    std::vector<std::unique_ptr<TFbAttachment>> Out;
    auto It = std::stable_partition(Idle.begin(), Idle.end(), Keep);
    for (auto J = It; J != Idle.end(); ++J) Out.push_back(std::move(J->Attachment));
    Idle.erase(It, Idle.end());
    Open -= Out.size();
    if (!Out.empty()) Cv.notify_all();
    return Out;
  }

  void Give(std::unique_ptr<TFbAttachment> A, uint64_t Gen, std::vector<std::unique_ptr<TFbAttachment>>& Drop) {
    Busy.erase(A.get());
    bool Keep = !Closed && !A->Broken() && Gen == Generation && Def->Pooled;
    if (Keep) {
      Idle.push_back(TIdle{std::move(A), Gen, TClock::now()});
    } else {
      --Open;
      Drop.push_back(std::move(A));
    }
    Cv.notify_one();
  }

  // An attachment lent out, marked busy until its statement deadline.
  struct TLent {
    std::unique_ptr<TFbAttachment> Attachment;
    uint64_t Generation = 0;
    std::shared_ptr<const TFbConnectionDef> Def;
    bool Reused = false;
  };

  bool HasRoom() const { return Open < size_t(std::max(1, Def->PoolMaximumItems)); }

  // Under Lock: the most recently returned idle attachment, if any.
  std::optional<TLent> LendIdle() {
    if (Idle.empty()) return std::nullopt;
    TIdle I = std::move(Idle.back());
    Idle.pop_back();
    return MarkBusy(TLent{std::move(I.Attachment), I.Generation, Def, true});
  }

  // Called under Lock (held by G) when HasRoom(): attaches anew with the lock released,
  // since attaching waits on the network; the place is counted in Open meanwhile, so no
  // other caller overshoots the maximum. Stale attachments in Drop are detached then too.
  // Raises what the attach raises, with the place given back.
  TLent LendNew(std::unique_lock<std::mutex>& G, std::vector<std::unique_ptr<TFbAttachment>>& Drop) {
    ++Open;
    auto D = Def;
    uint64_t Gen = Generation;
    TFbAttachParams A;
    A.Server = D->Server;
    A.Port = D->Port;
    A.Database = D->Database;
    A.UserName = D->UserName;
    A.Password = D->Password;
    A.ConnectTimeoutSec = D->ConnectTimeoutSec;
    A.ClientFolder = ClientFolder;
    G.unlock();
    Drop.clear();
    std::unique_ptr<TFbAttachment> Att;
    try {
      Att = std::make_unique<TFbAttachment>(A);
    } catch (...) {
      G.lock();
      --Open;
      Cv.notify_one();
      throw;
    }
    G.lock();
    return MarkBusy(TLent{std::move(Att), Gen, std::move(D), false});
  }

 private:
  TLent MarkBusy(TLent L) {
    Busy[L.Attachment.get()] = TClock::now() + std::chrono::milliseconds(L.Def->StatementTimeoutMs);
    return L;
  }
};

// ---------------------------------------------------------------------------------------
// Leases

TFbLease::TFbLease(TFbLease&& O) noexcept
    : FPool(std::move(O.FPool)),
      FAttachment(std::move(O.FAttachment)),
      FDef(std::move(O.FDef)),
      FGeneration(O.FGeneration),
      FReused(O.FReused) {}

TFbLease& TFbLease::operator=(TFbLease&& O) noexcept {
  if (this != &O) {
    Return();
    FPool = std::move(O.FPool);
    FAttachment = std::move(O.FAttachment);
    FDef = std::move(O.FDef);
    FGeneration = O.FGeneration;
    FReused = O.FReused;
  }
  return *this;
}

TFbLease::~TFbLease() { Return(); }

void TFbLease::Return() {
  if (!FAttachment) return;
  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  if (FPool) {
    std::lock_guard<std::mutex> G(FPool->Lock);
    FPool->Give(std::move(FAttachment), FGeneration, Drop);
  } else {
    Drop.push_back(std::move(FAttachment));
  }
  FPool.reset();
  Drop.clear();  // detaches outside the pool's lock
}

// ---------------------------------------------------------------------------------------
// The manager

TFbConnectionManager& TFbConnectionManager::Instance() {
  static TFbConnectionManager M(ExeFolder() + "fbclient");
  return M;
}

TFbConnectionManager::TFbConnectionManager(std::string Folder) : FFolder(std::move(Folder)) {
  // The client library is loaded before this manager is complete, so that at the end of
  // the process its attachments are detached before the library's own clean-up runs.
  try {
    TFbClient::Get(FFolder);
  } catch (const EFbError&) {
    // Reported by the first attachment.
  }
  std::lock_guard<std::mutex> G(FLock);
  LoadFile();
}

TFbConnectionManager::~TFbConnectionManager() {
  {
    std::lock_guard<std::mutex> G(FLock);
    FStopping = true;
  }
  FStopCv.notify_all();
  if (FSweeper.joinable()) FSweeper.join();
  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  for (auto& [Name, P] : FPools) {
    std::lock_guard<std::mutex> G(P->Lock);
    P->Closed = true;
    auto D = P->TakeIdle([](const TFbPool::TIdle&) { return false; });
    for (auto& A : D) Drop.push_back(std::move(A));
  }
  Drop.clear();
}

void TFbConnectionManager::SetFolder(std::string Folder) {
  std::lock_guard<std::mutex> G(FLock);
  FFolder = std::move(Folder);
  LoadFile();
}

std::string TFbConnectionManager::Folder() const {
  std::lock_guard<std::mutex> G(FLock);
  return FFolder;
}

std::string TFbConnectionManager::DefinitionFile() const {
  std::lock_guard<std::mutex> G(FLock);
  return (std::filesystem::path(FFolder) / DefinitionFileName).string();
}

namespace {

// A line break would end the value (or the section name) in the file.
std::string OneLine(std::string S) {
  std::replace(S.begin(), S.end(), '\r', ' ');
  std::replace(S.begin(), S.end(), '\n', ' ');
  return S;
}

}  // namespace

void TFbConnectionManager::LoadFile() {
  std::ifstream In(std::filesystem::path(FFolder) / DefinitionFileName);
  if (!In) return;
  std::vector<TFbConnectionDef> Defs;
  std::string Line;
  while (std::getline(In, Line)) {
    std::string T = TrimControls(Line);
    if (T.empty() || T[0] == ';' || T[0] == '#') continue;
    if (T.front() == '[' && T.back() == ']') {
      Defs.emplace_back();
      Defs.back().Name = T.substr(1, T.size() - 2);
      continue;
    }
    if (Defs.empty()) continue;
    size_t Eq = T.find('=');
    if (Eq == std::string::npos) continue;
    std::string Key = TrimControls(std::string_view(T).substr(0, Eq));
    std::string Value = TrimControls(std::string_view(T).substr(Eq + 1));
    TFbConnectionDef& D = Defs.back();
    if (SameTextA(Key, "DriverID")) D.DriverID = Value;
    else if (SameTextA(Key, "Server")) D.Server = Value;
    else if (SameTextA(Key, "Port")) D.Port = int32_t(IntWhole(Value).value_or(0));
    else if (SameTextA(Key, "Database")) D.Database = Value;
    else if (SameTextA(Key, "User_Name")) D.UserName = Value;
    else if (SameTextA(Key, "Password")) D.Password = Value;
    else if (SameTextA(Key, "Pooled")) D.Pooled = SameTextA(Value, "True") || Value == "1";
  }
  for (TFbConnectionDef& D : Defs) {
    if (D.Name.empty() || FPools.count(D.Name)) continue;
    auto P = std::make_shared<TFbPool>();
    P->Name = D.Name;
    P->ClientFolder = FFolder;
    P->Def = std::make_shared<const TFbConnectionDef>(D);
    FPools.emplace(D.Name, std::move(P));
  }
}

void TFbConnectionManager::WriteFile() {
  namespace fs = std::filesystem;
  std::ostringstream S;
  for (const auto& [Name, P] : FPools) {
    std::shared_ptr<const TFbConnectionDef> D;
    {
      std::lock_guard<std::mutex> G(P->Lock);
      D = P->Def;
    }
    S << '[' << OneLine(D->Name) << "]\n";
    S << "DriverID=" << OneLine(D->DriverID) << '\n';
    S << "Server=" << OneLine(D->Server) << '\n';
    S << "Port=" << D->Port << '\n';
    S << "Database=" << OneLine(D->Database) << '\n';
    S << "User_Name=" << OneLine(D->UserName) << '\n';
    S << "Password=" << OneLine(D->Password) << '\n';
    S << "Pooled=" << (D->Pooled ? "True" : "False") << "\n\n";
  }
  std::error_code Ec;
  fs::path Dir(FFolder);
  fs::create_directories(Dir, Ec);
  fs::path Target = Dir / DefinitionFileName;
  fs::path Tmp = Dir / (std::string(DefinitionFileName) + ".tmp");
  {
    // The file holds passwords: readable by the owner only.
    std::ofstream Out(Tmp, std::ios::binary | std::ios::trunc);
    if (Out) {
      ::chmod(Tmp.c_str(), 0600);
      Out << S.str();
      Out.close();
    }
    if (!Out) {
      LogFmt(TLogLevel::Error, "Connection definitions not written to %", Target.string());
      fs::remove(Tmp, Ec);
      return;
    }
  }
  fs::rename(Tmp, Target, Ec);
  if (Ec) {
    LogFmt(TLogLevel::Error, "Connection definitions not written to %: %", Target.string(), Ec.message());
    fs::remove(Tmp, Ec);
  }
}

void TFbConnectionManager::StartSweeper() {
  if (FSweeper.joinable() || FStopping) return;
  FSweeper = std::thread([this] {
    std::unique_lock<std::mutex> L(FLock);
    while (!FStopping) {
      FStopCv.wait_for(L, std::chrono::seconds(1), [this] { return FStopping; });
      if (FStopping) break;
      L.unlock();
      Sweep();
      L.lock();
    }
  });
}

void TFbConnectionManager::Define(const TFbConnectionDef& Def) {
  if (Def.Name.empty()) throw EFbError("Connection definition name is empty");
  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  {
    std::lock_guard<std::mutex> G(FLock);
    auto& P = FPools[Def.Name];
    if (!P) {
      P = std::make_shared<TFbPool>();
      P->Name = Def.Name;
      P->ClientFolder = FFolder;
    }
    {
      std::lock_guard<std::mutex> PG(P->Lock);
      if (!P->Def || !(*P->Def == Def)) {
        P->Def = std::make_shared<const TFbConnectionDef>(Def);
        P->ClientFolder = FFolder;
        ++P->Generation;
        Drop = P->TakeIdle([](const TFbPool::TIdle&) { return false; });
      }
    }
    WriteFile();
  }
  Drop.clear();
}

std::optional<TFbConnectionDef> TFbConnectionManager::Find(const std::string& Name) const {
  auto P = PoolOf(Name);
  if (!P) return std::nullopt;
  std::lock_guard<std::mutex> G(P->Lock);
  return *P->Def;
}

std::shared_ptr<TFbPool> TFbConnectionManager::PoolOf(const std::string& Name) const {
  std::lock_guard<std::mutex> G(FLock);
  auto It = FPools.find(Name);
  return It == FPools.end() ? nullptr : It->second;
}

TFbLease TFbConnectionManager::Acquire(const std::string& Name, bool Fresh) {
  std::shared_ptr<TFbPool> P;
  {
    std::lock_guard<std::mutex> G(FLock);
    auto It = FPools.find(Name);
    if (It != FPools.end()) P = It->second;
    FActive = true;
    StartSweeper();
  }
  if (!P) throw EFbError(Fmt("Connection definition \"%\" is not defined", Name));

  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  std::unique_lock<std::mutex> G(P->Lock);
  const int WaitMs = P->Def->PoolWaitTimeoutMs;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(WaitMs);
  std::optional<TFbPool::TLent> Lent;
  while (!Lent) {
    // Attachments of an older definition are never handed out again.
    auto Stale = P->TakeIdle([Gen = P->Generation](const TFbPool::TIdle& I) { return I.Generation == Gen; });
    for (auto& A : Stale) Drop.push_back(std::move(A));
    if (!Fresh) Lent = P->LendIdle();
    if (!Lent && P->HasRoom()) Lent = P->LendNew(G, Drop);
    if (Lent) break;
    if (P->Cv.wait_until(G, Deadline) == std::cv_status::timeout && TClock::now() >= Deadline) {
      bool Free = (!Fresh && !P->Idle.empty()) || P->HasRoom();
      if (!Free) {
        G.unlock();
        Drop.clear();
        throw EFbError(Fmt("No free database connection of \"%\" within % ms: all % are busy", Name, WaitMs,
                           P->Def->PoolMaximumItems));
      }
    }
  }
  G.unlock();
  Drop.clear();
  TFbLease L;
  L.FPool = P;
  L.FAttachment = std::move(Lent->Attachment);
  L.FGeneration = Lent->Generation;
  L.FDef = std::move(Lent->Def);
  L.FReused = Lent->Reused;
  return L;
}

bool TFbConnectionManager::Active() const {
  std::lock_guard<std::mutex> G(FLock);
  return FActive;
}

void TFbConnectionManager::SetActive(bool Value) {
  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  {
    std::lock_guard<std::mutex> G(FLock);
    FActive = Value;
    if (Value) return;
    for (auto& [Name, P] : FPools) {
      std::lock_guard<std::mutex> PG(P->Lock);
      ++P->Generation;
      auto D = P->TakeIdle([](const TFbPool::TIdle&) { return false; });
      for (auto& A : D) Drop.push_back(std::move(A));
    }
  }
  Drop.clear();
}

TFbConnectionManager::TPoolStats TFbConnectionManager::Stats(const std::string& Name) const {
  TPoolStats S;
  auto P = PoolOf(Name);
  if (!P) return S;
  std::lock_guard<std::mutex> G(P->Lock);
  S.Open = P->Open;
  S.Idle = P->Idle.size();
  return S;
}

void TFbConnectionManager::Sweep() {
  std::vector<std::shared_ptr<TFbPool>> Pools;
  {
    std::lock_guard<std::mutex> G(FLock);
    for (auto& [Name, P] : FPools) Pools.push_back(P);
  }
  const auto Now = TClock::now();
  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  for (auto& P : Pools) {
    std::lock_guard<std::mutex> G(P->Lock);
    const auto Expire = std::chrono::milliseconds(std::max(0, P->Def->PoolExpireTimeoutMs));
    auto D = P->TakeIdle([&](const TFbPool::TIdle& I) {
      return I.Generation == P->Generation && !I.Attachment->Broken() && Now - I.Since < Expire;
    });
    for (auto& A : D) Drop.push_back(std::move(A));
    // A unit of work past its bound is cancelled; its attachment is not reused.
    for (auto& [A, Deadline] : P->Busy)
      if (P->Def->StatementTimeoutMs > 0 && Now > Deadline && !A->Broken()) {
        Log(TLogLevel::Error, Fmt("Database work on \"%\" cancelled after % ms", P->Name, P->Def->StatementTimeoutMs));
        A->Cancel();
      }
  }
  Drop.clear();
}

// ---------------------------------------------------------------------------------------
// Sessions

TFbSession::TFbSession(TFbConnectionManager& Manager, const std::string& DefName, TFbAccess Access)
    : FLease(Manager.Acquire(DefName)) {
  try {
    FTra = std::make_unique<TFbTransaction>(FLease.Attachment(), Access, FLease.Definition().LockTimeoutSec);
  } catch (const EFbError&) {
    if (!FLease.Reused()) throw;
    // An idle attachment may have died with its server: start once more on a new one.
    FLease.Attachment().MarkBroken();
    FLease.Return();
    FLease = Manager.Acquire(DefName, true);
    FTra = std::make_unique<TFbTransaction>(FLease.Attachment(), Access, FLease.Definition().LockTimeoutSec);
  }
}

TFbSession::~TFbSession() { FTra.reset(); }

}  // namespace kweb
