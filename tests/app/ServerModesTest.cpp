// The console and service modes of the real binary, serving real channels on loopback:
// two Web API hosts (HTTP and HTTPS), a disabled pipe and a host without provider
// settings; how each mode ends, and what a start that cannot be completed leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/AppTestKit.h"

using namespace kweb::test;
using kweb::Json;

namespace {

const std::string Banner = "\r\nBackground KWebServer_x64 is running\r\n\nPress [Enter] to close http-server ...\r\n\n";

struct TChannels {
  uint16_t Http = 0, Https = 0, Disabled = 0, Bare = 0, DeadProvider = 0;
};

std::vector<uint16_t> DistinctPorts(size_t N) {
  std::vector<uint16_t> Ports;
  for (int Try = 0; Ports.size() < N && Try < 100; ++Try) {
    uint16_t P = FreePort();
    if (std::find(Ports.begin(), Ports.end(), P) == Ports.end()) Ports.push_back(P);
  }
  return Ports;
}

// Pipe 1: HTTP host; pipe 2: HTTPS host; pipe 3: disabled host; pipe 4: HTTP host
// without provider settings. The providers are SQL connections to a port where no
// Firebird server listens (their statements fail, the hosts still answer).
// With RealDatabase pipe 1's provider is an empty database on the test Firebird server:
// its statements attach (and fail on the missing procedures).
TChannels SetUpChannels(TAppFolder& App, bool All = true, bool RealDatabase = false) {
  auto P = DistinctPorts(5);
  TChannels C{P[0], P[1], P[2], P[3], P[4]};
  App.ClearChannels();
  App.AddPipe(1, "Канал HTTP", true);
  App.AddWebHost(1, "Web HTTP", C.Http, false, "pipeapi/v1");
  if (RealDatabase)
    App.AddSqlProvider(1, "SQL #1", uint16_t(Firebird().Port), App.CreateFirebirdDatabase(), Firebird().Password);
  else
    App.AddSqlProvider(1, "SQL #1", C.DeadProvider);
  if (!All) return C;
  App.AddPipe(2, "Канал HTTPS", true);
  App.AddWebHost(2, "Web HTTPS", C.Https, true, "pipeapi/v1");
  App.AddSqlProvider(2, "SQL #2", C.DeadProvider);
  App.MakeCertificate(C.Https);
  App.AddPipe(3, "Выключен", false);
  App.AddWebHost(3, "Web off", C.Disabled, false, "pipeapi/v1");
  App.AddSqlProvider(3, "SQL #3", C.DeadProvider);
  App.AddPipe(4, "Без провайдера", true);
  // A name typed with line breaks must not split its log lines.
  App.AddWebHost(4, "Web\r\nbare\n", C.Bare, false, "bare");
  return C;
}

httplib::Result Get(uint16_t Port, const std::string& Path, const std::string& CaFile = "") {
  std::string Base = (CaFile.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(Port);
  httplib::Client Cli(Base);
  Cli.set_connection_timeout(5, 0);
  Cli.set_read_timeout(30, 0);
  Cli.set_write_timeout(5, 0);
  if (!CaFile.empty()) {
    Cli.set_ca_cert_path(CaFile.c_str());
    Cli.enable_server_certificate_verification(true);
  }
  return Cli.Get(Path.c_str());
}

bool Listening(uint16_t Port) {
  int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  bool Ok = ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  ::close(S);
  return Ok;
}

// The Status answer of a host: 200 with the pipe's name and the start time.
void ExpectStatus(uint16_t Port, const std::string& PipeName, const std::string& CaFile = "") {
  auto R = Get(Port, "/pipeapi/v1/Status?PINN=x", CaFile);
  ASSERT_TRUE(R) << "no answer on " << Port << ": " << httplib::to_string(R.error());
  EXPECT_EQ(R->status, 200) << R->body;
  auto Body = kweb::JsonParse(R->body);
  ASSERT_TRUE(Body && Body->contains("result")) << R->body;
  const Json& Result = (*Body)["result"];
  EXPECT_EQ(Result.value("PipeName", ""), PipeName) << R->body;
  EXPECT_TRUE(std::regex_match(Result.value("PipeStart", ""), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")))
      << R->body;
}

void ExpectRedirect(uint16_t Port, const std::string& CaFile = "") {
  auto R = Get(Port, "/pipeapi/v1", CaFile);
  ASSERT_TRUE(R) << "no answer on " << Port << ": " << httplib::to_string(R.error());
  EXPECT_EQ(R->status, 307);
  EXPECT_EQ(R->get_header_value("Location"), "v1/Status");
}

// The lines in this order in Text (each after the previous one).
void ExpectInOrder(const std::string& Text, const std::vector<std::string>& Lines) {
  size_t Pos = 0;
  for (const auto& L : Lines) {
    size_t At = Text.find(L, Pos);
    ASSERT_NE(At, std::string::npos) << "missing (in this order): " << L << "\n--- log:\n" << Text;
    Pos = At + L.size();
  }
}

size_t Count(const std::string& Text, const std::string& Line) {
  size_t N = 0;
  for (size_t At = Text.find(Line); At != std::string::npos; At = Text.find(Line, At + 1)) ++N;
  return N;
}

// Starts the console server and waits for its banner (or its early end).
std::unique_ptr<TChild> StartConsole(TAppFolder& App, const std::vector<std::string>& Args, bool InputOpen) {
  auto C = App.Start(Args, InputOpen);
  WaitFor([&] { return App.Output().find(Banner) != std::string::npos || !C->Running(); }, 60s);
  return C;
}

}  // namespace

TEST(ConsoleMode, ServesEveryEnabledWebChannelUntilEnterAndLogsItsLife) {
  TAppFolder App;
  TChannels C = SetUpChannels(App);
  auto Server = StartConsole(App, {"-c"}, true);
  ASSERT_TRUE(Server->Running()) << App.Output();
  EXPECT_NE(App.Output().find(Banner), std::string::npos) << App.Output();

  ExpectRedirect(C.Http);
  ExpectStatus(C.Http, "Канал HTTP");
  const std::string Ca = App.File("ssl/" + std::to_string(C.Https) + ".crt");
  ExpectRedirect(C.Https, Ca);
  ExpectStatus(C.Https, "Канал HTTPS", Ca);
  // The host without provider settings serves too; the disabled pipe has no channel.
  EXPECT_TRUE(Get(C.Bare, "/bare/Status?PINN=x"));
  EXPECT_FALSE(Listening(C.Disabled));

  Server->Send("\n");
  auto Code = Server->Wait(60s);
  ASSERT_TRUE(Code.has_value()) << "still running after Enter";
  EXPECT_EQ(*Code, 0) << App.Output();
  EXPECT_FALSE(Listening(C.Http));
  EXPECT_FALSE(Listening(C.Https));
  EXPECT_FALSE(Listening(C.Bare));

  const std::string Log = App.LogText();
  ExpectInOrder(Log, {
                         "==== TKPipeChannel: \"Web HTTP\" created Pipe #1",
                         "==== TKPipeChannel: \"Web HTTPS\" created Pipe #2",
                         "====  PASSettings Error for Pipe #4",
                         "==== TKPipeChannel: \"Web \u23CE bare \u23CE \" created Pipe #4",
                         "==== TKPipeLine: CREATE 3 Pipes",
                         "==== TKWebAPIService: STOPPING PipeLine: ",
                         "==== TKPipeLine: DESTROING 3 Pipes",
                         "==== TKPipeLine: DESTROYED 3 Pipes",
                         "==== TKWebAPIService: STOPPED PipeLine",
                     });
  for (int Pipe : {1, 2, 4}) {
    SCOPED_TRACE(Pipe);
    const std::string N = std::string("#").append(std::to_string(Pipe));
    ExpectInOrder(Log, {
                           "==== TKPipeLine: DESTROING 3 Pipes",
                           "     === TKPipeChannel: WebApi Http-server destroyed Pipe " + N,
                           "     === TKPipeChannel: WebApiServer destroyed Pipe " + N,
                           "     === TKPipeChannel: WebApiServerModel destroyed Pipe " + N,
                           "==== TKPipeChannel: DESTROYED PIPE " + N,
                           "==== TKPipeLine: DESTROYED 3 Pipes",
                       });
  }
  // Every line of the file is a whole log line: time stamp, thread, level.
  const std::regex LineStart(R"(\d{8} \d{6}\.\d{3} +\d+ \S.*)");
  std::istringstream Lines(Log);
  for (std::string L; std::getline(Lines, L);) EXPECT_TRUE(std::regex_match(L, LineStart)) << L;
  EXPECT_EQ(Log.find("Pipe #3"), std::string::npos);
  EXPECT_EQ(Log.find("PIPE #3"), std::string::npos);
  EXPECT_EQ(Log.find(TAppFolder::ProviderPassword), std::string::npos);
}

// The provider's database is attached before the signal comes: the Firebird client's
// own SIGINT/SIGTERM handlers must not take the signal from the server.
TEST(ConsoleMode, EndsCleanlyOnSignalsAndKeepsServingWhenItsInputCloses) {
  struct TCase {
    std::vector<std::string> Args;
    int Signal;
    bool CloseInput;  // close the input first: the server must go on serving
  };
  const std::vector<TCase> Cases{
      {{"-c"}, SIGTERM, false},
      {{"/CONSOLE"}, SIGINT, false},
      // The second argument is not looked at: no installation happens.
      {{"-console", "/install"}, SIGTERM, true},
  };
  for (const auto& T : Cases) {
    SCOPED_TRACE(T.Args[0] + " signal " + std::to_string(T.Signal));
    TAppFolder App;
    TChannels C = SetUpChannels(App, false, true);
    auto Server = StartConsole(App, T.Args, true);
    ASSERT_TRUE(Server->Running()) << App.Output();
    ExpectStatus(C.Http, "Канал HTTP");
    if (T.CloseInput) {
      Server->CloseInput();
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(Server->Running()) << "ended when its input closed\n" << App.Output();
      ExpectStatus(C.Http, "Канал HTTP");
    }
    Server->Signal(T.Signal);
    auto Code = Server->Wait(60s);
    ASSERT_TRUE(Code.has_value()) << "still running after the signal";
    EXPECT_EQ(*Code, 0) << App.Output();
    EXPECT_FALSE(Listening(C.Http));
    ExpectInOrder(App.LogText(), {"==== TKPipeLine: CREATE 1 Pipes", "==== TKWebAPIService: STOPPING PipeLine: ",
                                  "==== TKPipeChannel: DESTROYED PIPE #1", "==== TKWebAPIService: STOPPED PipeLine"});
    EXPECT_TRUE(App.SystemctlCalls().empty());
    EXPECT_FALSE(std::filesystem::exists(App.UnitFolder() + "/KWebServer_x64.service"));
  }
}

TEST(ServerStart, ABusyPortStopsTheStartFreesWhatWasBuiltAndFails) {
  for (const char* Mode : {"-c", "-r"}) {
    SCOPED_TRACE(Mode);
    TAppFolder App;
    TChannels C = SetUpChannels(App, false);
    uint16_t Busy = DistinctPorts(1)[0];
    App.AddPipe(2, "Занятый порт", true);
    App.AddWebHost(2, "Web busy", Busy, false, "pipeapi/v1");
    App.AddSqlProvider(2, "SQL #2", C.DeadProvider);
    TPortHolder Blocker(Busy);
    ASSERT_TRUE(Blocker.Ok);

    TNotifySocket Notify(App.File("notify"));
    auto Server = App.Start({Mode}, true, Notify.Path());
    auto Code = Server->Wait(60s);
    ASSERT_TRUE(Code.has_value()) << "still running\n" << App.Output();
    EXPECT_NE(*Code, 0) << App.Output();
    EXPECT_EQ(App.Output().find("Background KWebServer_x64 is running"), std::string::npos);
    std::vector<std::string> Seen;
    EXPECT_FALSE(Notify.WaitFor("READY=1", 200ms, &Seen));
    // The channel built before the busy one was freed: its port is free again.
    EXPECT_FALSE(Listening(C.Http));

    const std::string Log = App.LogText();
    ExpectInOrder(Log, {"==== TKPipeChannel: \"Web HTTP\" created Pipe #1",
                        "==== TKPipeLine: DESTROING 1 Pipes",
                        "     === TKPipeChannel: WebApi Http-server destroyed Pipe #1",
                        "==== TKPipeChannel: DESTROYED PIPE #1",
                        "==== TKPipeLine: DESTROYED 1 Pipes",
                        "==== TKWebAPIService: PipeLine not started: "});
    EXPECT_EQ(Log.find("TKPipeLine: CREATE"), std::string::npos);
    EXPECT_EQ(Log.find("STOPPING PipeLine"), std::string::npos);
    // The start is logged for the channel that listens, never for the one that could not.
    ExpectInOrder(Log, {"==== WebApi Server started on ", "==== TKPipeChannel: \"Web HTTP\" created Pipe #1"});
    for (size_t At = Log.find("WebApi Server started on"); At != std::string::npos;
         At = Log.find("WebApi Server started on", At + 1)) {
      const std::string Line = Log.substr(At, Log.find('\n', At) - At);
      const std::string BusyPort = std::string(":").append(std::to_string(Busy));
      EXPECT_EQ(Line.find(BusyPort), std::string::npos) << Line;
    }
  }
}

TEST(ServiceMode, NotifiesTheManagerPausesContinuesAndStops) {
  TAppFolder App;
  TChannels C = SetUpChannels(App, false);
  TNotifySocket Notify(App.File("notify"));
  // The mode's switch is compared without regard to case.
  auto Server = App.Start({"/RUN"}, false, Notify.Path());
  std::vector<std::string> Seen;
  ASSERT_TRUE(Notify.WaitFor("READY=1", 60s, &Seen)) << App.Output();
  EXPECT_NE(Seen.back().find("STATUS=Running"), std::string::npos);
  ExpectStatus(C.Http, "Канал HTTP");

  // Pause: the pipe line goes, the process stays.
  Server->Signal(SIGUSR1);
  ASSERT_TRUE(Notify.WaitFor("STATUS=Pausing", 60s, &Seen));
  EXPECT_NE(Seen.back().find("RELOADING=1"), std::string::npos);
  ASSERT_TRUE(Notify.WaitFor("STATUS=Paused", 60s, &Seen));
  EXPECT_NE(Seen.back().find("READY=1"), std::string::npos);
  EXPECT_FALSE(Listening(C.Http));
  EXPECT_TRUE(Server->Running());

  // Continue: a new pipe line from the settings as they are now.
  Server->Signal(SIGUSR2);
  ASSERT_TRUE(Notify.WaitFor("STATUS=Resuming", 60s, &Seen));
  ASSERT_TRUE(Notify.WaitFor("READY=1", 60s, &Seen));
  EXPECT_NE(Seen.back().find("STATUS=Running"), std::string::npos);
  ExpectStatus(C.Http, "Канал HTTP");

  Server->Signal(SIGTERM);
  EXPECT_TRUE(Notify.WaitFor("STOPPING=1", 60s, &Seen));
  auto Code = Server->Wait(60s);
  ASSERT_TRUE(Code.has_value());
  EXPECT_EQ(*Code, 0) << App.Output();
  EXPECT_FALSE(Listening(C.Http));

  const std::string Log = App.LogText();
  ExpectInOrder(Log, {"==== TKPipeLine: CREATE 1 Pipes", "==== TKWebAPIService: STOPPING PipeLine: ",
                      "==== TKPipeLine: DESTROYED 1 Pipes", "==== TKWebAPIService: STOPPED PipeLine",
                      "==== TKPipeLine: CREATE 1 Pipes", "==== TKWebAPIService: STOPPING PipeLine: ",
                      "==== TKWebAPIService: STOPPED PipeLine"});
  EXPECT_EQ(Count(Log, "==== TKPipeLine: CREATE 1 Pipes"), 2u);
  EXPECT_EQ(Count(Log, "STOPPING PipeLine"), 2u);
}

TEST(ServiceMode, StopWhilePausedHasNoPipeLineToStop) {
  TAppFolder App;
  SetUpChannels(App, false);
  TNotifySocket Notify(App.File("notify"));
  auto Server = App.Start({"-run"}, false, Notify.Path());
  ASSERT_TRUE(Notify.WaitFor("READY=1", 60s)) << App.Output();
  Server->Signal(SIGUSR1);
  ASSERT_TRUE(Notify.WaitFor("STATUS=Paused", 60s));
  // A second pause changes nothing.
  Server->Signal(SIGUSR1);
  Server->Signal(SIGTERM);
  auto Code = Server->Wait(60s);
  ASSERT_TRUE(Code.has_value());
  EXPECT_EQ(*Code, 0) << App.Output();
  EXPECT_EQ(Count(App.LogText(), "STOPPING PipeLine"), 1u);
  EXPECT_EQ(Count(App.LogText(), "STOPPED PipeLine"), 1u);
}
