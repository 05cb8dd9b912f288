#pragma once
// Named connection definitions, their file, and a bounded pool of attachments per
// definition.
//
// The manager keeps the definitions of the process by name and writes them, one section
// per definition, into "FiredacConn.ini" in its folder ("fbclient" beside the executable
// for the process-wide manager). Replacing a definition is atomic: statements already
// running keep the attachment they have; attachments made under an older definition are
// dropped when they come back to the pool, never handed out again.
//
// A pool opens at most PoolMaximumItems attachments per definition; a caller that finds
// them all busy waits at most PoolWaitTimeoutMs and then gets a EFbError. Idle
// attachments are detached after PoolExpireTimeoutMs; a unit of work that runs longer
// than StatementTimeoutMs is cancelled.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Firebird.h"

namespace kweb {

struct TFbConnectionDef {
  // Written to the definition file.
  std::string Name;
  std::string DriverID = "FB";
  std::string Server;
  int32_t Port = 0;
  std::string Database;
  std::string UserName;
  std::string Password;
  bool Pooled = true;
  // Kept in memory only.
  int PoolMaximumItems = 50;
  int PoolWaitTimeoutMs = 10000;
  int PoolExpireTimeoutMs = 90000;
  int ConnectTimeoutSec = 10;
  int LockTimeoutSec = 10;
  int StatementTimeoutMs = 120000;

  bool operator==(const TFbConnectionDef&) const = default;
};

class TFbConnectionManager;
struct TFbPool;

// One pooled attachment lent to one caller; given back by the destructor. An attachment
// that is broken, or was made under an older definition, is dropped instead.
class TFbLease {
 public:
  TFbLease() = default;
  TFbLease(TFbLease&& Other) noexcept;
  TFbLease& operator=(TFbLease&& Other) noexcept;
  ~TFbLease();

  explicit operator bool() const { return FAttachment != nullptr; }
  TFbAttachment& Attachment() const { return *FAttachment; }
  // Whether the attachment was taken from the idle list (rather than made now).
  bool Reused() const { return FReused; }
  // The definition the attachment was made under.
  const TFbConnectionDef& Definition() const { return *FDef; }
  void Return();

 private:
  friend class TFbConnectionManager;
  std::shared_ptr<TFbPool> FPool;
  std::unique_ptr<TFbAttachment> FAttachment;
  std::shared_ptr<const TFbConnectionDef> FDef;
  uint64_t FGeneration = 0;
  bool FReused = false;
};

class TFbConnectionManager {
 public:
  static constexpr const char* DefinitionFileName = "FiredacConn.ini";

  // The process-wide manager; its folder is "fbclient" beside the executable.
  static TFbConnectionManager& Instance();

  // A manager over Folder (its definition file and, when there, its client library).
  explicit TFbConnectionManager(std::string Folder);
  ~TFbConnectionManager();
  TFbConnectionManager(const TFbConnectionManager&) = delete;
  TFbConnectionManager& operator=(const TFbConnectionManager&) = delete;

  // Points the manager at another folder: its definition file is read (definitions
  // defined in memory stay) and written from then on.
  void SetFolder(std::string Folder);
  std::string Folder() const;
  std::string DefinitionFile() const;

  // Adds the definition or swaps it in for the one of the same name, then writes the
  // definition file. Raises EFbError for an empty name. A file that cannot be written is
  // logged; the definition still serves.
  void Define(const TFbConnectionDef& Def);
  std::optional<TFbConnectionDef> Find(const std::string& Name) const;

  // Lends an attachment of the named definition; raises EFbError when the definition is
  // unknown, the attachment cannot be made, or none is free within the pool's wait.
  // Fresh: make a new attachment rather than take an idle one.
  TFbLease Acquire(const std::string& Name, bool Fresh = false);

  // Active: some definition has served since the last stop. Stopping detaches the idle
  // attachments of every pool; the ones in use are dropped when they come back. The next
  // Acquire starts the manager again.
  bool Active() const;
  void SetActive(bool Value);

  struct TPoolStats {
    size_t Open = 0;  // idle and lent
    size_t Idle = 0;
  };
  TPoolStats Stats(const std::string& Name) const;

  // Detaches idle attachments past their expiry and cancels overdue units of work; the
  // manager's own thread calls it every second.
  void Sweep();

 private:
  friend class TFbLease;
  std::shared_ptr<TFbPool> PoolOf(const std::string& Name) const;
  void LoadFile();
  void WriteFile();
  void StartSweeper();

  mutable std::mutex FLock;
  std::string FFolder;
  std::map<std::string, std::shared_ptr<TFbPool>> FPools;
  bool FActive = false;
  std::thread FSweeper;
  std::condition_variable FStopCv;
  bool FStopping = false;
};

// One unit of work on a pooled attachment: one transaction, its statements, then the
// attachment goes back to the pool. An idle attachment found dead when the transaction
// starts is dropped and the work is started again once on a new one.
class TFbSession {
 public:
  TFbSession(TFbConnectionManager& Manager, const std::string& DefName, TFbAccess Access);
  ~TFbSession();
  TFbSession(const TFbSession&) = delete;
  TFbSession& operator=(const TFbSession&) = delete;

  TFbCursor Open(std::string_view Sql) { return FTra->Open(Sql); }
  TFbCursor Open(std::string_view Sql, const TFbParams& Params) { return FTra->Open(Sql, Params); }
  void Commit() { FTra->Commit(); }
  void Rollback() { FTra->Rollback(); }
  TFbTransaction& Transaction() { return *FTra; }
  TFbAttachment& Attachment() { return FLease.Attachment(); }

 private:
  TFbLease FLease;
  std::unique_ptr<TFbTransaction> FTra;
};

}  // namespace kweb
