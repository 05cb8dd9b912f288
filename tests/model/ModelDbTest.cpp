// The three local databases on real files: default rows of a new installation and only
// then, the schema other programs rely on, the readers, and the URL rules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "model/KWeb.Model.Pipe.h"
#include "model/KWeb.Model.WebApi.h"
#include "tests/common/TestCommon.h"

using namespace kweb;

namespace {

const char* const DefaultPipe = R"({"ID":1,"Name":"Pipe-канал #1","Enabled":true})";
const char* const DefaultPASettings =
    R"({"ID":1,"Name":"SQL СУБД","Pipe":1,"Connection":0,"SSL":false,"FileName":"D:\\DB\\DATABASE.FDB",)"
    R"("Address":"localhost","Port":"3064","URI":"","Login":"SYSDBA","Password":"plumvidor"})";
const char* const DefaultWebSettings =
    R"({"ID":1,"Name":"Pipe-канал","Pipe":1,"Connection":0,"SSL":false,"Address":"localhost","Port":"7200",)"
    R"("SessionTimeOut":20,"URI":"pipeapi/v1","User":"admin","Password":"admin"})";

// An installation in a folder of its own: the three files lie beside "kwebserver".
class TInstall : public testing::Test {
 protected:
  void TearDown() override { CloseDatabases(Dbs); }
  std::string Exe() const { return Dir.File("kwebserver"); }
  std::string Settings() const { return Dir.File("kwebserver_settings.db3"); }
  std::string Api() const { return Dir.File("kwebserver_api.db3"); }
  std::string History() const { return Dir.File("kwebserver_history.db3"); }
  void Reopen() {
    CloseDatabases(Dbs);
    Dbs = OpenDatabases(Exe());
  }
  static std::vector<std::string> Dump(TOrmServer& S, const std::string& Table) {
    std::vector<std::string> R;
    for (const auto& Row : S.List(Table)) R.push_back(JsonDump(Row));
    return R;
  }
  void ExpectDefaults() {
    EXPECT_EQ(Dump(*Dbs.Settings, "Pipe"), std::vector<std::string>{DefaultPipe});
    EXPECT_EQ(Dump(*Dbs.Settings, "PASettings"), std::vector<std::string>{DefaultPASettings});
    EXPECT_EQ(Dump(*Dbs.Settings, "WebSettings"), std::vector<std::string>{DefaultWebSettings});
  }
  test::TTempDir Dir;
  TKWebDatabases Dbs;
};

// Rows of a plain query on a file, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& FileName, const std::string& Sql) {
  sqlite3* Db = nullptr;
  if (sqlite3_open_v2(FileName.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(Db);
    throw std::runtime_error("cannot open " + FileName);
  }
  std::vector<std::string> R;
  sqlite3_stmt* St = nullptr;
  if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &St, nullptr) == SQLITE_OK) {
    while (sqlite3_step(St) == SQLITE_ROW) {
      std::string Line;
      for (int C = 0; C < sqlite3_column_count(St); ++C) {
        const auto* P = reinterpret_cast<const char*>(sqlite3_column_text(St, C));
        if (C) Line += '|';
        Line += P ? P : "";
      }
      R.push_back(Line);
    }
  }
  sqlite3_finalize(St);
  sqlite3_close_v2(Db);
  return R;
}

}  // namespace

TEST_F(TInstall, FirstStartCreatesTheFilesWithExactlyTheDefaultRows) {
  Dbs = OpenDatabases(Exe());
  for (const auto& F : {Settings(), Api(), History()}) EXPECT_TRUE(std::filesystem::exists(F)) << F;
  ExpectDefaults();
  for (const char* T : {"ClassAPI", "ObjectAPI", "MethodAPI", "MethodParams"}) EXPECT_EQ(Dbs.WebApi->Count(T), 0) << T;
  EXPECT_EQ(Dbs.History->Count("WebApiHistory"), 0);
  ASSERT_TRUE(Dbs.SettingsProps && Dbs.WebApiProps);
  EXPECT_EQ(Dbs.SettingsProps->ServerName, Settings());
  EXPECT_EQ(Dbs.WebApiProps->ServerName, Api());
  for (const auto& F : {Settings(), Api(), History()})
    EXPECT_EQ(Query(F, "PRAGMA page_size"), std::vector<std::string>{"4096"}) << F;

  // A second start adds nothing.
  Reopen();
  ExpectDefaults();
}

TEST_F(TInstall, SettingsFileAloneOpensNoOtherFileAndCloseLetsGoOfAll) {
  Dbs = OpenSettingsDatabase(Exe());
  ExpectDefaults();
  ASSERT_TRUE(Dbs.SettingsProps);
  EXPECT_EQ(Dbs.SettingsProps->ServerName, Settings());
  EXPECT_FALSE(Dbs.WebApi || Dbs.WebApiProps || Dbs.History);
  for (const auto& F : {Api(), History()}) EXPECT_FALSE(std::filesystem::exists(F)) << F;

  Reopen();
  std::weak_ptr<TOrmServer> Kept = Dbs.Settings;
  CloseDatabases(Dbs);
  EXPECT_FALSE(Dbs.Settings || Dbs.SettingsProps || Dbs.WebApi || Dbs.WebApiProps || Dbs.History);
  EXPECT_TRUE(Kept.expired());
}

TEST_F(TInstall, DeletedRowsStayDeletedAndADeletedFileComesBackWithDefaults) {
  Dbs = OpenDatabases(Exe());
  for (const char* T : {"WebSettings", "PASettings", "Pipe"}) Dbs.Settings->Execute(std::string("DELETE FROM ") + T);
  Reopen();
  for (const char* T : {"Pipe", "PASettings", "WebSettings"}) EXPECT_EQ(Dbs.Settings->Count(T), 0) << T;

  CloseDatabases(Dbs);
  std::filesystem::remove(Settings());
  Dbs = OpenDatabases(Exe());
  ExpectDefaults();
}

TEST_F(TInstall, SettingsRowsAreAddedOnlyWhenTheirTableIsNewAndPipeOneExists) {
  Dbs = OpenDatabases(Exe());
  // Provider settings table lost while pipe 1 is there: its default row comes back, the
  // other tables are left as they are.
  Dbs.Settings->Execute("DROP TABLE PASettings");
  Dbs.Settings->Execute("UPDATE WebSettings SET Port='8000'");
  Reopen();
  EXPECT_EQ(Dump(*Dbs.Settings, "PASettings"), std::vector<std::string>{DefaultPASettings});
  EXPECT_EQ(Dbs.Settings->Count("WebSettings"), 1);
  EXPECT_EQ(ReadWebSettings(*Dbs.Settings, 1)->Port, "8000");

  // Without pipe 1 the recreated settings tables stay empty, and an existing empty Pipe
  // table gets no row.
  Dbs.Settings->Execute("DELETE FROM Pipe");
  Dbs.Settings->Execute("DROP TABLE PASettings; DROP TABLE WebSettings");
  Reopen();
  for (const char* T : {"Pipe", "PASettings", "WebSettings"}) EXPECT_EQ(Dbs.Settings->Count(T), 0) << T;

  // Pipe 1 must be the row with ID 1, not merely some pipe.
  Dbs.Settings->Add("Pipe", Json{{"ID", 2}, {"Name", "two"}, {"Enabled", true}});
  Dbs.Settings->Execute("DROP TABLE WebSettings");
  Reopen();
  EXPECT_EQ(Dbs.Settings->Count("WebSettings"), 0);
}

TEST_F(TInstall, SchemaKeepsTablesColumnsTypesAndCollations) {
  Dbs = OpenDatabases(Exe());
  struct TCase {
    std::string File, Table, Columns;
  };
  const std::vector<TCase> Cases = {
      {Settings(), "Pipe", "ID:INTEGER Name:TEXT Enabled:INTEGER"},
      {Settings(), "PASettings",
       "ID:INTEGER Name:TEXT Pipe:INTEGER Connection:INTEGER SSL:INTEGER FileName:TEXT Address:TEXT Port:TEXT "
       "URI:TEXT Login:TEXT Password:TEXT"},
      {Settings(), "WebSettings",
       "ID:INTEGER Name:TEXT Pipe:INTEGER Connection:INTEGER SSL:INTEGER Address:TEXT Port:TEXT "
       "SessionTimeOut:INTEGER URI:TEXT User:TEXT Password:TEXT"},
      {Api(), "ClassAPI", "ID:INTEGER Name:TEXT Description:TEXT"},
      {Api(), "ObjectAPI", "ID:INTEGER Name:TEXT Description:TEXT ClassAPI:INTEGER"},
      {Api(), "MethodAPI",
       "ID:INTEGER Name:TEXT Description:TEXT ObjectAPI:INTEGER Detailed:TEXT HttpMethod:TEXT"},
      {Api(), "MethodParams",
       "ID:INTEGER Name:TEXT Description:TEXT MethodAPI:INTEGER OrderNum:INTEGER IsRequired:INTEGER "
       "ValueType:TEXT Value:TEXT"},
      {History(), "WebApiHistory",
       "ID:INTEGER CreatedTime:INTEGER LastModified:INTEGER IP:TEXT PID:TEXT Count:INTEGER ErrorCount:INTEGER "
       "Country:TEXT Region:TEXT City:TEXT RegionID:TEXT CityID:TEXT"},
  };
  for (const auto& C : Cases) {
    std::string Columns;
    for (const auto& R : Query(C.File, "SELECT name||':'||type FROM pragma_table_info('" + C.Table + "')"))
      Columns += (Columns.empty() ? "" : " ") + R;
    EXPECT_EQ(Columns, C.Columns) << C.Table;
  }
  EXPECT_EQ(Query(Settings(), "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%'"),
            (std::vector<std::string>{"Pipe", "PASettings", "WebSettings"}));

  // Every text column names its collation; the description file uses its own.
  auto ExpectCollation = [](const std::string& File, const std::string& Name) {
    for (const auto& Sql : Query(File, "SELECT sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%'")) {
      size_t Texts = 0, Named = 0;
      for (size_t P = Sql.find(" TEXT"); P != std::string::npos; P = Sql.find(" TEXT", P + 1)) ++Texts;
      for (size_t P = Sql.find(" TEXT COLLATE " + Name); P != std::string::npos;
           P = Sql.find(" TEXT COLLATE " + Name, P + 1))
        ++Named;
      EXPECT_GT(Texts, 0u) << Sql;
      EXPECT_EQ(Named, Texts) << Sql;
      EXPECT_NE(Sql.find("ID INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos) << Sql;
    }
  };
  ExpectCollation(Settings(), "SYSTEMNOCASE");
  ExpectCollation(Api(), "WIN32NOCASE");
  ExpectCollation(History(), "SYSTEMNOCASE");
}

TEST_F(TInstall, WhereOnTheDescriptionTreeIgnoresCase) {
  Dbs = OpenDatabases(Exe());
  const auto Class = Dbs.WebApi->Add("ClassAPI", Json{{"Name", "Товары"}, {"Description", "Products"}});
  Dbs.WebApi->Add("ObjectAPI", Json{{"Name", "Product"}, {"Description", "Ёмкость"}, {"ClassAPI", Class}});
  Dbs.WebApi->Add("MethodParams", Json{{"Name", "Limit"}, {"IsRequired", true}, {"OrderNum", 2}});
  EXPECT_EQ(Dbs.WebApi->Count("ClassAPI", "Name=?", {"ТОВАРЫ"}), 1);
  EXPECT_EQ(Dbs.WebApi->Count("ClassAPI", "Description=?", {"PRODUCTS"}), 1);
  EXPECT_EQ(Dbs.WebApi->Count("ObjectAPI", "Description=? AND ClassAPI=?", {"ёмкость", Class}), 1);
  EXPECT_EQ(Dbs.WebApi->Count("MethodParams", "Name=? AND IsRequired=?", {"limit", true}), 1);
  EXPECT_EQ(Dbs.WebApi->Count("ClassAPI", "Name=?", {"Товар"}), 0);
}

TEST_F(TInstall, ReadersFindRowsByBoundValues) {
  Dbs = OpenDatabases(Exe());
  auto Pipes = ReadEnabledPipes(*Dbs.Settings);
  ASSERT_EQ(Pipes.size(), 1u);
  EXPECT_EQ(Pipes[0].ID, 1);
  EXPECT_EQ(Pipes[0].Name, "Pipe-канал #1");
  auto PA = ReadPASettings(*Dbs.Settings, 1);
  ASSERT_TRUE(PA);
  EXPECT_EQ(JsonDump(PA->ToRow()), DefaultPASettings);
  auto Web = ReadWebSettings(*Dbs.Settings, 1);
  ASSERT_TRUE(Web);
  EXPECT_EQ(JsonDump(Web->ToRow()), DefaultWebSettings);
  EXPECT_FALSE(ReadPASettings(*Dbs.Settings, 2));
  EXPECT_FALSE(ReadWebSettings(*Dbs.Settings, 2));

  // A second pipe: only enabled ones are read, each with its own settings row.
  TSQLPipe P2;
  P2.Name = "two";
  P2.Enabled = true;
  auto Row = P2.ToRow();
  Row.erase("ID");
  const auto Id2 = Dbs.Settings->Add("Pipe", Row);
  TSQLPASettings S2;
  S2.Pipe = Id2;
  S2.Connection = dbRestConnection;
  S2.SSL = true;
  S2.Address = "h'; --";
  S2.URI = "root/";
  Row = S2.ToRow();
  Row.erase("ID");
  Dbs.Settings->Add("PASettings", Row);
  Dbs.Settings->Update("Pipe", 1, Json{{"Enabled", false}});
  Pipes = ReadEnabledPipes(*Dbs.Settings);
  ASSERT_EQ(Pipes.size(), 1u);
  EXPECT_EQ(Pipes[0].ID, Id2);
  auto Read = ReadPASettings(*Dbs.Settings, Id2);
  ASSERT_TRUE(Read);
  EXPECT_EQ(Read->Connection, dbRestConnection);
  EXPECT_TRUE(Read->SSL);
  EXPECT_EQ(Read->Address, "h'; --");
  EXPECT_EQ(Read->URI, "root/");
}

TEST_F(TInstall, ReadersReadTheDatabaseTheyAreGiven) {
  // The readers read the database they are given, whoever opened it.
  TOrmServer Db(Settings(), CreateSettingsModel());
  Db.Update("PASettings", 1, Json{{"Address", "fb.local"}});
  const auto Pipes = ReadEnabledPipes(Db);
  ASSERT_EQ(Pipes.size(), 1u);
  EXPECT_EQ(Pipes[0].Name, "Pipe-канал #1");
  ASSERT_TRUE(ReadPipe(Db, 1));
  EXPECT_EQ(ReadPipe(Db, 1)->Name, "Pipe-канал #1");
  EXPECT_FALSE(ReadPipe(Db, 2));
  ASSERT_TRUE(ReadPASettings(Db, 1));
  EXPECT_EQ(ReadPASettings(Db, 1)->Address, "fb.local");
  EXPECT_EQ(JsonDump(ReadWebSettings(Db, 1)->ToRow()), DefaultWebSettings);
  EXPECT_FALSE(ReadWebSettings(Db, 2));
}

TEST_F(TInstall, FileThatCannotBeCreatedRaises) {
  EXPECT_THROW(OpenDatabases(Dir.File("no/such/folder/kwebserver")), std::exception);
  EXPECT_THROW(OpenSettingsDatabase(Dir.File("no/such/folder/kwebserver")), std::exception);
}

TEST(ModelHistory, RowsStampTheirTimes) {
  test::TTempDir Dir;
  TOrmServer S(Dir.File("h.db3"), CreateHistoryModel());
  TSQLWebApiHistory H;
  H.IP = "127.0.0.1";
  H.PID = "p1";
  H.Count = 1;
  H.City = "Москва";
  auto Row = H.ToRow();
  Row.erase("ID");
  const auto Id = S.Add("WebApiHistory", Row);
  auto Read = TSQLWebApiHistory::FromRow(*S.Retrieve("WebApiHistory", Id));
  EXPECT_GT(Read.CreatedTime, 0);
  EXPECT_EQ(Read.LastModified, Read.CreatedTime);
  EXPECT_EQ(Read.City, "Москва");
  EXPECT_EQ(S.List("WebApiHistory", "IP=? AND PID=?", {"127.0.0.1", "P1"}).size(), 1u);
}

TEST(ModelSettings, GetURL) {
  struct TCase {
    bool SSL;
    std::string Address, Port, URI, PAS, Web;
  };
  const std::vector<TCase> Cases = {
      {true, "h", "80", "root/", "https://h:80/root", "https://h:80/root/"},
      {true, "h", "80", "", "https://h:80/", "https://h:80/"},
      {false, "h", "80", "root", "http://h:80/root", "http://h:80/root"},
      {false, "host", "8080", "a/b//", "http://host:8080/a/b/", "http://host:8080/a/b//"},
      {false, "host", "8080", "/", "http://host:8080/", "http://host:8080//"},
  };
  for (const auto& C : Cases) {
    TSQLPASettings P;
    P.SSL = C.SSL, P.Address = C.Address, P.Port = C.Port, P.URI = C.URI;
    EXPECT_EQ(P.GetURL(), C.PAS) << C.URI;
    TSQLWebSettings W;
    W.SSL = C.SSL, W.Address = C.Address, W.Port = C.Port, W.URI = C.URI;
    EXPECT_EQ(W.GetURL(), C.Web) << C.URI;
  }
}

TEST(ModelSettings, Captions) {
  EXPECT_STREQ(PASConnectionCaption(dbSQLConnection), "SQL СУБД");
  EXPECT_STREQ(PASConnectionCaption(dbRestConnection), "HTTP Rest API");
  EXPECT_STREQ(PASConnectionCaption(dbOleConnection), "COM OLE-сервер");
  EXPECT_STREQ(PASConnectionCaption(dbPipeConnection), "Pipe-канал");
  EXPECT_STREQ(WebConnectionCaption(webPipeConnection), "Pipe-канал");
  EXPECT_STREQ(WebConnectionCaption(webHttpConnection), "HTTP Web API");
  EXPECT_STREQ(PASConnectionName(dbPipeConnection), "dbPipeConnection");
  EXPECT_STREQ(WebConnectionName(webHttpConnection), "webHttpConnection");
}
