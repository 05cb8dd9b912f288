#pragma once
// The provider test database: a fresh Firebird database per test, built in the running
// server (127.0.0.1:3050, scripts/firebird-up.sh) from tests/sql/provider.sql.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Firebird.h"
#include "platform/FirebirdPool.h"
#include "tests/common/TestCommon.h"

namespace kweb {
class TOrmServer;
}

namespace kweb::test {

// tests/sql/provider.sql in the source tree.
std::string ProviderScript();

class TProviderDb {
 public:
  // Creates Dir/provider.fdb (Dir must outlive the database; TTempDir folders are open to
  // the server's user) from the provider script, then runs ExtraScripts (SQL files, each
  // in the same session). Raises std::runtime_error with isql's output on a failure.
  explicit TProviderDb(const TTempDir& Dir, std::vector<std::string> ExtraScripts = {});

  // The database file as the server opens it.
  const std::string& Path() const { return FPath; }
  const std::string& Folder() const { return FFolder; }

  // What it takes to attach to it over TCP as SYSDBA.
  TFbAttachParams AttachParams() const;
  // A connection definition of it, with short pool waits for tests.
  TFbConnectionDef Definition(const std::string& Name) const;

  // Runs SQL statements (isql syntax, ";" after each) on it; answers isql's output.
  // Raises on a failure.
  std::string Isql(const std::string& Sql) const;
  // Runs an SQL file on it.
  void RunScript(const std::string& ScriptFile) const;
  static void RunScript(const TProviderDb& Db, const std::string& ScriptFile) { Db.RunScript(ScriptFile); }

 private:
  std::string FFolder;
  std::string FPath;
};

// Points the provider settings row of PipeID in the settings file Settings at the
// database: Address 127.0.0.1, Port 3050, FileName, Login SYSDBA and its password.
// Name keeps its value unless one is given.
void PointSettingsAt(TOrmServer& Settings, const TProviderDb& Db, int64_t PipeID = 1, const std::string& Name = {});

}  // namespace kweb::test
