// The real binary in an empty folder creates its three databases beside itself, with
// exactly the default rows, and never adds them again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/TestCommon.h"

using namespace kweb::test;

namespace {

// Rows of a table as "col=value|col=value" lines, read with plain sqlite3.
std::vector<std::string> Rows(const std::string& File, const std::string& Table) {
  sqlite3* Db = nullptr;
  std::vector<std::string> Out;
  if (sqlite3_open_v2(File.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(Db);
    return {"<cannot open>"};
  }
  sqlite3_stmt* St = nullptr;
  std::string Sql = "SELECT * FROM " + Table + " ORDER BY ID";
  if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &St, nullptr) != SQLITE_OK) {
    Out.push_back(std::string("<error> ") + sqlite3_errmsg(Db));
  } else {
    while (sqlite3_step(St) == SQLITE_ROW) {
      std::string Line;
      for (int C = 0; C < sqlite3_column_count(St); ++C) {
        if (C) Line += "|";
        const unsigned char* V = sqlite3_column_text(St, C);
        Line += std::string(sqlite3_column_name(St, C)) + "=" + (V ? reinterpret_cast<const char*>(V) : "NULL");
      }
      Out.push_back(Line);
    }
  }
  sqlite3_finalize(St);
  sqlite3_close(Db);
  return Out;
}

void Exec(const std::string& File, const std::string& Sql) {
  sqlite3* Db = nullptr;
  ASSERT_EQ(sqlite3_open(File.c_str(), &Db), SQLITE_OK);
  char* Err = nullptr;
  EXPECT_EQ(sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &Err), SQLITE_OK) << (Err ? Err : "");
  sqlite3_free(Err);
  sqlite3_close(Db);
}

// Copies the server into Dir and runs it once from another working directory.
void RunOnce(const TTempDir& Dir) {
  std::string Exe = Dir.File("kwebserver");
  if (!std::filesystem::exists(Exe)) std::filesystem::copy_file(ServerExe(), Exe);
  std::string Out;
  RunCommand("cd / && timeout 60 '" + Exe + "' /nothing </dev/null", &Out);
}

}  // namespace

TEST(FirstRun, CreatesTheThreeDatabasesWithDefaultRowsOnce) {
  TTempDir Dir;
  RunOnce(Dir);
  std::string Settings = Dir.File("kwebserver_settings.db3");
  ASSERT_TRUE(std::filesystem::exists(Settings));
  ASSERT_TRUE(std::filesystem::exists(Dir.File("kwebserver_api.db3")));
  ASSERT_TRUE(std::filesystem::exists(Dir.File("kwebserver_history.db3")));
  EXPECT_FALSE(std::filesystem::exists("/kwebserver_settings.db3"));

  const std::vector<std::string> Pipe{"ID=1|Name=Pipe-канал #1|Enabled=1"};
  const std::vector<std::string> PASettings{
      "ID=1|Name=SQL СУБД|Pipe=1|Connection=0|SSL=0|FileName=D:\\DB\\DATABASE.FDB|Address=localhost|Port=3064|"
      "URI=|Login=SYSDBA|Password=plumvidor"};
  const std::vector<std::string> WebSettings{
      "ID=1|Name=Pipe-канал|Pipe=1|Connection=0|SSL=0|Address=localhost|Port=7200|SessionTimeOut=20|"
      "URI=pipeapi/v1|User=admin|Password=admin"};
  EXPECT_EQ(Rows(Settings, "Pipe"), Pipe);
  EXPECT_EQ(Rows(Settings, "PASettings"), PASettings);
  EXPECT_EQ(Rows(Settings, "WebSettings"), WebSettings);
  for (const char* T : {"ClassAPI", "ObjectAPI", "MethodAPI", "MethodParams"})
    EXPECT_TRUE(Rows(Dir.File("kwebserver_api.db3"), T).empty()) << T;
  EXPECT_TRUE(Rows(Dir.File("kwebserver_history.db3"), "WebApiHistory").empty());

  // A second run adds nothing.
  RunOnce(Dir);
  EXPECT_EQ(Rows(Settings, "Pipe"), Pipe);
  EXPECT_EQ(Rows(Settings, "PASettings"), PASettings);
  EXPECT_EQ(Rows(Settings, "WebSettings"), WebSettings);

  // Rows deleted stay deleted: defaults come only with a new table.
  Exec(Settings, "DELETE FROM Pipe; DELETE FROM PASettings; DELETE FROM WebSettings;");
  RunOnce(Dir);
  EXPECT_TRUE(Rows(Settings, "Pipe").empty());
  EXPECT_TRUE(Rows(Settings, "PASettings").empty());
  EXPECT_TRUE(Rows(Settings, "WebSettings").empty());

  // Deleting the file restores the defaults.
  std::filesystem::remove(Settings);
  RunOnce(Dir);
  EXPECT_EQ(Rows(Settings, "Pipe"), Pipe);
}
