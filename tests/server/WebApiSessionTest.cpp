// Log-in, sessions and session users of a Web API server, called in process with a
// provider stand-in (any caller address can be given this way).
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Format.h"
#include "server/KWeb.Server.PipeLine.h"
#include "tests/server/ServerTestKit.h"

namespace kweb::test {
namespace {

constexpr const char* Root = "pipeapi/v1";

Json UserObject() {
  return Json{{"ID", 5},           {"UID", 7},          {"UNAME", "Иван"},
              {"LOGONNAME", "ivan"}, {"GROUPNAME", "Кассиры"}, {"PHONE", "+7 900"},
              {"EMAIL", "i@x.ru"},  {"SessionID", "1234"}, {"SessionCreated", "yesterday"}};
}

class WebApiSession : public ::testing::Test {
 protected:
  void SetUp() override {
    Pas = std::make_shared<TStubPAS>();
    Pas->OnLogin = [](const std::string&, const std::string&, const std::string&) {
      return ResultEnvelope(Json::array({UserObject(), Json{{"UID", 99}}}));
    };
    Pas->OnStatus = [](const TKUserSessionInfo&) { return ResultEnvelope(Json{{"ConnectionInfo", "stub"}}); };
    TServerFixture::TWebRow W;
    W.Port = "1";
    W.User = "super";
    W.Password = "s3cret";
    PipeID = Fx.AddPipe("Pipe #1", &W);
    Server = MakeServer(Pas);
  }

  std::unique_ptr<TKWebApiServer> MakeServer(std::shared_ptr<IPAS> Facade) {
    TKWebApiServerOptions O;
    O.Settings = Fx.Settings();
    O.Folder = Fx.Folder();
    O.CreatePAS = [Facade](const TSQLPASettings&) { return Facade; };
    auto S = std::make_unique<TKWebApiServer>(PipeID, TRestModel{Root}, O);
    TKPipeChannel::SetupWebApiServer(*S, 0);
    S->SetClock([this] { return NowMs.load(); });
    return S;
  }

  THttpResponse Login(const std::string& Query, const std::string& Ip = "127.0.0.1") {
    return Call(*Server, std::string("/") + Root + "/Auth?" + Query, Ip);
  }
  // The session number of a successful log-in answer.
  static uint32_t SessionOf(const THttpResponse& R) {
    Json J = BodyJson(R);
    const Json& U = J.contains("Result") ? J["Result"] : J;
    return U.value("SessionID", uint32_t(0));
  }
  THttpResponse WithSession(const std::string& Path, uint32_t Session, const std::string& Ip = "127.0.0.1") {
    std::string Sep = Path.find('?') == std::string::npos ? "?" : "&";
    return Call(*Server, std::string("/") + Root + "/" + Path + Sep + "session_signature=" + Hex8(Session), Ip);
  }

  TServerFixture Fx;
  std::shared_ptr<TStubPAS> Pas;
  int64_t PipeID = 0;
  std::atomic<int64_t> NowMs{1'000'000};
  std::unique_ptr<TKWebApiServer> Server;
};

TEST_F(WebApiSession, LoginAnswersTheProvidersFirstUserWithTheNewSession) {
  THttpResponse R = Login("pinn=7701&USERNAME=ivan&password=p%40ss");
  ASSERT_EQ(R.Status, 200) << R.Body;
  EXPECT_EQ(R.Header("Content-Type"), JsonContentType);
  Json J = BodyJson(R);
  ASSERT_TRUE(J.contains("Result")) << R.Body;
  const Json& U = J["Result"];
  // The provider's object less its own session members, then this server's session.
  std::vector<std::string> Keys;
  for (auto It = U.begin(); It != U.end(); ++It) Keys.push_back(It.key());
  EXPECT_EQ(Keys, (std::vector<std::string>{"ID", "UID", "UNAME", "LOGONNAME", "GROUPNAME", "PHONE", "EMAIL",
                                            "SessionID", "SessionIDHex"}));
  uint32_t Sid = U["SessionID"].get<uint32_t>();
  EXPECT_NE(Sid, 0u);
  EXPECT_EQ(U["SessionIDHex"], Hex8(Sid));

  ASSERT_EQ(Pas->Logins.size(), 1u);
  EXPECT_EQ(Pas->Logins[0], (std::vector<std::string>{"ivan", "p@ss", "7701"}));

  // The session user row: the record every contract operation gets.
  Json St = BodyJson(WithSession("Status", Sid));
  ASSERT_EQ(Pas->StatusCalls.size(), 1u);
  const TKUserSessionInfo& S = Pas->StatusCalls[0];
  EXPECT_GE(S.UserID, 1);
  EXPECT_EQ(S.UserName, "ivan");
  EXPECT_EQ(S.PINN, "7701");
  EXPECT_EQ(S.RemoteSessionID, 1234u);
  EXPECT_EQ(S.RemoteSessionIDHexa8, "000004d2");
  EXPECT_EQ(S.UserInfo.UID, 7);  // "UID" comes after "ID"
  EXPECT_EQ(S.UserInfo.UName, "Иван");
  EXPECT_EQ(S.UserInfo.LogonName, "ivan");
  EXPECT_EQ(S.UserInfo.GroupName, "Кассиры");
  EXPECT_EQ(S.UserInfo.Phone, "+7 900");
  EXPECT_EQ(S.UserInfo.Email, "i@x.ru");
  EXPECT_TRUE(S.UserInfo.LogonPassword.empty());
  EXPECT_NE(S.SessionCreated, 0);
  EXPECT_TRUE(St["result"].contains("SessionCreated")) << St.dump();
  EXPECT_TRUE(St["result"].contains("SessionUpdated")) << St.dump();
  EXPECT_EQ(Fx.LogCount(Fmt("] NEW SESSION: ID=% Name \"ivan\" PINN \"7701\" SessionID \"***\"", S.UserID)), 1u);
  // The session number is a credential: never in the log.
  EXPECT_EQ(Fx.LogCount(std::to_string(Sid)), 0u);
  EXPECT_EQ(Fx.LogCount(Hex8(Sid)), 0u);
}

TEST_F(WebApiSession, FormatTextAnswersTheBareUserObject) {
  THttpResponse R = Login("PINN=1&UserName=ivan&Password=x&FORMAT=TEXT");
  ASSERT_EQ(R.Status, 200) << R.Body;
  Json U = BodyJson(R);
  EXPECT_FALSE(U.contains("Result"));
  EXPECT_EQ(U["UNAME"], "Иван");
  EXPECT_EQ(U["SessionIDHex"], Hex8(U["SessionID"].get<uint32_t>()));
}

TEST_F(WebApiSession, RepeatedLoginReturnsTheLiveSessionAndAnotherAddressGetsItsOwn) {
  uint32_t First = SessionOf(Login("PINN=1&UserName=ivan&Password=x", "10.0.0.1"));
  ASSERT_NE(First, 0u);
  // The logon name is matched without regard to case.
  THttpResponse Again = Login("PINN=1&UserName=IVAN&Password=x", "10.0.0.1");
  ASSERT_EQ(Again.Status, 200) << Again.Body;
  Json U = BodyJson(Again)["Result"];
  EXPECT_EQ(U["SessionID"].get<uint32_t>(), First);
  EXPECT_EQ(U["SessionIDHex"], Hex8(First));
  ASSERT_TRUE(U.contains("SessionCreated"));
  EXPECT_EQ(U["SessionCreated"].get<std::string>().size(), 19u) << U.dump();  // 2023-02-04T13:05:09
  EXPECT_EQ(Server->UserCount(), 1u);
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer.FOnAuthenticationFailed! ======="), 1u);
  EXPECT_EQ(Fx.LogCount("] Auth: CURRENT SESSION: ID="), 1u);

  uint32_t Other = SessionOf(Login("PINN=1&UserName=ivan&Password=x", "10.0.0.2"));
  EXPECT_NE(Other, 0u);
  EXPECT_NE(Other, First);
  uint32_t OtherPinn = SessionOf(Login("PINN=2&UserName=ivan&Password=x", "10.0.0.1"));
  EXPECT_NE(OtherPinn, 0u);
  EXPECT_NE(OtherPinn, First);
  EXPECT_EQ(Server->UserCount(), 3u);
  // The provider checks the password every time, the repeated log-in included.
  EXPECT_EQ(Pas->Logins.size(), 4u);
}

TEST_F(WebApiSession, RefusedLogins) {
  struct TCase {
    const char* Name;
    Json Envelope;
    int Status;
    std::string Text;
  };
  const std::vector<TCase> Cases = {
      {"provider refuses", ErrorEnvelope(401, "Неверный пароль"), 401, "Неверный пароль"},
      {"error without status", Json{{"Error", "нет связи"}}, 403, "нет связи"},
      {"empty envelope", Json::object(), 403, MsgNoProviderDB},
      {"a redirect is no failure code", Json{{"Status", 302}, {"Error", "туда"}}, 502, "туда"},
      {"a success without content is no refusal", Json{{"Status", 204}, {"Result", UserObject()}}, 502,
       MsgNoProviderDB},
      {"a result without a status", Json{{"Result", UserObject()}}, 403, MsgNoProviderDB},
      {"not an envelope", Json("text"), 403, MsgNoProviderDB},
      {"result is a text", ResultEnvelope("ok"), 403, "Получен пустой ответ."},
      {"result is an empty array", ResultEnvelope(Json::array()), 403, "Получен пустой ответ."},
      {"failure status with a result", Json{{"Status", 500}, {"Result", UserObject()}}, 500, MsgNoProviderDB},
      {"success without a result", Json{{"Status", 200}}, 403, MsgNoProviderDB},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Pas->OnLogin = [&](const std::string&, const std::string&, const std::string&) { return C.Envelope; };
    THttpResponse R = Login("PINN=1&UserName=ivan&Password=x");
    EXPECT_EQ(R.Status, C.Status) << R.Body;
    Json J = BodyJson(R);
    EXPECT_EQ(J["errorCode"], C.Status);
    EXPECT_EQ(J["errorText"], C.Text);
    EXPECT_EQ(Server->UserCount(), 0u);
  }
}

TEST_F(WebApiSession, LoginWithoutUserNameAcceptsOnlyTheSupervisorPair) {
  auto Basic = [](const std::string& B64) { return THttpHeaders{{"Authorization", "Basic " + B64}}; };
  // super:s3cret, super:wrong, nobody:s3cret
  THttpResponse Ok = Call(*Server, "/pipeapi/v1/Auth", "127.0.0.1", "GET", "", Basic("c3VwZXI6czNjcmV0"));
  EXPECT_EQ(Ok.Status, 200) << Ok.Body;
  for (const char* Bad : {"c3VwZXI6d3Jvbmc=", "bm9ib2R5OnMzY3JldA==", "!!!"}) {
    THttpResponse R = Call(*Server, "/pipeapi/v1/Auth", "127.0.0.1", "GET", "", Basic(Bad));
    EXPECT_EQ(R.Status, 400) << Bad;
  }
  THttpResponse None = Login("PINN=1");
  EXPECT_EQ(None.Status, 400);
  EXPECT_FALSE(BodyJson(None)["errorText"].get<std::string>().empty());
  EXPECT_TRUE(Pas->Logins.empty());
  EXPECT_EQ(Server->UserCount(), 0u);
}

TEST_F(WebApiSession, ChannelWithoutSecurityContractRefusesLogins) {
  for (std::shared_ptr<IPAS> Facade : {std::shared_ptr<IPAS>(), std::shared_ptr<IPAS>(std::make_shared<TStubPAS>())}) {
    Server = MakeServer(Facade);
    THttpResponse R = Login("PINN=1&UserName=ivan&Password=x");
    EXPECT_EQ(R.Status, 403);
    EXPECT_EQ(BodyJson(R)["errorText"], MsgNoProviderDB);
  }
}

TEST_F(WebApiSession, SessionExpiresAfterTheTimeOutWithoutRequests) {
  const int64_t TimeOut = Server->SessionTimeOutMs();
  EXPECT_EQ(TimeOut, 20 * 60 * 1000);  // SessionTimeOut 0 in the settings row
  uint32_t Sid = SessionOf(Login("PINN=1&UserName=ivan&Password=x"));
  ASSERT_NE(Sid, 0u);
  // A session-bound method runs while the session lives.
  EXPECT_EQ(WithSession("Products/Count", Sid).Status, 200);
  NowMs += TimeOut;  // exactly the time-out since the last request: still alive
  EXPECT_EQ(WithSession("Products/Count", Sid).Status, 200);
  NowMs += TimeOut + 1;
  THttpResponse R = WithSession("Products/Count", Sid);
  EXPECT_EQ(R.Status, 403);
  EXPECT_EQ(Server->UserCount(), 0u);
  EXPECT_EQ(Fx.LogCount("] DELETE closed SESSION: ID=1 Name \"ivan\" PINN \"1\" SessionID \"***\""), 1u);
  // A new log-in gets a new session.
  uint32_t Next = SessionOf(Login("PINN=1&UserName=ivan&Password=x"));
  EXPECT_NE(Next, 0u);
  EXPECT_NE(Next, Sid);
}

TEST_F(WebApiSession, ExpiredSessionsArePurgedBeforeALogin) {
  uint32_t A = SessionOf(Login("PINN=1&UserName=anna&Password=x", "10.0.0.1"));
  ASSERT_NE(A, 0u);
  NowMs += Server->SessionTimeOutMs() + 1;
  ASSERT_NE(SessionOf(Login("PINN=1&UserName=ivan&Password=x", "10.0.0.2")), 0u);
  EXPECT_EQ(Server->UserCount(), 1u);
  EXPECT_EQ(Fx.LogCount("DELETE closed SESSION: ID=1 Name \"anna\""), 1u);
}

TEST_F(WebApiSession, SlowProviderLoginDoesNotHoldUpOtherRequests) {
  uint32_t Sid = SessionOf(Login("PINN=1&UserName=anna&Password=x"));
  ASSERT_NE(Sid, 0u);

  std::promise<void> Entered, Release;
  std::shared_future<void> ReleaseF = Release.get_future().share();
  std::atomic<bool> EnteredOnce{false};
  Pas->OnLogin = [&](const std::string& L, const std::string&, const std::string&) {
    if (L == "slow") {
      if (!EnteredOnce.exchange(true)) Entered.set_value();
      ReleaseF.wait_for(std::chrono::seconds(20));
    }
    return ResultEnvelope(Json{{"UID", 1}});
  };
  std::atomic<bool> SlowDone{false};
  auto Slow = std::async(std::launch::async, [&] {
    THttpResponse R = Login("PINN=1&UserName=slow&Password=x", "10.0.0.9");
    SlowDone = true;
    return R;
  });
  ASSERT_EQ(Entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // While the provider keeps the slow log-in waiting: a session-bound request, an open
  // one and another log-in all get their answers.
  EXPECT_EQ(WithSession("Products/Count", Sid).Status, 200);
  EXPECT_EQ(Call(*Server, "/pipeapi/v1/Status").Status, 200);
  EXPECT_NE(SessionOf(Login("PINN=1&UserName=boris&Password=x")), 0u);
  EXPECT_FALSE(SlowDone.load());

  Release.set_value();
  ASSERT_EQ(Slow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Slow.get().Status, 200);
  EXPECT_EQ(Server->UserCount(), 3u);
}

TEST_F(WebApiSession, SessionInfoOfUnknownRowIsEmptyAndRequestsStampTheRow) {
  EXPECT_EQ(Server->GetUserSessionInfo(0), TKUserSessionInfo{});
  EXPECT_EQ(Server->GetUserSessionInfo(42), TKUserSessionInfo{});
  uint32_t Sid = SessionOf(Login("PINN=1&UserName=ivan&Password=x"));
  TKUserSessionInfo S = Server->GetUserSessionInfo(1);
  EXPECT_EQ(S.UserID, 1);
  EXPECT_EQ(S.UserName, "ivan");
  // The record carries the time of the previous request; the row gets this one's.
  EXPECT_NE(S.LastQuery, 0);
  EXPECT_GE(Server->GetUserSessionInfo(1).LastQuery, S.LastQuery);
  EXPECT_NE(Sid, 0u);
}

TEST_F(WebApiSession, SessionSignatureMustNameALiveSession) {
  uint32_t Sid = SessionOf(Login("PINN=1&UserName=ivan&Password=x"));
  ASSERT_NE(Sid, 0u);
  for (const std::string& Sig : {Hex8(Sid + 1), std::string("zz"), Hex8(Sid) + "0", std::string("00000000")}) {
    THttpResponse R = Call(*Server, "/pipeapi/v1/Products/Count?session_signature=" + Sig);
    EXPECT_EQ(R.Status, 403) << Sig;
  }
  // Upper-case digits name the same session.
  std::string Upper = UpperA(Hex8(Sid));
  EXPECT_EQ(Call(*Server, "/pipeapi/v1/Products/Count?session_signature=" + Upper).Status, 200);
}

// One account of one provider keeps a bounded number of live sessions: a new log-in
// closes the oldest; the same name with another PINN is another account.
TEST_F(WebApiSession, LiveSessionsPerAccountAreCappedTheOldestGoes) {
  Server->SetMaxSessionsPerUser(3);
  std::vector<uint32_t> S;
  for (int I = 1; I <= 4; ++I) {
    NowMs += 1000;
    S.push_back(SessionOf(Login("PINN=1&UserName=ivan&Password=x", "10.0.1." + std::to_string(I))));
    ASSERT_NE(S.back(), 0u);
  }
  const uint32_t OtherPinn = SessionOf(Login("PINN=2&UserName=ivan&Password=x", "10.0.1.9"));
  EXPECT_EQ(WithSession("Products/Count", S[0], "10.0.1.1").Status, 403);
  for (uint32_t Live : {S[1], S[2], S[3], OtherPinn}) EXPECT_EQ(WithSession("Products/Count", Live).Status, 200);
  EXPECT_EQ(Server->UserCount(), 4u);
  EXPECT_EQ(Fx.LogCount("] SESSION LIMIT: Name \"ivan\" PINN \"1\" has 3 sessions, 1 oldest closed"), 1u);
}

}  // namespace
}  // namespace kweb::test
