// The provider side on loopback: one pipe line with a central Web API host (provider
// kind pipe) and a provider-side pipe client whose provider is the SQL kind on the test
// database. The client registers by itself; a Web API request on the central host for
// its PINN answers the database's rows. Also the callback's reading of query messages.
#include <gtest/gtest.h>

#include "pas/KWeb.PAS.PipeConn.h"
#include "pas/KWeb.PAS.h"
#include "platform/Format.h"
#include "server/KWeb.Server.PipeLine.h"
#include "server/KWeb.Server.PipeProvider.h"
#include "tests/server/ServerTestKit.h"
#include "tests/sql/ProviderDb.h"

namespace kweb {
namespace {

using test::BodyJson;

const std::string PINN = "7701234567770101001";  // the test database's company

class PipeProviderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Db = std::make_unique<test::TProviderDb>(DbDir);
    PipePort = test::FreePort();
    test::TServerFixture::TWebRow Central;
    Central.Port = std::to_string(test::FreePort());
    CentralID = Fx.AddPipe("Central", &Central, true, dbPipeConnection);
    auto Row = ReadPASettings(*Fx.Settings(), CentralID);
    Json R = Json::object();
    R["Port"] = std::to_string(PipePort);
    Fx.Settings()->Update(TSQLPASettings::Table().Name, Row->ID, R);

    test::TServerFixture::TWebRow Client;
    Client.Name = "Pipe-канал";
    Client.Connection = webPipeConnection;
    Client.Port = std::to_string(PipePort);
    ClientID = Fx.AddPipe("Client", &Client, true, dbSQLConnection);
    test::PointSettingsAt(*Fx.Settings(), *Db, ClientID);
  }
  void TearDown() override { Line.reset(); }

  Json Get(const std::string& Path) {
    return BodyJson(test::Call(*Line->Pipes()[0]->WebApiServer(), "/pipeapi/v1/" + Path));
  }

  test::TTempDir DbDir;
  std::unique_ptr<test::TProviderDb> Db;
  test::TServerFixture Fx;
  uint16_t PipePort = 0;
  int64_t CentralID = 0, ClientID = 0;
  std::unique_ptr<TKPipeLine> Line;
};

TEST_F(PipeProviderE2E, ProviderRegistersAndCentralWebApiAnswersItsRows) {
  Line = std::make_unique<TKPipeLine>(TKPipeLineOptions::On(Fx.Settings()));
  ASSERT_EQ(Line->Pipes().size(), 2u);
  ASSERT_TRUE(Line->Pipes()[1]->PipeClient());
  const TKPipeProvider& Provider = *Line->Pipes()[1]->PipeClient();
  ASSERT_TRUE(test::WaitFor([&] { return Provider.Online(); }, std::chrono::seconds(20))) << Fx.LogText();

  Json Info = Get("Providers/GetInfo?PINN=" + PINN);
  ASSERT_TRUE(Info["result"].is_array()) << Info;
  EXPECT_EQ(Info["result"][0]["INN"], "7701234567");

  Json A = Get("Auth?PINN=" + PINN + "&UserName=ivanova&Password=1234");
  ASSERT_TRUE(A.contains("Result")) << A;
  std::string Sig = A["Result"]["SessionIDHex"].get<std::string>();
  Json G = Get("Products/GetInfo?FROM=1&LIMIT=2&session_signature=" + Sig);
  ASSERT_TRUE(G["result"].is_array()) << G;
  ASSERT_EQ(G["result"].size(), 2u) << G;
  EXPECT_EQ(G["result"][0]["NAME"], "Мука пшеничная") << G;

  std::string Log = Fx.LogText();
  EXPECT_NE(Log.find("====  PIPE-клиент: Websocket server Online"), std::string::npos);
  EXPECT_NE(Log.find("====  PIPE-клиент Security Query: "), std::string::npos);
  EXPECT_EQ(Log.find("\"Password\":\"1234\""), std::string::npos);  // never in the log

  Line.reset();
  EXPECT_EQ(Fx.LogCount(Fmt("====  PIPE-клиент: Destroy TKPipeProvider Pipe#%", ClientID)), 1u);
}

// The central registry lives in memory: after the central side restarts, the provider
// finds its connection lost at the next time synchronisation and registers again.
TEST_F(PipeProviderE2E, ProviderRegistersAgainAfterCentralRestart) {
  auto Central = std::make_unique<TKPAS>(int32_t(CentralID), ctPipeConnection, Fx.Context());
  auto Registry = [&] { return dynamic_cast<TKPipeConnection*>(Central->Connection().get())->PipeServer(); };
  TKPipeProvider Provider(Fx.Context(), ClientID);
  ASSERT_TRUE(test::WaitFor([&] { return Registry()->ProvidersCount() == 1; }, std::chrono::seconds(20)));
  Central.reset();
  Central = std::make_unique<TKPAS>(int32_t(CentralID), ctPipeConnection, Fx.Context());
  EXPECT_EQ(Registry()->ProvidersCount(), 0);
  ASSERT_TRUE(test::WaitFor([&] { return Registry()->GetProviderInterface(PINN) != nullptr; }, std::chrono::seconds(60)))
      << Fx.LogText();
  TKUserSessionInfo S;
  S.PINN = PINN;
  Json St = Central->Status()->GetInfo(S);
  EXPECT_EQ(St["Result"]["ConnectionInfo"]["Name"], "Pipe-канал") << St;
  // The provider notices the loss either at a time synchronisation (and registers again on
  // the link it has) or when the link itself fails (and registers on a new one): either way
  // it has registered twice. The central side holds the registration before the provider
  // has written its line.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Fx.LogCount("====  PIPE-клиент registered Result: ") +
                   Fx.LogCount("====  PIPE-клиент: Registered after ") >=
               2;
      },
      std::chrono::seconds(10)))
      << Fx.LogText();
}

TEST_F(PipeProviderE2E, MissingRowsRaise) {
  EXPECT_THROW(
      {
        try {
          TKPipeProvider P(Fx.Context(), 777);
        } catch (const EPipeException& E) {
          EXPECT_STREQ(E.what(), "TSQLWebSettings Error for Pipe #777 ");
          throw;
        }
      },
      EPipeException);
  EXPECT_EQ(Fx.LogCount("====  PIPE-клиент: Destroy TKPipeProvider Pipe#777"), 1u);
}

TEST(PipeProviderRules, TimeoutAndRegisteredAnswer) {
  for (auto [In, Out] : std::vector<std::pair<int, int>>{{0, 20}, {-5, 20}, {20, 20}, {21, 21}, {90, 90}})
    EXPECT_EQ(TKPipeProvider::WebsocketTimeoutOf(In), Out) << In;
  EXPECT_TRUE(TKPipeProvider::IsRegistered(Json{{"status", 200}}));
  EXPECT_FALSE(TKPipeProvider::IsRegistered(Json{{"Status", 400}}));
  EXPECT_FALSE(TKPipeProvider::IsRegistered(Json::array({200})));
  EXPECT_FALSE(TKPipeProvider::IsRegistered(Json{{"Result", 200}}));
}

// The callback over a recording facade: which local operation each message reaches.
struct TRec : IPAS, IDinova, IPASSecurity, IPASStatus {
  std::vector<std::string> Calls;
  Json Rec(std::string C) {
    Calls.push_back(std::move(C));
    return Json{{"Status", 200}, {"Result", Calls.back()}};
  }
  TKPASConnectionPtr Connection() override { return nullptr; }
  std::shared_ptr<IDinova> Dinova() override { return {std::shared_ptr<IDinova>(), this}; }
  std::shared_ptr<IProduct> Products() override { return nullptr; }
  std::shared_ptr<IClient> Clients() override { return nullptr; }
  std::shared_ptr<IContact> Contacts() override { return nullptr; }
  std::shared_ptr<ISuggestion> Suggestions() override { return nullptr; }
  std::shared_ptr<IPASSecurity> Security() override { return {std::shared_ptr<IPASSecurity>(), this}; }
  std::shared_ptr<IPASProviders> Providers() override { return nullptr; }
  std::shared_ptr<IPASStatus> Status() override { return {std::shared_ptr<IPASStatus>(), this}; }
  Json GetInfo(const TKUserSessionInfo& S) override { return Json{{"Status", 403}, {"Error", S.PINN}}; }
  Json GetUserInfo(const TKUserSessionInfo&) override { return Rec("GetUserInfo"); }
  Json PostUserInfo(const TKUserSessionInfo&) override { return Rec("PostUserInfo"); }
  Json AddUserInfo(const TKUserSessionInfo&) override { return Rec("AddUserInfo"); }
  Json Login(const std::string& L, const std::string& P, const std::string& PINN) override {
    return Rec("Login(" + L + "," + P + "," + PINN + ")");
  }
  Json Logout(const TKUserSessionInfo&) override { return Rec("Logout"); }
  Json Halls(const TKUserSessionInfo& S) override { return Rec("Halls " + S.PINN); }
  Json Tables(int32_t A, const TKUserSessionInfo&) override { return Rec("Tables " + std::to_string(A)); }
  Json TableInfo(int32_t A, const TKUserSessionInfo&) override { return Rec("TableInfo " + std::to_string(A)); }
  Json Menu(const TKUserSessionInfo&) override { return Rec("Menu"); }
  Json Groups(int32_t A, int32_t F, const TKUserSessionInfo&) override { return Rec(Fmt("Groups % %", A, F)); }
  Json GroupInfo(int32_t A, const TKUserSessionInfo&) override { return Rec("GroupInfo"); }
  Json GroupImage(int32_t A, const TKUserSessionInfo&) override { return Json{{"Status", 200}, {"Result", "img" + std::to_string(A)}}; }
  Json Foods(int32_t A, int32_t F, const TKUserSessionInfo&) override { return Rec("Foods"); }
  Json FoodInfo(int32_t, const TKUserSessionInfo&) override { return Rec("FoodInfo"); }
  Json FoodList(const std::string& S, const TKUserSessionInfo&) override { return Rec("FoodList " + S); }
  Json FoodImage(int32_t, const TKUserSessionInfo&) override { return Json{{"Status", 200}, {"Result", nullptr}}; }
  Json FoodMods(int32_t, const TKUserSessionInfo&) override { return Rec("FoodMods"); }
  Json OrderGetHeadId(const TKUserSessionInfo&) override { return Rec("OrderGetHeadId"); }
  Json OrderById(int64_t A, const TKUserSessionInfo&) override { return Rec("OrderById " + std::to_string(A)); }
  Json OrdersByTableId(int32_t A, const TKUserSessionInfo&) override { return Rec("OrdersByTableId " + std::to_string(A)); }
  Json OrdersByUserId(const TKUserSessionInfo&) override { return Rec("OrdersByUserId"); }
  Json SaveOrder(const Json& O, const TKUserSessionInfo&) override { return Rec("SaveOrder " + JsonDump(O)); }
  Json PrintForm(int64_t A, const std::string& F, const std::string& T, const TKUserSessionInfo&) override {
    return Json{{"Status", 200}, {"Result", Fmt("% % %", A, F, T)}};
  }
  Json Smeni(int32_t F, int32_t L, const TKUserSessionInfo&) override { return Rec(Fmt("Smeni % %", F, L)); }
  Json RevenueReport(int32_t, int32_t, const TKUserSessionInfo&) override { return Rec("RevenueReport"); }
  Json DashboardReport(int32_t A, TDateTime T, const TKUserSessionInfo&) override { return Rec(Fmt("Dashboard % %", A, std::string(T == 0 ? "true" : "false"))); }
};

TEST(PipeCallback, MessagesReachTheirLocalOperations) {
  auto R = std::make_shared<TRec>();
  TKClientPipe C(R, "Канал");
  const Json NotSup = {{"Status", 405}, {"Error", MsgMethodNotSupported}};
  for (const char* Bad : {"", "null", "[]", "{\"Id\":1}", "{\"Method\":\"GroupImage\",\"Id\":1}"})
    EXPECT_EQ(C.Dinova(Bad), NotSup) << Bad;
  EXPECT_EQ(C.DinovaFile(""), "");
  EXPECT_EQ(C.DinovaFile(R"({"Method":"FoodImage"})"), "");

  struct TCase {
    std::string Query, Call;
  };
  std::vector<TCase> Cases = {
      {R"({"method":"halls","SessionInfo":"{\"PINN\":\"77\"}"})", "Halls 77"},
      {R"({"Method":"Order","Id":5,"TableId":3,"OrderInfo":"x"})", "OrderById 5"},
      {R"({"Method":"Order","Id":4294967301})", "OrderById 4294967301"},
      {R"({"Method":"Tables","Id":4294967301})", "Tables 5"},
      {R"({"Method":"Order","TableId":3})", "OrdersByTableId 3"},
      {R"({"Method":"Order","OrderInfo":"{\"a\":1}"})", R"(SaveOrder "{\"a\":1}")"},
      {R"({"Method":"Smeni"})", "Smeni 1 10"},
      {R"({"Method":"DashboardReport","Id":2,"OnTime":"not a date"})", "Dashboard 2 true"},
  };
  for (const auto& K : Cases) EXPECT_EQ(C.Dinova(K.Query), (Json{{"Status", 200}, {"Result", K.Call}})) << K.Query;
  EXPECT_EQ(C.Dinova(R"({"Method":"Order","Id":0,"TableId":0})"), NotSup);
  Json Bad = C.Dinova(R"({"Method":"Halls","Limit":"abc"})");
  EXPECT_EQ(Bad["Status"], 400);

  EXPECT_EQ(C.Security(R"({"Method":"Login","Login":"ivanova","Password":"1234","PINN":"9"})"),
            (Json{{"Status", 200}, {"Result", "Login(ivanova,1234,)"}}));
  Json St = C.Status(R"({"METHOD":"GETINFO"})");
  EXPECT_EQ(St, (Json{{"Status", 200},
                      {"Result",
                       {{"ConnectionInfo", {{"Name", "Канал"}, {"Type", "Pipe connection"}, {"Driver", "pipe"}}},
                        {"ProviderInfo", nullptr}}}}));
  EXPECT_EQ(C.Providers(R"({"Method":"GetDemoUsers"})"), NotSup);

  EXPECT_EQ(C.DinovaFile(R"({"Method":"GroupImage","Id":4294967303})"), "img7");
  EXPECT_EQ(C.DinovaFile(R"({"Method":"FoodImage","Id":1})"), "");
  EXPECT_EQ(C.DinovaFile(R"({"Method":"PrintForm","Id":4294967301})"), "4294967301 TXT default");
  EXPECT_EQ(C.DinovaFile(R"({"Method":"Other","Id":1})"), "");
}

}  // namespace
}  // namespace kweb
