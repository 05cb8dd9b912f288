// The real binary as a provider installation: its channel of role webPipeConnection, with
// the SQL kind on the provider test database, registers with a central pipe line run in
// this process; a central Web API request for its PINN answers the database's rows.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Orm.h"
#include "server/KWeb.Server.PipeLine.h"
#include "tests/app/AppTestKit.h"
#include "tests/pipe/PipeRig.h"
#include "tests/pipe/PipeTestKit.h"
#include "tests/server/ServerTestKit.h"
#include "tests/sql/ProviderDb.h"

namespace kweb {
namespace {

using namespace std::chrono_literals;
const std::string PINN = "7701234567770101001";
constexpr const char* UserPassword = "Pipe-Secret-3391";  // ivanova's, set before the start

// A central installation in this process: a Web API channel whose provider connection
// is the pipe, on a port of its own.
struct TCentral {
  test::TServerFixture Fx;
  uint16_t PipePort = test::FreePort();
  std::unique_ptr<TKPipeLine> Line;
  // CallTimeoutMs: how long the central waits for a provider's callback and answer.
  explicit TCentral(int CallTimeoutMs = PipeCallbackTimeoutMs) {
    test::TServerFixture::TWebRow Central;
    Central.Port = std::to_string(test::FreePort());
    int64_t CentralID = Fx.AddPipe("Central", &Central, true, dbPipeConnection);
    Fx.Settings()->Update(TSQLPASettings::Table().Name, ReadPASettings(*Fx.Settings(), CentralID)->ID,
                          Json{{"Port", std::to_string(PipePort)}});
    TKPipeLineOptions Options = TKPipeLineOptions::On(Fx.Settings());
    Options.PipeAcquireTimeoutMs = CallTimeoutMs;
    Options.PipeAnswerTimeoutMs = CallTimeoutMs;
    Line = std::make_unique<TKPipeLine>(Options);
  }
  TKWebApiServer& Web() { return *Line->Pipes()[0]->WebApiServer(); }
  TKPipeConnection* Conn() { return dynamic_cast<TKPipeConnection*>(Web().PASClient()->Connection().get()); }
};

// Waits until the provider binary has registered with the central (or has ended).
bool Registered(test::TChild& Server, TKPipeConnection& Conn) {
  return test::WaitFor([&] { return !Server.Running() || Conn.PipeServer()->GetProviderInterface(PINN) != nullptr; },
                       30s) &&
         Server.Running();
}

// The provider test database, a central in this process, and the real binary as its
// provider.
class PipeBinary : public ::testing::Test {
 protected:
  test::TTempDir DbDir;
  test::TProviderDb Db{DbDir};
  std::unique_ptr<TCentral> Central;
  test::TAppFolder App;
  std::unique_ptr<test::TChild> Server;
  TKPipeConnection* Conn = nullptr;

  // The central with its call time-out, then the provider, until it has registered.
  void StartBoth(int CallTimeoutMs = PipeCallbackTimeoutMs) {
    Central = std::make_unique<TCentral>(CallTimeoutMs);
    Conn = Central->Conn();
    ASSERT_NE(Conn, nullptr);
    Server = test::StartProvider(App, Central->PipePort, Db);
    ASSERT_TRUE(Registered(*Server, *Conn)) << App.Output() << App.LogText();
  }
  TKWebApiServer& Web() { return Central->Web(); }
  // Ends the provider as its console is ended, a line on its input; it exits with 0.
  void EndProvider() {
    Server->Send("\n");
    auto Code = Server->Wait(60s);
    if (!Code) Server->Signal(SIGKILL);
    EXPECT_EQ(Code, std::optional<int>(0)) << App.Output();
  }
};

TEST_F(PipeBinary, ProviderInstallationAnswersThroughCentral) {
  Db.Isql(std::string("UPDATE USERS SET LOGONPASSWORD = '") + UserPassword + "' WHERE UID = 7; COMMIT;");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  auto Rows = Conn->PipeServer()->ProviderRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].RemoteIP, "127.0.0.1");
  EXPECT_EQ(Rows[0].Name, "Ресторан «Берёзка»");

  Json A =
      test::BodyJson(test::Call(Web(), "/pipeapi/v1/Auth?PINN=" + PINN + "&UserName=ivanova&Password=" + UserPassword));
  ASSERT_TRUE(A.contains("Result")) << A;
  std::string Sig = A["Result"]["SessionIDHex"].get<std::string>();
  Json G = test::BodyJson(test::Call(Web(), "/pipeapi/v1/Products/GetInfo?FROM=1&LIMIT=3&session_signature=" + Sig));
  ASSERT_TRUE(G["result"].is_array()) << G;
  ASSERT_EQ(G["result"].size(), 3u) << G;
  EXPECT_EQ(G["result"][0]["NAME"], "Мука пшеничная");

  EndProvider();
  std::string Log = App.LogText();
  EXPECT_NE(Log.find("====  PIPE-клиент: Websocket server Online"), std::string::npos) << Log;
  EXPECT_NE(Log.find("====  PIPE-клиент: Destroy TKPipeProvider Pipe#1"), std::string::npos);
  EXPECT_EQ(Log.find(UserPassword), std::string::npos);
  EXPECT_EQ(Log.find(test::TAppFolder::ProviderPassword), std::string::npos);
  // The provider's connection ended: its registration is gone.
  EXPECT_TRUE(test::WaitFor([&] { return Conn->PipeServer()->ProvidersCount() == 0; }, 15s));
}

// A provider stopped while a call was on its way gets the call after the central answered
// 408: it drops the call instead of carrying it out behind the caller's back.
TEST_F(PipeBinary, CallThatArrivesPastItsDeadlineIsDropped) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(1500));
  TKUserSessionInfo S;
  S.PINN = PINN;
  // Answered (the provider's own code, whatever it is) while running: the path works.
  auto Answers = [&] { return Web().PASClient()->Products()->Count(S).value("Status", 0) != 408; };
  EXPECT_TRUE(Answers());

  Server->Signal(SIGSTOP);
  // The call must find the provider stopped, not still finishing its last time slice.
  ASSERT_TRUE(Server->WaitStopped(5s));
  Json A = Web().PASClient()->Clients()->GetInfoByName("Dropped-4242", 1, 5, S);
  EXPECT_EQ(A.value("Status", 0), 408) << A;
  std::this_thread::sleep_for(1500ms);
  Server->Signal(SIGCONT);
  EXPECT_TRUE(test::WaitFor([&] { return App.LogText().find("past its deadline") != std::string::npos; }, 15s))
      << App.LogText();
  EXPECT_EQ(App.LogText().find("Dropped-4242"), std::string::npos);  // never served
  // The provider goes on answering.
  EXPECT_TRUE(test::WaitFor(Answers, 20s));

  EndProvider();
}

// With the real time budgets: a provider that froze a second after its last frame holds
// the call the central sent it. The central answers that call 408 only once the deadline
// it announced has passed (the silent connection is not cut under a call still waiting),
// so the provider, resumed right after the 408, never carries the call out.
TEST_F(PipeBinary, CallAnswered408IsNeverCarriedOutLater) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  TKUserSessionInfo S;
  S.PINN = PINN;
  auto Answers = [&] { return Web().PASClient()->Products()->Count(S).value("Status", 0) != 408; };
  ASSERT_TRUE(Answers());  // the provider's last frame before it freezes
  std::this_thread::sleep_for(1s);
  Server->Signal(SIGSTOP);
  ASSERT_TRUE(Server->WaitStopped(5s));
  Json A = Web().PASClient()->Clients()->GetInfoByName("Late-5151", 1, 5, S);
  Server->Signal(SIGCONT);
  EXPECT_EQ(A.value("Status", 0), 408) << A;
  // The provider reads the call after it resumed, and goes on answering.
  EXPECT_TRUE(test::WaitFor(Answers, 60s));
  EndProvider();
  EXPECT_EQ(App.LogText().find("Late-5151"), std::string::npos) << "the call answered 408 was carried out";
}

// 2,000 keyless websockets held open (and opened again as the central closes them) from
// four addresses do not keep a provider out: it registers and answers within seconds.
TEST(PipeFlood, KeylessConnectionsDoNotLockProvidersOut) {
  test::TAppFolder CentralApp;
  const uint16_t WebPort = test::FreePort(), PipePort = test::FreePort();
  auto Central = CentralApp.StartCentral(WebPort, PipePort);
  auto StatusOf = [&] { return test::RawGet(WebPort, "/pipeapi/v1/Status?PINN=" + PINN); };
  ASSERT_TRUE(test::WaitFor([&] { return StatusOf().find("PipeError") != std::string::npos; }, 30s))
      << CentralApp.Output();

  test::TKeylessFlood Flood(PipePort, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 2000);
  ASSERT_TRUE(test::WaitFor([&] { return Flood.Opened() >= 2000; }, 60s)) << Flood.Opened();

  test::TTempDir DbDir;
  test::TProviderDb Db{DbDir};
  test::TAppFolder App;
  auto Provider = StartProvider(App, PipePort, Db);
  ASSERT_TRUE(test::WaitFor(
      [&] { return App.Output().find("PIPE-клиент start connecting") != std::string::npos || !Provider->Running(); },
      60s));
  const auto Connecting = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::WaitFor([&] { return StatusOf().find("\"Driver\":\"pipe\"") != std::string::npos; }, 30s))
      << StatusOf() << CentralApp.LogText();
  const auto Took = std::chrono::steady_clock::now() - Connecting;
  // Alone it takes about a second; the bound leaves room for a machine busy with others.
  std::cout << "registered and answering " << std::chrono::duration_cast<std::chrono::milliseconds>(Took).count()
            << " ms after it began to connect\n";
  EXPECT_LT(Took, 10s);
  EXPECT_GT(Flood.Reopened(), 0u);  // the flood went on while the provider came in
  Flood.Stop();

  Provider->Send("\n");
  if (!Provider->Wait(60s)) Provider->Signal(SIGKILL);
  Central->Send("\n");
  if (!Central->Wait(60s)) Central->Signal(SIGKILL);
}

}  // namespace
}  // namespace kweb
