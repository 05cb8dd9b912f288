// The REST connection against a small stand-in of the other instance on loopback: the
// header log-in and the header block every request carries, and the answer forms the
// other instance's HTTP stack can give (the real instance is in RestE2ETest).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pas/KWeb.PAS.REST.h"
#include "pas/KWeb.PAS.RestConn.h"
#include "platform/Log.h"
#include "tests/common/TestCommon.h"
#include "tests/rest/RestTestKit.h"
#include "tests/server/ServerTestKit.h"

using namespace kweb;
using namespace kweb::test;

namespace {

constexpr const char* Supervisor = "sup";
constexpr const char* SupervisorPassword = "Сек&рет:42";
// Base64 of "sup:Сек&рет:42".
constexpr const char* SupervisorBasic = "Basic c3VwOtCh0LXQuibRgNC10YI6NDI=";
const std::string FileBytes("\x89PNG\r\n\x1a\n\0\xff binary", 17);
const std::string HtmlPage = "<html><body>Internal error</body></html>";
// What a caller of this side reads when the other side fails.
const Json NoAnswer{{"Status", 503}, {"Error", "Нет ответа от сервера провайдера"}};
const Json BadAnswer{{"Status", 502}, {"Error", "Ответ сервера провайдера не удалось прочитать"}};
const Json TooLarge{{"Status", 502}, {"Error", "Ответ сервера провайдера слишком велик"}};
constexpr size_t SmallCap = size_t(1) << 20;

struct TSeen {
  std::string Method, Path, Body, Cookie, Authorization, ContentType, Accept;
};

// The stand-in: "/api/Auth" takes the supervisor pair and sets a cookie; every other
// path answers a fixed form.
class TStandIn {
 public:
  TStandIn() : Port(FreePort()) {
    Server.Get("/api/Auth", [this](const httplib::Request& Req, httplib::Response& Res) {
      std::lock_guard<std::mutex> G(Lock);
      if (Req.has_param("UserName")) {
        // A user's log-in: every user of an account gets the account's one session.
        ++UserAuthCalls;
        Res.set_content("{\"result\":{\"SessionID\":7,\"SessionIDHex\":\"00000007\"}}", "application/json");
        return;
      }
      ++AuthCalls;
      if (Req.get_header_value("Authorization") == SupervisorBasic) {
        Res.set_header("Set-Cookie", "sid=42; Path=/; HttpOnly");
        Res.set_content("{\"result\":\"OK\"}", "application/json");
      } else {
        Res.status = 400;
        Res.set_content("{\r\n\"errorCode\":400,\r\n\"errorText\":\"no user\"\r\n}", "application/json");
      }
    });
    Server.Get("/api/Security/Logout", [this](const httplib::Request&, httplib::Response& Res) {
      std::unique_lock<std::mutex> L(Lock);
      ++LogoutCalls;
      Cv.notify_all();
      Cv.wait_for(L, std::chrono::seconds(20), [this] { return Released || !HoldLogouts; });
      Res.set_content("{\"result\":\"Пользователь успешно отключен.\"}", "application/json");
    });
    auto Any = [this](const httplib::Request& Req, httplib::Response& Res) { Answer(Req, Res); };
    Server.Get("/api/(.*)", Any);
    Server.Post("/api/(.*)", Any);
    Thread = std::thread([this] { Server.listen("127.0.0.1", Port); });
    if (!WaitFor([this] { return Server.is_running(); }, std::chrono::seconds(10)))
      throw std::runtime_error("stand-in did not start");
  }
  ~TStandIn() { Stop(); }
  void Stop() {
    if (!Thread.joinable()) return;
    {
      std::lock_guard<std::mutex> G(Lock);
      Released = true;
    }
    Cv.notify_all();
    Server.stop();
    Thread.join();
  }
  TSeen Last() {
    std::lock_guard<std::mutex> G(Lock);
    return Seen;
  }
  int Auths() {
    std::lock_guard<std::mutex> G(Lock);
    return AuthCalls;
  }
  int UserAuths() {
    std::lock_guard<std::mutex> G(Lock);
    return UserAuthCalls;
  }
  int Logouts() {
    std::lock_guard<std::mutex> G(Lock);
    return LogoutCalls;
  }
  // While held, a log-out is taken and answered only when let go (at most 20 s).
  void HoldLogout(bool Hold) {
    {
      std::lock_guard<std::mutex> G(Lock);
      HoldLogouts = Hold;
    }
    Cv.notify_all();
  }

  uint16_t Port;

 private:
  void Answer(const httplib::Request& Req, httplib::Response& Res) {
    const std::string P = Req.matches[1];
    {
      std::lock_guard<std::mutex> G(Lock);
      Seen = {Req.method,
              Req.target,
              Req.body,
              Req.get_header_value("Cookie"),
              Req.get_header_value("Authorization"),
              Req.get_header_value("Content-Type"),
              Req.get_header_value("Accept")};
    }
    if (P == "r200") {
      Res.set_content("{\"result\":5}", "application/json");
    } else if (P == "e403") {
      Res.status = 403;
      Res.set_content("{\r\n\"errorCode\":403,\r\n\"errorText\":\"Нет доступа\"\r\n}", "application/json");
    } else if (P == "r500") {
      Res.status = 500;
      Res.set_content("{\"Result\":1}", "application/json");
    } else if (P == "errobj") {
      Res.status = 500;
      Res.set_content("{\"errorCode\":500,\"error\":{\"ClassName\":\"E\",\"Message\":\"m\"}}", "application/json");
    } else if (P == "hang") {
      // Takes the request and says nothing (until the stand-in stops, at most 20 s).
      std::unique_lock<std::mutex> L(Lock);
      Cv.wait_for(L, std::chrono::seconds(20), [this] { return Released; });
      Res.status = 500;
    } else if (P == "html200") {
      Res.set_content(HtmlPage, "text/html; charset=UTF-8");
    } else if (P == "empty200") {
      Res.set_content("", "application/json");
    } else if (P == "obj200") {
      Res.set_content("{\"count\":5}", "application/json");
    } else if (P == "big") {
      Res.set_content("{\"result\":\"" + std::string(SmallCap, 'x') + "\"}", "application/json");
    } else if (P == "bigchunked") {
      // No length announced: the bound is met while reading.
      Res.set_chunked_content_provider("image/png", [](size_t Offset, httplib::DataSink& Sink) {
        const std::string Piece(64 * 1024, 'p');
        if (Offset < 2 * SmallCap)
          Sink.write(Piece.data(), Piece.size());
        else
          Sink.done();
        return true;
      });
    } else if (P == "arr") {
      Res.set_content("[1,2]", "application/json");
    } else if (P == "plain") {
      Res.set_content("5", "text/plain");
    } else if (P == "empty") {
      Res.status = 204;
    } else if (P == "file") {
      Res.set_content(FileBytes, "image/png");
    } else {
      Res.status = 404;
      Res.set_content("<html><body>Not found</body></html>", "text/html");
    }
  }

  httplib::Server Server;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Cv;
  bool Released = false;
  TSeen Seen;
  int AuthCalls = 0;
  int UserAuthCalls = 0;
  int LogoutCalls = 0;
  bool HoldLogouts = false;
};

}  // namespace

TEST(RestConnection, HeaderLogInAndTheHeaderBlockOfEveryRequest) {
  TServerFixture Fx;
  TStandIn Other;
  const std::string Url = "http://127.0.0.1:" + std::to_string(Other.Port) + "/api";

  // The supervisor pair: the log-in answers 200 with a cookie that every later request
  // sends back whole, attributes included.
  {
    auto C = std::make_shared<TKRestConnection>(
        AddRestPipe(*Fx.Settings(), Other.Port, "api/", Supervisor, SupervisorPassword), Fx.Settings());
    EXPECT_EQ(C->URL(), Url);
    EXPECT_TRUE(C->GetActive());
    EXPECT_EQ(Other.Auths(), 1);
    EXPECT_EQ(C->GetQuery("r200?x=1"), (Json{{"Status", 200}, {"Result", 5}}));
    TSeen S = Other.Last();
    EXPECT_EQ(S.Path, "/api/r200?x=1");
    EXPECT_EQ(S.Cookie, "sid=42; Path=/; HttpOnly");
    EXPECT_EQ(S.Authorization, SupervisorBasic);
    EXPECT_EQ(S.ContentType, "application/json; charset=UTF-8");
    EXPECT_EQ(S.Accept, "application/json");
    EXPECT_EQ(C->GetConnectionInfo(), (Json{{"Name", "REST провайдер"}, {"Type", "Rest connection"}, {"Driver", "http"}}));

    // Inactive: the header block is gone.
    C->SetActive(false);
    EXPECT_FALSE(C->GetActive());
    C->GetQuery("r200");
    EXPECT_EQ(Other.Last().Authorization, "");
    C->SetActive(true);
    EXPECT_TRUE(C->GetActive());
    EXPECT_EQ(Other.Auths(), 2);
  }

  // A wrong pair: inactive with the error line; requests still go out, without a cookie.
  {
    TKRestConnection C(AddRestPipe(*Fx.Settings(), Other.Port, "api", Supervisor, "wrong-Пароль"), Fx.Settings());
    EXPECT_FALSE(C.GetActive());
    EXPECT_EQ(C.GetQuery("r200"), (Json{{"Status", 200}, {"Result", 5}}));
    EXPECT_EQ(Other.Last().Cookie, "");
    EXPECT_EQ(Fx.LogCount("Ошибка авторизации на ресурсе: " + Url), 1u);
  }

  // No password: no log-in, no Authorization line, active.
  {
    const int Before = Other.Auths();
    TKRestConnection C(AddRestPipe(*Fx.Settings(), Other.Port, "api", Supervisor, ""), Fx.Settings());
    EXPECT_TRUE(C.GetActive());
    C.GetQuery("r200");
    EXPECT_EQ(Other.Auths(), Before);
    EXPECT_EQ(Other.Last().Authorization, "");
  }

  // No provider settings row: the exception, after the destroy line.
  try {
    TKRestConnection C(987654, Fx.Settings());
    ADD_FAILURE() << "no exception";
  } catch (const TKRestConnException& E) {
    EXPECT_STREQ(E.what(), "Pipe #987654 not found");
  }
  const std::string Log = Fx.LogText();
  EXPECT_NE(Log.find("==== Create Rest connection URL: " + Url + " (Pipe #"), std::string::npos) << Log;
  EXPECT_NE(Log.find("==== Destroy Rest connection URL: \n"), std::string::npos) << Log;
  for (const char* Secret : {SupervisorPassword, "wrong-Пароль", SupervisorBasic + 6})
    EXPECT_EQ(Log.find(Secret), std::string::npos) << "the log holds " << Secret;
}

TEST(RestConnection, EveryAnswerBecomesAnEnvelopeAndNoAnswerIsNoSuccess) {
  TServerFixture Fx;
  TStandIn Other;
  TKRestConnection C(AddRestPipe(*Fx.Settings(), Other.Port, "api", Supervisor, SupervisorPassword), Fx.Settings());

  struct TCase {
    const char* Method;
    const char* Path;
    Json Expected;
  };
  const std::vector<TCase> Cases = {
      {"GET", "r200", {{"Status", 200}, {"Result", 5}}},
      {"GET", "e403", {{"Status", 403}, {"Error", "Нет доступа"}}},
      {"GET", "r500", {{"Status", 500}, {"Result", 1}}},
      {"GET", "errobj", {{"Status", 500}, {"Error", {{"ClassName", "E"}, {"Message", "m"}}}}},
      {"GET", "missing", {{"Status", 404}, {"Error", "<html><body>Not found</body></html>"}}},
      {"POST", "empty", {{"Status", 204}, {"Error", nullptr}}},
      // A success the operation cannot read is the other side's failure, never a result.
      {"GET", "arr", BadAnswer},
      {"GET", "plain", BadAnswer},
      {"GET", "html200", BadAnswer},
      {"GET", "empty200", BadAnswer},
      {"GET", "obj200", BadAnswer},
      {"POST", "html200", BadAnswer},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(std::string(T.Method) + " " + T.Path);
    Json A = std::string(T.Method) == "POST" ? C.PostQuery(T.Path, Json()) : C.GetQuery(T.Path);
    EXPECT_EQ(A, T.Expected);
  }
  // The normalizers read them: a count, an empty answer as an empty error (a 204 is no
  // error status a caller may be handed: it reads as the other side's failure, 502), an
  // error as is.
  EXPECT_EQ(C.GetIntegerValue("r200", "result"), (Json{{"Status", 200}, {"Result", 5}}));
  EXPECT_EQ(C.GetVariantValue(C.PostQuery("empty", Json())), (Json{{"Status", 502}, {"Error", ""}}));
  EXPECT_EQ(C.GetVariantValue("e403"), (Json{{"Status", 403}, {"Error", "Нет доступа"}}));
  EXPECT_EQ(C.GetIntegerValue("obj200", "count"), BadAnswer);
  const std::string Url = "http://127.0.0.1:" + std::to_string(Other.Port) + "/api";
  EXPECT_EQ(Fx.LogCount("Ответ сервера " + Url + "/html200 не прочитан: статус 200, " +
                        std::to_string(HtmlPage.size()) + " байт"),
            2u);

  // POST bodies: a text goes byte for byte, a document as its JSON text.
  C.PostQuery("empty", Json("{ \"Items\" : [1, 2] }"));
  EXPECT_EQ(Other.Last().Body, "{ \"Items\" : [1, 2] }");
  EXPECT_EQ(Other.Last().Method, "POST");
  C.PostQuery("empty", Json{{"a", 1}});
  EXPECT_EQ(Other.Last().Body, "{\"a\":1}");

  // Files: the bytes of a 200 answer, nothing for any other.
  EXPECT_EQ(C.GetFile("file", ""), FileBytes);
  EXPECT_EQ(C.GetFile("empty", ""), "");
  EXPECT_EQ(C.GetFile("missing", ""), "");
  EXPECT_EQ(C.GetRawByteStringValue("file", ""), ResultEnvelope(JsonFromBytes(FileBytes)));

  // File requests as envelopes: bytes, no file, the other side's refusal, and an error
  // page that is no file unless an HTML form was asked for.
  const std::vector<std::tuple<const char*, bool, Json>> Files = {
      {"file", false, ResultEnvelope(JsonFromBytes(FileBytes))},
      {"empty", false, ResultEnvelope(nullptr)},
      {"e403", false, {{"Status", 403}, {"Error", "Нет доступа"}}},
      {"missing", false, {{"Status", 404}, {"Error", "<html><body>Not found</body></html>"}}},
      {"html200", false, BadAnswer},
      {"html200", true, ResultEnvelope(JsonFromBytes(HtmlPage))},
  };
  for (const auto& [Path, HtmlIsFile, Expected] : Files)
    EXPECT_EQ(C.FileQuery(Path, HtmlIsFile), Expected) << Path << " " << HtmlIsFile;

  // The other instance gone: a failure status, never an answer; the caller reads no
  // address, the log keeps it with the reason.
  Other.Stop();
  EXPECT_EQ(C.GetQuery("r200?session_signature=0000abcd"), NoAnswer);
  EXPECT_EQ(C.GetIntegerValue("r200", "result"), NoAnswer);
  EXPECT_EQ(C.FileQuery("file", false), NoAnswer);
  EXPECT_EQ(C.GetFile("file", ""), "");
  const std::string Log = Fx.LogText();
  EXPECT_NE(Log.find("Нет ответа от сервера " + Url + "/r200: "), std::string::npos) << Log;
  EXPECT_EQ(Log.find("0000abcd"), std::string::npos) << "no query string in the log";
  C.SetActive(true);
  EXPECT_FALSE(C.GetActive());
  EXPECT_NE(Fx.LogText().find("Нет ответа от сервера " + Url + "/Auth: "), std::string::npos);
}

TEST(RestConnection, AHungOrOversizedPeerFailsWithinItsBounds) {
  // The production bounds.
  const TKRestOptions Production;
  EXPECT_EQ(Production.ConnectTimeoutMs, 60000);
  EXPECT_EQ(Production.SendTimeoutMs, 30000);
  EXPECT_EQ(Production.ReceiveTimeoutMs, 30000);
  EXPECT_EQ(Production.MaxAnswerBytes, size_t(64) << 20);

  TServerFixture Fx;
  TStandIn Other;
  const int64_t Pipe = AddRestPipe(*Fx.Settings(), Other.Port, "api", Supervisor, SupervisorPassword);
  auto Made = std::dynamic_pointer_cast<TKRestConnection>(RestConnectionKind().CreateConnection(Pipe, Fx.Context()));
  ASSERT_TRUE(Made);
  EXPECT_EQ(Made->Options().ConnectTimeoutMs, 60000);
  EXPECT_EQ(Made->Options().SendTimeoutMs, 30000);
  EXPECT_EQ(Made->Options().ReceiveTimeoutMs, 30000);
  EXPECT_EQ(Made->Options().MaxAnswerBytes, size_t(64) << 20);

  TKRestOptions Short;
  Short.ConnectTimeoutMs = 2000;
  Short.SendTimeoutMs = 300;
  Short.ReceiveTimeoutMs = 300;
  Short.MaxAnswerBytes = SmallCap;
  auto C = std::dynamic_pointer_cast<TKRestConnection>(RestConnectionKind(Short).CreateConnection(Pipe, Fx.Context()));
  ASSERT_TRUE(C);

  // A peer that takes the requests and never answers: each call fails on its own after
  // the receive bound, not after the whole exchange's.
  const auto Start = std::chrono::steady_clock::now();
  std::vector<std::future<Json>> Calls;
  for (int I = 0; I < 4; ++I)
    Calls.push_back(std::async(std::launch::async, [&C] { return C->GetQuery("hang"); }));
  Calls.push_back(std::async(std::launch::async, [&C] { return C->FileQuery("hang", false); }));
  for (auto& F : Calls) EXPECT_EQ(F.get(), NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(15));
  EXPECT_GE(Fx.LogCount("/api/hang: Receive timed out"), 5u) << Fx.LogText();

  // Answers past the bound, announced or not, are refused; one within it is read.
  EXPECT_EQ(C->GetQuery("big"), TooLarge);
  EXPECT_EQ(C->FileQuery("bigchunked", false), TooLarge);
  EXPECT_EQ(C->FileQuery("file", false), ResultEnvelope(JsonFromBytes(FileBytes)));
  EXPECT_EQ(C->GetQuery("r200"), (Json{{"Status", 200}, {"Result", 5}}));
}

TEST(RestConnection, PathTextsAreEncodedAndTimesWrittenForTheOtherInstance) {
  // Only what would change the request is encoded; the other instance decodes it back.
  const std::vector<std::pair<std::string, std::string>> Texts = {
      {"555-01-04", "555-01-04"},
      {"pub@obrien.ru", "pub@obrien.ru"},
      {"o'brien", "o'brien"},
      {"a&b=c", "a%26b%3Dc"},
      {"x/y?z#w", "x%2Fy%3Fz%23w"},
      {"+7 (495) 1", "%2B7%20(495)%201"},
      {"50%41", "50%2541"},
      {"Ёж", "%D0%81%D0%B6"},
      {"", ""},
  };
  for (const auto& [In, Out] : Texts) EXPECT_EQ(RestText(In), Out) << In;
  EXPECT_EQ(RestPath("Clients/GetInfoByName/%?FROM=%&session_signature=%", std::string("a b"), int32_t(-1),
                     std::string("0000abcd")),
            "Clients/GetInfoByName/a%20b?FROM=-1&session_signature=0000abcd");

  const std::vector<std::pair<TDateTime, std::string>> Times = {
      {0, ""},
      {DateTimeFromIso("2023-03-05"), "2023-03-05"},
      {DateTimeFromIso("2023-03-05T10:07:09"), "2023-03-05T10:07:09"},
      {DateTimeFromIso("2023-03-05T10:07:09") + 0.6 / 86400, "2023-03-05T10:07:09"},
      {DateTimeFromIso("2023-03-05T23:59:59") + 0.9 / 86400, "2023-03-05T23:59:59"},
      {0.5, "T12:00:00"},
  };
  for (const auto& [In, Out] : Times) EXPECT_EQ(RestDateTimeText(In), Out) << In;
}

// The other side hands all users of an account one session, and the last log-out ends
// it. A log-in that the other side hands that session while the log-out is under way
// waits for the log-out and then logs in again, so it keeps no session being ended.
TEST(RestConnection, LogInWaitsForTheLogOutThatEndsTheSharedSession) {
  TServerFixture Fx;
  TStandIn Other;
  auto C = std::make_shared<TKRestConnection>(
      AddRestPipe(*Fx.Settings(), Other.Port, "api", Supervisor, SupervisorPassword), Fx.Settings());
  TKRestSecurity Sec(C);
  ASSERT_EQ(Sec.Login("ivanova", "x", "")["Status"], 200);
  TKUserSessionInfo Session;
  Session.RemoteSessionID = 7;
  Session.RemoteSessionIDHexa8 = "00000007";

  Other.HoldLogout(true);
  auto Out = std::async(std::launch::async, [&] { return Sec.Logout(Session); });
  ASSERT_TRUE(WaitFor([&] { return Other.Logouts() == 1; }, std::chrono::seconds(10)));
  auto In = std::async(std::launch::async, [&] { return Sec.Login("ivanova", "x", ""); });
  EXPECT_EQ(In.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Other.HoldLogout(false);
  EXPECT_EQ(Out.get()["Status"], 200);
  EXPECT_EQ(In.get()["Status"], 200);
  EXPECT_EQ(Other.UserAuths(), 3) << "the log-in handed the ended session logs in again";
  // The new log-in is counted: its log-out is passed on.
  EXPECT_EQ(Sec.Logout(Session)["Status"], 200);
  EXPECT_EQ(Other.Logouts(), 2);
}

// Every path the REST kind sends, byte for byte: the other side is an installed instance
// that reads them as they are. One request per operation.
TEST(RestConnection, EveryOperationSendsItsPathByteForByte) {
  struct TRequest {
    std::string Method, Target, Body;
    bool operator==(const TRequest&) const = default;
  };
  std::mutex Lock;
  std::vector<TRequest> Seen;
  httplib::Server Peer;
  auto Record = [&](const httplib::Request& Req, httplib::Response& Res) {
    {
      std::lock_guard<std::mutex> G(Lock);
      Seen.push_back({Req.method, Req.target, Req.body});
    }
    Res.set_content("{\"result\":1}", "application/json");
  };
  Peer.Get("/api/(.*)", Record);
  Peer.Post("/api/(.*)", Record);
  const uint16_t Port = FreePort();
  test::TServing Serving(Peer, Port);
  ASSERT_TRUE(Serving.Running());

  TServerFixture Fx;
  // No header log-in: the operations' requests are all the peer sees.
  auto C = std::make_shared<TKRestConnection>(AddRestPipe(*Fx.Settings(), Port, "api", "", ""), Fx.Settings());
  TKRestProduct P(C);
  TKRestClient Cl(C);
  TKRestContact Co(C);
  TKRestSecurity Sec(C);
  TKRestProviders Pr(C);
  TKRestStatus St(C);
  TKRestDinova D(C);
  TKUserSessionInfo S;
  S.RemoteSessionID = 0xabcd;
  S.RemoteSessionIDHexa8 = "0000abcd";
  S.UserInfo.UID = 3;
  S.UserInfo.LogonName = "iv";
  const std::string UserBody = JsonDump(S.UserInfo.ToJson());
  const std::string Order = R"({"TableId":3,"Note":"a & b"})";

  struct TCase {
    std::function<Json()> Call;
    TRequest Sent;
  };
  auto Get = [](std::string Target) { return TRequest{"GET", "/api/" + Target, ""}; };
  const std::vector<TCase> Cases = {
      {[&] { return P.Count(S); }, Get("Products/Count?session_signature=0000abcd")},
      {[&] { return P.GetID(S); }, Get("Products/GetID?session_signature=0000abcd")},
      {[&] { return P.GetInfo(2, 3, S); }, Get("Products/GetInfo?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Cl.Count(S); }, Get("Clients/Count?session_signature=0000abcd")},
      {[&] { return Cl.GetID(S); }, Get("Clients/GetID?session_signature=0000abcd")},
      {[&] { return Cl.GetInfo(-1, 0, S); }, Get("Clients/GetInfo?FROM=-1&LIMIT=0&session_signature=0000abcd")},
      {[&] { return Cl.GetInfoByID(5, S); }, Get("Clients/GetInfoByID/5?session_signature=0000abcd")},
      {[&] { return Cl.GetInfoByINN("7705", 2, 3, S); },
       Get("Clients/GetInfoByINN/7705?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Cl.GetInfoByINN("7705/1", 2, 3, S); },
       Get("Clients/GetInfoByINN?INN=7705%2F1&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Cl.GetInfoByName("o'brien&x", 2, 3, S); },
       Get("Clients/GetInfoByName/o'brien%26x?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Cl.GetInfoByName("a/b c", 2, 3, S); },
       Get("Clients/GetInfoByName?NAME=a%2Fb%20c&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Cl.GetInfoByGroup(4, 2, 3, S); },
       Get("Clients/GetInfoByGroup/4?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Cl.CountGroups(S); }, Get("Clients/CountGroups?session_signature=0000abcd")},
      {[&] { return Cl.GetGroups(S); }, Get("Clients/GetGroups?session_signature=0000abcd")},
      {[&] { return Co.Count(9, S); }, Get("Contacts/Count/9?session_signature=0000abcd")},
      {[&] { return Co.GetInfoByID(9, 2, 3, S); },
       Get("Contacts/GetInfoByID/9?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByName("Ёж", 2, 3, S); },
       Get("Contacts/GetInfoByName/%D0%81%D0%B6?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByName("a/b", 2, 3, S); },
       Get("Contacts/GetInfoByName?NAME=a%2Fb&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByPhone("+7 (495)", 2, 3, S); },
       Get("Contacts/GetInfoByPhone/%2B7%20(495)?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByPhone("1/2", 2, 3, S); },
       Get("Contacts/GetInfoByPhone?PHONE=1%2F2&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByEmail("pub@x.ru", 2, 3, S); },
       Get("Contacts/GetInfoByEmail/pub@x.ru?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByEmail("a/b@x.ru", 2, 3, S); },
       Get("Contacts/GetInfoByEmail?EMAIL=a%2Fb@x.ru&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByNameAndPhone("Ann", "777", 2, 3, S); },
       Get("Contacts/GetInfoByNameAndPhone/Ann/777?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetInfoByNameAndPhone("Ann", "7/7", 2, 3, S); },
       Get("Contacts/GetInfoByNameAndPhone?NAME=Ann&PHONE=7%2F7&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetNameByPhone("123-45", 2, 3, S); },
       Get("Contacts/GetNameByPhone/123-45?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetNameByPhone("1/2", 2, 3, S); },
       Get("Contacts/GetNameByPhone?PHONE=1%2F2&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetNameAndClientByPhone("777", 2, 3, S); },
       Get("Contacts/GetNameAndClientByPhone/777?FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Co.GetNameAndClientByPhone("7/7", 2, 3, S); },
       Get("Contacts/GetNameAndClientByPhone?PHONE=7%2F7&FROM=2&LIMIT=3&session_signature=0000abcd")},
      {[&] { return Sec.GetUserInfo(S); }, Get("Security/GetUserInfo?session_signature=0000abcd")},
      {[&] { return Sec.PostUserInfo(S); },
       {"POST", "/api/Security/PostUserInfo?session_signature=0000abcd", UserBody}},
      {[&] { return Sec.AddUserInfo(S); },
       {"POST", "/api/Security/AddUserInfo?session_signature=0000abcd", UserBody}},
      {[&] { return Sec.Login("iv&a", "p w#", "77?1"); }, Get("Auth?PINN=77%3F1&UserName=iv%26a&Password=p%20w%23")},
      {[&] { return Sec.Login("iv", "p", ""); }, Get("Auth?PINN=&UserName=iv&Password=p")},
      {[&] { return Sec.Logout(S); }, Get("Security/Logout?session_signature=0000abcd")},
      {[&] { return Pr.Count(); }, Get("Providers/Count")},
      {[&] { return Pr.GetInfo("1&2"); }, Get("Providers/GetInfo?PINN=1%262")},
      {[&] { return Pr.GetDemoInfo("12"); }, Get("Providers/GetInfo?PINN=12")},
      {[&] { return Pr.GetDemoUsers("12"); }, Get("Providers/DemoUsers?PINN=12")},
      {[&] { return St.GetInfo(S); }, Get("Status/GetInfo?session_signature=0000abcd")},
      {[&] { return D.Halls(S); }, Get("Dinova/Halls?session_signature=0000abcd")},
      {[&] { return D.Tables(2, S); }, Get("Dinova/Tables/2?session_signature=0000abcd")},
      {[&] { return D.TableInfo(7, S); }, Get("Dinova/TableInfo/7?session_signature=0000abcd")},
      {[&] { return D.Menu(S); }, Get("Dinova/Menu?session_signature=0000abcd")},
      {[&] { return D.Groups(2, 0, S); }, Get("Dinova/Groups/2?Filter=0&session_signature=0000abcd")},
      {[&] { return D.GroupInfo(3, S); }, Get("Dinova/GroupInfo/3?session_signature=0000abcd")},
      {[&] { return D.GroupImage(3, S); }, Get("Dinova/GroupImage/3?session_signature=0000abcd&format=file")},
      {[&] { return D.Foods(4, 1, S); }, Get("Dinova/Foods/4?Filter=1&session_signature=0000abcd")},
      {[&] { return D.FoodInfo(5, S); }, Get("Dinova/FoodInfo/5?session_signature=0000abcd")},
      {[&] { return D.FoodList("Ёж&x", S); }, Get("Dinova/Foods?search=%D0%81%D0%B6%26x&session_signature=0000abcd")},
      {[&] { return D.FoodList("", S); }, Get("Dinova/Foods?search=&session_signature=0000abcd")},
      {[&] { return D.FoodImage(1, S); }, Get("Dinova/FoodImage/1?session_signature=0000abcd&format=file")},
      {[&] { return D.FoodMods(3, S); }, Get("Dinova/FoodMods/3?session_signature=0000abcd")},
      {[&] { return D.OrderGetHeadId(S); }, Get("Dinova/Order?session_signature=0000abcd")},
      {[&] { return D.OrderById(9000000000, S); }, Get("Dinova/Order/9000000000?session_signature=0000abcd")},
      {[&] { return D.OrdersByTableId(0, S); }, Get("Dinova/Order?tableid=0&session_signature=0000abcd")},
      {[&] { return D.OrdersByUserId(S); }, Get("Dinova/Orders?session_signature=0000abcd")},
      {[&] { return D.SaveOrder(Json(Order), S); }, {"POST", "/api/Dinova/Order?session_signature=0000abcd", Order}},
      {[&] { return D.PrintForm(101, "PDF", "pre check", S); },
       Get("Dinova/PrintForm/101?printedformat=PDF&formtype=pre%20check&format=file&session_signature=0000abcd")},
      {[&] { return D.Smeni(1, 5, S); }, Get("Dinova/Smeni?from=1&limit=5&session_signature=0000abcd")},
      {[&] { return D.RevenueReport(2, 42, S); }, Get("Dinova/RevenueReport/2?smenaid=42&session_signature=0000abcd")},
      {[&] { return D.DashboardReport(1, DateTimeFromIso("2023-03-05T10:07:09"), S); },
       Get("Dinova/DashboardReport/1?ontime=2023-03-05T10:07:09&session_signature=0000abcd")},
      {[&] { return D.DashboardReport(1, 0, S); }, Get("Dinova/DashboardReport/1?ontime=&session_signature=0000abcd")},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Sent.Target);
    {
      std::lock_guard<std::mutex> G(Lock);
      Seen.clear();
    }
    Case.Call();
    std::lock_guard<std::mutex> G(Lock);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Method, Case.Sent.Method);
    EXPECT_EQ(Seen[0].Target, Case.Sent.Target);
    EXPECT_EQ(Seen[0].Body, Case.Sent.Body);
  }
}
