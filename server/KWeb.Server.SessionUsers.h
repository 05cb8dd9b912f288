#pragma once
// The session users of a Web channel: one in-memory row per live session, with the
// provider's answer to its log-in. The table is guarded by the lock of the server's
// session list (given at construction); the *Locked members require it held, the others
// take it.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/KWeb.Model.WebApi.h"
#include "model/KWeb.PAS.Intf.h"

namespace kweb {

class TKWebSessionUsers {
 public:
  explicit TKWebSessionUsers(std::mutex& Lock) : FLock(Lock) {}
  TKWebSessionUsers(const TKWebSessionUsers&) = delete;
  TKWebSessionUsers& operator=(const TKWebSessionUsers&) = delete;

  int64_t AddLocked(TSQLWebApiUser Row);  // answers the new row ID
  bool DeleteLocked(int64_t ID);
  TSQLWebApiUser* FindLocked(int64_t ID);
  // Rows whose logon name equals Name (ASCII and Cyrillic case ignored), by ID.
  std::vector<TSQLWebApiUser*> ByLogonNameLocked(const std::string& Name);
  size_t Count();

  // The password the provider accepted at the log-in of a row, kept in memory only
  // (never logged, answered or stored) so that an edit of the user's own record without
  // a password leaves it as it is; empty for an unknown row.
  std::string Password(int64_t ID);
  void SetPassword(int64_t ID, const std::string& Password);

  // The session record of a row, without its password; records the request time in the
  // row (skipped when another request is updating it). Empty record for an unknown ID.
  TKUserSessionInfo SessionInfo(int64_t ID);

 private:
  struct TUserRow {
    TSQLWebApiUser User;
    bool InUse = false;  // a request is writing its LastQuery
  };
  std::mutex& FLock;
  std::map<int64_t, TUserRow> FRows;
  int64_t FLastID = 0;
};

}  // namespace kweb
