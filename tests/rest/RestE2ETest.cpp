// The REST kind against a real other instance: the server binary in a temporary folder
// serving the SQL kind on the provider test database (real Firebird). This side is a
// facade of the REST kind built from a settings row in this process; one test puts a
// second binary of the REST kind in front of the first.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.REST.h"
#include "pas/KWeb.PAS.RestConn.h"
#include "platform/Format.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Orm.h"
#include "tests/app/AppTestKit.h"
#include "tests/print/PrintTestUtil.h"
#include "tests/rest/RestTestKit.h"
#include "tests/server/ServerTestKit.h"
#include "tests/sql/ProviderDb.h"

using namespace kweb;
using namespace kweb::test;

namespace {

constexpr const char* Root = "pipeapi/v1";
constexpr const char* PINN = "7701234567770101001";
// Secrets of the run: none may reach a log.
constexpr const char* UserPassword = "Maria-Pass-7731";
constexpr const char* SupervisorName = "supervisor";
constexpr const char* SupervisorPassword = "Sup-Secret-5529";
// Every character that would change a request if it were sent as it is.
constexpr const char* PetrovPassword = "p&UserName=x#y/z?q+1 %41";
// A client name that holds a "/" (a path segment of its own, if sent as it is) and more.
constexpr const char* SlashName = "Рога/Копыта & Co #1 +50%41?";


THttpClientAnswer HttpGet(uint16_t Port, const std::string& Path, const std::string& Scheme = "http",
                          const std::string& TrustFolder = "") {
  THttpClientRequest R;
  R.Url = Scheme + "://127.0.0.1:" + std::to_string(Port) + "/" + Root + "/" + Path;
  R.TrustFolder = TrustFolder;
  R.ConnectTimeoutMs = 2000;
  R.SendTimeoutMs = 5000;
  R.ReceiveTimeoutMs = 60000;
  return HttpClientRequest(R);
}

// A server binary in its own folder, with one Web API channel on Port below Root whose
// supervisor pair is the one above; its provider settings row is the caller's.
class TInstance {
 public:
  explicit TInstance(const std::string& PipeName, bool Ssl = false) : Port(FreePort()) {
    App.ClearChannels();
    App.AddPipe(1, PipeName, true);
    TOrmServer S(App.SettingsFile(), CreateSettingsModel());
    S.Add("WebSettings", Json{{"Name", "Web " + PipeName},
                              {"Pipe", 1},
                              {"Connection", int(webHttpConnection)},
                              {"SSL", Ssl},
                              {"Address", "127.0.0.1"},
                              {"Port", std::to_string(Port)},
                              {"SessionTimeOut", 20},
                              {"URI", Root},
                              {"User", SupervisorName},
                              {"Password", SupervisorPassword}});
  }
  ~TInstance() { Stop(); }

  // Makes this instance's provider connection one of the REST kind, to the instance on
  // OtherPort.
  void PointAt(uint16_t OtherPort, bool Ssl, const std::string& URI) {
    TOrmServer St(App.SettingsFile(), CreateSettingsModel());
    St.Add("PASettings", Json{{"Name", "REST " + std::to_string(OtherPort)},
                              {"Pipe", 1},
                              {"Connection", int(dbRestConnection)},
                              {"SSL", Ssl},
                              {"FileName", ""},
                              {"Address", "127.0.0.1"},
                              {"Port", std::to_string(OtherPort)},
                              {"URI", URI},
                              {"Login", SupervisorName},
                              {"Password", SupervisorPassword}});
  }

  void Start() {
    Child = App.Start({"-c"}, true);
    bool Up = WaitFor([&] { return !Child->Running() || HttpGet(Port, "Status", Scheme, TrustFolder).Status == 200; },
                      std::chrono::seconds(60));
    ASSERT_TRUE(Up && Child->Running()) << App.Output();
  }
  // Ends it as a console user does: Enter on its standard input.
  void Stop() {
    if (!Child) return;
    Child->Send("\n");
    auto Code = Child->Wait(std::chrono::seconds(60));
    if (!Code) {
      ADD_FAILURE() << "the server did not end on Enter";
      Child->Signal(SIGTERM);
      Code = Child->Wait(std::chrono::seconds(30));
    }
    // A clean end (in sanitized builds also: no leak, no memory fault on the way).
    EXPECT_EQ(Code, std::optional<int>(0)) << App.Output();
    Child.reset();
  }

  TAppFolder App;
  uint16_t Port;
  std::string Scheme = "http";
  std::string TrustFolder;  // where this test's calls find ssl/ca.crt
  std::unique_ptr<TChild> Child;
};

// A test certificate authority in Folder (ca.crt, ca.key) and a certificate for
// 127.0.0.1 signed by it, written as Crt and Key.
void MakeAuthorityAndCertificate(const std::string& Folder, const std::string& Crt, const std::string& Key) {
  const std::string Ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string D = "'" + Folder + "/";
  std::string Out;
  int Rc = RunCommand("cd " + D + "' && openssl req -x509 " + Ec + " -days 2 -subj '/CN=KWeb test authority'" +
                          " -keyout ca.key -out ca.crt 2>&1 && openssl req " + Ec + " -subj /CN=127.0.0.1" +
                          " -keyout '" + Key + "' -out srv.csr 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf" +
                          " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2" +
                          " -extfile ext.cnf -out '" + Crt + "' 2>&1",
                      &Out);
  if (Rc != 0) throw std::runtime_error("openssl failed: " + Out);
}

void ExpectNoSecret(const std::string& Log, const std::vector<std::string>& More = {}) {
  ASSERT_FALSE(Log.empty());
  std::vector<std::string> Secrets{UserPassword, SupervisorPassword, PetrovPassword, "Wrong-Sup-1",
                                   // the Basic credentials of the supervisor pair
                                   "c3VwZXJ2aXNvcjpTdXAtU2VjcmV0LTU1Mjk="};
  Secrets.insert(Secrets.end(), More.begin(), More.end());
  for (const std::string& S : Secrets) EXPECT_EQ(Log.find(S), std::string::npos) << "the log holds " << S;
}

class RestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Db = std::make_unique<TProviderDb>(DbDir, std::vector<std::string>{PrintTemplatesSql()});
    Db->Isql(std::string("UPDATE USERS SET LOGONPASSWORD = '") + UserPassword + "' WHERE UID = 7;\n" +
             "UPDATE USERS SET LOGONPASSWORD = '" + PetrovPassword + "' WHERE UID = 8;\n" +
             "UPDATE CLIENTS SET NAME = '" + SlashName + "' WHERE ID = 2;\nCOMMIT;");
    B = std::make_unique<TInstance>("Канал B");
    B->App.AddSqlProvider(1, "SQL B", uint16_t(kweb::test::Firebird().Port), Db->Path(),
                          kweb::test::Firebird().Password);
    B->Start();
  }

  // This side's facade of the REST kind pointed at B.
  std::unique_ptr<TKPAS> RestFacade(const std::string& Password = SupervisorPassword) {
    const int64_t Pipe = AddRestPipe(*Fx.Settings(), B->Port, Root, SupervisorName, Password);
    return std::make_unique<TKPAS>(int32_t(Pipe), ctRestConnection, Fx.Context());
  }

  // Logs in through the REST security table; answers the session record this side keeps.
  TKUserSessionInfo LogIn(TKPAS& Pas, const std::string& User, const std::string& Password) {
    Json Answer = Pas.Security()->Login(User, Password, PINN);
    TKUserSessionInfo S;
    EXPECT_EQ(Answer["Status"], 200) << Answer;
    const Json* U = JsonFind(Answer, "Result");
    if (!U || !U->is_object() || !U->contains("SessionID")) {
      ADD_FAILURE() << Answer;
      return S;
    }
    S.UserID = 1;
    S.UserName = User;
    S.RemoteSessionID = (*U)["SessionID"].get<uint32_t>();
    S.RemoteSessionIDHexa8 = Hex8(S.RemoteSessionID);
    EXPECT_EQ((*U)["SessionIDHex"], S.RemoteSessionIDHexa8);
    return S;
  }

  TServerFixture Fx;  // this side's settings file and log
  TTempDir DbDir;
  std::unique_ptr<TProviderDb> Db;
  std::unique_ptr<TInstance> B;
};

}  // namespace

TEST_F(RestE2E, LogInThenEveryContractAnswersTheOtherSidesRows) {
  // The header log-in: the supervisor pair makes the connection active; a wrong pair
  // leaves it inactive with the error line.
  {
    auto Wrong = RestFacade("Wrong-Sup-1");
    ASSERT_TRUE(Wrong->Connection());
    EXPECT_FALSE(Wrong->Connection()->GetActive());
    EXPECT_EQ(Fx.LogCount("Ошибка авторизации на ресурсе: http://127.0.0.1:" + std::to_string(B->Port) + "/" + Root),
              1u);
  }
  auto Pas = RestFacade();
  ASSERT_TRUE(std::dynamic_pointer_cast<TKRestConnection>(Pas->Connection()));
  EXPECT_TRUE(Pas->Connection()->GetActive());

  // The other side's session: every later call sends it as session_signature.
  const TKUserSessionInfo S = LogIn(*Pas, "ivanova", UserPassword);
  ASSERT_EQ(S.RemoteSessionIDHexa8.size(), 8u);
  const TKUserSessionInfo NoSession;

  struct TCase {
    const char* Name;
    std::function<Json()> Call;
    std::string Pointer;  // into "Result"
    Json Expected;
  };
  auto P = Pas->Products();
  auto Cl = Pas->Clients();
  auto Co = Pas->Contacts();
  auto Sec = Pas->Security();
  auto Pr = Pas->Providers();
  auto D = Pas->Dinova();
  const std::vector<TCase> Cases = {
      {"Products.Count", [&] { return P->Count(S); }, "", 6},
      {"Products.GetInfo", [&] { return P->GetInfo(2, 2, S); }, "/1/ARTICLE", "MS-003"},
      {"Clients.GetInfoByID", [&] { return Cl->GetInfoByID(3, S); }, "/NAME", "Смирнова Ольга"},
      {"Clients.GetInfoByINN", [&] { return Cl->GetInfoByINN("7705000001", 1, 10, S); }, "/NAME", "ООО «Ромашка»"},
      {"Clients.GetInfoByName", [&] { return Cl->GetInfoByName("o'brien", 1, 10, S); }, "/INN", "7707000003"},
      {"Clients.GetInfoByName /&#+%?", [&] { return Cl->GetInfoByName(SlashName, 1, 10, S); }, "/ID", 2},
      {"Clients.CountGroups", [&] { return Cl->CountGroups(S); }, "", 3},
      {"Contacts.Count", [&] { return Co->Count(1, S); }, "", 2},
      {"Contacts.GetInfoByNameAndPhone", [&] { return Co->GetInfoByNameAndPhone("Смирнова", "777", 1, 10, S); },
       "/ID", 6},
      {"Contacts.GetInfoByPhone +()", [&] { return Co->GetInfoByPhone("+7 (495) 123-45-67", 1, 10, S); }, "/NAME",
       "Кузнецов Андрей"},
      {"Contacts.GetNameByPhone", [&] { return Co->GetNameByPhone("123-45", 1, 10, S); }, "",
       "Кузнецов Андрей, Белова Анна"},
      {"Security.GetUserInfo", [&] { return Sec->GetUserInfo(S); }, "/UNAME", "Иванова Мария"},
      {"Security.Login &=#/?+%", [&] { return Sec->Login("petrov", PetrovPassword, PINN); }, "/UID", 8},
      {"Providers.Count", [&] { return Pr->Count(); }, "", 1},
      {"Providers.GetDemoUsers", [&] { return Pr->GetDemoUsers("1"); }, "/LOGONNAME", "demo"},
      {"Status.GetInfo", [&] { return Pas->Status()->GetInfo(S); }, "/ProviderInfo/PipeName", "Канал B"},
      {"Status.GetInfo connection", [&] { return Pas->Status()->GetInfo(S); }, "/ConnectionInfo",
       Json{{"Name", "REST провайдер"}, {"Type", "Rest connection"}, {"Driver", "http"}}},
      {"Dinova.Halls", [&] { return D->Halls(S); }, "/2/NAME", "VIP-зал"},
      {"Dinova.Tables", [&] { return D->Tables(2, S); }, "/1/NAME", "Веранда 2"},
      {"Dinova.Groups", [&] { return D->Groups(2, 0, S); }, "/1/NAME", "Горячие напитки"},
      {"Dinova.FoodList", [&] { return D->FoodList("КОФЕ", S); }, "/NAME", "Кофе капучино"},
      {"Dinova.FoodMods", [&] { return D->FoodMods(3, S); }, "/2/TITLE", "Двойная порция"},
      {"Dinova.OrderById", [&] { return D->OrderById(101, S); }, "/COMMENTS", "День рождения"},
      {"Dinova.OrderGetHeadId", [&] { return D->OrderGetHeadId(S); }, "/HEADID", 201},
      {"Dinova.Smeni", [&] { return D->Smeni(1, 1, S); }, "/NUM", 42},
      {"Dinova.DashboardReport", [&] { return D->DashboardReport(1, DateTimeFromIso("2023-03-05T10:00:00"), S); },
       "/ORDERS_OPEN", 3},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Json A = C.Call();
    ASSERT_EQ(A["Status"], 200) << A;
    Json::json_pointer Ptr("/Result" + C.Pointer);
    ASSERT_TRUE(A.contains(Ptr)) << A;
    EXPECT_EQ(A[Ptr], C.Expected) << A;
  }

  // The other side's refusals pass through with their status and text.
  const std::vector<std::pair<const char*, std::function<Json()>>> Refusals = {
      {"wrong password", [&] { return Sec->Login("petrov", "p", PINN); }},
      {"unknown order", [&] { return D->OrderById(999, S); }},
      {"no session", [&] { return P->Count(NoSession); }},
      {"company", [&] { return Pr->GetCompany({}); }},
  };
  const std::vector<Json> Expected = {
      {{"Status", 401}, {"Error", "Неверное имя пользователя или пароль"}},
      {{"Status", 404}, {"Error", "Заказ не найден"}},
      {{"Status", 403}, {"Error", "Authentication Failed: Invalid signature"}},
      {{"Status", 405}, {"Result", "Удаленный метод не поддерживается"}},
  };
  for (size_t I = 0; I < Refusals.size(); ++I) EXPECT_EQ(Refusals[I].second(), Expected[I]) << Refusals[I].first;

  // The log-out ends the other side's session.
  EXPECT_EQ(Sec->Logout(S), (Json{{"Status", 200}, {"Result", "Пользователь успешно отключен."}}));
  EXPECT_EQ(Sec->GetUserInfo(S), Expected[2]);

  ExpectNoSecret(Fx.LogText());
  B->Stop();
  ExpectNoSecret(B->App.LogText());
}

TEST_F(RestE2E, PicturesBillsAndOrdersAreTheOtherSidesBytes) {
  auto Pas = RestFacade();
  const TKUserSessionInfo S = LogIn(*Pas, "ivanova", UserPassword);
  auto D = Pas->Dinova();

  Json Group = D->GroupImage(3, S);
  ASSERT_EQ(Group["Status"], 200);
  ASSERT_TRUE(JsonIsBytes(Group["Result"])) << Group;
  EXPECT_EQ(JsonBytes(Group["Result"]), SaladsPng);
  Json Food = D->FoodImage(1, S);
  ASSERT_TRUE(JsonIsBytes(Food["Result"])) << Food;
  EXPECT_EQ(JsonBytes(Food["Result"]).substr(0, 3), "\xFF\xD8\xFF");
  // No picture there (the other side answers 204).
  EXPECT_EQ(D->GroupImage(5, S), (Json{{"Status", 200}, {"Result", nullptr}}));

  Json Pdf = D->PrintForm(101, "PDF", "precheck", S);
  ASSERT_TRUE(JsonIsBytes(Pdf["Result"])) << Pdf;
  EXPECT_EQ(JsonBytes(Pdf["Result"]).rfind("%PDF-", 0), 0u);
  EXPECT_NE(PdfText(JsonBytes(Pdf["Result"]), DbDir.Path()).find("А1501"), std::string::npos);

  // An order goes as the client wrote it and is read back by its number.
  const std::string Order = R"({"HeadId":0, "TableId":3, "GuestNum":2, "Items":[)"
                            R"({"ID":1,"ItemId":0,"FoodId":1,"IdMenyu":1,"Amount":2,"Guest":1,"Course":1,"Status":0,)"
                            R"("Mods":[{"ID":0,"Title":"Без соли & перца"}]}]})";
  Json Saved = D->SaveOrder(Json(Order), S);
  ASSERT_EQ(Saved["Status"], 200) << Saved;
  const int64_t HeadId = Saved["Result"]["HEADID"].get<int64_t>();
  Json Back = D->OrderById(HeadId, S);
  ASSERT_EQ(Back["Status"], 200) << Back;
  EXPECT_EQ(Back["Result"]["TABLEID"], 3) << Back;
  EXPECT_NE(JsonDump(Back).find("Без соли & перца"), std::string::npos) << Back;
  std::string Busy = Order;
  Busy.replace(Busy.find("\"TableId\":3"), 11, "\"TableId\":7");
  EXPECT_EQ(D->SaveOrder(Json(Busy), S), (Json{{"Status", 400}, {"Error", "Стол занят"}}));
}

TEST_F(RestE2E, AnInstanceOfTheRestKindServesTheOtherInstancesData) {
  // A: the binary with a channel of the REST kind in front of B.
  TInstance A("Канал A");
  A.PointAt(B->Port, false, std::string(Root) + "/");
  A.Start();

  auto Auth = HttpGet(A.Port, std::string("Auth?PINN=") + PINN + "&UserName=ivanova&Password=" + UserPassword);
  ASSERT_EQ(Auth.Status, 200) << Auth.Body << Auth.Error;
  auto User = JsonParse(Auth.Body);
  ASSERT_TRUE(User && User->contains("Result")) << Auth.Body;
  const std::string Hex = (*User)["Result"].value("SessionIDHex", "");
  ASSERT_EQ(Hex.size(), 8u);

  auto Count = HttpGet(A.Port, "Products/Count?session_signature=" + Hex);
  EXPECT_EQ(Count.Status, 200);
  EXPECT_EQ(Count.Body, "{\"result\":6}");
  auto Picture = HttpGet(A.Port, "Dinova/GroupImage/3?FORMAT=file&session_signature=" + Hex);
  EXPECT_EQ(Picture.Status, 200);
  EXPECT_EQ(Picture.Body, SaladsPng);
  auto Name = HttpGet(A.Port, "Contacts/GetNameByPhone/777?FORMAT=text&session_signature=" + Hex);
  EXPECT_EQ(Name.Body, "Смирнова Ольга");
  auto Status = HttpGet(A.Port, "Status");
  auto St = JsonParse(Status.Body);
  ASSERT_TRUE(St) << Status.Body;
  EXPECT_EQ((*St)["result"]["ConnectionInfo"]["Type"], "Rest connection") << Status.Body;
  EXPECT_EQ((*St)["result"]["ProviderInfo"]["PipeName"], "Канал B") << Status.Body;

  A.Stop();
  B->Stop();
  ExpectNoSecret(A.App.LogText());
  ExpectNoSecret(B->App.LogText());
}

TEST_F(RestE2E, SessionsOfOneAccountSurviveEachOthersLogOut) {
  // Three users of this side on one account: the other side hands all of them its one
  // session for this side's address.
  auto Pas = RestFacade();
  auto Sec = Pas->Security();
  const TKUserSessionInfo First = LogIn(*Pas, "ivanova", UserPassword);
  const TKUserSessionInfo Second = LogIn(*Pas, "ivanova", UserPassword);
  const TKUserSessionInfo Third = LogIn(*Pas, "ivanova", UserPassword);
  ASSERT_NE(First.RemoteSessionID, 0u);
  ASSERT_EQ(Second.RemoteSessionID, First.RemoteSessionID);
  ASSERT_EQ(Third.RemoteSessionID, First.RemoteSessionID);

  const Json LoggedOut{{"Status", 200}, {"Result", "Пользователь успешно отключен."}};
  const Json Refused{{"Status", 403}, {"Error", "Authentication Failed: Invalid signature"}};
  const TKUserSessionInfo* Users[] = {&First, &Second, &Third};
  for (const TKUserSessionInfo* Leaving : Users) {
    SCOPED_TRACE(Leaving == &First ? "first" : Leaving == &Second ? "second" : "third");
    EXPECT_EQ(Sec->Logout(*Leaving), LoggedOut);
    const bool Last = Leaving == &Third;
    Json Info = Sec->GetUserInfo(Third);
    if (Last)
      EXPECT_EQ(Info, Refused) << "the last log-out ends the other side's session";
    else
      EXPECT_EQ(Info["Status"], 200) << Info;
  }
  // A new log-in after that counts afresh.
  const TKUserSessionInfo Again = LogIn(*Pas, "ivanova", UserPassword);
  EXPECT_EQ(Sec->Logout(Again), LoggedOut);
  EXPECT_EQ(Sec->GetUserInfo(Again), Refused);
}

TEST_F(RestE2E, HttpsToTheOtherInstanceTrustsTheAuthorityInSslCaCrt) {
  // B2: the same provider behind HTTPS, its certificate signed by a test authority that
  // no system store knows.
  TInstance B2("Канал B2", true);
  B2.App.AddSqlProvider(1, "SQL B2", uint16_t(kweb::test::Firebird().Port), Db->Path(),
                        kweb::test::Firebird().Password);
  ASSERT_EQ(RunCommand("mkdir -p '" + B2.App.File("ssl") + "'"), 0);
  const std::string Port = std::to_string(B2.Port);
  MakeAuthorityAndCertificate(B2.App.File("ssl"), B2.App.File("ssl/" + Port + ".crt"),
                              B2.App.File("ssl/" + Port + ".key"));
  B2.Scheme = "https";
  B2.TrustFolder = B2.App.Path();  // this test's own calls trust the authority
  B2.Start();

  // A: the binary with a channel of the REST kind in front of B2 over HTTPS.
  TInstance A("Канал A");
  A.PointAt(B2.Port, true, Root);
  A.Start();
  const std::string Auth = std::string("Auth?PINN=") + PINN + "&UserName=ivanova&Password=" + UserPassword;

  // Without ssl/ca.crt beside A the certificate is refused: the caller reads that the
  // provider's server did not answer, nothing of its address or of TLS; the log has both.
  auto Refused = HttpGet(A.Port, Auth);
  EXPECT_EQ(Refused.Status, 503) << Refused.Body;
  EXPECT_NE(Refused.Body.find("Нет ответа от сервера провайдера"), std::string::npos) << Refused.Body;
  for (const std::string& Hidden : {Port, std::string("https"), std::string("SSL"), std::string("certificate")})
    EXPECT_EQ(Refused.Body.find(Hidden), std::string::npos) << Refused.Body;
  EXPECT_TRUE(WaitFor([&] { return A.App.LogText().find("Нет ответа от сервера https://127.0.0.1:" + Port) !=
                                   std::string::npos; },
                      std::chrono::seconds(10)))
      << A.App.LogText();

  // With the authority in ssl/ca.crt beside A's executable: served, with no restart.
  ASSERT_EQ(RunCommand("mkdir -p '" + A.App.File("ssl") + "' && cp '" + B2.App.File("ssl/ca.crt") + "' '" +
                       A.App.File("ssl/ca.crt") + "'"),
            0);
  auto Served = HttpGet(A.Port, Auth);
  ASSERT_EQ(Served.Status, 200) << Served.Body << Served.Error;
  auto User = JsonParse(Served.Body);
  ASSERT_TRUE(User && User->contains("Result")) << Served.Body;
  const std::string Hex = (*User)["Result"].value("SessionIDHex", "");
  auto Count = HttpGet(A.Port, "Products/Count?session_signature=" + Hex);
  EXPECT_EQ(Count.Body, "{\"result\":6}");

  A.Stop();
  B2.Stop();
  ExpectNoSecret(A.App.LogText());
}

TEST(RestMisbehavingPeer, AnInstanceAnswers502ForWhatItCannotRead) {
  // B: a stand-in that logs in and then answers 200 with what no operation can read.
  const std::string Prefix = std::string("/") + Root + "/";
  const std::string Jpeg("\xFF\xD8\xFF\xE0 picture", 12);
  httplib::Server Fake;
  Fake.Get(Prefix + "Auth", [](const httplib::Request& Req, httplib::Response& Res) {
    if (Req.has_param("UserName"))
      Res.set_content(R"({"result":{"SessionID":77,"UID":7,"UNAME":"Иванова Мария"}})", "application/json");
    else
      Res.set_content(R"({"result":"OK"})", "application/json");
  });
  const std::vector<std::tuple<std::string, std::string, std::string>> Bodies = {
      {"Products/Count", "<html><body>Proxy error</body></html>", "text/html"},
      {"Clients/GetGroups", "[1,2]", "application/json"},
      {"Dinova/Halls", "", "application/json"},
      {"Dinova/GroupImage/3", "<html><body>Internal error</body></html>", "text/html; charset=UTF-8"},
      {"Dinova/FoodImage/1", Jpeg, "image/jpeg"},
  };
  for (const auto& [Path, Body, Type] : Bodies)
    Fake.Get(Prefix + Path, [Body, Type](const httplib::Request&, httplib::Response& Res) {
      Res.set_content(Body, Type);
    });
  // Statuses that are no failure code: passed on they would send the client elsewhere or
  // read as an empty success.
  const std::vector<std::pair<std::string, int>> OddStatuses = {{"Products/GetID", 302}, {"Clients/Count", 600}};
  for (const auto& [Path, Status] : OddStatuses)
    Fake.Get(Prefix + Path, [Status = Status](const httplib::Request&, httplib::Response& Res) {
      Res.status = Status;
      Res.set_header("Location", "http://127.0.0.1:1/elsewhere");
      Res.set_content("{\"errorCode\":" + std::to_string(Status) + ",\"errorText\":\"Ушёл по адресу\"}",
                      "application/json");
    });
  const uint16_t FakePort = FreePort();
  test::TServing Serving(Fake, FakePort);
  ASSERT_TRUE(Serving.Running());

  TInstance A("Канал A");
  A.PointAt(FakePort, false, Root);
  A.Start();
  auto Auth = HttpGet(A.Port, std::string("Auth?PINN=") + PINN + "&UserName=ivanova&Password=" + UserPassword);
  ASSERT_EQ(Auth.Status, 200) << Auth.Body;
  auto User = JsonParse(Auth.Body);
  ASSERT_TRUE(User && User->contains("Result")) << Auth.Body;
  const std::string Sig = "session_signature=" + (*User)["Result"].value("SessionIDHex", "");

  for (const char* Path : {"Products/Count?", "Clients/GetGroups?", "Dinova/Halls?", "Dinova/GroupImage/3?FORMAT=file&"}) {
    SCOPED_TRACE(Path);
    auto R = HttpGet(A.Port, Path + Sig);
    EXPECT_EQ(R.Status, 502) << R.Body;
    EXPECT_NE(R.Body.find("Ответ сервера провайдера не удалось прочитать"), std::string::npos) << R.Body;
  }
  for (const auto& [Path, Status] : OddStatuses) {
    SCOPED_TRACE(Path);
    auto R = HttpGet(A.Port, Path + "?" + Sig);
    EXPECT_EQ(R.Status, 502) << R.Body;
    auto B = JsonParse(R.Body);
    ASSERT_TRUE(B) << R.Body;
    EXPECT_EQ(B->value("errorCode", 0), 502);
    EXPECT_EQ(B->value("errorText", std::string()), "Ушёл по адресу");
  }
  auto Picture = HttpGet(A.Port, "Dinova/FoodImage/1?FORMAT=file&" + Sig);
  EXPECT_EQ(Picture.Status, 200);
  EXPECT_EQ(Picture.Body, Jpeg);
  A.Stop();
  const std::string Log = A.App.LogText();
  EXPECT_NE(Log.find("Ответ сервера http://127.0.0.1:" + std::to_string(FakePort) + "/" + Root +
                     "/Products/Count не прочитан: статус 200"),
            std::string::npos)
      << Log;
  ExpectNoSecret(Log);
}

namespace {

// A stand-in of the other instance that keeps sessions as a real one does: one per
// account (this side is one address), a new one once it is logged out. It records the
// log-outs it takes, and holds each log-out while told to (at most 60 s).
class TSessionPeer {
 public:
  TSessionPeer() : Port(FreePort()) {
    const std::string Prefix = std::string("/") + Root + "/";
    Server.Get(Prefix + "Auth", [this](const httplib::Request& Req, httplib::Response& Res) {
      if (!Req.has_param("UserName")) return Res.set_content(R"({"result":"OK"})", "application/json");
      std::lock_guard<std::mutex> G(Lock);
      uint32_t& S = Sessions[Req.get_param_value("UserName")];
      if (S == 0) S = ++LastSession;
      Res.set_content(R"({"result":{"UID":7,"SessionID":)" + std::to_string(S) + "}}", "application/json");
    });
    Server.Get(Prefix + "Security/Logout", [this](const httplib::Request& Req, httplib::Response& Res) {
      std::unique_lock<std::mutex> L(Lock);
      Logouts.push_back(Req.get_param_value("session_signature"));
      Cv.notify_all();
      Cv.wait_for(L, std::chrono::seconds(60), [this] { return !Holding; });
      for (auto& [User, S] : Sessions)
        if (Hex8(S) == Logouts.back()) S = 0;
      Res.set_content(R"({"result":"Пользователь успешно отключен."})", "application/json");
    });
    Server.Get(Prefix + "Products/Count", [this](const httplib::Request& Req, httplib::Response& Res) {
      std::lock_guard<std::mutex> G(Lock);
      for (auto& [User, S] : Sessions)
        if (S != 0 && Hex8(S) == Req.get_param_value("session_signature"))
          return Res.set_content(R"({"result":6})", "application/json");
      Res.status = 403;
      Res.set_content(R"({"errorCode":403,"errorText":"Authentication Failed: Invalid signature"})", "application/json");
    });
    Thread = std::thread([this] { Server.listen("127.0.0.1", Port); });
    if (!WaitFor([this] { return Server.is_running(); }, std::chrono::seconds(10)))
      throw std::runtime_error("the stand-in did not start");
  }
  ~TSessionPeer() {
    Hold(false);
    Server.stop();
    Thread.join();
  }
  void Hold(bool Value) {
    {
      std::lock_guard<std::mutex> G(Lock);
      Holding = Value;
    }
    Cv.notify_all();
  }
  std::vector<std::string> LoggedOut() {
    std::lock_guard<std::mutex> G(Lock);
    return Logouts;
  }

  uint16_t Port;

 private:
  httplib::Server Server;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Cv;
  bool Holding = false;
  uint32_t LastSession = 0x100;
  std::map<std::string, uint32_t> Sessions;
  std::vector<std::string> Logouts;
};

// A GET of this side's Web API from SourceIP; status and body (0 when no answer came
// within TimeoutMs).
std::pair<int, std::string> GetFrom(uint16_t Port, const std::string& Path, const std::string& SourceIP,
                                    int TimeoutMs = 10000) {
  TRawConnection C(Port, SourceIP);
  if (!C.Send("GET /" + std::string(Root) + "/" + Path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
    return {0, ""};
  const std::string A = C.ReadAnswer(TimeoutMs);
  if (A.rfind("HTTP/1.1 ", 0) != 0) return {0, ""};
  const size_t Body = A.find("\r\n\r\n");
  return {std::stoi(A.substr(9, 3)), Body == std::string::npos ? "" : A.substr(Body + 4)};
}

// The session signature this side answers a log-in of User from SourceIP with.
std::string LogInFrom(uint16_t Port, const std::string& User, const std::string& SourceIP, int TimeoutMs = 10000) {
  const auto [Status, Body] = GetFrom(Port, "Auth?PINN=1&UserName=" + User + "&Password=p", SourceIP, TimeoutMs);
  auto J = JsonParse(Body);
  if (Status != 200 || !J || !J->contains("Result")) {
    ADD_FAILURE() << User << " from " << SourceIP << ": " << Status << " " << Body;
    return {};
  }
  return (*J)["Result"].value("SessionIDHex", "");
}

// This side: the binary with a channel of the REST kind in front of the stand-in.
class RestSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    A.PointAt(Peer.Port, false, Root);
    A.Start();
  }
  TSessionPeer Peer;
  TInstance A{"Канал A"};
};

}  // namespace

// Sessions of this side are counted, not log-ins: logging in again from the same address
// returns the same session of this side, and the other side's session it uses is logged
// out once, when the last session of this side using it logs out.
TEST_F(RestSessions, TheOtherSidesSessionIsLoggedOutOnceByTheLastSessionOfThisSide) {
  const std::string Here = LogInFrom(A.Port, "ivanova", "127.0.0.1");
  ASSERT_EQ(LogInFrom(A.Port, "ivanova", "127.0.0.1"), Here) << "the same session of this side";
  const std::string There = LogInFrom(A.Port, "ivanova", "127.0.0.2");
  ASSERT_FALSE(There.empty());
  ASSERT_NE(There, Here);

  EXPECT_EQ(GetFrom(A.Port, "Security/Logout?session_signature=" + Here, "127.0.0.1").first, 200);
  EXPECT_TRUE(Peer.LoggedOut().empty()) << "another session of this side still uses it";
  EXPECT_EQ(GetFrom(A.Port, "Products/Count?session_signature=" + There, "127.0.0.2"),
            (std::pair<int, std::string>{200, R"({"result":6})"}));
  EXPECT_EQ(GetFrom(A.Port, "Security/Logout?session_signature=" + There, "127.0.0.2").first, 200);
  EXPECT_EQ(Peer.LoggedOut(), std::vector<std::string>{Hex8(0x101)});
  A.Stop();
}

// A log-out the other side holds keeps no log-in waiting but one that the other side
// hands the very session being ended: that one waits for the log-out and gets a session
// of its own.
TEST_F(RestSessions, ALogOutTheOtherSideHoldsBlocksNoLogInOfAnotherUser) {
  const std::string Ivanova = LogInFrom(A.Port, "ivanova", "127.0.0.1");
  ASSERT_FALSE(Ivanova.empty());

  Peer.Hold(true);
  auto Out = std::async(std::launch::async, [&] {
    return GetFrom(A.Port, "Security/Logout?session_signature=" + Ivanova, "127.0.0.1", 90000);
  });
  ASSERT_TRUE(WaitFor([&] { return Peer.LoggedOut().size() == 1; }, std::chrono::seconds(10)));
  auto Again = std::async(std::launch::async, [&] { return LogInFrom(A.Port, "ivanova", "127.0.0.2", 90000); });
  // Each answered at all (within 10 s) while the log-out is held (up to 60 s).
  for (const char* User : {"petrov", "sidorov", "kuznetsova", "smirnov", "belova"}) {
    SCOPED_TRACE(User);
    EXPECT_EQ(LogInFrom(A.Port, User, "127.0.0.1").size(), 8u);
  }
  EXPECT_EQ(Out.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(Again.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "handed the session being ended";
  Peer.Hold(false);
  EXPECT_EQ(Out.get().first, 200);
  const std::string New = Again.get();
  ASSERT_EQ(New.size(), 8u);
  // A new session of the other side: this side's requests reach it.
  EXPECT_EQ(GetFrom(A.Port, "Products/Count?session_signature=" + New, "127.0.0.2").first, 200);
  A.Stop();
}

TEST(RestDown, TheOtherSideDownGivesBoundedFailuresNeverSuccess) {
  TServerFixture Fx;
  const uint16_t Dead = FreePort();
  TKPAS Pas(int32_t(AddRestPipe(*Fx.Settings(), Dead, Root, SupervisorName, SupervisorPassword)), ctRestConnection,
            Fx.Context());
  EXPECT_FALSE(Pas.Connection()->GetActive());
  const std::string Url = "http://127.0.0.1:" + std::to_string(Dead) + "/" + Root;
  EXPECT_EQ(Fx.LogCount("Ошибка авторизации на ресурсе: " + Url), 1u);

  TKUserSessionInfo S;
  S.RemoteSessionIDHexa8 = "0000abcd";
  // The caller reads no address; the log keeps it with the reason.
  const Json NoAnswer{{"Status", TKRestConnection::NoAnswerStatus}, {"Error", "Нет ответа от сервера провайдера"}};
  for (const Json& A : {Pas.Products()->Count(S), Pas.Security()->Login("ivanova", UserPassword, PINN),
                        Pas.Dinova()->SaveOrder(Json("{}"), S), Pas.Dinova()->GroupImage(3, S),
                        Pas.Dinova()->PrintForm(101, "PDF", "precheck", S)})
    EXPECT_EQ(A, NoAnswer);
  // "/Auth" twice: the header log-in and the user's.
  for (const auto& [Path, Times] : std::vector<std::pair<const char*, size_t>>{
           {"/Products/Count: ", 1}, {"/Auth: ", 2}, {"/Dinova/Order: ", 1}, {"/Dinova/GroupImage/3: ", 1}})
    EXPECT_EQ(Fx.LogCount("Нет ответа от сервера " + Url + Path), Times) << Path;
  // The status page shows no provider.
  Json Status = Pas.Status()->GetInfo(S);
  EXPECT_EQ(Status["Status"], 200);
  EXPECT_TRUE(Status["Result"]["ProviderInfo"].is_null()) << Status;
  ExpectNoSecret(Fx.LogText());
}
