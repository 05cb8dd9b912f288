// The HTTP client against small servers on loopback: what it sends, what it hands back,
// and that a missing, late or untrusted answer never looks like one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/HttpClient.h"
#include "tests/common/TestCommon.h"

using namespace kweb;
using namespace kweb::test;

namespace {

// Runs a cpp-httplib server on its own thread, on 127.0.0.1:Port, until destroyed.
template <class TServer>
class TRunning {
 public:
  TRunning(TServer& Server, uint16_t Port) : FServer(Server) {
    FThread = std::thread([this, Port] { FServer.listen("127.0.0.1", Port); });
    if (!WaitFor([this] { return FServer.is_running(); }, std::chrono::seconds(10)))
      throw std::runtime_error("test server did not start");
  }
  ~TRunning() {
    FServer.stop();
    FThread.join();
  }

 private:
  TServer& FServer;
  std::thread FThread;
};

void MakeCertificate(const std::string& Base) {
  std::string Out;
  int Rc = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          Base + ".key' -out '" + Base + ".crt' 2>&1",
                      &Out);
  if (Rc != 0) throw std::runtime_error("openssl failed: " + Out);
}

// A socket on 127.0.0.1 that listens and never accepts or reads: the kernel completes
// the connection, and nothing more happens.
class TDeafListener {
 public:
  TDeafListener() : Port(FreePort()) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd, 8) != 0)
      throw std::runtime_error("deaf listener not set up");
  }
  ~TDeafListener() { ::close(Fd); }
  uint16_t Port;

 private:
  int Fd = -1;
};

}  // namespace

TEST(HttpClientTest, SendsHeadersAndBodyAndHandsBackTheWholeAnswer) {
  httplib::Server Server;
  std::mutex Lock;
  std::vector<int> ClientPorts;
  std::string SeenAuth, SeenBody, SeenMethod, SeenExpect;
  auto Handler = [&](const httplib::Request& Req, httplib::Response& Res) {
    {
      std::lock_guard<std::mutex> G(Lock);
      ClientPorts.push_back(Req.remote_port);
      SeenAuth = Req.get_header_value("Authorization");
      SeenMethod = Req.method;
      SeenBody = Req.body;
      SeenExpect = Req.get_header_value("Expect");
    }
    Res.status = 201;
    Res.set_header("Set-Cookie", "sid=abc; Path=/; HttpOnly");
    Res.set_content(std::string("bin\0ary\xff", 8), "application/octet-stream");
  };
  Server.Get("/x", Handler);
  Server.Post("/x", Handler);
  uint16_t Port = FreePort();
  TRunning Run(Server, Port);

  THttpClientRequest R;
  R.Url = "http://127.0.0.1:" + std::to_string(Port) + "/x";
  R.Headers = "Accept: application/json\r\nAuthorization: Basic dTpw";
  auto A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 201);
  EXPECT_EQ(A.Error, "");
  EXPECT_EQ(A.Body, std::string("bin\0ary\xff", 8));
  EXPECT_NE(A.Headers.find("Set-Cookie: sid=abc; Path=/; HttpOnly"), std::string::npos) << A.Headers;
  EXPECT_EQ(A.Headers.find("HTTP/1."), std::string::npos) << "only header lines, no status line";
  EXPECT_NE(A.Headers.substr(A.Headers.size() - 2), "\r\n");
  EXPECT_EQ(SeenAuth, "Basic dTpw");
  EXPECT_EQ(SeenMethod, "GET");

  // A POST with a body larger than libcurl's "100 Continue" threshold goes out whole at once.
  R.Method = "POST";
  R.Body = std::string(5000, 'z') + "{\"a\":1}";
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 201);
  EXPECT_EQ(SeenMethod, "POST");
  EXPECT_EQ(SeenBody, R.Body);
  EXPECT_EQ(SeenExpect, "");

  // Every call opens its own connection: no two calls share a client port.
  std::lock_guard<std::mutex> G(Lock);
  ASSERT_EQ(ClientPorts.size(), 2u);
  EXPECT_NE(ClientPorts[0], ClientPorts[1]);
}

TEST(HttpClientTest, NoAnswerGivesStatusZeroWithTheReason) {
  // Nothing listens.
  THttpClientRequest R;
  R.Url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/x";
  R.ConnectTimeoutMs = 2000;
  auto A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 0);
  EXPECT_EQ(A.Body, "");
  EXPECT_FALSE(A.Error.empty());

  // A URL that cannot be parsed.
  R.Url = "no scheme here";
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 0);
  EXPECT_FALSE(A.Error.empty());

  // An option the library refuses (a URL past its input limit): the request is not sent
  // and the reason names the refusal.
  R.Url = "http://127.0.0.1:1/" + std::string(9 * 1024 * 1024, 'a');
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 0);
  EXPECT_NE(A.Error.find("refused"), std::string::npos) << A.Error;

  // A server that takes the request and never answers within the bound: the partial
  // answer (headers already sent) is not handed on.
  httplib::Server Server;
  std::mutex Lock;
  std::condition_variable Cv;
  bool Release = false;
  Server.Get("/slow", [&](const httplib::Request&, httplib::Response& Res) {
    Res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& Sink) {
      Sink.write("partial", 7);
      std::unique_lock<std::mutex> L(Lock);
      Cv.wait_for(L, std::chrono::seconds(20), [&] { return Release; });
      Sink.done();
      return true;
    });
  });
  uint16_t Port = FreePort();
  {
    TRunning Run(Server, Port);
    R.Url = "http://127.0.0.1:" + std::to_string(Port) + "/slow";
    R.ConnectTimeoutMs = 2000;
    R.SendTimeoutMs = 200;
    R.ReceiveTimeoutMs = 300;
    A = HttpClientRequest(R);
    {
      std::lock_guard<std::mutex> G(Lock);
      Release = true;
    }
    Cv.notify_all();
  }
  EXPECT_EQ(A.Status, 0);
  EXPECT_EQ(A.Body, "");
  EXPECT_NE(A.Error.find("timed out"), std::string::npos) << A.Error;
}

TEST(HttpClientTest, StallsAreBoundedBySendAndReceiveTimeOuts) {
  TDeafListener Deaf;
  struct TCase {
    const char* Method;
    size_t BodySize;  // more than the socket buffers take: the request itself stalls
    const char* Why;
  };
  const std::vector<TCase> Cases = {{"GET", 0, "Receive timed out"}, {"POST", size_t(48) << 20, "Send timed out"}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Method);
    THttpClientRequest R;
    R.Method = C.Method;
    R.Url = "http://127.0.0.1:" + std::to_string(Deaf.Port) + "/x";
    R.Body.assign(C.BodySize, 'b');
    R.ConnectTimeoutMs = 2000;
    R.SendTimeoutMs = 300;
    R.ReceiveTimeoutMs = 300;
    const auto Start = std::chrono::steady_clock::now();
    auto A = HttpClientRequest(R);
    EXPECT_EQ(A.Status, 0);
    EXPECT_NE(A.Error.find(C.Why), std::string::npos) << A.Error;
    // Well before the whole exchange's bound (connect + send + receive = 2.6 s) would
    // matter, and far from the production values.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
  }
}

TEST(HttpClientTest, HttpsTrustsOnlyWhatItIsTold) {
  TTempDir Dir;
  MakeCertificate(Dir.File("srv"));
  httplib::SSLServer Server(Dir.File("srv.crt").c_str(), Dir.File("srv.key").c_str());
  ASSERT_TRUE(Server.is_valid());
  Server.Get("/s", [](const httplib::Request&, httplib::Response& Res) { Res.set_content("secure", "text/plain"); });
  uint16_t Port = FreePort();
  TRunning Run(Server, Port);

  THttpClientRequest R;
  R.Url = "https://127.0.0.1:" + std::to_string(Port) + "/s";
  R.ConnectTimeoutMs = 5000;

  auto A = HttpClientRequest(R);  // a self-signed certificate the system does not trust
  EXPECT_EQ(A.Status, 0);
  EXPECT_EQ(A.Body, "");
  EXPECT_FALSE(A.Error.empty());

  R.CaFile = Dir.File("srv.crt");
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 200) << A.Error;
  EXPECT_EQ(A.Body, "secure");

  R.CaFile = Dir.File("missing.crt");
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 0);
  EXPECT_FALSE(A.Error.empty());

  // ssl/ca.crt in the trust folder is trusted besides the system's store; a broken one
  // is reported by name.
  R.CaFile.clear();
  TTempDir Trust;
  ASSERT_EQ(RunCommand("mkdir -p '" + Trust.File("ssl") + "' && cp '" + Dir.File("srv.crt") + "' '" +
                       Trust.File("ssl/ca.crt") + "'"),
            0);
  R.TrustFolder = Trust.Path();
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 200) << A.Error;
  EXPECT_EQ(A.Body, "secure");
  std::ofstream(Trust.File("ssl/ca.crt"), std::ios::trunc) << "not a certificate\n";
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 0);
  EXPECT_NE(A.Error.find(Trust.File("ssl/ca.crt")), std::string::npos) << A.Error;
  R.TrustFolder.clear();

  R.IgnoreTlsErrors = true;
  A = HttpClientRequest(R);
  EXPECT_EQ(A.Status, 200) << A.Error;
  EXPECT_EQ(A.Body, "secure");
}
