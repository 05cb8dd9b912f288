// The REST layer on its own: routing, inputs, answer forms, content types.
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/Format.h"
#include "platform/Rest.h"
#include "tests/server/ServerTestKit.h"

namespace kweb::test {
namespace {

TEST(RestAnswers, ErrorFormIsExact) {
  struct TCase {
    int64_t Code;
    std::string Message;
    int HttpStatus;
    std::string Body;
  };
  const std::vector<TCase> Cases = {
      {403, "Ошибка \"доступа\"", 403, "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Ошибка \\\"доступа\\\"\"\r\n}"},
      {500, "{\"E\":{\"Message\":\"x\"}}", 500, "{\r\n\"errorCode\":500,\r\n\"error\":\r\n{\"E\":{\"Message\":\"x\"}}\r\n}"},
      {404, "", 404, "{\r\n\"errorCode\":404,\r\n\"errorText\":\"Not Found\"\r\n}"},
      // Codes that are no final HTTP status travel with 400; the body keeps them.
      {1003, "y", 400, "{\r\n\"errorCode\":1003,\r\n\"errorText\":\"y\"\r\n}"},
      {0, "z", 400, "{\r\n\"errorCode\":0,\r\n\"errorText\":\"z\"\r\n}"},
      {150, "", 400, "{\r\n\"errorCode\":150,\r\n\"errorText\":\"Bad Request\"\r\n}"},
      {-5, "w", 400, "{\r\n\"errorCode\":-5,\r\n\"errorText\":\"w\"\r\n}"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Code);
    TRestServer S(TRestModel{"r"});
    S.ServiceMethodRegister("M", [&](TRestContext& Ctxt) { Ctxt.Error(C.Message, C.Code); });
    S.ServiceMethodByPassAuthentication("M");
    THttpResponse R = Call(S, "/r/M");
    EXPECT_EQ(R.Status, C.HttpStatus);
    EXPECT_EQ(R.Body, C.Body);
    EXPECT_EQ(R.Header("Content-Type"), JsonContentType);
  }
}

TEST(RestAnswers, EscapedErrorGives500WithClassAndMessage) {
  TServerFixture Fx;  // the log
  TRestServer S(TRestModel{"r"});
  S.ServiceMethodRegister("M", [](TRestContext& Ctxt) {
    Ctxt.Results(1);  // dropped: the method did not finish
    throw std::out_of_range("index 7");
  });
  S.ServiceMethodByPassAuthentication("M");
  THttpResponse R = Call(S, "/r/M");
  EXPECT_EQ(R.Status, 500);
  EXPECT_EQ(R.Body, "{\r\n\"errorCode\":500,\r\n\"error\":\r\n{\"ClassName\":\"out_of_range\",\"Message\":\"index 7\"}\r\n}");
  // The reason stays in the log, once.
  EXPECT_EQ(Fx.LogCount("(500): out_of_range: index 7"), 1u);
}

TEST(RestAnswers, ResultBlobAndRedirectForms) {
  TRestServer S(TRestModel{"r"});
  std::string Kind;
  S.ServiceMethodRegister("M", [&](TRestContext& Ctxt) {
    if (Kind == "result") Ctxt.Results(Json{{"a", 12.5}, {"b", nullptr}});
    if (Kind == "null") Ctxt.Results(nullptr);
    if (Kind == "png") Ctxt.ReturnBlob(std::string("\x89PNG\r\n\x1A\nxx", 10));
    if (Kind == "bytes") Ctxt.ReturnBlob("plain bytes");
    if (Kind == "typed") Ctxt.ReturnBlob("x", "application/pdf");
  });
  S.ServiceMethodByPassAuthentication("M");
  const std::vector<std::tuple<std::string, std::string, std::string>> Cases = {
      {"result", JsonContentType, "{\"result\":{\"a\":12.5,\"b\":null}}"},
      {"null", JsonContentType, "{\"result\":null}"},
      {"png", "image/png", std::string("\x89PNG\r\n\x1A\nxx", 10)},
      {"bytes", BinaryContentType, "plain bytes"},
      {"typed", "application/pdf", "x"},
  };
  for (const auto& [K, Type, Body] : Cases) {
    Kind = K;
    THttpResponse R = Call(S, "/r/M");
    EXPECT_EQ(R.Status, 200) << K;
    EXPECT_EQ(R.Header("Content-Type"), Type) << K;
    EXPECT_EQ(R.Body, Body) << K;
  }
}

TEST(RestRoad, RootMethodsAndInputs) {
  TRestServer S(TRestModel{"pipeapi/v1"});
  S.RootRedirectGet = "v1/Status";
  std::string Seen;
  S.ServiceMethodRegister("Echo", [&](TRestContext& C) {
    Seen = C.MethodName() + "|" + C.MethodPath() + "|" + C.MethodPathDecoded() + "|" + C.Input("pinn") + "|" +
           C.Input("X") + "|" + C.Input("missing") + "|" + C.Query() + "|" + C.UriWithoutSignature() + "|" +
           C.Method() + "|" + C.Body() + "|" + C.RemoteIP();
    C.Results(true);
  });
  S.ServiceMethodByPassAuthentication("Echo");

  THttpResponse R = Call(S, "/pipeapi/v1/echo/a%2Fb/c+d?PINN=1&pinn=2&x=%D0%98+b&session_signature=0000abcd&z",
                         "10.1.2.3", "POST", "body");
  EXPECT_EQ(R.Status, 200);
  EXPECT_EQ(Seen,
            "Echo|a%2Fb/c+d|a/b/c d|1|И b||PINN=1&pinn=2&x=%D0%98+b&session_signature=0000abcd&z|"
            "pipeapi/v1/echo/a%2Fb/c+d?PINN=1&pinn=2&x=%D0%98+b&z|POST|body|10.1.2.3");

  struct TCase {
    std::string Method, Url;
    int Status;
  };
  for (const TCase& C : std::vector<TCase>{{"GET", "/pipeapi/v1", 307},
                                           {"GET", "/PIPEAPI/V1", 307},
                                           {"GET", "/pipeapi/v1?x=1", 400},
                                           {"POST", "/pipeapi/v1", 400},
                                           {"GET", "/pipeapi/v1/", 404},
                                           {"GET", "/pipeapi/v1/Nope", 404},
                                           {"GET", "/other/Echo", 404},
                                           {"GET", "/pipeapi/v1x/Echo", 404},
                                           {"GET", "http://host:1/pipeapi/v1/Echo", 200}}) {
    THttpResponse A = Call(S, C.Url, "127.0.0.1", C.Method);
    EXPECT_EQ(A.Status, C.Status) << C.Method << " " << C.Url;
    if (C.Status == 307) {
      EXPECT_EQ(A.Header("Location"), "v1/Status");
    }
  }
}

TEST(RestRoad, SessionBoundMethodsAndSessions) {
  TRestServer S(TRestModel{"r"});
  int64_t Now = 0;
  S.SetClock([&] { return Now; });
  S.SetSessionTimeOutMs(1000);
  int Runs = 0;
  int Failed = 0;
  std::vector<uint32_t> Closed;
  S.OnAuthenticationFailed = [&](TRestContext&) { ++Failed; };
  S.OnSessionClosed = [&](const TRestSession& Ss, TRestContext*) { Closed.push_back(Ss.ID); };
  S.ServiceMethodRegister("Bound", [&](TRestContext& C) {
    ++Runs;
    C.Results(C.SessionUser());
  });
  EXPECT_EQ(Call(S, "/r/Bound").Status, 403);
  EXPECT_EQ(Runs, 0);
  EXPECT_EQ(Failed, 1);

  THttpRequest Req;
  THttpResponse Res;
  TRestContext Ctxt(S, Req, Res);
  std::vector<uint32_t> Ids;
  {
    std::lock_guard<std::mutex> Lock(S.SessionLock());
    for (int I = 0; I < 50; ++I) Ids.push_back(S.SessionCreateLocked(100 + I, "u", "ip", Ctxt));
  }
  std::sort(Ids.begin(), Ids.end());
  EXPECT_EQ(std::adjacent_find(Ids.begin(), Ids.end()), Ids.end());
  EXPECT_EQ(std::count(Ids.begin(), Ids.end(), 0u), 0);

  uint32_t Id = Ids[0];
  THttpResponse Ok = Call(S, "/r/Bound?session_signature=" + Hex8(Id));
  EXPECT_EQ(Ok.Status, 200);
  Now = 1001;
  EXPECT_EQ(Call(S, "/r/Bound?session_signature=" + Hex8(Id)).Status, 403);
  EXPECT_EQ(Closed, std::vector<uint32_t>{Id});
  {
    std::lock_guard<std::mutex> Lock(S.SessionLock());
    S.SessionsPurgeLocked(nullptr);
    EXPECT_EQ(S.SessionCountLocked(), 0u);
  }
  EXPECT_EQ(Closed.size(), 50u);

  // A refused creation reports the failed authentication and leaves no session.
  S.OnSessionCreate = [](const TRestSession&, TRestContext&) { return true; };
  std::lock_guard<std::mutex> Lock(S.SessionLock());
  EXPECT_EQ(S.SessionCreateLocked(1, "u", "ip", Ctxt), 0u);
  EXPECT_EQ(S.SessionCountLocked(), 0u);
  EXPECT_EQ(Failed, 3);
}

TEST(RestModel, RootsThatAUrlCannotCarryAreRefused) {
  for (const char* Ok : {"", "pipeapi/v1", "a.b-c_d/9"}) EXPECT_NO_THROW(TRestServer(TRestModel{Ok})) << Ok;
  for (const char* Bad : {"a b", "/a", "a/", "a//b", "a?b", "путь"})
    EXPECT_THROW(TRestServer(TRestModel{Bad}), ERestException) << Bad;
}

TEST(RestContent, TypesByExtensionAndByFirstBytes) {
  EXPECT_EQ(ContentTypeFromFileName("/x/Photo.JPG"), "image/jpeg");
  EXPECT_EQ(ContentTypeFromFileName("a.html"), "text/html");
  EXPECT_EQ(ContentTypeFromFileName("dir.d/noext"), "");
  EXPECT_EQ(ContentTypeFromFileName("a.unknownext"), "");
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> Magic = {
      {"\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"\xFF\xD8\xFF\xE0...."s, "image/jpeg"},
      {"GIF89a...."s, "image/gif"},
      {"%PDF-1.4\n"s, "application/pdf"},
      {"PK\3\4....word/document.xml"s, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"PK\3\4....xl/workbook.xml"s, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"PK\3\4....other"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1...."s, "application/msword"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x18" "ftypmp42"s, "video/mp4"},
      {"ID3\3\0"s, "audio/mpeg"},
      {"OggS\0"s, "audio/ogg"},
      {"hello"s, ""},
      {""s, ""},
  };
  for (const auto& [Bytes, Type] : Magic) EXPECT_EQ(ContentTypeFromBuffer(Bytes), Type) << Type;
}

// An IPv6 client is throttled by its /64 network: it can change the rest at will.
TEST(RestGuard, AddressesAreKeyedByWhatAClientCannotChange) {
  const std::pair<const char*, const char*> Cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not:an:address", "not:an:address"},
  };
  for (const auto& [Ip, Key] : Cases) EXPECT_EQ(RestGuardKey(Ip), Key) << Ip;
}

TEST(RestContent, UrlDecoding) {
  EXPECT_EQ(UrlDecode("a+b%20c%2fd"), "a b c/d");
  EXPECT_EQ(UrlDecode("100%"), "100%");
  EXPECT_EQ(UrlDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(UrlDecode("%D0%98"), "И");
}

}  // namespace
}  // namespace kweb::test
