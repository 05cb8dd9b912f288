// The SQL connection kind against the provider test database in the real server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.SQLConn.h"
#include "platform/FirebirdPool.h"
#include "tests/common/TestCommon.h"
#include "tests/sql/ProviderDb.h"

namespace kweb {
namespace {

using test::TProviderDb;
using test::TTempDir;

// ---------------------------------------------------------------------------------------
// Without a server

TEST(SQLFailureMessage, ThirdLineGivesStatusAndError) {
  struct TCase {
    const char* Message;
    int64_t Status;
    const char* Error;
  } Cases[] = {
      {"exception 1\r\nE_API\r\n404;Заказ не найден;детали\r\nAt procedure line 5", 404, "Заказ не найден"},
      {"exception 1\r\nE_API\r\n404;Заказ не найден", 404, "Заказ не найден"},
      {"one line only", 400, "one line only"},
      {"first\r\nsecond", 400, "first\r\nsecond"},
      {"first\r\nsecond\r\n", 400, ""},
      {"a\r\nb\r\nabc", 400, "abc"},
      {"a\r\nb\r\n0;x", 400, "x"},
      {"a\r\nb\r\n-5;x", 400, "x"},
      {"a\r\nb\r\n12abc;x", 12, "x"},
      {"a\r\nb\r\n 409;Стол занят", 409, "Стол занят"},
      // A refusal never reads as success.
      {"a\r\nb\r\n200;принято", 400, "принято"},
      {"a\r\nb\r\n;текст", 400, "текст"},
      {"", 400, ""},
      // Bytes that are not UTF-8 are WIN1251.
      {"a\r\nb\r\n404;\xCD\xE5\xF2", 404, "Нет"},
  };
  for (const auto& C : Cases) {
    TSQLFailure F = ReadFailureMessage(C.Message);
    EXPECT_EQ(F.Status, C.Status) << C.Message;
    EXPECT_EQ(F.Error, C.Error) << C.Message;
  }
}

TEST(SQLPort, WholeDecimalTextOrZero) {
  struct TCase {
    const char* Text;
    int32_t Port;
  } Cases[] = {{"3064", 3064}, {"", 0},         {"30a", 0},     {"3064 ", 0}, {" 3064", 3064},
               {"+3050", 3050}, {"-1", -1},     {"abc", 0},     {"+", 0},     {"99999999999", 0},
               {"\t3050", 3050}, {"2147483647", 2147483647}, {"30 50", 0}};
  for (const auto& C : Cases) EXPECT_EQ(PortOfText(C.Text), C.Port) << '"' << C.Text << '"';
}

// ---------------------------------------------------------------------------------------
// With the provider test database

class SQLConn : public ::testing::Test {
 protected:
  TTempDir Dir;
  TProviderDb Db{Dir};
  TFbConnectionManager Manager{Dir.File("fbclient")};
  TKWebDatabases Databases;

  void SetUp() override {
    Databases = OpenSettingsDatabase(Dir.File("kwebserver"));
    test::PointSettingsAt(*Databases.Settings, Db);
  }
  void TearDown() override { CloseDatabases(Databases); }

  std::shared_ptr<TKSQLConnection> Connect() {
    return std::make_shared<TKSQLConnection>(1, Databases.Settings, Manager);
  }
  void UpdateSettings(const Json& Fields) {
    auto Rows = Databases.Settings->List("PASettings", "Pipe=?", {1});
    ASSERT_FALSE(Rows.empty());
    Databases.Settings->Update("PASettings", Rows.front()["ID"].get<int64_t>(), Fields);
  }
};

// The error envelope, member by member.
void ExpectError(const Json& R, int64_t Status, const std::string& Error) {
  EXPECT_EQ(JsonDump(R), JsonDump(ErrorEnvelope(Status, Error)));
}

TEST_F(SQLConn, RowJsonWritesEveryColumnForm) {
  auto C = Connect();
  Json R = C->GetQuery("SELECT * FROM SPU_API_TEST_KINDS(1, null)");
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R);
  ASSERT_TRUE(R["Result"].is_string());
  EXPECT_EQ(R["Result"].get<std::string>(),
            "[{\"I_SMALL\":-5,\"I_INT\":2147483647,\"I_BIG\":9007199254740993,\"F_DOUBLE\":0.1,"
            "\"F_THIRD\":0.333333333333333,\"F_FLOAT\":1.5,\"N_MONEY\":12.5,\"N_WHOLE\":12,\"N_SMALL\":0.05,"
            "\"N_NEG\":-1234.5,\"N_WIDE\":1.2345,\"D_DATE\":\"2023-03-05\",\"T_TIME\":\"T09:05:07\","
            "\"TS_NOON\":\"2023-03-05T12:00:00\",\"TS_MIDNIGHT\":\"2023-03-05\",\"TS_TIMEONLY\":\"T08:30:00\","
            "\"TS_ZERO\":\"\",\"S_CHAR\":\"abc\",\"S_VARCHAR\":\"Привет, \\\"мир\\\" \\\\ \\nёЁ\","
            "\"S_NONE\":\"Привет\",\"B_TEXT\":\"Текст в блобе: щи да каша\",\"B_BIN\":\"\xEF\xBF\xB0YWJj\","
            "\"B_EMPTY\":null,\"L_TRUE\":true,\"L_FALSE\":false,\"X_NULL\":null}]");
  // The text is JSON the normalizers read.
  Json Row = C->GetVariantValue(std::string("SELECT * FROM SPU_API_TEST_KINDS(1, null)"))["Result"];
  EXPECT_EQ(Row["I_BIG"].get<int64_t>(), 9007199254740993LL);
  EXPECT_EQ(Row["S_VARCHAR"].get<std::string>(), "Привет, \"мир\" \\ \nёЁ");
}

TEST_F(SQLConn, NullRowAndNoRow) {
  auto C = Connect();
  Json R = C->GetQuery("SELECT * FROM SPU_API_TEST_KINDS(2, null)");
  ASSERT_EQ(R.value("Status", 0), 200);
  auto Rows = JsonParse(R["Result"].get<std::string>());
  ASSERT_TRUE(Rows && Rows->size() == 1);
  EXPECT_EQ((*Rows)[0].size(), 26u);
  for (const auto& [Name, V] : (*Rows)[0].items()) EXPECT_TRUE(V.is_null()) << Name;

  EXPECT_EQ(JsonDump(C->GetQuery("SELECT * FROM SPU_API_TEST_KINDS(3, null)")), R"({"Status":200,"Result":""})");
  EXPECT_EQ(JsonDump(C->PostQuery("SELECT * FROM SPU_API_TEST_KINDS(3, null)", Json(""))),
            R"({"Status":200,"Result":""})");
  EXPECT_EQ(JsonDump(C->GetQuery("SELECT * FROM SPU_API_DINOVA_ORDERS(2, '7,3')")), R"({"Status":200,"Result":""})");
}

TEST_F(SQLConn, WritesCommitAndReadOnlyCallsCannotWrite) {
  auto C = Connect();
  const std::string Add = "SELECT * FROM SPU_API_POST_USERS(4, 'smirnov,пароль,Смирнов Илья,+7 (999) 000-00-01,ilya@berezka.ru')";
  // A read-only call refuses to write.
  Json R = C->GetQuery(Add);
  EXPECT_EQ(R.value("Status", 0), 400) << JsonDump(R);
  EXPECT_TRUE(R.contains("Error"));

  R = C->PostQuery(Add, Json(""));
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R);
  auto Rows = JsonParse(R["Result"].get<std::string>());
  ASSERT_TRUE(Rows);
  EXPECT_EQ((*Rows)[0]["UNAME"], "Смирнов Илья");
  const Json Uid = (*Rows)[0]["UID"];
  EXPECT_GT(Uid.get<int64_t>(), 100);
  // Committed: another attachment sees it, Cyrillic intact.
  EXPECT_NE(Db.Isql("SELECT UNAME FROM USERS WHERE LOGONNAME = 'smirnov' AND LOGONPASSWORD = 'пароль';")
                .find("Смирнов Илья"),
            std::string::npos);
  R = C->GetVariantValue(std::string("SELECT * FROM SPU_API_GET_USERS(1, 'smirnov,пароль')"));
  EXPECT_EQ(R["Result"]["UID"], Uid);

  // A refused write leaves nothing behind.
  ExpectError(C->PostQuery(Add, Json("")), 409, "Пользователь с таким именем уже существует");
}

TEST_F(SQLConn, RefusalsReadIntoStatusAndError) {
  auto C = Connect();
  struct TCase {
    const char* Sql;
    int64_t Status;
    const char* Error;
  } Cases[] = {
      {"SELECT * FROM SPU_API_DINOVA_ORDERS(1, '7,999')", 404, "Заказ не найден"},
      {"SELECT * FROM SPU_API_GET_USERS(1, 'ivanova,wrong')", 401, "Неверное имя пользователя или пароль"},
      {"SELECT * FROM SPU_API_DINOVA_HALLS(1, '555')", 403, "Доступ запрещён"},
      {"SELECT * FROM SPU_API_TEST_RAISE(0, '12abc;x')", 12, "x"},
      {"SELECT * FROM SPU_API_TEST_RAISE(0, '200;ok')", 400, "ok"},
      {"SELECT * FROM SPU_API_TEST_RAISE(0, 'abc')", 400, "abc"},
      {"SELECT * FROM SPU_API_TEST_RAISE(0, '409;Стол занят;детали')", 409, "Стол занят"},
      // The refusal comes after a row was sent.
      {"SELECT * FROM SPU_API_TEST_RAISE(1, '409;Стол занят')", 409, "Стол занят"},
      {"SELEC 1 FROM RDB$DATABASE", 400, "Token unknown - line 1, column 1"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Sql);
    ExpectError(C->GetQuery(K.Sql), K.Status, K.Error);
    ExpectError(C->PostQuery(K.Sql, Json("")), K.Status, K.Error);
  }
}

TEST_F(SQLConn, GetFileAnswersBlobBytesOrNothing) {
  auto C = Connect();
  std::string Jpeg = C->GetFile("SELECT * FROM SPU_API_DINOVA_IMAGE(2, '7,1')", "IMAGE");
  ASSERT_GT(Jpeg.size(), 100u);
  EXPECT_EQ(Jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(Jpeg.substr(Jpeg.size() - 2), "\xFF\xD9");
  std::string Png = C->GetFile("SELECT * FROM SPU_API_DINOVA_IMAGE(1, '7,3')", "image");
  EXPECT_EQ(Png.substr(0, 8), "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(C->GetFile("SELECT DESCRIPTION FROM SPU_API_DINOVA_FOODS(20, '7,3')", "DESCRIPTION"),
            "Домашние пельмени, 15 шт.");
  struct TCase {
    const char* Sql;
    const char* Column;
  } Empty[] = {
      {"SELECT * FROM SPU_API_DINOVA_IMAGE(2, '7,2')", "IMAGE"},    // a food without picture: no row
      {"SELECT * FROM SPU_API_DINOVA_IMAGE(2, '7,1')", "PICTURE"},  // no such column
      {"SELECT * FROM SPU_API_DINOVA_IMAGE(2, '7,1')", "MIME"},     // not a blob
      {"SELECT * FROM SPU_API_DINOVA_IMAGE(9, '7,1')", "IMAGE"},    // refused
      {"SELECT NULL AS IMAGE FROM RDB$DATABASE", "IMAGE"},
  };
  for (const auto& K : Empty) EXPECT_EQ(C->GetFile(K.Sql, K.Column), "") << K.Sql << " " << K.Column;
  // Through the normalizer: bytes inside the envelope, or null.
  Json R = C->GetRawByteStringValue("SELECT * FROM SPU_API_DINOVA_IMAGE(1, '7,1')", "IMAGE");
  EXPECT_TRUE(JsonIsBytes(R["Result"]));
  EXPECT_TRUE(C->GetRawByteStringValue("SELECT * FROM SPU_API_DINOVA_IMAGE(1, '7,3000')", "IMAGE")["Result"].is_null());
}

TEST_F(SQLConn, WinCodePageColumnsReadAsUtf8) {
  auto C = Connect();
  Json R = C->GetVariantArray(std::string("SELECT NAME, POST FROM SPU_API_GET_CONTACTS(1, '7,1')"));
  ASSERT_EQ(R.value("Status", 0), 200);
  EXPECT_EQ(JsonDump(R["Result"]), R"([{"NAME":"Кузнецов Андрей","POST":"Директор"},{"NAME":"Белова Анна","POST":"Бухгалтер"}])");
}

TEST_F(SQLConn, SixteenCallsInParallelShareThePool) {
  auto C = Connect();
  const std::string Expected = JsonDump(C->GetQuery("SELECT * FROM SPU_API_DINOVA_HALLS(1, '7')"));
  ASSERT_NE(Expected.find("Основной зал"), std::string::npos);
  std::atomic<int> Good{0};
  std::vector<std::thread> Threads;
  for (int K = 0; K < 16; ++K)
    Threads.emplace_back([&] {
      for (int N = 0; N < 5; ++N)
        if (JsonDump(C->GetQuery("SELECT * FROM SPU_API_DINOVA_HALLS(1, '7')")) == Expected) ++Good;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Good, 16 * 5);
  auto S = Manager.Stats(C->ConnDefName());
  EXPECT_GE(S.Open, 1u);
  EXPECT_LE(S.Open, 16u);
  EXPECT_EQ(S.Idle, S.Open);  // all given back
}

TEST_F(SQLConn, UnreachableServerAndWrongPasswordAnswerErrorsThenRecover) {
  auto A = Connect();
  EXPECT_EQ(A->GetQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')").value("Status", 0), 200);

  // Another connection of the same name rewrites the shared definition: nothing listens there.
  UpdateSettings({{"Port", std::to_string(test::FreePort())}});
  auto B = Connect();
  // The database cannot be reached: 503, and the client library's text stays in the log.
  const Json Unreachable = ErrorEnvelope(ProviderUnreachableStatus, MsgProviderUnreachable);
  Json R = A->GetQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')");
  EXPECT_EQ(JsonDump(R), JsonDump(Unreachable));

  UpdateSettings({{"Port", "3050"}, {"Password", "wrong"}});
  auto C = Connect();
  R = A->PostQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')", Json(""));
  EXPECT_EQ(JsonDump(R), JsonDump(Unreachable));
  EXPECT_EQ(JsonDump(A->GetOrder("SELECT * FROM SPU_API_DINOVA_ORDERS(1, '7,101')", "x", "y")), JsonDump(Unreachable));
  EXPECT_EQ(A->GetFile("SELECT * FROM SPU_API_DINOVA_IMAGE(2, '7,1')", "IMAGE"), "");

  UpdateSettings({{"Password", test::Firebird().Password}});
  auto D = Connect();
  EXPECT_EQ(A->GetQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')").value("Status", 0), 200);
  EXPECT_EQ(B->GetQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')").value("Status", 0), 200);
}

TEST_F(SQLConn, DefinitionFileHoldsTheSettingsRow) {
  auto C = Connect();
  EXPECT_EQ(C->ConnDefName(), "SQL СУБД");
  std::string Ini = test::ReadFile(Dir.File("fbclient/FiredacConn.ini"));
  EXPECT_EQ(Ini, "[SQL СУБД]\nDriverID=FB\nServer=127.0.0.1\nPort=3050\nDatabase=" + Db.Path() +
                     "\nUser_Name=SYSDBA\nPassword=" + test::Firebird().Password + "\nPooled=True\n\n");
  EXPECT_EQ(JsonDump(C->GetConnectionInfo()), R"({"Name":"SQL СУБД","Type":"SQL connection","Driver":"FB"})");
}

TEST_F(SQLConn, ActiveFollowsTheManager) {
  auto C = Connect();
  EXPECT_EQ(C->GetQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')").value("Status", 0), 200);
  EXPECT_TRUE(C->GetActive());
  C->SetActive(false);
  EXPECT_FALSE(C->GetActive());
  EXPECT_EQ(Manager.Stats(C->ConnDefName()).Open, 0u);
  EXPECT_EQ(C->GetQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')").value("Status", 0), 200);
  EXPECT_TRUE(C->GetActive());
}

TEST_F(SQLConn, PrintFormsAreRefusedForNow) {
  auto C = Connect();
  Json R = C->GetPrintForm("a", "b", "c", "d", "PDF", "precheck");
  EXPECT_EQ(R.value("Status", 0), 400);
  EXPECT_FALSE(R.value("Error", std::string()).empty());
}

TEST_F(SQLConn, FacadeBuildsTheSqlKind) {
  TFbConnectionManager::Instance().SetFolder(Dir.File("fbclient-process"));
  TKPASContext Context;
  Context.Settings = Databases.Settings;
  TKPAS Pas(1, ctSQLConnection, Context);
  auto C = std::dynamic_pointer_cast<TKSQLConnection>(Pas.Connection());
  ASSERT_TRUE(C);
  EXPECT_EQ(&C->Manager(), &TFbConnectionManager::Instance());
  EXPECT_EQ(C->GetQuery("SELECT * FROM SPU_API_DINOVA_MENU(1, '7')").value("Status", 0), 200);
  EXPECT_NE(test::ReadFile(Dir.File("fbclient-process/FiredacConn.ini")).find("[SQL СУБД]"), std::string::npos);
}

// A new settings file: its default row needs no database to describe itself.
TEST(SQLConnSettings, DefaultRowAndMissingRow) {
  TTempDir Dir;
  TKWebDatabases Databases = OpenSettingsDatabase(Dir.File("kwebserver"));
  {
    TFbConnectionManager Manager(Dir.File("fbclient"));
    TKSQLConnection C(1, Databases.Settings, Manager);
    EXPECT_EQ(JsonDump(C.GetConnectionInfo()), R"({"Name":"SQL СУБД","Type":"SQL connection","Driver":"FB"})");
    auto D = Manager.Find("SQL СУБД");
    ASSERT_TRUE(D);
    EXPECT_EQ(D->Port, 3064);
    EXPECT_EQ(D->Server, "localhost");
    EXPECT_EQ(D->Database, "D:\\DB\\DATABASE.FDB");
    EXPECT_EQ(D->UserName, "SYSDBA");
    try {
      TKSQLConnection Missing(5, Databases.Settings, Manager);
      FAIL() << "built without a settings row";
    } catch (const TKPASConnException& E) {
      EXPECT_STREQ(E.what(), "Pipe #5 not found");
    }
    EXPECT_FALSE(Manager.Find("fbclient"));  // no empty definition is written
  }
  CloseDatabases(Databases);
}

// The settings database handed in is the one read; without one the connection finds no
// row.
TEST(SQLConnSettings, GivenSettingsDatabaseIsTheOneRead) {
  TTempDir Dir;
  auto Settings = std::make_shared<TOrmServer>(Dir.File("other_settings.db3"), CreateSettingsModel());
  Settings->Update(TSQLPASettings::Table().Name, 1, Json{{"Name", "given"}, {"Address", "fb.given"}});
  TFbConnectionManager Manager(Dir.File("fbclient"));
  TKSQLConnection C(1, Settings, Manager);
  EXPECT_EQ(C.ConnDefName(), "given");
  ASSERT_TRUE(Manager.Find("given"));
  EXPECT_EQ(Manager.Find("given")->Server, "fb.given");
  EXPECT_THROW(TKSQLConnection(1, nullptr, Manager), TKPASConnException);
}

}  // namespace
}  // namespace kweb
