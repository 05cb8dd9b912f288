// The pipe line serving real HTTP and HTTPS on 127.0.0.1 with a provider stand-in.
// (cpp-httplib comes with OpenSSL support switched on by its package flags.)
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

#include <boost/url.hpp>
#include <gtest/gtest.h>

#include "platform/Format.h"
#include "server/KWeb.Server.PipeLine.h"
#include "tests/server/ServerTestKit.h"

namespace kweb::test {
namespace {

namespace fs = std::filesystem;

class PipeLineHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    Pas = std::make_shared<TStubPAS>();
    Pas->OnStatus = [](const TKUserSessionInfo&) { return ErrorEnvelope(403, MsgNoProviderDB); };
    Pas->OnLogin = [](const std::string&, const std::string&, const std::string&) {
      return ResultEnvelope(Json{{"UID", 3}, {"UNAME", "Анна"}});
    };
    Port = FreePort();
    Options.Settings = Fx.Settings();
    Options.Folder = Fx.Folder();
    Options.CreatePAS = [P = Pas](const TSQLPASettings&) { return std::shared_ptr<IPAS>(P); };
  }

  int64_t AddWebPipe(uint16_t P, bool SSL = false, const std::string& Name = "Web API #1") {
    TServerFixture::TWebRow W;
    W.Name = Name;
    W.Port = std::to_string(P);
    W.SSL = SSL;
    return Fx.AddPipe("Pipe " + Name, &W);
  }

  void Start() {
    AddWebPipe(Port);
    Line = std::make_unique<TKPipeLine>(Options);
  }

  httplib::Client Client() {
    httplib::Client C("127.0.0.1", Port);
    C.set_connection_timeout(5);
    C.set_read_timeout(10);
    return C;
  }

  static std::string Code(const std::string& Answer) { return Answer.substr(0, 13); }
  static Json Body(const std::string& Answer) { return BodyJson(Answer.substr(Answer.find("\r\n\r\n") + 4)); }

  // The session signature a log-in from SourceIP gets ("right" is a right password).
  std::string SignatureOf(const std::string& SourceIP) {
    return Body(RawGet(Port, "/pipeapi/v1/Auth?UserName=a&Password=right&PINN=1", SourceIP))["Result"].value(
        "SessionIDHex", std::string());
  }

  // Signatures that name no session, from SourceIP on one kept-alive connection; each
  // must be answered 403.
  static inline const std::string Guess = "/pipeapi/v1/Products/Count?session_signature=";
  void GuessWrong(const std::string& SourceIP, int Count) {
    TRawConnection Guesser(Port, SourceIP);
    for (int I = 0; I < Count; ++I) {
      ASSERT_TRUE(Guesser.Send("GET " + Guess + Hex8(uint32_t(0x10000 + I)) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
      ASSERT_EQ(Code(Guesser.ReadAnswer()), "HTTP/1.1 403 ") << I;
    }
  }

  // The Web API server of the first channel, its throttle on the clock Now.
  TKWebApiServer& ServerOnClock(std::atomic<int64_t>& Now) {
    TKWebApiServer& Server = *Line->Pipes()[0]->WebApiServer();
    Server.SetClock([&Now] { return Now.load(); });
    return Server;
  }

  // A self-signed certificate for 127.0.0.1 as "<folder>/ssl/<port>.crt" and ".key".
  std::string MakeCertificate(uint16_t P) {
    fs::create_directories(Fx.Folder() + "/ssl");
    std::string Crt = Fx.Folder() + "/ssl/" + std::to_string(P) + ".crt";
    std::string Key = Fx.Folder() + "/ssl/" + std::to_string(P) + ".key";
    std::string Out;
    int Rc = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            Key + "' -out '" + Crt + "'",
                        &Out);
    EXPECT_EQ(Rc, 0) << Out;
    return Crt;
  }

  TServerFixture Fx;
  std::shared_ptr<TStubPAS> Pas;
  uint16_t Port = 0;
  TKPipeLineOptions Options;
  std::unique_ptr<TKPipeLine> Line;
};

TEST_F(PipeLineHttp, BareRootRedirectsToStatus) {
  Start();
  auto C = Client();
  auto R = C.Get("/pipeapi/v1");
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 307);
  EXPECT_EQ(R->get_header_value("Location"), "v1/Status");
  // Only a plain GET of exactly the root.
  auto Q = C.Get("/pipeapi/v1?x=1");
  ASSERT_TRUE(Q);
  EXPECT_NE(Q->status, 307);
  // Resolved against the root URL as a client does, the location is the status method.
  boost::urls::url Target;
  ASSERT_TRUE(boost::urls::resolve(boost::urls::url_view("http://127.0.0.1/pipeapi/v1"),
                                   boost::urls::url_view(R->get_header_value("Location")), Target));
  auto F = C.Get(std::string(Target.encoded_path()));
  ASSERT_TRUE(F);
  EXPECT_EQ(F->status, 200);
  EXPECT_NE(F->body.find("\"PipeName\""), std::string::npos) << F->body;
}

TEST_F(PipeLineHttp, StatusReportsTheProvidersErrorWithStatus200) {
  Start();
  auto C = Client();
  auto R = C.Get("/pipeapi/v1/Status/anything?PINN=x", {{"REMOTEIP", "10.9.8.7"}});
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 200);
  EXPECT_EQ(R->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  Json J = BodyJson(R->body);
  const Json& Res = J["result"];
  std::vector<std::string> Keys;
  for (auto It = Res.begin(); It != Res.end(); ++It) Keys.push_back(It.key());
  EXPECT_EQ(Keys, (std::vector<std::string>{"PipeName", "PipeStart", "PipeError"}));
  EXPECT_EQ(Res["PipeName"], "Pipe Web API #1");
  EXPECT_TRUE(std::regex_match(Res["PipeStart"].get<std::string>(),
                               std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
  EXPECT_EQ(Res["PipeError"], MsgNoProviderDB);
  ASSERT_EQ(Pas->StatusCalls.size(), 1u);
  EXPECT_EQ(Pas->StatusCalls[0].PINN, "x");
  EXPECT_EQ(Pas->StatusCalls[0].UserID, 0);
  // The caller address is the socket's, never a header's.
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer.Status.anything() from IP <localhost>"), 1u);
  EXPECT_EQ(Fx.LogText().find("10.9.8.7"), std::string::npos);
}

TEST_F(PipeLineHttp, StatusKeepsTheProvidersMembersAndAnswersText) {
  Pas->OnStatus = [](const TKUserSessionInfo&) {
    return ResultEnvelope(Json{{"ConnectionInfo", {{"Name", "db"}}}, {"ProviderInfo", "p"}});
  };
  Start();
  auto C = Client();
  auto R = C.Get("/pipeapi/v1/Status?FORMAT=Text");
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 200);
  EXPECT_EQ(R->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  Json J = BodyJson(R->body);
  EXPECT_EQ(J["ConnectionInfo"]["Name"], "db");
  EXPECT_FALSE(J.contains("PipeError"));
  EXPECT_TRUE(J.contains("PipeStart"));
  EXPECT_EQ(J.begin().key(), "ConnectionInfo");
}

TEST_F(PipeLineHttp, ErrorBodiesAreTheWireFormByteForByte) {
  Pas->OnStatus = [](const TKUserSessionInfo&) { return Json::array({1}); };
  Pas->OnLogin = [](const std::string&, const std::string&, const std::string&) {
    return ErrorEnvelope(401, "{\"code\":1,\"text\":\"нет\"}");
  };
  Start();
  auto C = Client();
  auto St = C.Get("/pipeapi/v1/Status");
  ASSERT_TRUE(St);
  EXPECT_EQ(St->status, 400);
  EXPECT_EQ(St->body, "{\r\n\"errorCode\":400,\r\n\"errorText\":\"Формат ответа не известен.\"\r\n}");
  // A message that is itself a JSON object goes under "error" unchanged.
  auto Au = C.Get("/pipeapi/v1/Auth?UserName=a&Password=b&PINN=1");
  ASSERT_TRUE(Au);
  EXPECT_EQ(Au->status, 401);
  EXPECT_EQ(Au->body, "{\r\n\"errorCode\":401,\r\n\"error\":\r\n{\"code\":1,\"text\":\"нет\"}\r\n}");
}

TEST_F(PipeLineHttp, SessionBoundMethodsNeedASession) {
  Start();
  auto C = Client();
  for (const char* Path : {"/pipeapi/v1/Dinova/Halls", "/pipeapi/v1/Products/Count", "/pipeapi/v1/Clients/Count",
                           "/pipeapi/v1/Security/GetUserInfo", "/pipeapi/v1/Products/Count?session_signature=0badf00d"}) {
    auto R = C.Get(Path);
    ASSERT_TRUE(R) << Path;
    EXPECT_EQ(R->status, 403) << Path;
    EXPECT_EQ(BodyJson(R->body)["errorCode"], 403);
  }
  // Logged in over HTTP, the same call runs.
  auto L = C.Get("/pipeapi/v1/Auth?UserName=anna&Password=x&PINN=1");
  ASSERT_TRUE(L);
  ASSERT_EQ(L->status, 200) << L->body;
  std::string Hex = BodyJson(L->body)["Result"]["SessionIDHex"];
  auto R = C.Get("/pipeapi/v1/Products/Count?session_signature=" + Hex);
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 200);
  EXPECT_EQ(R->body, "{\"result\":1}");
  // The row keeps the socket's address.
  EXPECT_EQ(Fx.LogCount("==== [127.0.0.1] NEW SESSION: ID=1 Name \"anna\" PINN \"1\""), 1u);
  // A contract the facade lacks is a 403, never a crash.
  auto D = C.Get("/pipeapi/v1/Dinova/Halls?session_signature=" + Hex);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->status, 403);
  EXPECT_EQ(BodyJson(D->body)["errorText"], MsgNoProviderDB);
}

TEST_F(PipeLineHttp, HtmlServesTheWwwFolderOnly) {
  const std::string W = Fx.Folder() + "/www";
  fs::create_directories(W + "/sub/deep");
  fs::create_directories(W + "/.git");
  fs::create_directories(Fx.Folder() + "/outside");
  WriteFile(W + "/b.txt", "bee");
  WriteFile(W + "/a.txt", std::string(1536, 'a'));
  WriteFile(W + "/.hidden", "no");
  WriteFile(W + "/sub/.hidden", "no");
  WriteFile(W + "/my%20file.txt", "pct");
  WriteFile(W + "/sub/pic", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
  WriteFile(Fx.Folder() + "/secret.txt", "secret");
  WriteFile(Fx.Folder() + "/outside/f.txt", "far");
  fs::create_symlink(Fx.Folder() + "/secret.txt", W + "/out.txt");
  fs::create_directory_symlink(Fx.Folder() + "/outside", W + "/outdir");
  fs::create_symlink(W + "/b.txt", W + "/sub/link.txt");  // stays inside: served
  Start();
  auto C = Client();

  auto Top = C.Get("/pipeapi/v1/Html");
  ASSERT_TRUE(Top);
  EXPECT_EQ(Top->status, 200);
  EXPECT_EQ(Top->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  const std::string& Page = Top->body;
  EXPECT_EQ(Page.rfind("<html><body style=\"font-family: Arial\"><h3>www</h3><p><table>", 0), 0u) << Page;
  EXPECT_NE(Page.find("<tr><td><b><a href=\"/pipeapi/v1/html/sub\">[sub]</a></b></td></tr>"), std::string::npos);
  EXPECT_NE(Page.find("<a href=\"/pipeapi/v1/html/a.txt\">a.txt</a></b></td><td>1.5 KB</td><td>"), std::string::npos)
      << Page;
  EXPECT_LT(Page.find(">a.txt<"), Page.find(">b.txt<"));
  for (const char* Hidden : {".hidden", ".git", "out.txt", "outdir", "[..]"})
    EXPECT_EQ(Page.find(Hidden), std::string::npos) << Hidden;
  EXPECT_NE(Page.find("Powered by Korvex-IT <strong>TKWebApiServer</strong></i> - see <a "
                      "href=/pipeapi/v1/status>API Status</a></p></body></html>"),
            std::string::npos);

  auto Sub = C.Get("/pipeapi/v1/Html/sub/");
  ASSERT_TRUE(Sub);
  EXPECT_NE(Sub->body.find("<h3>www\\sub</h3>"), std::string::npos) << Sub->body;
  EXPECT_NE(Sub->body.find("<a href=\"/pipeapi/v1/html/\">[..]</a>"), std::string::npos);
  EXPECT_NE(Sub->body.find("<a href=\"/pipeapi/v1/html/sub/deep\">[deep]</a>"), std::string::npos);

  auto File = C.Get("/pipeapi/v1/html/b.txt");
  ASSERT_TRUE(File);
  EXPECT_EQ(File->status, 200);
  EXPECT_EQ(File->body, "bee");
  EXPECT_EQ(File->get_header_value("Content-Type"), "text/plain");
  // "\" separates too (sent as it is: the client library would encode it).
  std::string Pic = RawExchange(Port, "GET /pipeapi/v1/Html/sub\\pic HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Pic.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Pic;
  EXPECT_NE(Pic.find("Content-Type: image/png\r\n"), std::string::npos) << Pic;
  auto Pct = C.Get("/pipeapi/v1/Html/my%20file.txt");  // not decoded
  ASSERT_TRUE(Pct);
  EXPECT_EQ(Pct->body, "pct");
  auto Inside = C.Get("/pipeapi/v1/Html/sub/link.txt");
  ASSERT_TRUE(Inside);
  EXPECT_EQ(Inside->body, "bee");

  for (const char* Bad : {"/pipeapi/v1/Html/..", "/pipeapi/v1/Html/sub/../b.txt", "/pipeapi/v1/Html/..%2Fsecret.txt"}) {
    auto R = C.Get(Bad);
    ASSERT_TRUE(R) << Bad;
    EXPECT_EQ(R->status, 404) << Bad;
    EXPECT_EQ(BodyJson(R->body)["errorText"], "Не правильно заданы параметры метода!") << Bad;
  }
  for (const char* Out : {"/pipeapi/v1/Html/out.txt", "/pipeapi/v1/Html/outdir", "/pipeapi/v1/Html/outdir/f.txt",
                          "/pipeapi/v1/Html/.hidden", "/pipeapi/v1/Html/sub/.hidden", "/pipeapi/v1/Html/.git",
                          "/pipeapi/v1/Html/sub//pic", "/pipeapi/v1/Html/missing.txt"}) {
    auto R = C.Get(Out);
    ASSERT_TRUE(R) << Out;
    EXPECT_EQ(R->status, 404) << Out;
    EXPECT_EQ(R->body.find("secret"), std::string::npos);
    EXPECT_EQ(R->body.find("far"), std::string::npos);
  }
}

TEST_F(PipeLineHttp, HttpsChannelServesWithItsCertificate) {
  std::string Crt = MakeCertificate(Port);
  AddWebPipe(Port, true);
  Line = std::make_unique<TKPipeLine>(Options);
  httplib::SSLClient C("127.0.0.1", Port);
  C.set_ca_cert_path(Crt.c_str());
  C.enable_server_certificate_verification(true);
  C.set_connection_timeout(5);
  C.set_read_timeout(10);
  auto R = C.Get("/pipeapi/v1/Status?PINN=1");
  ASSERT_TRUE(R) << httplib::to_string(R.error());
  EXPECT_EQ(R->status, 200);
  EXPECT_NE(R->body.find("\"PipeName\""), std::string::npos);
  // Plain HTTP on the TLS port gets nothing and breaks nothing.
  RawExchange(Port, "GET /pipeapi/v1/Status HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
  auto Again = C.Get("/pipeapi/v1/Status");
  ASSERT_TRUE(Again);
  EXPECT_EQ(Again->status, 200);
}

// The second of two channels cannot start: the pipe line raises after freeing the first.
void ExpectStartFailsAfterFreeing(TServerFixture& Fx, const TKPipeLineOptions& Options,
                                  uint16_t First, const std::string& Expected) {
  try {
    TKPipeLine L(Options);
    ADD_FAILURE() << "the pipe line started";
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find(Expected), std::string::npos) << E.what();
  }
  // The first channel was freed: its port is free again.
  TPortHolder Again(First);
  EXPECT_TRUE(Again.Ok);
  EXPECT_EQ(Fx.LogCount("==== TKPipeChannel: \"First\" created Pipe #"), 1u);
  EXPECT_EQ(Fx.LogCount("     === TKPipeChannel: WebApi Http-server destroyed Pipe #"), 1u);
  EXPECT_EQ(Fx.LogCount("     === TKPipeChannel: WebApiServer destroyed Pipe #"), 2u);
  EXPECT_EQ(Fx.LogCount("==== TKPipeChannel: DESTROYED PIPE #"), 2u);
  EXPECT_EQ(Fx.LogCount("==== TKPipeLine: DESTROING 1 Pipes"), 1u);
  EXPECT_EQ(Fx.LogCount("==== TKPipeLine: DESTROYED 1 Pipes"), 1u);
  EXPECT_EQ(Fx.LogCount("==== TKPipeLine: CREATE"), 0u);
}

TEST_F(PipeLineHttp, BusyPortFailsTheStartAfterFreeingWhatWasBuilt) {
  const uint16_t Second = FreePort();
  AddWebPipe(Port, false, "First");
  AddWebPipe(Second, false, "Second");
  TPortHolder Holder(Second);
  ASSERT_TRUE(Holder.Ok);
  ExpectStartFailsAfterFreeing(Fx, Options, Port, "cannot listen on port " + std::to_string(Second));
}

TEST_F(PipeLineHttp, HttpsWithoutCertificateFailsTheStartAfterFreeingWhatWasBuilt) {
  const uint16_t Second = FreePort();
  AddWebPipe(Port, false, "First");
  AddWebPipe(Second, true, "Second");
  ExpectStartFailsAfterFreeing(Fx, Options, Port, "ssl/" + std::to_string(Second) + ".crt");
}

TEST_F(PipeLineHttp, ChannelsOfEveryKindAndTheirLogLines) {
  TServerFixture::TWebRow Client;
  Client.Name = "Pipe-канал";
  Client.Connection = webPipeConnection;
  Client.Port = "7200";
  const int64_t PipeClient = Fx.AddPipe("client", &Client);
  const int64_t NoWeb = Fx.AddPipe("no web row", nullptr);
  TServerFixture::TWebRow Web;
  Web.Port = std::to_string(Port);
  Web.SessionTimeOut = 1;
  const int64_t Host = Fx.AddPipe("host", &Web, false);
  TSQLPipe Disabled;
  Disabled.Name = "off";
  Fx.Settings()->Add(TSQLPipe::Table().Name, Disabled.ToRow());

  Line = std::make_unique<TKPipeLine>(Options);
  ASSERT_EQ(Line->Pipes().size(), 3u);
  EXPECT_EQ(Fx.LogCount("==== TKPipeLine: CREATE 3 Pipes"), 1u);
  EXPECT_EQ(Fx.LogCount(Fmt("==== TKPipeChannel: Pipe WebApi Error: %", NoWeb)), 1u);
  EXPECT_EQ(Fx.LogCount(Fmt("==== TKPipeChannel: \"Pipe-канал\" created Pipe #%", PipeClient)), 1u);
  EXPECT_TRUE(Line->Pipes()[0]->PipeClient());
  EXPECT_EQ(Fx.LogCount(Fmt("====  PASSettings Error for Pipe #%", Host)), 1u);
  EXPECT_EQ(Fx.LogCount(Fmt("==== TKPipeChannel: \"Web API #1\" created Pipe #%", Host)), 1u);
  const TKPipeChannel& Ch = *Line->Pipes()[2];
  ASSERT_TRUE(Ch.WebApiServer());
  EXPECT_EQ(Ch.WebApiServer()->SessionTimeOutMs(), 60 * 1000);
  EXPECT_EQ(Line->Pipes()[0]->WebApiServer(), nullptr);

  // Without provider settings the host still serves: its methods answer 403.
  auto C = this->Client();
  auto R = C.Get("/pipeapi/v1/Status");
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 403);
  EXPECT_EQ(BodyJson(R->body)["errorText"], MsgNoProviderDB);
  auto L = C.Get("/pipeapi/v1/Auth?UserName=a&Password=b");
  ASSERT_TRUE(L);
  EXPECT_EQ(L->status, 403);

  Line.reset();
  EXPECT_EQ(Fx.LogCount("==== TKPipeLine: DESTROING 3 Pipes"), 1u);
  EXPECT_EQ(Fx.LogCount("==== TKPipeLine: DESTROYED 3 Pipes"), 1u);
  EXPECT_EQ(Fx.LogCount(Fmt("     === TKPipeChannel: WebApiServerModel destroyed Pipe #%", Host)), 1u);
  EXPECT_EQ(Fx.LogCount(Fmt("         === Destroy TKWebApiServer #%", Host)), 1u);
  EXPECT_EQ(Fx.LogCount("==== TKPipeChannel: DESTROYED PIPE #"), 3u);
  EXPECT_EQ(Fx.LogCount(Fmt("     ====  TKPipeChannel: Pipe Client destroyed websocket Pipe #%", PipeClient)), 1u);
}

TEST_F(PipeLineHttp, BrokenRequestsGet4xxAndTheServerGoesOn) {
  Options.Http.HeaderTimeoutMs = 1500;
  Start();
  struct TCase {
    const char* Name;
    std::string Request;
    const char* StatusLine;
  };
  const std::vector<TCase> Cases = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET /pipeapi/v1/Status HTTP/x.y\r\n\r\n", "HTTP/1.1 400 "},
      {"bad length", "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk", "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
       "HTTP/1.1 400 "},
      {"huge header", "GET /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(100000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"huge url", "GET /pipeapi/v1/Status?" + std::string(100000, 'q') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 431 "},
      {"huge body", "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999\r\n\r\nabc",
       "HTTP/1.1 413 "},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    bool Closed = false;
    std::string Out = RawExchange(Port, C.Request, 10000, &Closed);
    EXPECT_EQ(Out.rfind(C.StatusLine, 0), 0u) << Out.substr(0, 200);
    EXPECT_TRUE(Closed);
  }
  // A request that never ends is cut off by the read time-out.
  bool Closed = false;
  RawExchange(Port, "GET /pipeapi/v1/Sta", 20000, &Closed);
  EXPECT_TRUE(Closed);
  // Requests on one kept-alive connection get their answers in turn; a HEAD answer
  // has its length but no body, so the next answer follows its header directly.
  std::string Three = RawExchange(Port,
                                  "GET /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\n\r\n"
                                  "HEAD /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\n\r\n"
                                  "GET /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                  10000, &Closed);
  EXPECT_TRUE(Closed);
  size_t First = Three.find("HTTP/1.1 200 OK\r\n");
  size_t Second = Three.find("HTTP/1.1 200 OK\r\n", First + 1);
  size_t Third = Three.find("HTTP/1.1 200 OK\r\n", Second + 1);
  EXPECT_EQ(First, 0u) << Three;
  ASSERT_NE(Second, std::string::npos) << Three;
  ASSERT_NE(Third, std::string::npos) << Three;
  const std::string HeadAnswer = Three.substr(Second, Third - Second);
  EXPECT_NE(HeadAnswer.find("Content-Length: "), std::string::npos) << HeadAnswer;
  EXPECT_EQ(HeadAnswer.size(), HeadAnswer.find("\r\n\r\n") + 4) << HeadAnswer;
  auto R = Client().Get("/pipeapi/v1/Status");
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 200);
}

TEST_F(PipeLineHttp, LargePostBodyWithExpectContinueIsRead) {
  Start();
  // curl-like clients ask before sending a large body; the server must say go on.
  std::string Body(100000, 'b');
  std::string Req = "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nConnection: close\r\nExpect: 100-continue\r\n"
                    "Content-Length: " +
                    std::to_string(Body.size()) + "\r\n\r\n" + Body;
  std::string Out = RawExchange(Port, Req, 10000);
  EXPECT_EQ(Out.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << Out.substr(0, 200);
  EXPECT_NE(Out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}


// A body framed in a way a proxy in front could read differently must not become a second
// request; methods and headers the server does not serve are refused the same way.
TEST_F(PipeLineHttp, FramingThatCouldSmuggleARequestIsRefused) {
  Start();
  const std::string Smuggled = "GET /pipeapi/v1/Html HTTP/1.1\r\nHost: a\r\n\r\n";
  auto Post = [&](const std::string& Headers) {
    return "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\n" + Headers + "\r\n" + Smuggled;
  };
  struct TCase {
    const char* Name;
    std::string Request;
    const char* StatusLine;
  };
  const std::vector<TCase> Cases = {
      {"gzip", Post("Transfer-Encoding: gzip\r\n"), "HTTP/1.1 400 "},
      {"identity", Post("Transfer-Encoding: identity\r\n"), "HTTP/1.1 400 "},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n"), "HTTP/1.1 400 "},
      {"chunked then gzip", Post("Transfer-Encoding: chunked, gzip\r\n"), "HTTP/1.1 400 "},
      {"two lines", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), "HTTP/1.1 400 "},
      {"empty", Post("Transfer-Encoding: \r\n"), "HTTP/1.1 400 "},
      {"chunked twice", Post("Transfer-Encoding: chunked, chunked\r\n"), "HTTP/1.1 400 "},
      {"with a length", Post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), "HTTP/1.1 400 "},
      {"another coding", Post("Transfer-Encoding: gzip, chunked\r\n"), "HTTP/1.1 501 "},
      {"no host", "GET /pipeapi/v1/Html HTTP/1.1\r\n\r\n" + Smuggled, "HTTP/1.1 400 "},
      {"two hosts", "GET /pipeapi/v1/Html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + Smuggled, "HTTP/1.1 400 "},
      {"TRACE", "TRACE /pipeapi/v1/Html HTTP/1.1\r\nHost: a\r\n\r\n" + Smuggled, "HTTP/1.1 501 "},
      {"CONNECT", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n" + Smuggled, "HTTP/1.1 501 "},
      {"PROPFIND", "PROPFIND /pipeapi/v1/Html HTTP/1.1\r\nHost: a\r\n\r\n" + Smuggled, "HTTP/1.1 501 "},
      {"unknown token", "BREW /pipeapi/v1/Html HTTP/1.1\r\nHost: a\r\n\r\n" + Smuggled, "HTTP/1.1 501 "},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    bool Closed = false;
    std::string Out = RawExchange(Port, C.Request, 10000, &Closed);
    EXPECT_EQ(Out.rfind(C.StatusLine, 0), 0u) << Out.substr(0, 200);
    EXPECT_EQ(Out.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << Out;
    EXPECT_TRUE(Closed);
  }
  // What is allowed still works: a body in chunks, HTTP/1.0 without Host, DELETE.
  std::string Chunked = RawExchange(Port,
                                    "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(Chunked.rfind("HTTP/1.1 200 ", 0), 0u) << Chunked.substr(0, 200);
  std::string Old = RawExchange(Port, "GET /pipeapi/v1/Status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Old.rfind("HTTP/1.0 200 ", 0), 0u) << Old.substr(0, 200);
  std::string Delete = RawExchange(Port, "DELETE /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Delete.rfind("HTTP/1.1 200 ", 0), 0u) << Delete.substr(0, 200);
}

// One worker for every connection: requests that need no provider are answered at once
// while others wait on a provider that does not answer, on kept-alive and new connections.
TEST_F(PipeLineHttp, AWaitingProviderHoldsUpNoOtherConnection) {
  std::promise<void> Release;
  std::shared_future<void> Released = Release.get_future().share();
  Pas->OnStatus = [Released](const TKUserSessionInfo&) {
    Released.wait_for(std::chrono::seconds(30));
    return ResultEnvelope(Json::object());
  };
  Options.Http.Threads = 1;
  fs::create_directories(Fx.Folder() + "/www");
  WriteFile(Fx.Folder() + "/www/index.html", "<p>hi</p>");
  Start();
  const std::string Html = "GET /pipeapi/v1/Html/index.html HTTP/1.1\r\nHost: a\r\n\r\n";
  TRawConnection Kept(Port);
  ASSERT_TRUE(Kept.Send(Html));
  EXPECT_EQ(Kept.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);

  constexpr size_t Waiting = 8;
  std::vector<std::unique_ptr<TRawConnection>> Hung;
  for (size_t I = 0; I < Waiting; ++I) {
    Hung.push_back(std::make_unique<TRawConnection>(Port));
    ASSERT_TRUE(Hung.back()->Send("GET /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> Lock(Pas->Mutex);
        return Pas->StatusCalls.size() == Waiting;
      },
      std::chrono::seconds(10)))
      << "the waiting requests did not all reach the provider";

  using Clock = std::chrono::steady_clock;
  auto Timed = [](const std::function<std::string()>& F, std::string& Answer) {
    auto T0 = Clock::now();
    Answer = F();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - T0).count();
  };
  std::string A;
  // Generous bounds: they prove the answer did not wait for the provider (30 s).
  EXPECT_LT(Timed([&] { return Kept.Send(Html) ? Kept.ReadAnswer(5000) : std::string(); }, A), 1500);
  EXPECT_EQ(A.rfind("HTTP/1.1 200 ", 0), 0u) << A;
  EXPECT_LT(Timed([&] { return RawGet(Port, "/pipeapi/v1/Html/index.html"); }, A), 1500);
  EXPECT_EQ(A.rfind("HTTP/1.1 200 ", 0), 0u) << A;

  Release.set_value();
  for (auto& H : Hung) EXPECT_EQ(H->ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
}

// Request bodies held at once have a total, counted in the memory set aside for them: a
// body's announced length as soon as it starts (reserved once, never grown by doubling),
// a chunked body's buffer as it grows in steps of 64 KB (1 MB past 1 MB). A body
// announced beyond what is left is refused before it is sent, a chunked one that grows
// past it is refused then (503, Retry-After), and what a closed connection held is given
// back.
TEST_F(PipeLineHttp, BufferedBodiesHaveATotal) {
  Options.Http.MaxBufferedBodyBytes = 1000000;
  Start();
  const THttpServer& Http = *Line->Pipes()[0]->WebApiHttpServer();
  auto Held = [&](size_t N) {
    return WaitFor([&] { return Http.BufferedBodyBytes() == N; }, std::chrono::seconds(10));
  };
  auto Head = [](size_t Length) {
    return "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(Length) + "\r\n\r\n";
  };
  const std::string Chunked = "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto Upload = [&](size_t Length) {
    return RawExchange(Port, "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(Length) + "\r\n\r\n" + std::string(Length, 'u'));
  };

  // A slow sender announces 600 000 bytes and sends 10: all 600 000 are set aside. Another
  // sends 100 bytes of a 900 000-byte chunk: one step of 65 536.
  TRawConnection Counted(Port);
  ASSERT_TRUE(Counted.Send(Head(600000)));
  EXPECT_EQ(Counted.ReadAnswer().rfind("HTTP/1.1 100 ", 0), 0u);
  ASSERT_TRUE(Counted.Send(std::string(10, 'a')));
  auto Chunks = std::make_unique<TRawConnection>(Port);
  ASSERT_TRUE(Chunks->Send(Chunked + "dbba0\r\n" + std::string(100, 'c')));
  EXPECT_TRUE(Held(665536)) << Http.BufferedBodyBytes();
  std::string A = Upload(200000);
  EXPECT_EQ(A.rfind("HTTP/1.1 200 ", 0), 0u) << A.substr(0, 200);
  EXPECT_TRUE(Held(665536)) << Http.BufferedBodyBytes();

  // The chunked body grows step by step: 300 100 bytes take 327 680.
  ASSERT_TRUE(Chunks->Send(std::string(300000, 'c')));
  EXPECT_TRUE(Held(927680)) << Http.BufferedBodyBytes();
  // What would pass the total is refused.
  for (const std::string& Request : {Head(100000), Chunked + "249f0\r\n" + std::string(150000, 'c')}) {
    TRawConnection Refused(Port);
    ASSERT_TRUE(Refused.Send(Request));
    A = Refused.ReadAnswer();
    EXPECT_EQ(A.rfind("HTTP/1.1 503 ", 0), 0u) << A.substr(0, 200);
    EXPECT_NE(A.find("Retry-After: 1\r\n"), std::string::npos) << A;
    EXPECT_TRUE(Refused.WaitClosed(5000));
  }
  EXPECT_EQ(Http.BufferedBodyBytes(), 927680u);
  // What still fits is served.
  TRawConnection Small(Port);
  ASSERT_TRUE(Small.Send(Head(50000)));
  EXPECT_EQ(Small.ReadAnswer().rfind("HTTP/1.1 100 ", 0), 0u);
  ASSERT_TRUE(Small.Send(std::string(50000, 's')));
  EXPECT_EQ(Small.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);

  // A sender that finishes is answered; one that goes gives back what it held.
  ASSERT_TRUE(Counted.Send(std::string(600000 - 10, 'a')));
  EXPECT_EQ(Counted.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  Chunks.reset();
  EXPECT_TRUE(Held(0)) << Http.BufferedBodyBytes();
  A = Upload(900000);
  EXPECT_EQ(A.rfind("HTTP/1.1 200 ", 0), 0u) << A.substr(0, 200);
}

TEST_F(PipeLineHttp, ConnectionsBeyondTheLimitAreClosed) {
  Options.Http.MaxConnections = 3;
  Start();
  const std::string Status = "GET /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::unique_ptr<TRawConnection>> Open;
  for (int I = 0; I < 3; ++I) {
    Open.push_back(std::make_unique<TRawConnection>(Port));
    ASSERT_TRUE(Open.back()->Send(Status));
    EXPECT_EQ(Open.back()->ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  }
  TRawConnection Fourth(Port);
  EXPECT_TRUE(Fourth.WaitClosed(5000));
  Open.pop_back();
  std::string Last;
  EXPECT_TRUE(WaitFor(
      [&] {
        Last = RawGet(Port, "/pipeapi/v1/Status");
        return Last.rfind("HTTP/1.1 200 ", 0) == 0;
      },
      std::chrono::seconds(10)));
  for (auto& C : Open) {
    ASSERT_TRUE(C->Send(Status));
    EXPECT_EQ(C->ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  }
}

// Guessing session signatures or passwords gets an address 429 until its window has
// passed; another address goes on; one log line per address and window.
TEST_F(PipeLineHttp, GuessingIsThrottledPerAddress) {
  Pas->OnLogin = [](const std::string&, const std::string& Password, const std::string&) {
    return Password == "right" ? ResultEnvelope(Json{{"UID", 3}}) : ErrorEnvelope(401, "wrong");
  };
  Start();
  std::atomic<int64_t> Now{5'000'000};
  ServerOnClock(Now);
  const std::string Good = SignatureOf("127.0.0.3");
  ASSERT_EQ(Good.size(), 8u);

  // 20 wrong signatures are answered as such, on one kept-alive connection.
  GuessWrong("127.0.0.2", 20);
  // Then the address gets 429 until its window has passed, even with a right signature
  // and for log-ins; an open method without a signature still answers.
  for (const std::string& Path :
       {Guess + "0badf00d", Guess + Good, std::string("/pipeapi/v1/Auth?UserName=a&Password=right")}) {
    const std::string A = RawGet(Port, Path, "127.0.0.2");
    EXPECT_EQ(Code(A), "HTTP/1.1 429 ") << Path;
    EXPECT_NE(A.find("Retry-After: 10\r\n"), std::string::npos) << A;
  }
  EXPECT_EQ(Code(RawGet(Port, "/pipeapi/v1/Status", "127.0.0.2")), "HTTP/1.1 200 ");
  // Another address is not affected.
  EXPECT_EQ(Code(RawGet(Port, Guess + "0badf00d", "127.0.0.3")), "HTTP/1.1 403 ");
  EXPECT_EQ(Code(RawGet(Port, Guess + Good, "127.0.0.3")), "HTTP/1.1 200 ");

  // Failed log-ins have a window of their own: 10, then 429 without asking the provider.
  for (int I = 0; I < 10; ++I)
    EXPECT_EQ(Code(RawGet(Port, "/pipeapi/v1/Auth?UserName=a&Password=w" + std::to_string(I) + "&PINN=1", "127.0.0.4")),
              "HTTP/1.1 401 ");
  const size_t Asked = Pas->Logins.size();
  const std::string Blocked = RawGet(Port, "/pipeapi/v1/Auth?UserName=a&Password=right&PINN=1", "127.0.0.4");
  EXPECT_EQ(Code(Blocked), "HTTP/1.1 429 ");
  EXPECT_EQ(Body(Blocked)["errorCode"], 429);
  EXPECT_EQ(Pas->Logins.size(), Asked);

  // Once the window has passed the address is served again, and each address's window
  // is written once, with its counts.
  Now += 10000;
  EXPECT_EQ(Code(RawGet(Port, Guess + Good, "127.0.0.2")), "HTTP/1.1 200 ");
  EXPECT_EQ(Code(RawGet(Port, "/pipeapi/v1/Auth?UserName=a&Password=right&PINN=1", "127.0.0.4")), "HTTP/1.1 200 ");
  Line.reset();
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer: [127.0.0.2] 20 failed signatures, 0 failed log-ins, 3 refused (429) "
                        "within 10 s"),
            1u)
      << Fx.LogText();
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer: [127.0.0.4] 0 failed signatures, 10 failed log-ins, 1 refused"), 1u);
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer: [127.0.0.3] 1 failed signatures"), 1u);
  EXPECT_EQ(Fx.LogCount("[127.0.0.2]"), 1u);
  EXPECT_EQ(Fx.LogCount("FOnAuthenticationFailed"), 0u);
}

// The table of addresses is bounded, yet callers never share an entry: once it is full
// the address whose window began first makes room (its window is written to the log as
// it stands), so an address that trips the throttle is refused alone and a newcomer is
// judged by its own requests.
TEST_F(PipeLineHttp, AFullAddressTableRefusesNoNewcomer) {
  Start();
  std::atomic<int64_t> Now{5'000'000};
  TRestGuardOptions Guard;
  Guard.MaxAddresses = 4;
  ServerOnClock(Now).SetGuardOptions(Guard);
  const std::string Good = SignatureOf("127.0.0.3");
  ASSERT_EQ(Good.size(), 8u);
  auto Ip = [](int I) { return "127.0.0." + std::to_string(I); };

  // Four addresses fill the table, one wrong signature each; a fifth guesses 20 times.
  for (int I = 10; I < 14; ++I) {
    GuessWrong(Ip(I), 1);
    Now += 1;
  }
  GuessWrong(Ip(20), 20);
  Now += 1;
  EXPECT_EQ(Code(RawGet(Port, Guess + Good, Ip(20))), "HTTP/1.1 429 ");
  // Newcomers, with a right signature or a wrong one, are not taken for the guesser; the
  // guesser stays refused while its entry lives, though others take room.
  for (int I = 30; I < 33; ++I) {
    EXPECT_EQ(Code(RawGet(Port, Guess + Good, Ip(I))), "HTTP/1.1 200 ") << I;
    GuessWrong(Ip(I), 1);
    EXPECT_EQ(Code(RawGet(Port, Guess + Good, Ip(20))), "HTTP/1.1 429 ") << I;
    Now += 1;
  }
  Now += 10000;
  EXPECT_EQ(Code(RawGet(Port, Guess + Good, Ip(20))), "HTTP/1.1 200 ");
  Line.reset();
  // Every address's window is written once, the ones that made room too.
  for (int I : {10, 11, 12, 13, 30, 31, 32})
    EXPECT_EQ(Fx.LogCount("==== TKWebApiServer: [" + Ip(I) + "] 1 failed signatures, 0 failed log-ins, 0 refused"), 1u)
        << I << Fx.LogText();
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer: [127.0.0.20] 20 failed signatures, 0 failed log-ins, 4 refused"), 1u)
      << Fx.LogText();
  EXPECT_EQ(Fx.LogCount("[*]"), 0u);
}

// Security/Login checks a name and password too: guessing through it counts like Auth.
// A provider that fails (5xx) tells nothing of the caller and never throttles it.
TEST_F(PipeLineHttp, PasswordChecksCountOnlyRefusals) {
  std::atomic<bool> Down{false};
  Pas->OnLogin = [&](const std::string&, const std::string& Password, const std::string&) {
    if (Down) return ErrorEnvelope(503, "provider down");
    return Password == "right" ? ResultEnvelope(Json{{"UID", 3}}) : ErrorEnvelope(401, "wrong");
  };
  Start();
  const std::string Sig = SignatureOf("127.0.0.5");
  ASSERT_EQ(Sig.size(), 8u);
  const std::string Check = "/pipeapi/v1/Security/Login?UserName=b&PINN=1&session_signature=" + Sig + "&Password=";
  for (int I = 0; I < 10; ++I) EXPECT_NE(Code(RawGet(Port, Check + "w" + std::to_string(I), "127.0.0.5")), "HTTP/1.1 429 ");
  const size_t Asked = Pas->Logins.size();
  EXPECT_EQ(Code(RawGet(Port, Check + "right", "127.0.0.5")), "HTTP/1.1 429 ");
  EXPECT_EQ(Pas->Logins.size(), Asked);

  Down = true;
  for (int I = 0; I < 12; ++I)
    EXPECT_EQ(Code(RawGet(Port, "/pipeapi/v1/Auth?UserName=a&Password=right&PINN=1", "127.0.0.6")), "HTTP/1.1 503 ")
        << I;
  Down = false;
  EXPECT_EQ(Code(RawGet(Port, "/pipeapi/v1/Auth?UserName=a&Password=right&PINN=1", "127.0.0.6")), "HTTP/1.1 200 ");
}

}  // namespace
}  // namespace kweb::test

namespace kweb::test {
namespace {

// Answers held in memory while clients read them slowly (larger than the socket buffers
// take) have a total of their own: a
// large answer that does not fit is replaced by 503 (Retry-After), a small one always
// goes, and what a closed connection held is given back.
TEST(HttpAnswers, AnswersHeldForSlowReadersHaveATotal) {
  THttpServerOptions O;
  O.Port = std::to_string(FreePort());
  O.Threads = 2;
  O.MaxBufferedAnswerBytes = 20 * 1024 * 1024;
  O.AlwaysSentAnswerBytes = 1000;
  THttpServer Server(O, [](const THttpRequest& Req, THttpResponse& Res) {
    Res.Body = Req.Url == "/small" ? std::string(900, 's') : std::string(8 * 1024 * 1024, 'b');
  });
  // Clients with a tiny window that read only the status line.
  auto Slow = [&](const std::string& Path) {
    int S = ::socket(AF_INET, SOCK_STREAM, 0);
    int Small = 4096;
    ::setsockopt(S, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    timeval T{10, 0};
    ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Server.Port());
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    const std::string Req = "GET " + Path + " HTTP/1.1\r\nHost: a\r\n\r\n";
    EXPECT_EQ(::send(S, Req.data(), Req.size(), MSG_NOSIGNAL), ssize_t(Req.size()));
    char Buf[13] = {};
    size_t Got = 0;
    while (Got < 12) {
      ssize_t K = ::recv(S, Buf + Got, 12 - Got, 0);
      if (K <= 0) break;
      Got += size_t(K);
    }
    return std::make_pair(S, std::string(Buf, Got));
  };
  std::vector<int> Open;
  for (const char* Path : {"/big", "/big"}) {
    auto [S, Line] = Slow(Path);
    Open.push_back(S);
    EXPECT_EQ(Line, "HTTP/1.1 200");
  }
  EXPECT_TRUE(WaitFor([&] { return Server.BufferedAnswerBytes() == 16u * 1024 * 1024; }, std::chrono::seconds(10)))
      << Server.BufferedAnswerBytes();
  auto [Third, Refused] = Slow("/big");
  Open.push_back(Third);
  EXPECT_EQ(Refused, "HTTP/1.1 503");
  auto [Fourth, Small] = Slow("/small");
  Open.push_back(Fourth);
  EXPECT_EQ(Small, "HTTP/1.1 200");
  for (int S : Open) ::close(S);
  EXPECT_TRUE(WaitFor([&] { return Server.BufferedAnswerBytes() == 0; }, std::chrono::seconds(10)))
      << Server.BufferedAnswerBytes();
}

}  // namespace
}  // namespace kweb::test
