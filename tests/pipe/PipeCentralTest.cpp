// The central side of the pipe on loopback: a Web API host whose provider kind is the
// pipe, a provider installation stood in for by a pipe client that registers and answers
// its callback, and requests through the Web API that go through the pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pas/KWeb.PAS.Pipe.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Format.h"
#include "platform/Pipe.h"
#include "server/KWeb.Server.PipeLine.h"
#include "tests/server/ServerTestKit.h"

namespace kweb {
namespace {

using test::BodyJson;

const std::string INN = "7701234567", KPP = "770101001", PINN = INN + KPP;

Json ProviderInfo(const std::string& Inn = INN, const Json& IsDemo = 0) {
  return Json{{"Status", 200},
              {"Result", Json::array({Json{{"INN", Inn}, {"KPP", KPP}, {"NAME", "Лес"}, {"FULLNAME", "ООО Лес"},
                                          {"ISDEMO", IsDemo}}})},
              {"OS", "Linux"},
              {"Version", "2.0.1"}};
}

// A provider installation: answers its callback from fixed rows and records the queries.
struct TFakeProvider {
  std::mutex M;
  std::vector<std::pair<std::string, std::string>> Queries;  // operation, query text
  std::atomic<int> DelayMs{0};
  std::unique_ptr<TPipeClient> Client;
  Json Callback;

  explicit TFakeProvider(uint16_t Port, const char* Key = PipeEncryptionKey) {
    Client = std::make_unique<TPipeClient>("127.0.0.1", std::to_string(Port), Key, [this](const TPipeCall& C) -> Json {
      std::string Q = C.Args.at(0).get<std::string>();
      {
        std::lock_guard<std::mutex> L(M);
        Queries.emplace_back(C.Operation, Q);
      }
      if (DelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs.load()));
      Json J = Json::parse(Q);
      if (C.Operation == "Security" && J["Method"] == "Login")
        return Json{{"Status", 200}, {"Result", Json::array({{{"UID", 5}, {"UNAME", "Иванова"}}})}};
      if (C.Operation == "Products" && J["Method"] == "GetInfo")
        return Json{{"Status", 200}, {"Result", Json::array({{{"ID", 1}, {"NAME", "Хлеб"}}})}};
      return Json{{"Status", 405}, {"Error", MsgMethodNotSupported}};
    });
  }
  Json Register(const Json& Info) {
    if (Callback.is_null()) Callback = Client->NewCallback("IPipeClient");
    return Client->Call("IPipeServer", "RegisterProvider", Json::array({Info, Callback}));
  }
  size_t QueryCount() {
    std::lock_guard<std::mutex> L(M);
    return Queries.size();
  }
};

class PipeCentral : public ::testing::Test {
 protected:
  void SetUp() override {
    PipePort = test::FreePort();
    test::TServerFixture::TWebRow W;
    W.Port = std::to_string(test::FreePort());
    int64_t Id = Fx.AddPipe("Central", &W, true, dbPipeConnection);
    auto Row = ReadPASettings(*Fx.Settings(), Id);
    Row->Port = std::to_string(PipePort);
    Json R = Row->ToRow();
    R.erase("ID");
    Fx.Settings()->Update(TSQLPASettings::Table().Name, Row->ID, R);
    // Calls to providers give up sooner than the program's.
    TKPipeLineOptions Options = TKPipeLineOptions::On(Fx.Settings());
    Options.PipeAnswerTimeoutMs = 1500;
    Options.PipeAcquireTimeoutMs = 1500;
    Line = std::make_unique<TKPipeLine>(Options);
    ASSERT_EQ(Line->Pipes().size(), 1u);
    Server = Line->Pipes()[0]->WebApiServer();
    ASSERT_NE(Server, nullptr);
  }
  void TearDown() override {
    Line.reset();
    TKPipeServer::VanishedGraceMs() = 10 * 60 * 1000;
  }
  Json Get(const std::string& Path) { return BodyJson(test::Call(*Server, "/pipeapi/v1/" + Path)); }
  TKPipeServer& Registry() {
    auto* C = dynamic_cast<TKPipeConnection*>(Server->PASClient()->Connection().get());
    return *C->PipeServer();
  }

  test::TServerFixture Fx;
  uint16_t PipePort = 0;
  std::unique_ptr<TKPipeLine> Line;
  TKWebApiServer* Server = nullptr;
};

TEST_F(PipeCentral, RegisteredProviderAnswersWebApiThroughThePipe) {
  TFakeProvider P(PipePort);
  ASSERT_EQ(P.Client->Upgrade(), "");
  EXPECT_EQ(P.Register(ProviderInfo()), (Json{{"Status", 200}, {"Result", "Провайдер успешно зарегистрирован."}}));
  auto Rows = Registry().ProviderRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].PINN, PINN);
  EXPECT_EQ(Rows[0].Name, "Лес");
  EXPECT_EQ(Rows[0].RemoteIP, "127.0.0.1");
  EXPECT_EQ(Rows[0].OsVersion, "Linux");
  EXPECT_EQ(Rows[0].WebVersion, "2.0.1");
  EXPECT_FALSE(Rows[0].IsDemo);
  Json Info = Get("Providers/GetInfo?PINN=" + PINN);
  EXPECT_EQ(Info["result"][0]["PINN"], PINN) << Info;

  // Log-in goes to the provider's security callback, routed by the PINN argument.
  Json A = Get("Auth?PINN=" + PINN + "&UserName=ivanova&Password=1234");
  ASSERT_TRUE(A.contains("Result")) << A;
  std::string Sig = A["Result"]["SessionIDHex"].get<std::string>();
  Json G = Get("Products/GetInfo?FROM=1&LIMIT=10&session_signature=" + Sig);
  EXPECT_EQ(G["result"][0]["NAME"], "Хлеб") << G;

  std::lock_guard<std::mutex> L(P.M);
  ASSERT_EQ(P.Queries.size(), 2u);
  EXPECT_EQ(P.Queries[0].first, "Security");
  EXPECT_EQ(P.Queries[0].second, R"({"Method":"Login","Login":"ivanova","Password":"1234"})");
  EXPECT_EQ(P.Queries[1].first, "Products");
  Json Q = Json::parse(P.Queries[1].second);
  EXPECT_EQ(JsonDump(Q).substr(0, 38), R"({"Method":"GetInfo","From":1,"Limit":1)");
  ASSERT_TRUE(Q["SessionInfo"].is_string());
  EXPECT_EQ(Json::parse(Q["SessionInfo"].get<std::string>())["PINN"], PINN);
}

TEST_F(PipeCentral, UnregisteredPinnAnswers401) {
  Json A = Get("Auth?PINN=123&UserName=ivanova&Password=1234");
  EXPECT_NE(JsonDump(A).find("Провайдер {123} не зарегистрирован на сервере"), std::string::npos) << A;
  auto Pas = Server->PASClient();
  EXPECT_EQ(Pas->Security()->Login("u", "p", ""),
            (Json{{"Status", 401}, {"Error", "Провайдер {} не зарегистрирован на сервере"}}));
}

TEST_F(PipeCentral, SilentProviderAnswers408) {
  // The pipe line's time-outs reach the channel's connection.
  EXPECT_EQ(Fx.LogCount(Fmt("====  PIPE-сервер: Create Pipe connection on the Port %, Answer timeout = 1500ms",
                            PipePort)),
            1u);
  TFakeProvider P(PipePort);
  ASSERT_EQ(P.Client->Upgrade(), "");
  ASSERT_EQ(P.Register(ProviderInfo())["Status"], 200);
  P.DelayMs = 3000;  // longer than the answer time-out
  TKUserSessionInfo S;
  S.PINN = PINN;
  EXPECT_EQ(Server->PASClient()->Products()->Count(S),
            (Json{{"Status", 408}, {"Error", "Превышен интервал ожидания ответа от провайдера {" + PINN + "}"}}));
  EXPECT_GE(Fx.LogCount("PIPE-сервер Query Timeout= "), 1u);
}

// A provider that vanishes without a release notice (killed, network cut) does not
// answer: 408 at once, not "not registered"; its row goes after the grace time.
TEST_F(PipeCentral, VanishedProviderAnswers408ThenIsUnregistered) {
  TKPipeServer::VanishedGraceMs() = 2000;
  {
    TFakeProvider P(PipePort);
    ASSERT_EQ(P.Client->Upgrade(), "");
    ASSERT_EQ(P.Register(ProviderInfo())["Status"], 200);
    EXPECT_EQ(Registry().ProvidersCount(), 1);
  }
  TKUserSessionInfo S;
  S.PINN = PINN;
  const Json Timeout = {{"Status", 408}, {"Error", "Превышен интервал ожидания ответа от провайдера {" + PINN + "}"}};
  auto Started = std::chrono::steady_clock::now();
  EXPECT_EQ(Server->PASClient()->Products()->Count(S), Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::milliseconds(1400));  // not the answer time
  ASSERT_TRUE(test::WaitFor([&] { return Registry().ProvidersCount() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(Registry().GetProviderInterface(PINN), nullptr);
}

// A provider that says goodbye is unregistered at once.
TEST_F(PipeCentral, ReleasedProviderIsUnregistered) {
  TFakeProvider P(PipePort);
  ASSERT_EQ(P.Client->Upgrade(), "");
  ASSERT_EQ(P.Register(ProviderInfo())["Status"], 200);
  P.Client->ReleaseCallback(P.Callback["$cb"].get<int64_t>(), "IPipeClient");
  P.Client->Close();
  ASSERT_TRUE(test::WaitFor([&] { return Registry().ProvidersCount() == 0; }, std::chrono::seconds(10)));
}

TEST_F(PipeCentral, WrongKeyCannotRegister) {
  TFakeProvider P(PipePort, "{00000000-0000-0000-0000-000000000000}");
  P.Client->Upgrade();
  EXPECT_THROW(P.Register(ProviderInfo()), EPipeCallError);
  EXPECT_EQ(Registry().ProvidersCount(), 0);
}

TEST(PipeConnection, MissingRowPortInUseAndWhatItDoesNotOffer) {
  test::TServerFixture Fx;
  try {
    TKPipeConnection C(7, Fx.Settings());
    ADD_FAILURE() << "no exception";
  } catch (const EPipeException& E) {
    EXPECT_STREQ(E.what(), "Pipe #7 not found");
  }
  // The destroy line is written with the port still empty.
  EXPECT_EQ(Fx.LogCount("====  PIPE-сервер: Destroy Pipe connection on the Port \n"), 1u);

  test::TServerFixture::TWebRow W;
  W.Port = std::to_string(test::FreePort());
  int64_t Id = Fx.AddPipe("Central", &W, true, dbPipeConnection);
  const uint16_t Port = test::FreePort();
  Fx.Settings()->Update(TSQLPASettings::Table().Name, ReadPASettings(*Fx.Settings(), Id)->ID,
                        Json{{"Port", std::to_string(Port)}});
  TKPipeConnection C(Id, Fx.Settings());
  EXPECT_EQ(C.ListeningPort(), Port);
  EXPECT_EQ(Fx.LogCount(Fmt("====  PIPE-сервер: Create Pipe connection on the Port %, Answer timeout = 10000ms", Port)),
            1u);
  EXPECT_EQ(C.GetConnectionInfo(), (Json{{"Name", "PipeClient"}, {"Type", "Pipe"}}));
  EXPECT_ANY_THROW(C.GetQuery("SELECT 1"));
  EXPECT_ANY_THROW(TKPipeConnection Second(Id, Fx.Settings()));  // the port is taken
  EXPECT_EQ(Fx.LogCount("====  PIPE-сервер: Destroy TKPipeServer"), 1u);
}

// The registration document's checks and answers, straight on the registry.
TEST(PipeRegistry, ChecksAndAnswers) {
  struct TCase {
    Json Info;
    Json Answer;
  };
  auto With = [](std::function<void(Json&)> F) {
    Json I = ProviderInfo();
    F(I);
    return I;
  };
  const std::string Unknown = "Неизвестная ошибка при регистрации провайдера!";
  std::vector<TCase> Cases = {
      {Json::array(), {{"Status", 400}, {"Error", Unknown}}},
      {Json{{"Status", 403}, {"Error", "Ошибка доступа к СУБД провайдера!"}},
       {{"Status", 403}, {"Error", "Ошибка доступа к СУБД провайдера!"}}},
      {With([](Json& I) { I.erase("Status"); }), {{"Status", 400}, {"Error", Unknown}}},
      {With([](Json& I) { I["Result"] = Json::array(); }), {{"Status", 400}, {"Error", Unknown}}},
      {ProviderInfo("1234567"), {{"Status", 400}, {"Error", "Не задан ИНН Провайдера учёта!"}}},
      {With([](Json& I) { I["Result"][0]["NAME"] = "AB"; }),
       {{"Status", 400}, {"Error", "Название провайдера слишком короткое!"}}},
      {With([](Json& I) { I["Result"][0]["FULLNAME"] = "ABCD"; }),
       {{"Status", 400}, {"Error", "Юридическое наименование провайдера слишком короткое!"}}},
  };
  TKPipeServer S;
  auto Cb = std::shared_ptr<IPipeClient>(nullptr);
  struct TNullClient : IPipeClient {
    Json Status(const std::string&) override { return {}; }
    Json Security(const std::string&) override { return {}; }
    Json Providers(const std::string&) override { return {}; }
    Json Dinova(const std::string&) override { return {}; }
    RawByteString DinovaFile(const std::string&) override { return {}; }
    Json Products(const std::string&) override { return {}; }
    Json Clients(const std::string&) override { return {}; }
    Json Contacts(const std::string&) override { return {}; }
  };
  auto C1 = std::make_shared<TNullClient>(), C2 = std::make_shared<TNullClient>();
  for (const auto& C : Cases) EXPECT_EQ(S.RegisterProvider(C.Info, C1), C.Answer) << C.Info;
  EXPECT_EQ(S.ProvidersCount(), 0);

  // Object instead of array, no OS/Version, no KPP; ISDEMO forms.
  Json NoKpp = ProviderInfo("12345678");
  NoKpp["Result"] = NoKpp["Result"][0];
  NoKpp["Result"].erase("KPP");
  NoKpp["Result"]["ISDEMO"] = "TrUe";
  NoKpp.erase("OS");
  NoKpp.erase("Version");
  EXPECT_EQ(S.RegisterProvider(NoKpp, C1)["Status"], 200);
  auto Rows = S.ProviderRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].PINN, "12345678");
  EXPECT_TRUE(Rows[0].IsDemo);
  EXPECT_EQ(Rows[0].OsVersion, "Windows");
  EXPECT_EQ(Rows[0].WebVersion, "Old");

  // Known key with a new callback: one row, pointing at the new callback.
  EXPECT_EQ(S.RegisterProvider(ProviderInfo(INN, 2), C1)["Result"], "Провайдер успешно зарегистрирован.");
  // C1 now speaks for INN+KPP only: its earlier key's row is gone.
  EXPECT_EQ(S.ProvidersCount(), 1);
  EXPECT_EQ(S.RegisterProvider(ProviderInfo(INN, true), C2)["Result"],
            "Повторная регистрация провайдера прошла успешно!");
  EXPECT_EQ(S.ProvidersCount(), 1);
  EXPECT_EQ(S.GetProviderInterface(PINN), C2);
  EXPECT_TRUE(S.ProviderRows()[0].IsDemo);
  S.CallbackReleased(C1, "IPipeClient");  // the old callback: nothing changes
  EXPECT_EQ(S.ProvidersCount(), 1);
  S.CallbackReleased(C2, "IOther");
  EXPECT_EQ(S.ProvidersCount(), 1);
  S.CallbackReleased(C2, "IPipeClient");
  EXPECT_EQ(S.ProvidersCount(), 0);
  EXPECT_EQ(S.GetProviderInterface(PINN), nullptr);
  EXPECT_EQ(S.CheckPipeConnection(""), "");
}

TEST(PipeMessages, DateTimeText) {
  EXPECT_EQ(PipeDateTimeText(0), "");
  EXPECT_EQ(PipeDateTimeText(DateTimePack({2024, 3, 5, 0, 0, 0})), "2024-03-05");
  EXPECT_EQ(PipeDateTimeText(DateTimePack({2024, 3, 5, 7, 8, 9})), "2024-03-05T07:08:09");
  EXPECT_EQ(PipeDateTimeText(0.5), "T12:00:00");
}

}  // namespace
}  // namespace kweb
