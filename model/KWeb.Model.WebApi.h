#pragma once
// The Web API description file "<exe>_api.db3", the client-location history file
// "<exe>_history.db3", and the session-user record of a Web API host.
#include <cstdint>
#include <memory>
#include <string>

#include "model/KWeb.Model.Pipe.h"
#include "model/KWeb.PAS.Intf.h"
#include "platform/Orm.h"
#include "platform/Time.h"

namespace kweb {

struct TSQLClassAPI {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  static const TOrmTable& Table();
};

struct TSQLObjectAPI : TSQLClassAPI {
  int64_t ClassAPI = 0;
  static const TOrmTable& Table();
};

struct TSQLMethodAPI : TSQLClassAPI {
  int64_t ObjectAPI = 0;
  std::string Detailed;
  std::string HttpMethod;
  static const TOrmTable& Table();
};

struct TSQLMethodParams : TSQLClassAPI {
  int64_t MethodAPI = 0;
  int32_t OrderNum = 0;
  bool IsRequired = false;
  std::string ValueType;
  std::string Value;
  static const TOrmTable& Table();
};

struct TSQLWebApiHistory {
  int64_t ID = 0;
  TTimeLog CreatedTime = 0;
  TTimeLog LastModified = 0;
  std::string IP;
  std::string PID;
  int32_t Count = 0;
  int32_t ErrorCount = 0;
  std::string Country;
  std::string Region;
  std::string City;
  std::string RegionID;
  std::string CityID;

  static const TOrmTable& Table();
  Json ToRow() const;
  static TSQLWebApiHistory FromRow(const Json& Row);
};

// Session user of a Web API host; in memory only, one per live session.
struct TSQLWebApiUser {
  int64_t ID = 0;
  std::string LogonName;
  std::string DisplayName;
  std::string PasswordHashHexa;
  int64_t GroupRights = 0;
  TTimeLog SessionCreated = 0;
  TTimeLog LastQuery = 0;
  std::string PINN;
  std::string RemoteIP;
  uint32_t SessionID = 0;
  uint32_t RemoteSessionID = 0;
  std::string RemoteSessionIDHexa8;
  TKPASUserInfo UserInfo;
};

TOrmModel CreateWebApiModel();
TOrmModel CreateHistoryModel();

// Opens (creating if need be) the three files of an installation, the settings file
// first (see OpenSettingsDatabase), then "<exe>_api.db3" and "<exe>_history.db3".
// Raises when a file cannot be opened or created; nothing stays open then.
TKWebDatabases OpenDatabases(const std::string& ExeFileName);

}  // namespace kweb
