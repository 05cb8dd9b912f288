// The REST connection against a small stand-in of the other instance on loopback: the
// header log-in and the header block every request carries, and the answer forms the
// other instance's HTTP stack can give (the real instance is in RestE2ETest).
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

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
      ++AuthCalls;
      if (Req.get_header_value("Authorization") == SupervisorBasic) {
        Res.set_header("Set-Cookie", "sid=42; Path=/; HttpOnly");
        Res.set_content("{\"result\":\"OK\"}", "application/json");
      } else {
        Res.status = 400;
        Res.set_content("{\r\n\"errorCode\":400,\r\n\"errorText\":\"no user\"\r\n}", "application/json");
      }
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
  TSeen Seen;
  int AuthCalls = 0;
};

}  // namespace

TEST(RestConnection, HeaderLogInAndTheHeaderBlockOfEveryRequest) {
  TServerFixture Fx;
  TStandIn Other;
  const std::string Url = "http://127.0.0.1:" + std::to_string(Other.Port) + "/api";

  // The supervisor pair: the log-in answers 200 with a cookie that every later request
  // sends back whole, attributes included.
  {
    auto C = std::make_shared<TKRestConnection>(AddRestPipe(Other.Port, "api/", Supervisor, SupervisorPassword));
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
    TKRestConnection C(AddRestPipe(Other.Port, "api", Supervisor, "wrong-Пароль"));
    EXPECT_FALSE(C.GetActive());
    EXPECT_EQ(C.GetQuery("r200"), (Json{{"Status", 200}, {"Result", 5}}));
    EXPECT_EQ(Other.Last().Cookie, "");
    EXPECT_EQ(Fx.LogCount("Ошибка авторизации на ресурсе: " + Url), 1u);
  }

  // No password: no log-in, no Authorization line, active.
  {
    const int Before = Other.Auths();
    TKRestConnection C(AddRestPipe(Other.Port, "api", Supervisor, ""));
    EXPECT_TRUE(C.GetActive());
    C.GetQuery("r200");
    EXPECT_EQ(Other.Auths(), Before);
    EXPECT_EQ(Other.Last().Authorization, "");
  }

  // No provider settings row: the exception, after the destroy line.
  try {
    TKRestConnection C(987654);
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
  TKRestConnection C(AddRestPipe(Other.Port, "api", Supervisor, SupervisorPassword));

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
      {"GET", "arr", {{"Status", 200}, {"Error", "[1,2]"}}},
      {"GET", "plain", {{"Status", 200}, {"Error", "5"}}},
      {"GET", "missing", {{"Status", 404}, {"Error", "<html><body>Not found</body></html>"}}},
      {"POST", "empty", {{"Status", 204}, {"Error", nullptr}}},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(std::string(T.Method) + " " + T.Path);
    Json A = std::string(T.Method) == "POST" ? C.PostQuery(T.Path, Json()) : C.GetQuery(T.Path);
    EXPECT_EQ(A, T.Expected);
  }
  // The normalizers read them: a count, an empty answer as an empty error, an error as is.
  EXPECT_EQ(C.GetIntegerValue("r200", "result"), (Json{{"Status", 200}, {"Result", 5}}));
  EXPECT_EQ(C.GetVariantValue(C.PostQuery("empty", Json())), (Json{{"Status", 204}, {"Error", ""}}));
  EXPECT_EQ(C.GetVariantValue("e403"), (Json{{"Status", 403}, {"Error", "Нет доступа"}}));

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

  // The other instance gone: a failure status with the reason, never an answer.
  Other.Stop();
  Json Down = C.GetQuery("r200");
  EXPECT_EQ(Down["Status"], TKRestConnection::NoAnswerStatus);
  const std::string Why = Down["Error"].get<std::string>();
  EXPECT_EQ(Why.rfind("Нет ответа от сервера http://127.0.0.1:" + std::to_string(Other.Port) + "/api: ", 0), 0u) << Why;
  EXPECT_EQ(C.GetIntegerValue("r200", "result")["Status"], TKRestConnection::NoAnswerStatus);
  EXPECT_EQ(C.GetFile("file", ""), "");
  C.SetActive(true);
  EXPECT_FALSE(C.GetActive());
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
