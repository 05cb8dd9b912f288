#pragma once
// The settings file "<exe>_settings.db3": channels (Pipe), their provider connections
// (PASettings) and their Web sides (WebSettings).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Orm.h"

namespace kweb {

// Provider connection kind, stored as its ordinal.
enum TPASConnection : int32_t { dbSQLConnection, dbRestConnection, dbOleConnection, dbPipeConnection };
// Channel role, stored as its ordinal.
enum TWebConnection : int32_t { webPipeConnection, webHttpConnection };

// Captions of the configuration window's drop-down lists ("SQL СУБД", ...).
const char* PASConnectionCaption(TPASConnection V);
const char* WebConnectionCaption(TWebConnection V);
const char* PASConnectionName(TPASConnection V);  // "dbSQLConnection"
const char* WebConnectionName(TWebConnection V);  // "webHttpConnection"

struct TSQLPipe {
  int64_t ID = 0;
  std::string Name;
  bool Enabled = false;

  static const TOrmTable& Table();
  Json ToRow() const;
  static TSQLPipe FromRow(const Json& Row);
};

struct TSQLPASettings {
  int64_t ID = 0;
  std::string Name;
  int64_t Pipe = 0;
  TPASConnection Connection = dbSQLConnection;
  bool SSL = false;
  std::string FileName;
  std::string Address;
  std::string Port;
  std::string URI;
  std::string Login;
  std::string Password;

  static const TOrmTable& Table();
  Json ToRow() const;
  static TSQLPASettings FromRow(const Json& Row);
  // "http[s]://Address:Port/URI" with one trailing "/" of URI removed.
  std::string GetURL() const;
};

struct TSQLWebSettings {
  int64_t ID = 0;
  std::string Name;
  int64_t Pipe = 0;
  TWebConnection Connection = webPipeConnection;
  bool SSL = false;
  std::string Address;
  std::string Port;
  int32_t SessionTimeOut = 0;
  std::string URI;
  std::string User;
  std::string Password;

  static const TOrmTable& Table();
  Json ToRow() const;
  static TSQLWebSettings FromRow(const Json& Row);
  // "http[s]://Address:Port/URI", URI unchanged.
  std::string GetURL() const;
};

// SQLite connection properties of a file (the configuration window opens its own
// connection with them).
struct TSQLDBConnectionProperties {
  std::string ServerName;  // the file name
};

TOrmModel CreateSettingsModel();

// The local databases of a process: the program block opens them before the command
// line is looked at and hands them down to what reads them. An empty member: that file
// is not open.
struct TKWebDatabases {
  std::shared_ptr<TOrmServer> Settings;  // "<exe>_settings.db3"
  std::shared_ptr<TSQLDBConnectionProperties> SettingsProps;
  std::shared_ptr<TOrmServer> WebApi;  // "<exe>_api.db3" (KWeb.Model.WebApi)
  std::shared_ptr<TSQLDBConnectionProperties> WebApiProps;
  std::shared_ptr<TOrmServer> History;  // "<exe>_history.db3" (KWeb.Model.WebApi)
};

// Opens (creating if need be) the settings file alone: ExeFileName's path with its
// extension replaced by "_settings.db3"; the other members stay empty. Raises when the
// file cannot be opened or created.
TKWebDatabases OpenSettingsDatabase(const std::string& ExeFileName);
// Lets go of every file (the Web API files first, then the settings file); a holder of
// one of them elsewhere keeps that one open.
void CloseDatabases(TKWebDatabases& Databases);

// Readers over a settings database: a pipe by its ID, the enabled pipes, and the
// provider and Web settings rows of a pipe (nullopt when there is none).
std::optional<TSQLPipe> ReadPipe(TOrmServer& Settings, int64_t PipeID);
std::vector<TSQLPipe> ReadEnabledPipes(TOrmServer& Settings);
std::optional<TSQLPASettings> ReadPASettings(TOrmServer& Settings, int64_t PipeID);
std::optional<TSQLWebSettings> ReadWebSettings(TOrmServer& Settings, int64_t PipeID);

}  // namespace kweb
