// The table objects of the SQL kind against the provider test database in the real
// server: the statement each operation runs, and what the database answers through it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.SQL.h"
#include "pas/KWeb.PAS.SQLConn.h"
#include "platform/FirebirdPool.h"
#include "platform/Log.h"
#include "tests/common/TestCommon.h"
#include "tests/sql/ProviderDb.h"

// The Firebird client library is loaded at run time and keeps thread-local data; the
// sanitizer's tracking of such dynamic TLS misreads glibc's layout in some builds, and the
// leak check then crashes at exit after every test has passed. Leaks are still checked.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

namespace kweb {
namespace {

using test::TProviderDb;
using test::TTempDir;

// Passes every call on to the real SQL connection and keeps the statement texts it was
// handed, so a test sees both the statement and the database's answer to it.
class TRecordingConnection : public TKPASConnection {
 public:
  explicit TRecordingConnection(std::shared_ptr<TKSQLConnection> Real)
      : TKPASConnection(Real->PipeID()), FReal(std::move(Real)) {}

  std::vector<std::string> Statements() {
    std::lock_guard L(FLock);
    return FStatements;
  }
  void Clear() {
    std::lock_guard L(FLock);
    FStatements.clear();
    FBound.clear();
  }

  bool GetActive() override { return FReal->GetActive(); }
  void SetActive(bool Value) override { FReal->SetActive(Value); }
  Json GetQuery(const std::string& Q) override {
    Note(Q);
    return FReal->GetQuery(Q);
  }
  Json PostQuery(const std::string& Q, const Json& D) override {
    Note("post: " + Q + " data: " + JsonDump(D));
    return FReal->PostQuery(Q, D);
  }
  RawByteString GetFile(const std::string& Q, const std::string& F) override {
    Note("file " + F + ": " + Q);
    return FReal->GetFile(Q, F);
  }
  // A statement with bound values is noted as what it means: the values written as
  // literals. That the values are bound, not written, shows in Bound().
  Json GetQuery(const TKSQLStatement& Q) override {
    Note(Q);
    return FReal->GetQuery(Q);
  }
  Json PostQuery(const TKSQLStatement& Q, const Json& D) override {
    Note("post: " + Q.Render() + " data: " + JsonDump(D), Q);
    return FReal->PostQuery(Q, D);
  }
  RawByteString GetFile(const TKSQLStatement& Q, const std::string& F) override {
    Note("file " + F + ": " + Q.Render(), Q);
    return FReal->GetFile(Q, F);
  }
  // The statements as sent, with "?" for each bound value.
  std::vector<std::string> Bound() {
    std::lock_guard L(FLock);
    return FBound;
  }
  Json GetOrder(const std::string& O, const std::string& I, const std::string& M) override {
    Note("order: " + O + " | " + I + " | " + M);
    return FReal->GetOrder(O, I, M);
  }
  Json GetOrders(const std::string& O, const std::string& I, const std::string& M) override {
    Note("orders: " + O + " | " + I + " | " + M);
    return FReal->GetOrders(O, I, M);
  }
  Json PostOrder(const Json& Doc, int32_t UserID) override {
    Note("post order of user " + std::to_string(UserID));
    return FReal->PostOrder(Doc, UserID);
  }
  Json GetPrintForm(const std::string& A, const std::string& B, const std::string& C, const std::string& D,
                    const std::string& E, const std::string& F) override {
    Note("print: " + A + " | " + B + " | " + C + " | " + D + " | " + E + " | " + F);
    return FReal->GetPrintForm(A, B, C, D, E, F);
  }
  Json GetConnectionInfo() override { return FReal->GetConnectionInfo(); }

 private:
  void Note(const std::string& S) {
    std::lock_guard L(FLock);
    FStatements.push_back(S);
  }
  void Note(const TKSQLStatement& Q) { Note(Q.Render(), Q); }
  void Note(const std::string& S, const TKSQLStatement& Q) {
    std::lock_guard L(FLock);
    FStatements.push_back(S);
    FBound.push_back(Q.Text);
  }
  std::shared_ptr<TKSQLConnection> FReal;
  std::mutex FLock;
  std::vector<std::string> FStatements;
  std::vector<std::string> FBound;
};

TKUserSessionInfo SessionOf(int32_t UID) {
  TKUserSessionInfo S;
  S.UserID = 1;
  S.UserInfo.UID = UID;
  return S;
}

class SQLTables : public ::testing::Test {
 protected:
  TTempDir Dir;
  TProviderDb Db{Dir};
  TFbConnectionManager Manager{Dir.File("fbclient")};
  std::shared_ptr<TKSQLConnection> Real;
  std::shared_ptr<TRecordingConnection> C;
  TKUserSessionInfo S7 = SessionOf(7);
  TKWebDatabases Databases;

  void SetUp() override {
    Databases = OpenSettingsDatabase(Dir.File("kwebserver"));
    test::PointSettingsAt(*Databases.Settings, Db);
    Real = std::make_shared<TKSQLConnection>(1, Databases.Settings, Manager);
    C = std::make_shared<TRecordingConnection>(Real);
  }
  void TearDown() override {
    C.reset();
    Real.reset();
    CloseDatabases(Databases);
  }

  // Rows of a statement as the database holds them now (nothing of the tables involved).
  std::string Rows(const std::string& Sql) { return JsonDump(Real->GetVariantArray(Sql)); }
};

struct TCase {
  const char* Name;
  std::function<Json()> Call;
  std::string Statement;  // what the connection was handed
  int64_t Status;
  std::string Member;     // JSON pointer into the answer
  Json Expected;
};

void RunCases(TRecordingConnection& C, const std::vector<TCase>& Cases) {
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    C.Clear();
    Json R = K.Call();
    auto Statements = C.Statements();
    ASSERT_EQ(Statements.size(), 1u);
    EXPECT_EQ(Statements[0], K.Statement);
    ASSERT_TRUE(R.is_object());
    EXPECT_EQ(R.value("Status", 0), K.Status) << JsonDump(R);
    // Exactly two members, "Status" first.
    ASSERT_EQ(R.size(), 2u) << JsonDump(R);
    EXPECT_EQ(R.begin().key(), "Status");
    EXPECT_TRUE(R.contains(K.Status == 200 ? "Result" : "Error")) << JsonDump(R);
    Json::json_pointer P(K.Member);
    ASSERT_TRUE(R.contains(P)) << K.Member << " in " << JsonDump(R);
    EXPECT_EQ(R.at(P), K.Expected) << K.Member << " in " << JsonDump(R);
  }
}

// ---------------------------------------------------------------------------------------
// Statement texts

TEST(SQLStatementText, TextsStayInsideTheirLiteral) {
  EXPECT_EQ(SQLText("O'Brien"), "O''Brien");
  EXPECT_EQ(SQLText("''"), "''''");
  EXPECT_EQ(SQLText("x') --"), "x'') --");
  EXPECT_EQ(SQLText(""), "");
  // Only quotes are doubled: the rest is data, including "%" and backslashes.
  EXPECT_EQ(SQLFmt("F(%, '%,%')", 5, std::string("50% \\ ё'"), int64_t(-2147483649LL)),
            "F(5, '50% \\ ё'',-2147483649')");
  // A "%" in a text is not taken for a place of the template.
  EXPECT_EQ(SQLSFormat("F(%d, '%s,%%s')", 1, std::string("%d'")), "F(1, '%d'',%s')");
}

// ---------------------------------------------------------------------------------------
// Reads of the six tables

TEST_F(SQLTables, ReadOperationsAnswerTheRowsOfTheDatabase) {
  TKSQLProduct P(C);
  TKSQLClient Cl(C);
  TKSQLContact Co(C);
  TKSQLSecurity Sec(C);
  TKSQLProviders Pr(C);
  const std::string ProvidersStatement =
      "SELECT ID, NAME, YUR_NAME as FULLNAME, INN, KPP  , coalesce(INN,NAME) || coalesce(KPP,'') as PINN  , ISDEMO  "
      "FROM SPU_API_GET_CLIENTS(1, null)";
  TKPASUserInfo Admin;
  Admin.LogonName = "admin";
  Admin.LogonPassword = "admin123";
  TKPASUserInfo WrongPassword = Admin;
  WrongPassword.LogonPassword = "admin";

  std::vector<TCase> Cases = {
      // Products
      {"products count", [&] { return P.Count(S7); },
       "SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_PRODUCTS(1, '7')", 200, "/Result", 6},
      {"product ids", [&] { return P.GetID(S7); }, "SELECT ID FROM SPU_API_GET_PRODUCTS(1, '7')", 200, "/Result/5/ID",
       6},
      {"products page", [&] { return P.GetInfo(1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_PRODUCTS(1, '7')", 200, "/Result/2/NAME", "Масло сливочное 82,5%"},
      {"one product is its object", [&] { return P.GetInfo(3, 1, S7); },
       "SELECT FIRST 1 SKIP 2 * FROM SPU_API_GET_PRODUCTS(1, '7')", 200, "/Result/PRICE", 780},
      {"unknown user: the database's status", [&] { return P.Count(SessionOf(55)); },
       "SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_PRODUCTS(1, '55')", 403, "/Error", "Доступ запрещён"},
      {"From 0: negative SKIP refused by the database", [&] { return P.GetInfo(0, 5, S7); },
       "SELECT FIRST 5 SKIP -1 * FROM SPU_API_GET_PRODUCTS(1, '7')", 400, "/Status", 400},
      // Clients
      {"clients count", [&] { return Cl.Count(S7); },
       "SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CLIENTS(2, '7')", 200, "/Result", 5},
      {"client ids", [&] { return Cl.GetID(S7); }, "SELECT ID, GROUP_ID FROM SPU_API_GET_CLIENTS(2, '7')", 200,
       "/Result/4/GROUP_ID", 1},
      {"clients page", [&] { return Cl.GetInfo(2, 2, S7); },
       "SELECT FIRST 2 SKIP 1 * FROM SPU_API_GET_CLIENTS(2, '7')", 200, "/Result/0/NAME", "ИП Сидоров А. В."},
      {"client by id: not paged, code 3", [&] { return Cl.GetInfoByID(4, S7); },
       "SELECT * FROM SPU_API_GET_CLIENTS(3, '7,4')", 200, "/Result/NAME", "ООО «Мясной двор»"},
      {"client by INN", [&] { return Cl.GetInfoByINN("7705000001", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CLIENTS(4, '7,7705000001')", 200, "/Result/ID", 1},
      {"client by name with a quote", [&] { return Cl.GetInfoByName("o'brien", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CLIENTS(5, '7,o''brien')", 200, "/Result/YUR_NAME",
       "ООО «О'Брайен»"},
      {"quote cannot end the literal", [&] { return Cl.GetInfoByName("x') UNION SELECT 1 --", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CLIENTS(5, '7,x'') UNION SELECT 1 --')", 200, "/Result", nullptr},
      {"clients by group", [&] { return Cl.GetInfoByGroup(2, 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CLIENTS(6, '7,2')", 200, "/Result/1/ID", 2},
      {"client groups count: code 7", [&] { return Cl.CountGroups(S7); },
       "SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CLIENTS(7, '7')", 200, "/Result", 3},
      {"client groups: code 7", [&] { return Cl.GetGroups(S7); },
       "SELECT ID, GROUP_ID, NAME FROM SPU_API_GET_CLIENTS(7, '7')", 200, "/Result/2/NAME", "Поставщики"},
      // Contacts
      {"contacts count", [&] { return Co.Count(1, S7); },
       "SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CONTACTS(1, '7,1')", 200, "/Result", 2},
      {"contacts count of a client without any", [&] { return Co.Count(2, S7); },
       "SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CONTACTS(1, '7,2')", 200, "/Result", 0},
      {"contacts of a client", [&] { return Co.GetInfoByID(4, 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CONTACTS(1, '7,4')", 200, "/Result/1/POST", "Шеф-повар"},
      {"contact by name", [&] { return Co.GetInfoByName("белова", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CONTACTS(2, '7,белова')", 200, "/Result/ID", 2},
      {"contacts by phone", [&] { return Co.GetInfoByPhone("555-01", 2, 10, S7); },
       "SELECT FIRST 10 SKIP 1 * FROM SPU_API_GET_CONTACTS(3, '7,555-01')", 200, "/Result/1/ID", 5},
      {"contact by email", [&] { return Co.GetInfoByEmail("GMAIL", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CONTACTS(4, '7,GMAIL')", 200, "/Result/NAME", "Васильев Пётр"},
      {"contact by name and phone: code 23", [&] { return Co.GetInfoByNameAndPhone("смирнова", "777", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CONTACTS(23, '7,смирнова,777')", 200, "/Result/CLIENT",
       "Смирнова Ольга"},
      {"names by phone joined", [&] { return Co.GetNameByPhone("555-01", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 NAME FROM SPU_API_GET_CONTACTS(3, '7,555-01')", 200, "/Result",
       "Орлов Игорь, Васильев Пётр, Зайцева Елена"},
      {"no name by phone", [&] { return Co.GetNameByPhone("000-00", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 NAME FROM SPU_API_GET_CONTACTS(3, '7,000-00')", 200, "/Result", ""},
      {"names with their clients", [&] { return Co.GetNameAndClientByPhone("555-01", 1, 10, S7); },
       "SELECT FIRST 10 SKIP 0 (NAME || coalesce(' (' || CLIENT || ')', '')) as NAME FROM SPU_API_GET_CONTACTS(3, "
       "'7,555-01')",
       200, "/Result", "Орлов Игорь (ООО «Мясной двор»), Васильев Пётр, Зайцева Елена (ООО «Мясной двор»)"},
      // Security
      {"user of the session", [&] { return Sec.GetUserInfo(S7); }, "SELECT * FROM SPU_API_GET_USERS(2, '7')", 200,
       "/Result/LOGONNAME", "ivanova"},
      {"login", [&] { return Sec.Login("ivanova", "1234", "not used"); },
       "SELECT * FROM SPU_API_GET_USERS(1, 'ivanova,1234')", 200, "/Result/UID", 7},
      {"login refused", [&] { return Sec.Login("ivanova", "12'34", ""); },
       "SELECT * FROM SPU_API_GET_USERS(1, 'ivanova,12''34')", 401, "/Error", "Неверное имя пользователя или пароль"},
      // Providers
      {"companies count", [&] { return Pr.Count(); },
       "SELECT count(*) as COUNT_ID FROM SPU_API_GET_CLIENTS(1, null)", 200, "/Result", 1},
      {"companies: one row is an array of one", [&] { return Pr.GetInfo("whatever"); }, ProvidersStatement, 200,
       "/Result/0/PINN", "7701234567770101001"},
      {"demo companies answer the same", [&] { return Pr.GetDemoInfo("other"); }, ProvidersStatement, 200,
       "/Result/0/FULLNAME", "ООО «Берёзка»"},
      {"demo users", [&] { return Pr.GetDemoUsers("x"); }, "SELECT * FROM SPU_API_GET_USERS(3, null)", 200,
       "/Result/0/LOGONNAME", "demo"},
      {"company of a user", [&] { return Pr.GetCompany(Admin); },
       "SELECT * FROM SPU_API_CLOUD_COMPANY(1, 'admin,admin123')", 200, "/Result/PINN", "7701234567770101001"},
      {"company of a user with a wrong password", [&] { return Pr.GetCompany(WrongPassword); },
       "SELECT * FROM SPU_API_CLOUD_COMPANY(1, 'admin,admin')", 401, "/Error",
       "Неверное имя пользователя или пароль"},
  };
  RunCases(*C, Cases);
  // The single-row array of the provider list.
  EXPECT_EQ(Pr.GetInfo("")["Result"].size(), 1u);
  EXPECT_EQ(JsonDump(Pr.GetInfo("a")), JsonDump(Pr.GetDemoInfo("b")));
}

TEST_F(SQLTables, LogoutTouchesNothing) {
  TKSQLSecurity Sec(C);
  EXPECT_EQ(JsonDump(Sec.Logout(S7)), R"({"Status":200,"Result":"Пользователь успешно отключен."})");
  EXPECT_TRUE(C->Statements().empty());
  EXPECT_EQ(JsonDump(TKSQLSecurity(nullptr).Logout(S7)),
            R"({"Status":200,"Result":"Пользователь успешно отключен."})");
}

// ---------------------------------------------------------------------------------------
// Writes

TEST_F(SQLTables, WritesStoreTheUserAndTheCompany) {
  TKSQLSecurity Sec(C);
  TKSQLProviders Pr(C);
  TKUserSessionInfo S8 = SessionOf(8);
  S8.UserInfo.LogonName = "petrov2";
  S8.UserInfo.LogonPassword = "pw'1";
  S8.UserInfo.UName = "Петров С. О'Нил";
  S8.UserInfo.Phone = "+7 000";
  S8.UserInfo.Email = "p@x.ru";
  TKUserSessionInfo New = SessionOf(0);
  New.UserInfo.LogonName = "smirnov";
  New.UserInfo.LogonPassword = "пароль";
  New.UserInfo.UName = "Смирнов Илья";
  TKUserSessionInfo Taken = New;
  Taken.UserInfo.LogonName = "IVANOVA";
  TKPASCompanyInfo Elka;
  Elka.Name = "Кафе «Ёлка»";
  Elka.FullName = "ООО «Ёлка»";
  Elka.INN = "7708000004";
  Elka.KPP = "770801001";
  TKPASCompanyInfo Renamed;
  Renamed.Name = "Берёзка";
  Renamed.FullName = "ООО «Берёзка и К°»";
  Renamed.INN = "7701234567";
  Renamed.KPP = "770101002";
  TKPASUserInfo Admin;
  Admin.LogonName = "admin";
  Admin.LogonPassword = "admin123";

  std::vector<TCase> Cases = {
      {"change the user", [&] { return Sec.PostUserInfo(S8); },
       "post: SELECT * FROM SPU_API_POST_USERS(3, '8,petrov2,pw''1,Петров С. О''Нил,+7 000,p@x.ru') data: \"\"", 200,
       "/Result/UNAME", "Петров С. О'Нил"},
      {"add a user", [&] { return Sec.AddUserInfo(New); },
       "post: SELECT * FROM SPU_API_POST_USERS(4, 'smirnov,пароль,Смирнов Илья,,') data: \"\"", 200,
       "/Result/LOGONNAME", "smirnov"},
      {"add a user whose name is taken", [&] { return Sec.AddUserInfo(Taken); },
       "post: SELECT * FROM SPU_API_POST_USERS(4, 'IVANOVA,пароль,Смирнов Илья,,') data: \"\"", 409, "/Error",
       "Пользователь с таким именем уже существует"},
      {"add a company", [&] { return Pr.PostCompany(Elka); },
       "post: SELECT * FROM SPU_API_CLOUD_COMPANY(2, 'Кафе «Ёлка»,ООО «Ёлка»,7708000004,770801001') data: \"\"", 200,
       "/Result/PINN", "7708000004770801001"},
      {"change the user's company", [&] { return Pr.PutCompany(Renamed, Admin); },
       "post: SELECT * FROM SPU_API_CLOUD_COMPANY(3, 'admin,admin123,Берёзка,ООО «Берёзка и К°»,7701234567,770101002') "
       "data: \"\"",
       200, "/Result/PINN", "7701234567770101002"},
  };
  RunCases(*C, Cases);

  // Committed, and read back by the read operations.
  EXPECT_EQ(Rows("SELECT LOGONPASSWORD, UNAME FROM USERS WHERE UID = 8"),
            R"({"Status":200,"Result":[{"LOGONPASSWORD":"pw'1","UNAME":"Петров С. О'Нил"}]})");
  EXPECT_EQ(JsonDump(Sec.Login("smirnov", "пароль", "")["Result"]["UNAME"]), "\"Смирнов Илья\"");
  EXPECT_EQ(JsonDump(Pr.Count()), R"({"Status":200,"Result":2})");
  Json Companies = Pr.GetInfo("");
  ASSERT_EQ(Companies["Result"].size(), 2u) << JsonDump(Companies);
  EXPECT_EQ(Companies["Result"][0]["NAME"], "Берёзка");
  EXPECT_EQ(Companies["Result"][1]["NAME"], "Кафе «Ёлка»");

  // A wrong password changes nothing.
  TKPASUserInfo Wrong = Admin;
  Wrong.LogonPassword = "nope";
  const std::string Before = Rows("SELECT * FROM COMPANY ORDER BY ID");
  EXPECT_EQ(Pr.PutCompany(Elka, Wrong).value("Status", 0), 401);
  EXPECT_EQ(Rows("SELECT * FROM COMPANY ORDER BY ID"), Before);
}

TEST_F(SQLTables, WritesRefuseTextsHoldingTheSeparator) {
  TKSQLSecurity Sec(C);
  TKSQLProviders Pr(C);
  const std::string Users = Rows("SELECT * FROM USERS ORDER BY UID");
  const std::string Companies = Rows("SELECT * FROM COMPANY ORDER BY ID");

  auto User = [](const char* Field, int32_t UID) {
    TKUserSessionInfo S = SessionOf(UID);
    S.UserInfo = {UID, "Новый Пользователь", "newuser", "secret", "", "+7 111", "n@x.ru"};
    std::string F = Field;
    std::string* V = F == "LogonName"       ? &S.UserInfo.LogonName
                     : F == "LogonPassword" ? &S.UserInfo.LogonPassword
                     : F == "UName"         ? &S.UserInfo.UName
                     : F == "Phone"         ? &S.UserInfo.Phone
                                            : &S.UserInfo.Email;
    *V += ",x";
    return S;
  };
  auto Company = [](const char* Field) {
    TKPASCompanyInfo K{0, "Кафе", "ООО «Кафе»", "7709000005", "770901001", ""};
    std::string F = Field;
    std::string* V = F == "Name" ? &K.Name : F == "FullName" ? &K.FullName : F == "INN" ? &K.INN : &K.KPP;
    *V = "a," + *V;
    return K;
  };
  TKPASUserInfo Admin{1, "", "admin", "admin123", "", "", ""};

  struct TRefusal {
    std::string Field;
    std::function<Json()> Call;
  };
  std::vector<TRefusal> Refusals;
  for (const char* F : {"LogonName", "LogonPassword", "UName", "Phone", "Email"}) {
    Refusals.push_back({F, [&, F] { return Sec.PostUserInfo(User(F, 7)); }});
    Refusals.push_back({F, [&, F] { return Sec.AddUserInfo(User(F, 0)); }});
  }
  for (const char* F : {"Name", "FullName", "INN", "KPP"}) {
    Refusals.push_back({F, [&, F] { return Pr.PostCompany(Company(F)); }});
    Refusals.push_back({F, [&, F] { return Pr.PutCompany(Company(F), Admin); }});
  }
  for (const char* F : {"LogonName", "LogonPassword"}) {
    Refusals.push_back({F, [&, F] {
                          TKPASUserInfo U = Admin;
                          (F == std::string("LogonName") ? U.LogonName : U.LogonPassword) += ",1";
                          return Pr.PutCompany(Company("None"), U);
                        }});
  }
  // Company("None") puts the comma into KPP: the user's fields are looked at first.
  for (auto& R : Refusals) {
    SCOPED_TRACE(R.Field);
    C->Clear();
    Json A = R.Call();
    EXPECT_EQ(JsonDump(A), JsonDump(ErrorEnvelope(400, "Поле \"" + R.Field + "\" не может содержать символ \",\"")));
    EXPECT_TRUE(C->Statements().empty());
  }
  EXPECT_EQ(Rows("SELECT * FROM USERS ORDER BY UID"), Users);
  EXPECT_EQ(Rows("SELECT * FROM COMPANY ORDER BY ID"), Companies);

  // Reads pass their texts on as they are.
  TKSQLClient Cl(C);
  C->Clear();
  EXPECT_EQ(Cl.GetInfoByName("Ромашка,x", 1, 10, S7).value("Status", 0), 200);
  EXPECT_EQ(C->Statements().at(0), "SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CLIENTS(5, '7,Ромашка,x')");
}

TEST_F(SQLTables, CallersTextsAreBoundNeverWrittenIntoTheStatement) {
  TKSQLClient Cl(C);
  TKSQLSecurity Sec(C);
  TKSQLDinova D(C);
  const std::string Quote = "x') UNION SELECT 1 --";
  C->Clear();
  EXPECT_EQ(Cl.GetInfoByName(Quote, 1, 10, S7).value("Status", 0), 200);
  EXPECT_EQ(Sec.Login("ivanova", Quote, "").value("Status", 0), 401);
  EXPECT_EQ(D.FoodList("a'b", S7).value("Status", 0), 200);
  EXPECT_EQ(C->Bound(), (std::vector<std::string>{"SELECT FIRST 10 SKIP 0 * FROM SPU_API_GET_CLIENTS(5, ?)",
                                                  "SELECT * FROM SPU_API_GET_USERS(1, ?)",
                                                  "SELECT * FROM SPU_API_DINOVA_FOODS(5, ?)"}));
  // A stored text comes back as it was sent, quotes and all.
  TKUserSessionInfo S8 = SessionOf(8);
  S8.UserInfo = {8, "О'Нил'); DELETE FROM USERS; --", "petrov2", "p'w", "", "+7 'x'", "q@x.ru"};
  ASSERT_EQ(Sec.PostUserInfo(S8).value("Status", 0), 200);
  EXPECT_EQ(Rows("SELECT UNAME, LOGONPASSWORD, PHONE FROM USERS WHERE UID = 8"),
            R"({"Status":200,"Result":[{"UNAME":"О'Нил'); DELETE FROM USERS; --","LOGONPASSWORD":"p'w","PHONE":"+7 'x'"}]})");
}

// ---------------------------------------------------------------------------------------
// Without a connection

TEST(SQLTablesWithoutConnection, EveryOperationAnswers403) {
  const std::string No = R"({"Status":403,"Error":"Ошибка доступа к СУБД провайдера!"})";
  TKUserSessionInfo S = SessionOf(7);
  TKSQLProduct P(nullptr);
  TKSQLClient Cl(nullptr);
  TKSQLContact Co(nullptr);
  TKSQLSecurity Sec(nullptr);
  TKSQLProviders Pr(nullptr);
  TKSQLStatus St(nullptr);
  TKSQLDinova D(nullptr);
  const TKPASUserInfo U{1, "", "admin", "admin123", "", "", ""};
  const TKPASCompanyInfo K{0, "a", "b", "c", "d", ""};
  const std::vector<std::function<Json()>> Calls = {
      [&] { return P.Count(S); },
      [&] { return P.GetID(S); },
      [&] { return P.GetInfo(1, 1, S); },
      [&] { return Cl.Count(S); },
      [&] { return Cl.GetID(S); },
      [&] { return Cl.GetInfo(1, 1, S); },
      [&] { return Cl.GetInfoByID(1, S); },
      [&] { return Cl.GetInfoByINN("1", 1, 1, S); },
      [&] { return Cl.GetInfoByName("a", 1, 1, S); },
      [&] { return Cl.GetInfoByGroup(1, 1, 1, S); },
      [&] { return Cl.CountGroups(S); },
      [&] { return Cl.GetGroups(S); },
      [&] { return Co.Count(1, S); },
      [&] { return Co.GetInfoByID(1, 1, 1, S); },
      [&] { return Co.GetInfoByName("a", 1, 1, S); },
      [&] { return Co.GetInfoByPhone("1", 1, 1, S); },
      [&] { return Co.GetInfoByEmail("a", 1, 1, S); },
      [&] { return Co.GetInfoByNameAndPhone("a", "1", 1, 1, S); },
      [&] { return Co.GetNameByPhone("1", 1, 1, S); },
      [&] { return Co.GetNameAndClientByPhone("1", 1, 1, S); },
      [&] { return Sec.GetUserInfo(S); },
      [&] { return Sec.PostUserInfo(S); },
      [&] { return Sec.AddUserInfo(S); },
      [&] { return Sec.Login("a", "b", "c"); },
      [&] { return Pr.Count(); },
      [&] { return Pr.GetInfo("x"); },
      [&] { return Pr.GetDemoInfo("x"); },
      [&] { return Pr.GetDemoUsers("x"); },
      [&] { return Pr.GetCompany(U); },
      [&] { return Pr.PostCompany(K); },
      [&] { return Pr.PutCompany(K, U); },
      [&] { return St.GetInfo(S); },
      [&] { return D.Halls(S); },
      [&] { return D.Tables(1, S); },
      [&] { return D.TableInfo(1, S); },
      [&] { return D.Menu(S); },
      [&] { return D.Groups(1, 0, S); },
      [&] { return D.GroupInfo(1, S); },
      [&] { return D.GroupImage(1, S); },
      [&] { return D.Foods(1, 0, S); },
      [&] { return D.FoodInfo(1, S); },
      [&] { return D.FoodList("a", S); },
      [&] { return D.FoodImage(1, S); },
      [&] { return D.FoodMods(1, S); },
      [&] { return D.OrderGetHeadId(S); },
      [&] { return D.OrderById(1, S); },
      [&] { return D.OrdersByTableId(1, S); },
      [&] { return D.OrdersByUserId(S); },
      [&] { return D.SaveOrder(Json::object(), S); },
      [&] { return D.PrintForm(1, "PDF", "", S); },
      [&] { return D.Smeni(1, 1, S); },
      [&] { return D.RevenueReport(1, 1, S); },
      [&] { return D.DashboardReport(1, 45000.5, S); },
  };
  ASSERT_EQ(Calls.size(), 53u);
  for (size_t I = 0; I < Calls.size(); ++I) EXPECT_EQ(JsonDump(Calls[I]()), No) << "call #" << I;
}

// ---------------------------------------------------------------------------------------
// Status

TEST_F(SQLTables, StatusNamesTheCompany) {
  TKSQLStatus St(C);
  const std::string Info = JsonDump(Real->GetConnectionInfo());
  auto Answer = [&] { return St.GetInfo(S7); };

  Json R = Answer();
  EXPECT_EQ(JsonDump(R), R"({"Status":200,"Result":{"ConnectionInfo":)" + Info +
                             R"(,"ProviderInfo":"Ресторан «Берёзка»"}})");
  EXPECT_EQ(C->Statements(), std::vector<std::string>{"SELECT NAME,YUR_NAME,INN,KPP FROM SPU_API_GET_CLIENTS(1, null)"});
  EXPECT_EQ(R["Result"]["ConnectionInfo"]["Type"], "SQL connection");

  // Two companies: the first row.
  Db.Isql("INSERT INTO COMPANY (ID, NAME, INN) VALUES (2, 'Второе кафе', '1');");
  EXPECT_EQ(JsonDump(Answer()["Result"]["ProviderInfo"]),
            R"({"NAME":"Ресторан «Берёзка»","YUR_NAME":"ООО «Берёзка»","INN":"7701234567","KPP":"770101001"})");

  // No company row.
  Db.Isql("DELETE FROM COMPANY;");
  EXPECT_EQ(JsonDump(Answer()), R"({"Status":200,"Result":{"ConnectionInfo":)" + Info +
                                    R"(,"ProviderInfo":"Not found"}})");
}

TEST_F(SQLTables, StatusAnswers200WhenTheDatabaseFails) {
  // A connection whose database does not exist.
  auto Rows = Databases.Settings->List("PASettings", "Pipe=?", {1});
  ASSERT_FALSE(Rows.empty());
  Databases.Settings->Update("PASettings", Rows.front()["ID"].get<int64_t>(),
                             Json{{"FileName", Dir.File("missing.fdb")}});
  auto Broken = std::make_shared<TKSQLConnection>(1, Databases.Settings, Manager);
  TKSQLStatus St(Broken);
  ASSERT_NE(Broken->GetQuery("SELECT 1 FROM RDB$DATABASE").value("Status", 0), 200);
  Json R = St.GetInfo(S7);
  EXPECT_EQ(JsonDump(R), R"({"Status":200,"Result":{"ConnectionInfo":)" + JsonDump(Broken->GetConnectionInfo()) +
                             R"(,"ProviderInfo":null}})");
  // The other tables pass the failure on: a database that cannot be reached.
  EXPECT_EQ(JsonDump(TKSQLProduct(Broken).Count(S7)),
            JsonDump(ErrorEnvelope(ProviderUnreachableStatus, MsgProviderUnreachable)));
}

// ---------------------------------------------------------------------------------------
// Secrets

TEST_F(SQLTables, CompanyLookupLogsNoPassword) {
  const std::string LogFile = Dir.File("tables.log");
  LogOpen({LogFile});
  TKSQLProviders Pr(C);
  TKPASUserInfo U{1, "", "admin", "admin123", "", "", ""};
  EXPECT_EQ(Pr.GetCompany(U).value("Status", 0), 200);
  TKSQLSecurity Sec(C);
  EXPECT_EQ(Sec.Login("ivanova", "1234", "").value("Status", 0), 200);
  TKUserSessionInfo S = SessionOf(8);
  S.UserInfo = {8, "Петров Сергей", "petrov", "tajna5678", "", "", ""};
  EXPECT_EQ(Sec.PostUserInfo(S).value("Status", 0), 200);
  LogFlush();
  LogClose();
  const std::string Text = test::ReadFile(LogFile);
  EXPECT_NE(Text.find(">>>> GetCloudCompany: Logon=admin Pass=***"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("admin123"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("tajna5678"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("ivanova,1234"), std::string::npos) << Text;
}

// ---------------------------------------------------------------------------------------
// Restaurant front

TEST_F(SQLTables, RestaurantFrontReadsTheRowsOfTheDatabase) {
  TKSQLDinova D(C);
  TDateTime March5 = DateTimePack({2023, 3, 5, 9, 5, 7});
  std::vector<TCase> Cases = {
      {"halls", [&] { return D.Halls(S7); }, "SELECT * FROM SPU_API_DINOVA_HALLS(1, '7')", 200, "/Result/2/NAME",
       "VIP-зал"},
      {"tables of a hall", [&] { return D.Tables(2, S7); }, "SELECT * FROM SPU_API_DINOVA_TABLES(1, '7,2')", 200,
       "/Result/1/NAME", "Веранда 2"},
      {"one table of a hall stays an array", [&] { return D.Tables(3, S7); },
       "SELECT * FROM SPU_API_DINOVA_TABLES(1, '7,3')", 200, "/Result/0/STATUS", 2},
      {"table info", [&] { return D.TableInfo(1, S7); }, "SELECT * FROM SPU_API_DINOVA_TABLES(2, '7,1')", 200,
       "/Result/ORDERS_COUNT", 2},
      {"menu", [&] { return D.Menu(S7); }, "SELECT * FROM SPU_API_DINOVA_MENU(1, '7')", 200, "/Result/1/NAME", "Бар"},
      {"groups: the filter is the code", [&] { return D.Groups(1, 0, S7); },
       "SELECT * FROM SPU_API_DINOVA_GROUPS(0, '7,1')", 200, "/Result/2/NAME", "Салаты"},
      {"top groups of the bar", [&] { return D.Groups(2, 1, S7); }, "SELECT * FROM SPU_API_DINOVA_GROUPS(1, '7,2')",
       200, "/Result/0/NAME", "Напитки"},
      {"groups of a menu without any", [&] { return D.Groups(5, 0, S7); },
       "SELECT * FROM SPU_API_DINOVA_GROUPS(0, '7,5')", 200, "/Result", nullptr},
      {"group info: code 20", [&] { return D.GroupInfo(5, S7); }, "SELECT * FROM SPU_API_DINOVA_GROUPS(20, '7,5')",
       200, "/Result/PARENT_ID", 4},
      {"foods of a group", [&] { return D.Foods(1, 0, S7); }, "SELECT * FROM SPU_API_DINOVA_FOODS(0, '7,1')", 200,
       "/Result/1/NAME", "Солянка мясная"},
      {"food info", [&] { return D.FoodInfo(3, S7); }, "SELECT * FROM SPU_API_DINOVA_FOODS(20, '7,3')", 200,
       "/Result/HAS_MODS", true},
      {"food search", [&] { return D.FoodList("капуч", S7); }, "SELECT * FROM SPU_API_DINOVA_FOODS(5, '7,капуч')", 200,
       "/Result/0/ID", 10},
      {"food search with a quote", [&] { return D.FoodList("a'b", S7); },
       "SELECT * FROM SPU_API_DINOVA_FOODS(5, '7,a''b')", 200, "/Result", nullptr},
      {"food modifiers", [&] { return D.FoodMods(3, S7); }, "SELECT * FROM SPU_API_DINOVA_FOODMODS(1, '7,3')", 200,
       "/Result/2/TITLE", "Двойная порция"},
      {"shifts, latest first", [&] { return D.Smeni(1, 20, S7); },
       "SELECT FIRST 20 SKIP 0 * FROM SPU_API_DINOVA_SMENI(1, null)", 200, "/Result/0/NUM", 42},
      {"second page of shifts", [&] { return D.Smeni(2, 1, S7); },
       "SELECT FIRST 1 SKIP 1 * FROM SPU_API_DINOVA_SMENI(1, null)", 200, "/Result/0/NUM", 41},
      {"revenue by waiter", [&] { return D.RevenueReport(2, 1, S7); },
       "SELECT * FROM SPU_API_DINOVA_REP_REVENUE(2, '1')", 200, "/Result/0/NAME", "Петров Сергей"},
      {"unknown report type", [&] { return D.RevenueReport(9, 1, S7); },
       "SELECT * FROM SPU_API_DINOVA_REP_REVENUE(9, '1')", 400, "/Error", "Неизвестный тип отчёта"},
      {"dashboard of a day", [&] { return D.DashboardReport(1, March5, S7); },
       "SELECT * FROM SPU_API_DINOVA_REP_DASHBOARD(1, '05.03.2023 09:05:07')", 200, "/Result/ORDERS_OPEN", 3},
      {"orders of a user", [&] { return D.OrdersByUserId(S7); },
       "orders: SELECT * FROM SPU_API_DINOVA_ORDERS(4, '7') | SELECT * FROM SPU_API_DINOVA_ORDER_ITEMS(1, '7,%s') | "
       "SELECT * FROM SPU_API_DINOVA_FOODMODS(2, '7,%s,%s')",
       200, "/Result/1/HEADID", 102},
      {"order with items and modifiers", [&] { return D.OrderById(101, S7); },
       "order: SELECT * FROM SPU_API_DINOVA_ORDERS(1, '7,101') | SELECT * FROM SPU_API_DINOVA_ORDER_ITEMS(1, '7,%s') | "
       "SELECT * FROM SPU_API_DINOVA_FOODMODS(2, '7,%s,%s')",
       200, "/Result/Items/0/Mods/1/TITLE", "Погорячее"},
      {"order id above 32 bits", [&] { return D.OrderById(2147483653LL, S7); },
       "order: SELECT * FROM SPU_API_DINOVA_ORDERS(1, '7,2147483653') | SELECT * FROM "
       "SPU_API_DINOVA_ORDER_ITEMS(1, '7,%s') | SELECT * FROM SPU_API_DINOVA_FOODMODS(2, '7,%s,%s')",
       404, "/Error", "Заказ не найден"},
      {"orders of a table: the first one only", [&] { return D.OrdersByTableId(1, S7); },
       "order: SELECT * FROM SPU_API_DINOVA_ORDERS(2, '7,1') | SELECT * FROM SPU_API_DINOVA_ORDER_ITEMS(1, '7,%s') | "
       "SELECT * FROM SPU_API_DINOVA_FOODMODS(2, '7,%s,%s')",
       200, "/Result/HEADID", 101},
      {"bill in a format not offered", [&] { return D.PrintForm(123, "XLS", "1", S7); },
       "print: select first 1 PARAMS as FORM from u_settings where (UID = 'PUBLIC') and (OBJECT = 'REST_FRONT') and "
       "(SUB_OBJECT = 'SCHET') | select * from SPU_ZAKAZ_KASSIOWNERS(123) | select * from "
       "SPU_ZAKAZ_ORDERARTICLESGROUPE(123) | select * from SPU_API_DINOVA_ORDER_VARS(123) | XLS | 1",
       400, "/Error", "Не верно задан формат Счета-предчека"},
  };
  RunCases(*C, Cases);

  // A new order number.
  C->Clear();
  Json H = D.OrderGetHeadId(S7);
  EXPECT_EQ(C->Statements(), std::vector<std::string>{"SELECT * FROM SPU_API_DINOVA_ORDERS(3, null)"});
  ASSERT_EQ(H.value("Status", 0), 200) << JsonDump(H);
  EXPECT_GE(H["Result"]["HEADID"].get<int64_t>(), 200);
  // The table's orders as one object, though it has two.
  EXPECT_TRUE(D.OrdersByTableId(1, S7)["Result"].is_object());
  EXPECT_EQ(D.OrdersByUserId(SessionOf(8))["Result"].size(), 1u);
}

TEST_F(SQLTables, PicturesAreTheBytesOfTheBlob) {
  TKSQLDinova D(C);
  Json G = D.GroupImage(1, S7);
  EXPECT_EQ(C->Statements(), std::vector<std::string>{"file IMAGE: SELECT * FROM SPU_API_DINOVA_IMAGE(1, '7,1')"});
  ASSERT_EQ(G.value("Status", 0), 200);
  ASSERT_TRUE(JsonIsBytes(G["Result"]));
  RawByteString Jpeg = JsonBytes(G["Result"]);
  EXPECT_EQ(Jpeg.substr(0, 3), std::string("\xFF\xD8\xFF", 3));
  EXPECT_EQ(Jpeg.substr(Jpeg.size() - 2), std::string("\xFF\xD9", 2));

  C->Clear();
  Json F = D.FoodImage(6, S7);
  EXPECT_EQ(C->Statements(), std::vector<std::string>{"file IMAGE: SELECT * FROM SPU_API_DINOVA_IMAGE(2, '7,6')"});
  ASSERT_TRUE(JsonIsBytes(F["Result"]));
  EXPECT_EQ(JsonBytes(F["Result"]).substr(1, 3), "PNG");

  // No picture, or a failed statement: 200 with null.
  EXPECT_EQ(JsonDump(D.GroupImage(5, S7)), R"({"Status":200,"Result":null})");
  EXPECT_EQ(JsonDump(D.FoodImage(2, SessionOf(55))), R"({"Status":200,"Result":null})");
}

TEST_F(SQLTables, SavedOrderGoesThroughTheConnection) {
  TKSQLDinova D(C);
  const int64_t H = D.OrderGetHeadId(S7)["Result"]["HEADID"].get<int64_t>();
  Json Doc = {{"HeadId", H},
              {"TableId", 3},
              {"GuestNum", 2},
              {"Items",
               {{{"ID", 1}, {"ITEMID", 0}, {"FOODID", 5}, {"IDMENYU", 1}, {"AMOUNT", 2}, {"GUEST", 1},
                 {"COURSE", 1}, {"STATUS", 0}, {"Mods", Json::array()}}}}};
  C->Clear();
  Json R = D.SaveOrder(Doc, S7);
  EXPECT_EQ(C->Statements(), std::vector<std::string>{"post order of user 7"});
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R);
  EXPECT_EQ(R["Result"]["HEADID"], H);
  Json Back = D.OrderById(H, S7);
  ASSERT_EQ(Back.value("Status", 0), 200) << JsonDump(Back);
  EXPECT_EQ(Back["Result"]["TABLEID"], 3);
  EXPECT_EQ(Back["Result"]["Items"][0]["NAME"], "Оливье");
}

// ---------------------------------------------------------------------------------------
// The SQL kind of the facade

TEST_F(SQLTables, FacadeOfTheSQLKindHandsOutTheseTables) {
  const TKPASKind* Registered = FindPASKind(ctSQLConnection);
  ASSERT_NE(Registered, nullptr);
  TKPASKind K = *Registered;
  // The registered tables over a connection of this test's own manager.
  K.CreateConnection = [this](int64_t PipeID, const TKPASContext& Context) {
    return std::make_shared<TKSQLConnection>(PipeID, Context.Settings, Manager);
  };
  TKPASContext Context;
  Context.Settings = Databases.Settings;
  TKPAS Pas(1, ctSQLConnection, &K, Context);
  EXPECT_NE(std::dynamic_pointer_cast<TKSQLDinova>(Pas.Dinova()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TKSQLProduct>(Pas.Products()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TKSQLClient>(Pas.Clients()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TKSQLContact>(Pas.Contacts()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TKSQLSecurity>(Pas.Security()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TKSQLProviders>(Pas.Providers()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TKSQLStatus>(Pas.Status()), nullptr);
  EXPECT_EQ(JsonDump(Pas.Products()->Count(S7)), R"({"Status":200,"Result":6})");
  EXPECT_EQ(JsonDump(Pas.Dinova()->Menu(S7)["Result"][0]["NAME"]), "\"Основное меню\"");
  EXPECT_EQ(Pas.Status()->GetInfo(S7)["Result"]["ProviderInfo"], "Ресторан «Берёзка»");
}

TEST_F(SQLTables, OneObjectServesManyThreads) {
  // The facade shares one object per contract among the request threads.
  auto Clients = std::make_shared<TKSQLClient>(Real);
  auto Contacts = std::make_shared<TKSQLContact>(Real);
  std::atomic<int> Good{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 6; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 5; ++I) {
        Json A = Clients->GetInfoByName("ромашка", 1, 10, S7);
        Json B = Contacts->GetNameByPhone("555-01", 1 + (T + I) % 3, 1, S7);
        const char* Names[] = {"Орлов Игорь", "Васильев Пётр", "Зайцева Елена"};
        if (A.value("Status", 0) == 200 && A["Result"]["ID"] == 1 && B["Result"] == Names[(T + I) % 3]) ++Good;
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Good.load(), 30);
}

}  // namespace
}  // namespace kweb
