#include "server/KWeb.Server.SessionUsers.h"

#include "platform/Log.h"
#include "platform/Orm.h"
#include "platform/Time.h"

namespace kweb {

int64_t TKWebSessionUsers::AddLocked(TSQLWebApiUser Row) {
  Row.ID = ++FLastID;
  const int64_t ID = Row.ID;
  FRows.emplace(ID, TUserRow{std::move(Row), false});
  return ID;
}

bool TKWebSessionUsers::DeleteLocked(int64_t ID) { return FRows.erase(ID) > 0; }

TSQLWebApiUser* TKWebSessionUsers::FindLocked(int64_t ID) {
  auto It = FRows.find(ID);
  return It == FRows.end() ? nullptr : &It->second.User;
}

std::vector<TSQLWebApiUser*> TKWebSessionUsers::ByLogonNameLocked(const std::string& Name) {
  std::vector<TSQLWebApiUser*> R;
  for (auto& [ID, Row] : FRows)
    if (OrmCompareNoCase(Row.User.LogonName, Name) == 0) R.push_back(&Row.User);
  return R;
}

size_t TKWebSessionUsers::Count() {
  std::lock_guard<std::mutex> Lock(FLock);
  return FRows.size();
}

std::string TKWebSessionUsers::Password(int64_t ID) {
  std::lock_guard<std::mutex> Lock(FLock);
  const TSQLWebApiUser* U = FindLocked(ID);
  return U ? U->UserInfo.LogonPassword : std::string();
}

void TKWebSessionUsers::SetPassword(int64_t ID, const std::string& Password) {
  std::lock_guard<std::mutex> Lock(FLock);
  if (TSQLWebApiUser* U = FindLocked(ID)) U->UserInfo.LogonPassword = Password;
}

TKUserSessionInfo TKWebSessionUsers::SessionInfo(int64_t ID) {
  TKUserSessionInfo R;
  bool Busy = false;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    auto It = FRows.find(ID);
    if (It == FRows.end()) return R;
    const TSQLWebApiUser& U = It->second.User;
    R.UserID = U.ID;
    R.RemoteSessionID = U.RemoteSessionID;
    R.UserName = U.LogonName;
    R.PINN = U.PINN;
    R.RemoteSessionIDHexa8 = U.RemoteSessionIDHexa8;
    R.UserInfo = U.UserInfo;
    R.UserInfo.LogonPassword.clear();
    R.SessionCreated = U.SessionCreated;
    R.LastQuery = U.LastQuery;
    Busy = It->second.InUse;
    It->second.InUse = true;
  }
  if (Busy) {
    Log(TLogLevel::Debug, "==== TKWebApiServer.GetUserSessionInfo  SessionInfoLocked! =======");
    return R;
  }
  const TTimeLog Now = TimeLogNowUTC();
  std::lock_guard<std::mutex> Lock(FLock);
  auto It = FRows.find(ID);
  if (It != FRows.end()) {
    It->second.User.LastQuery = Now;
    It->second.InUse = false;
  }
  return R;
}

}  // namespace kweb
