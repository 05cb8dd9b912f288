// The Web API data services and the restaurant front of the real binary, over HTTP on
// loopback, against the provider test database on the real Firebird server: log-in,
// every sub-method's rows, pictures and bills as files, orders saved and read back, the
// supervisor pair of Contacts, the log-out, and a log that holds no password.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/KWeb.Model.Pipe.h"
#include "platform/Format.h"
#include "platform/Json.h"
#include "platform/Orm.h"
#include "platform/Version.h"
#include "tests/app/AppTestKit.h"
#include "tests/print/PrintTestUtil.h"
#include "tests/sql/ProviderDb.h"

using namespace kweb::test;
using kweb::Json;

namespace {

constexpr const char* Root = "/pipeapi/v1";
// Secrets of the run: none may reach the log.
constexpr const char* UserPassword = "Maria-Pass-7731";  // ivanova's, set before the start
constexpr const char* WrongPassword = "Wrong-Guess-4410";
constexpr const char* SupervisorPassword = "Sup-Secret-5529";
constexpr const char* NewUserPassword = "Added-Secret-6617";
constexpr const char* ChangedPassword = "Changed-Secret-8823";
constexpr const char* SupervisorName = "supervisor";

std::string Url(const std::string& Text) {
  static const char* Hex = "0123456789ABCDEF";
  std::string R;
  for (unsigned char C : Text) {
    if (std::isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~') {
      R += char(C);
    } else {
      R += '%';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    }
  }
  return R;
}

class WebDataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Db = std::make_unique<TProviderDb>(DbDir, std::vector<std::string>{PrintTemplatesSql()});
    Db->Isql(std::string("UPDATE USERS SET LOGONPASSWORD = '") + UserPassword + "' WHERE UID = 7; COMMIT;");

    Port = FreePort();
    App.ClearChannels();
    App.AddPipe(1, "Канал данных", true);
    {
      kweb::TOrmServer S(App.SettingsFile(), kweb::CreateSettingsModel());
      S.Add("WebSettings", Json{{"Name", "Web данных"},
                                {"Pipe", 1},
                                {"Connection", int(kweb::webHttpConnection)},
                                {"SSL", false},
                                {"Address", "127.0.0.1"},
                                {"Port", std::to_string(Port)},
                                {"SessionTimeOut", 20},
                                {"URI", "pipeapi/v1"},
                                {"User", SupervisorName},
                                {"Password", SupervisorPassword}});
    }
    App.AddSqlProvider(1, "SQL данные", uint16_t(kweb::test::Firebird().Port), Db->Path(),
                       kweb::test::Firebird().Password);

    Server = App.Start({"-c"}, true);
    bool Up = WaitFor(
        [&] {
          if (!Server->Running()) return true;
          auto R = Client().Get((std::string(Root) + "/Status").c_str());
          return R && R->status == 200;
        },
        60s);
    ASSERT_TRUE(Up && Server->Running()) << App.Output();
  }

  void TearDown() override { Stop(); }

  // Ends the server as a console user does: Enter on its standard input.
  void Stop() {
    if (!Server) return;
    Server->Send("\n");
    auto Code = Server->Wait(60s);
    if (!Code) {
      ADD_FAILURE() << "the server did not end on Enter";
      Server->Signal(SIGTERM);
      Code = Server->Wait(30s);
    }
    EXPECT_EQ(Code, std::optional<int>(0)) << App.Output();
    Server.reset();
  }

  httplib::Client Client() {
    httplib::Client C("127.0.0.1", Port);
    C.set_connection_timeout(5, 0);
    C.set_read_timeout(60, 0);
    C.set_write_timeout(10, 0);
    return C;
  }

  httplib::Result Send(const std::string& Method, const std::string& Path, const std::string& Body = {}) {
    auto C = Client();
    const std::string P = std::string(Root) + "/" + Path;
    if (Method == "POST") return C.Post(P.c_str(), Body, "application/json");
    if (Method == "PUT") return C.Put(P.c_str(), Body, "application/json");
    if (Method == "DELETE") return C.Delete(P.c_str());
    return C.Get(P.c_str());
  }

  // Path with the session signature added.
  static std::string Signed(const std::string& Path, const std::string& Hex) {
    if (Hex.empty()) return Path;
    return Path + (Path.find('?') == std::string::npos ? "?" : "&") + "session_signature=" + Hex;
  }

  // Logs in; answers the user object of the answer.
  Json LogIn(const std::string& User, const std::string& Password) {
    auto R = Send("GET", "Auth?PINN=7701234567770101001&UserName=" + Url(User) + "&Password=" + Url(Password));
    EXPECT_TRUE(R);
    if (!R) return Json();
    EXPECT_EQ(R->status, 200) << R->body;
    auto J = kweb::JsonParse(R->body);
    EXPECT_TRUE(J && J->contains("Result")) << R->body;
    return J && J->contains("Result") ? (*J)["Result"] : Json();
  }

  static Json Body(const httplib::Result& R) {
    if (!R) return Json();
    auto J = kweb::JsonParse(R->body);
    return J ? *J : Json(R->body);
  }

  // The log of the run, after the server has ended (its last lines are then written).
  std::string FinalLog() {
    Stop();
    return App.LogText();
  }

  // Passwords, and the session numbers given out (each is a caller's whole credential).
  void ExpectNoSecretInLog(const std::vector<Json>& Users = {}) {
    const std::string Log = FinalLog();
    ASSERT_FALSE(Log.empty());
    std::vector<std::string> Secrets{UserPassword,    WrongPassword,   SupervisorPassword,
                                     NewUserPassword, ChangedPassword, kweb::test::Firebird().Password};
    for (const Json& U : Users) {
      Secrets.push_back(std::to_string(U.value("SessionID", 0u)));
      Secrets.push_back(U.value("SessionIDHex", std::string("-")));
    }
    for (const std::string& S : Secrets) EXPECT_EQ(Log.find(S), std::string::npos) << "the log holds " << S;
  }

  TTempDir DbDir;
  std::unique_ptr<TProviderDb> Db;
  TAppFolder App;
  uint16_t Port = 0;
  std::unique_ptr<TChild> Server;
};

struct TCase {
  std::string Method;
  std::string Path;  // below the root; the session signature is added
  std::string Body;
  int Status;
  std::string Pointer;  // into the answer's JSON
  Json Expected;
};

TEST_F(WebDataE2E, LoginThenEverySubMethodAnswersTheRowsOfTheDatabase) {
  // A wrong password: the provider's refusal.
  auto Refused = Send("GET", std::string("Auth?PINN=1&UserName=ivanova&Password=") + WrongPassword);
  ASSERT_TRUE(Refused);
  EXPECT_EQ(Refused->status, 401) << Refused->body;
  EXPECT_EQ(Body(Refused)["errorText"], "Неверное имя пользователя или пароль");

  Json User = LogIn("ivanova", UserPassword);
  ASSERT_TRUE(User.is_object());
  EXPECT_EQ(User["UID"], 7);
  EXPECT_EQ(User["UNAME"], "Иванова Мария");
  ASSERT_TRUE(User["SessionID"].is_number());
  const std::string Hex = User["SessionIDHex"];
  EXPECT_EQ(Hex, kweb::Hex8(User["SessionID"].get<uint32_t>()));

  const std::vector<TCase> Cases = {
      {"GET", "Products/Count", "", 200, "/result", 6},
      {"GET", "Products/GetID", "", 200, "/result/5/ID", 6},
      {"GET", "Products/GetInfo?FROM=2&LIMIT=2", "", 200, "/result/0/NAME", "Сахар-песок"},
      {"GET", "Products/GetInfo?FROM=2&LIMIT=2", "", 200, "/result/1/ARTICLE", "MS-003"},

      {"GET", "Clients/Count", "", 200, "/result", 5},
      {"GET", "Clients/GetID", "", 200, "/result/4/ID", 5},
      {"GET", "Clients/GetInfo?FROM=5", "", 200, "/result/NAME", "O'Brien Pub"},
      {"GET", "Clients/GetInfoByID/3", "", 200, "/result/NAME", "Смирнова Ольга"},
      {"GET", "Clients/GetInfoByID?ID=4", "", 200, "/result/INN", "7706000002"},
      {"GET", "Clients/GetInfoByINN/7705000001", "", 200, "/result/NAME", "ООО «Ромашка»"},
      {"GET", "Clients/GetInfoByName/" + Url("o'brien"), "", 200, "/result/INN", "7707000003"},
      {"GET", "Clients/GetInfoByGroup/2", "", 200, "/result/1/NAME", "ИП Сидоров А. В."},
      {"GET", "Clients/CountGroups", "", 200, "/result", 3},
      {"GET", "Clients/GetGroups", "", 200, "/result/2/NAME", "Поставщики"},

      {"GET", "Contacts/Count/1", "", 200, "/result", 2},
      {"GET", "Contacts/GetInfoByID/4", "", 200, "/result/0/NAME", "Орлов Игорь"},
      {"GET", "Contacts/GetInfoByName?NAME=" + Url("белова"), "", 200, "/result/EMAIL", "belova@romashka.ru"},
      {"GET", "Contacts/GetInfoByPhone/555-01-04", "", 200, "/result/NAME", "Зайцева Елена"},
      {"GET", "Contacts/GetInfoByEmail?EMAIL=GMAIL", "", 200, "/result/NAME", "Васильев Пётр"},
      {"GET", "Contacts/GetInfoByNameAndPhone/" + Url("Смирнова") + "/777", "", 200, "/result/ID", 6},
      {"GET", "Contacts/GetNameByPhone/123-45", "", 200, "/result", "Кузнецов Андрей, Белова Анна"},
      {"GET", "Contacts/GetNameAndClientByPhone/555-01-0", "", 200, "/result",
       "Орлов Игорь (ООО «Мясной двор»), Васильев Пётр, Зайцева Елена (ООО «Мясной двор»)"},

      {"GET", "Security/GetUserInfo", "", 200, "/result/UNAME", "Иванова Мария"},
      {"GET", "Security/Login?UserName=petrov&Password=5678", "", 200, "/result/UID", 8},
      {"GET", "Security/Login?UserName=petrov&Password=" + std::string(WrongPassword), "", 401, "/errorText",
       "Неверное имя пользователя или пароль"},
      {"POST", "Security/AddUserInfo",
       R"({"LOGONNAME":"sidorova","LOGONPASSWORD":")" + std::string(NewUserPassword) +
           R"(","UNAME":"Сидорова Анна","PHONE":"+7 (900) 1","EMAIL":"s@b.ru"})",
       200, "/result/UNAME", "Сидорова Анна"},
      {"POST", "Security/PostUserInfo",
       R"({"LOGONPASSWORD":")" + std::string(ChangedPassword) + R"(","PHONE":"+7 (916) 000-00-07"})", 200,
       "/result/PHONE", "+7 (916) 000-00-07"},

      {"GET", "Providers/Count", "", 200, "/result", 1},
      {"GET", "Providers/GetInfo?PINN=1", "", 200, "/result/0/PINN", "7701234567770101001"},
      {"GET", "Providers/DemoInfo?PINN=1", "", 200, "/result/0/NAME", "Ресторан «Берёзка»"},
      {"GET", "Providers/DemoUsers?PINN=1", "", 200, "/result/0/LOGONNAME", "demo"},
      {"GET", "Providers/Company?UserName=petrov&Password=5678", "", 200, "/result/INN", "7701234567"},
      {"POST", "Providers/Company", R"({"Name":"Кафе","FullName":"ООО «Кафе»","INN":"7709999999","KPP":"770901001"})",
       200, "/result/PINN", "7709999999770901001"},
      {"PUT", "Providers/Company?UserName=petrov&Password=5678",
       R"({"Name":"Берёзка","FullName":"ООО «Берёзка»","INN":"7701234567","KPP":"770101002"})", 200, "/result/KPP",
       "770101002"},
      {"DELETE", "Providers/Company", "", 405, "/errorText", "Удаленный метод не поддерживается"},

      {"GET", "Status", "", 200, "/result/PipeName", "Канал данных"},

      {"GET", "Dinova/Halls", "", 200, "/result/0/NAME", "Основной зал"},
      {"GET", "Dinova/Halls", "", 200, "/result/0/TABLES_COUNT", 4},
      {"GET", "Dinova/Tables/1", "", 200, "/result/0/STATUS", 1},
      {"GET", "Dinova/Tables?Id=2", "", 200, "/result/1/NAME", "Веранда 2"},
      {"GET", "Dinova/TableInfo/7", "", 200, "/result/STATUS", 2},
      {"GET", "Dinova/Menu", "", 200, "/result/1/NAME", "Бар"},
      {"GET", "Dinova/Groups/2?Filter=1", "", 200, "/result/0/NAME", "Напитки"},
      {"GET", "Dinova/Groups/2", "", 200, "/result/1/NAME", "Горячие напитки"},
      {"GET", "Dinova/GroupInfo/3", "", 200, "/result/NAME", "Салаты"},
      {"GET", "Dinova/Foods/1", "", 200, "/result/0/NAME", "Борщ"},
      {"GET", "Dinova/Foods?search=" + Url("КОФЕ") + "&Id=1", "", 200, "/result/0/NAME", "Кофе капучино"},
      {"GET", "Dinova/FoodInfo/6", "", 200, "/result/NAME", "Салат «Цезарь»"},
      {"GET", "Dinova/FoodMods/3", "", 200, "/result/2/TITLE", "Двойная порция"},
      {"GET", "Dinova/Order?HeadId=101", "", 200, "/result/COMMENTS", "День рождения"},
      {"GET", "Dinova/Order?HeadId=999", "", 404, "/errorText", "Заказ не найден"},
      {"GET", "Dinova/Order", "", 200, "/result/HEADID", 201},
      {"GET", "Dinova/Orders", "", 200, "/result/1/HEADID", 102},
      {"GET", "Dinova/Smeni?FROM=1&LIMIT=1", "", 200, "/result/0/NUM", 42},
      {"GET", "Dinova/RevenueReport/1?SmenaID=1", "", 200, "/result/0/NAME", "Горячие блюда"},
      {"GET", "Dinova/DashboardReport/1?OnTime=2023-03-05T10:00:00", "", 200, "/result/ORDERS_OPEN", 3},
      {"GET", "Dinova/Halls2", "", 405, "/errorText",
       std::string("Метод <Halls2> не поддерживается! Обновите web-сервер до версии ") + KWEB_VERSION_TEXT},
      {"GET", "Products/Halls", "", 405, "/errorText", "Удаленный метод не поддерживается"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Method + " " + C.Path);
    auto R = Send(C.Method, Signed(C.Path, Hex), C.Body);
    ASSERT_TRUE(R);
    EXPECT_EQ(R->status, C.Status) << R->body;
    Json J = Body(R);
    Json::json_pointer P(C.Pointer);
    ASSERT_TRUE(J.contains(P)) << R->body;
    EXPECT_EQ(J[P], C.Expected) << R->body;
  }

  // The order of a table, and the open orders of a table, with their items and modifiers.
  Json ByTable = Body(Send("GET", Signed("Dinova/Order?TableId=1", Hex)));
  ASSERT_TRUE(ByTable.contains("result")) << ByTable;
  EXPECT_NE(kweb::JsonDump(ByTable).find("\"HEADID\":101"), std::string::npos) << ByTable;
  EXPECT_NE(kweb::JsonDump(ByTable).find("Погорячее"), std::string::npos) << ByTable;

  // The bill as files; a format the bills do not have is the error answer.
  auto Pdf = Send("GET", Signed("Dinova/PrintForm/101?PrintedFormat=pdf&FormType=precheck&FORMAT=file", Hex));
  ASSERT_TRUE(Pdf);
  EXPECT_EQ(Pdf->status, 200) << Pdf->body.substr(0, 300);
  EXPECT_EQ(Pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(Pdf->body.rfind("%PDF-", 0), 0u);
  auto Jpeg = Send("GET", Signed("Dinova/PrintForm/101?PrintedFormat=jpeg&FormType=precheck&FORMAT=file", Hex));
  ASSERT_TRUE(Jpeg);
  EXPECT_EQ(Jpeg->status, 200) << Jpeg->body.substr(0, 300);
  EXPECT_EQ(Jpeg->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(Jpeg->body.substr(0, 3), "\xFF\xD8\xFF");
  auto Html = Send("GET", Signed("Dinova/PrintForm/101?FormType=precheck&FORMAT=file", Hex));
  ASSERT_TRUE(Html);
  EXPECT_EQ(Html->status, 200) << Html->body.substr(0, 300);
  EXPECT_EQ(Html->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_NE(Html->body.find("А1501"), std::string::npos);
  auto Txt = Send("GET", Signed("Dinova/PrintForm/101?PrintedFormat=text&FormType=precheck&FORMAT=file", Hex));
  ASSERT_TRUE(Txt);
  EXPECT_EQ(Txt->status, 400);
  EXPECT_EQ(Body(Txt)["errorText"], "Не верно задан формат Счета-предчека");

  ExpectNoSecretInLog({User});
}

TEST_F(WebDataE2E, PicturesAsFilesAndTheBareJsonOfFormatText) {
  const Json User = LogIn("ivanova", UserPassword);
  const std::string Hex = User.value("SessionIDHex", "");
  ASSERT_EQ(Hex.size(), 8u);

  auto Group = Send("GET", Signed("Dinova/GroupImage/3?FORMAT=file", Hex));
  ASSERT_TRUE(Group);
  EXPECT_EQ(Group->status, 200);
  EXPECT_EQ(Group->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(Group->body, SaladsPng);

  auto Food = Send("GET", Signed("Dinova/FoodImage/1?format=FILE", Hex));
  ASSERT_TRUE(Food);
  EXPECT_EQ(Food->status, 200);
  EXPECT_EQ(Food->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(Food->body.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(Food->body.substr(Food->body.size() - 2), "\xFF\xD9");

  // A group and a food without a picture.
  for (const char* P : {"Dinova/GroupImage/5?FORMAT=file", "Dinova/FoodImage/2?FORMAT=file"}) {
    auto None = Send("GET", Signed(P, Hex));
    ASSERT_TRUE(None);
    EXPECT_EQ(None->status, 204) << P;
    EXPECT_TRUE(None->body.empty()) << P;
  }

  // Without FORMAT=file the picture is the byte string: U+FFF0 and Base64 with padding.
  auto AsJson = Send("GET", Signed("Dinova/GroupImage/3", Hex));
  ASSERT_TRUE(AsJson);
  EXPECT_EQ(AsJson->status, 200);
  EXPECT_EQ(AsJson->body, "{\"result\":\"\xEF\xBF\xB0" + kweb::Base64Encode(SaladsPng) + "\"}");
  auto NoneAsJson = Send("GET", Signed("Dinova/GroupImage/5", Hex));
  ASSERT_TRUE(NoneAsJson);
  EXPECT_EQ(NoneAsJson->body, "{\"result\":null}");

  // The bare JSON: no {"result": ...} around it.
  auto Text = Send("GET", Signed("Dinova/Halls?FORMAT=text", Hex));
  ASSERT_TRUE(Text);
  EXPECT_EQ(Text->status, 200);
  EXPECT_EQ(Text->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  auto Halls = kweb::JsonParse(Text->body);
  ASSERT_TRUE(Halls && Halls->is_array()) << Text->body;
  EXPECT_EQ((*Halls)[2]["NAME"], "VIP-зал");
  auto Name = Send("GET", Signed("Contacts/GetNameByPhone/777?FORMAT=text", Hex));
  ASSERT_TRUE(Name);
  EXPECT_EQ(Name->body, "Смирнова Ольга");

  ExpectNoSecretInLog({User});
}

// Documents nested without end, with or without a session, are refused; the server
// goes on serving.
TEST_F(WebDataE2E, DeeplyNestedBodiesAreRefusedAndTheServerGoesOn) {
  const std::string Hex = LogIn("ivanova", UserPassword).value("SessionIDHex", "");
  ASSERT_EQ(Hex.size(), 8u);
  const std::string Deep(100000, '[');
  struct TCase {
    std::string Path;
    std::string Body;
  };
  const TCase Cases[] = {
      {"Providers/Company", Deep},
      {"Providers/Company", R"({"NAME":)" + Deep + "1" + std::string(100000, ']') + "}"},
      {Signed("Dinova/Order", Hex), R"({"X":)" + Deep + R"(,"NAME":"a"})"},
      {Signed("Security/PostUserInfo", Hex), std::string(100000, '{')},
  };
  for (const TCase& C : Cases) {
    auto R = Send("POST", C.Path, C.Body);
    ASSERT_TRUE(R) << C.Path;
    EXPECT_EQ(R->status, 400) << C.Path;
    auto St = Send("GET", "Status");
    ASSERT_TRUE(St) << "the server is gone after " << C.Path;
    EXPECT_EQ(St->status, 200);
  }
}

TEST_F(WebDataE2E, OrderIsSavedAndReadBackARefusedOneWritesNothing) {
  const Json User = LogIn("ivanova", UserPassword);
  const std::string Hex = User.value("SessionIDHex", "");
  ASSERT_EQ(Hex.size(), 8u);
  auto Count = [&] {
    return Db->Isql("SELECT 'N=' || COUNT(*) FROM ORDERS;\nSELECT 'I=' || COUNT(*) FROM ORDER_ITEMS;");
  };
  const std::string Before = Count();

  const std::string Order = R"({"HeadId":0,"TableId":3,"GuestNum":2,"Items":[)"
                            R"({"ID":1,"ItemId":0,"FoodId":1,"IdMenyu":1,"Amount":2,"Guest":1,"Course":1,"Status":0,)"
                            R"("Mods":[{"ID":1},{"ID":0,"Title":"Без соли"}]},)"
                            R"({"ID":2,"ItemId":0,"FoodId":9,"IdMenyu":2,"Amount":1,"Guest":2,"Course":2,"Status":0,)"
                            R"("Mods":[{"ID":5}]}]})";
  auto Saved = Send("POST", Signed("Dinova/Order", Hex), Order);
  ASSERT_TRUE(Saved);
  ASSERT_EQ(Saved->status, 200) << Saved->body;
  Json S = Body(Saved);
  ASSERT_TRUE(S["result"].is_object()) << Saved->body;
  const int64_t HeadId = S["result"]["HEADID"].get<int64_t>();
  EXPECT_GE(HeadId, 200);

  auto Back = Send("GET", Signed("Dinova/Order?HeadId=" + std::to_string(HeadId), Hex));
  ASSERT_TRUE(Back);
  ASSERT_EQ(Back->status, 200) << Back->body;
  const std::string B = Back->body;
  Json O = Body(Back)["result"];
  EXPECT_EQ(O["TABLEID"], 3) << B;
  EXPECT_EQ(O["USERID"], 7) << B;
  const std::string D = kweb::JsonDump(O);
  for (const char* Part : {"Борщ", "Чай чёрный", "Сметана", "Без соли", "Лимон"})
    EXPECT_NE(D.find(Part), std::string::npos) << Part << " in " << B;

  // A reserved table: refused, nothing written.
  const std::string AfterSave = Count();
  EXPECT_NE(AfterSave, Before);
  std::string Refused = Order;
  Refused.replace(Refused.find("\"TableId\":3"), 11, "\"TableId\":7");
  auto No = Send("POST", Signed("Dinova/Order", Hex), Refused);
  ASSERT_TRUE(No);
  EXPECT_EQ(No->status, 400) << No->body;
  EXPECT_EQ(Body(No)["errorText"], "Стол занят") << No->body;
  // An unknown food in the second item: the head and the first item go back too.
  std::string BadFood = Order;
  BadFood.replace(BadFood.find("\"FoodId\":9"), 10, "\"FoodId\":99");
  auto Bad = Send("POST", Signed("Dinova/Order", Hex), BadFood);
  ASSERT_TRUE(Bad);
  EXPECT_EQ(Bad->status, 400) << Bad->body;
  EXPECT_EQ(Count(), AfterSave);

  // An empty POST calls nothing.
  auto Empty = Send("POST", Signed("Dinova/Order", Hex), "");
  ASSERT_TRUE(Empty);
  EXPECT_EQ(Empty->status, 405);

  ExpectNoSecretInLog({User});
}

TEST_F(WebDataE2E, ContactsSupervisorPairAndLogout) {
  const std::string Pair = std::string("UserName=") + SupervisorName + "&Password=" + SupervisorPassword;
  // The pair reaches the provider as the user UID 0, which this database does not know
  // yet: its own refusal, not the server's.
  auto Unknown = Send("GET", "Contacts/GetInfoByID/1?" + Pair);
  ASSERT_TRUE(Unknown);
  EXPECT_EQ(Unknown->status, 403) << Unknown->body;
  EXPECT_EQ(Body(Unknown)["errorText"], "Доступ запрещён");
  Db->Isql("INSERT INTO USERS (UID, LOGONNAME, UNAME) VALUES (0, 'supervisor', 'Супервизор'); COMMIT;");
  auto Open = Send("GET", "Contacts/GetInfoByID/1?" + Pair);
  ASSERT_TRUE(Open);
  EXPECT_EQ(Open->status, 200) << Open->body;
  EXPECT_EQ(Body(Open)["result"][1]["NAME"], "Белова Анна") << Open->body;

  for (const std::string& Q : {std::string("UserName=") + SupervisorName + "&Password=" + WrongPassword,
                               std::string("UserName=admin&Password=") + SupervisorPassword, std::string()}) {
    auto R = Send("GET", "Contacts/GetInfoByID/1" + (Q.empty() ? "" : "?" + Q));
    ASSERT_TRUE(R);
    EXPECT_EQ(R->status, 403) << Q;
    EXPECT_EQ(Body(R)["errorText"], "Пользователь с данным именем не авторизован!") << Q;
  }

  const Json User = LogIn("ivanova", UserPassword);
  const std::string Hex = User.value("SessionIDHex", "");
  ASSERT_EQ(Hex.size(), 8u);
  auto Before = Send("GET", Signed("Products/Count", Hex));
  ASSERT_TRUE(Before);
  EXPECT_EQ(Before->status, 200);
  auto Out = Send("GET", Signed("Security/Logout", Hex));
  ASSERT_TRUE(Out);
  EXPECT_EQ(Out->status, 200);
  EXPECT_EQ(Out->body, R"({"result":"Пользователь успешно отключен."})");
  for (const char* P : {"Products/Count", "Security/GetUserInfo", "Dinova/Halls"}) {
    auto After = Send("GET", Signed(P, Hex));
    ASSERT_TRUE(After);
    EXPECT_EQ(After->status, 403) << P;
  }
  // A new log-in gives a new session.
  const Json Second = LogIn("ivanova", UserPassword);
  const std::string Again = Second.value("SessionIDHex", "");
  EXPECT_EQ(Again.size(), 8u);
  EXPECT_NE(Again, Hex);

  ExpectNoSecretInLog({User, Second});
}

TEST_F(WebDataE2E, AProvidersOddStatusIs502WithItsTextAndNeverASuccess) {
  // Contacts by name here raise the name as the procedure's own "code;text".
  Db->Isql(
      "SET TERM ^ ;\n"
      "CREATE OR ALTER PROCEDURE SPU_API_GET_CONTACTS (ACODE INTEGER, AARGS VARCHAR(8000))\n"
      "RETURNS (ID INTEGER, CLIENT_ID INTEGER, CLIENT VARCHAR(120), NAME VARCHAR(120), PHONE VARCHAR(30),\n"
      "         EMAIL VARCHAR(120), POST VARCHAR(60) CHARACTER SET NONE)\n"
      "AS\n"
      "DECLARE T VARCHAR(8000);\n"
      "BEGIN\n"
      "  T = SUBSTRING(AARGS FROM POSITION(',' IN AARGS) + 1);\n"
      "  EXCEPTION E_API T;\n"
      "  SUSPEND;\n"
      "END^\n"
      "SET TERM ; ^\n"
      "COMMIT;");
  const Json User = LogIn("ivanova", UserPassword);
  const std::string Hex = User.value("SessionIDHex", "");
  ASSERT_EQ(Hex.size(), 8u);
  struct TOdd {
    std::string Raised;
    int Status;
    std::string Text;
  } Cases[] = {
      {"302;Перемещено", 502, "Перемещено"},       {"204;Нет содержимого", 502, "Нет содержимого"},
      {"600;Шестьсот", 502, "Шестьсот"},           {"999;Вне ряда", 502, "Вне ряда"},
      {"99999999999;Слишком много", 502, "Слишком много"},
      // The codes the system gives a meaning to stay.
      {"401;Нет прав", 401, "Нет прав"},           {"408;Долго", 408, "Долго"},
      {"404;Не найдено", 404, "Не найдено"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Raised);
    auto R = Send("GET", Signed("Contacts/GetInfoByName/" + Url(K.Raised), Hex));
    ASSERT_TRUE(R);
    EXPECT_EQ(R->status, K.Status) << R->body;
    const Json B = Body(R);
    EXPECT_EQ(B.value("errorCode", 0), K.Status) << R->body;
    EXPECT_EQ(B.value("errorText", std::string()), K.Text) << R->body;
    EXPECT_FALSE(R->has_header("Location"));
  }
}

// A provider database that cannot be reached: the caller learns that much and no more, the
// log says why once per window, and a log-in it refused is not taken for a wrong password.
TEST(ProviderDatabaseUnreachable, Answers503AndTheLogSaysWhyOnce) {
  TTempDir DbDir;
  TProviderDb Db(DbDir);
  const auto& Fb = kweb::test::Firebird();
  constexpr const char* WrongFbPassword = "Wrong-Fb-Pass-3391";
  struct TChannel {
    std::string Name;
    uint16_t FbPort;
    std::string File;
    std::string Password;
    std::string Reason;  // what the log says, from the client library
    uint16_t Port = 0;
  };
  std::vector<TChannel> Channels = {
      {"Нет файла", uint16_t(Fb.Port), DbDir.File("missing.fdb"), Fb.Password, "No such file"},
      {"Чужой пароль", uint16_t(Fb.Port), Db.Path(), WrongFbPassword, "password"},
      {"Не тот порт", FreePort(), Db.Path(), Fb.Password, "network request"},
  };
  TAppFolder App;
  App.ClearChannels();
  int64_t Pipe = 0;
  for (auto& C : Channels) {
    C.Port = FreePort();
    App.AddPipe(++Pipe, C.Name, true);
    App.AddWebHost(Pipe, C.Name, C.Port, false, "pipeapi/v1");
    App.AddSqlProvider(Pipe, C.Name, C.FbPort, C.File, C.Password);
  }
  auto Server = App.Start({"-c"}, true);
  auto Get = [](uint16_t Port, const std::string& Path) {
    httplib::Client C("127.0.0.1", Port);
    C.set_connection_timeout(5, 0);
    C.set_read_timeout(60, 0);
    return C.Get((std::string(Root) + "/" + Path).c_str());
  };
  for (const auto& C : Channels)
    ASSERT_TRUE(WaitFor(
        [&] {
          auto R = Get(C.Port, "Status");
          return !Server->Running() || (R && R->status == 200);
        },
        60s))
        << App.Output();

  for (const auto& C : Channels) {
    SCOPED_TRACE(C.Name);
    // More log-ins than the throttle lets fail within its window: none is a wrong password.
    for (int I = 0; I < 12; ++I) {
      auto R = Get(C.Port, "Auth?PINN=7701234567770101001&UserName=ivanova&Password=1234");
      ASSERT_TRUE(R);
      ASSERT_EQ(R->status, 503) << R->body;
      auto B = kweb::JsonParse(R->body);
      ASSERT_TRUE(B) << R->body;
      EXPECT_EQ(B->value("errorCode", 0), 503);
      EXPECT_EQ(B->value("errorText", std::string()), "Ошибка доступа к СУБД провайдера: база данных недоступна!");
      for (const std::string& Leak : {C.File, std::string("SYSDBA"), C.Reason, std::string("Firebird")})
        EXPECT_EQ(R->body.find(Leak), std::string::npos) << R->body;
    }
  }

  Server->Send("\n");
  EXPECT_EQ(Server->Wait(60s), std::optional<int>(0)) << App.Output();
  const std::string Log = App.LogText();
  for (const auto& C : Channels) {
    SCOPED_TRACE(C.Name);
    const std::string Head = "SQL-соединение \"" + C.Name + "\": база данных провайдера ";
    const size_t At = Log.find(Head);
    ASSERT_NE(At, std::string::npos) << Log;
    EXPECT_EQ(Log.find(Head, At + 1), std::string::npos) << "one line per window";
    const std::string Line = Log.substr(At, Log.find('\n', At) - At);
    EXPECT_NE(Line.find(C.File), std::string::npos) << Line;
    EXPECT_NE(Line.find(C.Reason), std::string::npos) << Line;
  }
  EXPECT_EQ(Log.find(WrongFbPassword), std::string::npos);
  EXPECT_EQ(Log.find("failed log-ins"), std::string::npos) << "no log-in counted as failed";
}

}  // namespace
