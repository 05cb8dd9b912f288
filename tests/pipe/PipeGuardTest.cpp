// The pipe under attack and under load. The real binary as a central installation faces
// keyless connection floods, an oversized keyless frame and an accept loop run out of
// descriptors; in process: TLS with a private certificate authority, every address, and a
// call that reaches its peer past its deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Orm.h"
#include "platform/Pipe.h"
#include "tests/app/AppTestKit.h"
#include "tests/pipe/PipeRig.h"

namespace kweb {
namespace {

using namespace std::chrono_literals;
const char* Key = PipeEncryptionKey;

// A blocking loopback socket that has asked for the websocket upgrade.
int OpenUpgraded(uint16_t Port) {
  int S = socket(AF_INET, SOCK_STREAM, 0);
  if (S < 0) return -1;
  timeval Tv{5, 0};
  setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof(Tv));
  setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof(Tv));
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
    close(S);
    return -1;
  }
  std::string Req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (send(S, Req.data(), Req.size(), MSG_NOSIGNAL) != ssize_t(Req.size())) {
    close(S);
    return -1;
  }
  return S;
}

// Reads the upgrade answer (up to its blank line); true for 101.
bool UpgradeAnswered(int S) {
  std::string In;
  char C;
  while (In.size() < 4096 && In.find("\r\n\r\n") == std::string::npos && recv(S, &C, 1, 0) == 1) In += C;
  return In.rfind("HTTP/1.1 101", 0) == 0;
}

using test::PidOf;
using test::ProcField;

bool KeyedClientGetsIn(const std::string& Host, uint16_t Port, const TPipeTls& Tls = {}) {
  TPipeClient C(Host, std::to_string(Port), Key, nullptr, TPipeTimeouts{2000, 3000, 5000, 3000}, Tls);
  return C.Upgrade().empty() && C.TimeSync();
}

TEST(PipeGuard, CentralHoldsAgainstFloodsBigFramesAndAcceptErrors) {
  test::TAppFolder App;
  App.ClearChannels();
  App.AddPipe(1, "Central", true);
  const uint16_t WebPort = test::FreePort(), PipePort = test::FreePort();
  App.AddWebHost(1, "Central", WebPort, false, "pipeapi/v1");
  {
    TOrmServer S(App.SettingsFile(), CreateSettingsModel());
    S.Add("PASettings", Json{{"Name", "Pipe"}, {"Pipe", 1}, {"Connection", int(dbPipeConnection)}, {"SSL", false},
                             {"FileName", ""}, {"Address", ""}, {"Port", std::to_string(PipePort)}, {"URI", ""},
                             {"Login", ""}, {"Password", ""}});
  }
  auto Server = App.Start({"-c"}, true);
  ASSERT_TRUE(test::WaitFor([&] { return KeyedClientGetsIn("127.0.0.1", PipePort); }, 30s)) << App.Output();
  pid_t Pid = PidOf(App.Exe());
  ASSERT_GT(Pid, 0);
  const long Threads0 = ProcField(Pid, "Threads");

  // 300 keyless websockets: served on the same threads as before.
  std::vector<int> Flood;
  for (int i = 0; i < 300; ++i)
    if (int S = OpenUpgraded(PipePort); S >= 0) Flood.push_back(S);
  ASSERT_GE(Flood.size(), 290u);
  size_t Upgraded = 0;
  for (int S : Flood) Upgraded += UpgradeAnswered(S) ? 1 : 0;
  EXPECT_GE(Upgraded, 290u);
  EXPECT_LE(ProcField(Pid, "Threads"), Threads0 + 4);
  EXPECT_TRUE(KeyedClientGetsIn("127.0.0.1", PipePort));  // a provider still registers
  for (int S : Flood) close(S);

  // A keyless frame announcing 200 MB: refused at its header, memory stays.
  const long Rss0 = ProcField(Pid, "VmRSS");
  {
    int S = OpenUpgraded(PipePort);
    ASSERT_GE(S, 0);
    ASSERT_TRUE(UpgradeAnswered(S));
    const uint64_t Len = 200ull << 20;
    std::string Head = {char(0x82), char(0x80 | 127)};
    for (int i = 7; i >= 0; --i) Head.push_back(char((Len >> (i * 8)) & 0xFF));
    Head += std::string(4, '\x11');  // mask
    send(S, Head.data(), Head.size(), MSG_NOSIGNAL);
    std::string Chunk(1 << 20, '\x5a');
    size_t Sent = 0;
    for (int i = 0; i < 100; ++i) {
      ssize_t N = send(S, Chunk.data(), Chunk.size(), MSG_NOSIGNAL);
      if (N <= 0) break;
      Sent += size_t(N);
    }
    EXPECT_LT(Sent, size_t(100) << 20) << "the central kept reading the frame";
    close(S);
  }
  EXPECT_LT(ProcField(Pid, "VmRSS") - Rss0, 32 * 1024);  // kB

  // Out of descriptors: accepts fail for a while, then the endpoint accepts again.
  rlimit Old{};
  ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, nullptr, &Old), 0);
  size_t Open = 0;
  for (const auto& E : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd")) {
    (void)E;
    ++Open;
  }
  rlimit Low{rlim_t(Open + 2), Old.rlim_max};
  ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, &Low, nullptr), 0);
  std::vector<int> Burst;
  for (int i = 0; i < 40; ++i)
    if (int S = OpenUpgraded(PipePort); S >= 0) Burst.push_back(S);
  EXPECT_TRUE(test::WaitFor([&] { return App.LogText().find("pipe: accept failed") != std::string::npos; }, 10s));
  for (int S : Burst) close(S);
  ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, &Old, nullptr), 0);
  EXPECT_TRUE(test::WaitFor([&] { return KeyedClientGetsIn("127.0.0.1", PipePort); }, 20s)) << App.LogText();

  EXPECT_TRUE(Server->Running());
  Server->Send("\n");
  auto Code = Server->Wait(60s);
  if (!Code) Server->Signal(SIGKILL);
  EXPECT_EQ(Code, std::optional<int>(0)) << App.Output();
}

// TLS: the server's certificate from its files, trusted by the client through a private
// authority in ssl/ca.crt; without that trust, or without TLS, nothing gets through.
TEST(PipeGuard, TlsWithPrivateAuthorityAndEveryAddress) {
  test::TTempDir Dir;
  std::filesystem::create_directories(Dir.File("ssl"));
  std::string Out;
  ASSERT_EQ(test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                             " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                 Dir.File("ssl/pipe.key") + "' -out '" + Dir.File("ssl/ca.crt") + "'",
                             &Out),
            0)
      << Out;
  TPipeTls ServerTls{true, Dir.File("ssl/ca.crt"), Dir.File("ssl/pipe.key"), ""};
  TPipeServer S("+", 0, Key, [](const TPipeCall& C) -> Json { return C.Args; }, nullptr, TPipeTimeouts{}, ServerTls);

  struct TCase {
    const char* Name;
    TPipeTls Tls;
    bool Passes;
  } Cases[] = {
      {"trusted authority", TPipeTls{true, "", "", Dir.Path()}, true},
      {"no trust of it", TPipeTls{true, "", "", Dir.File("none")}, false},
      {"plain to a TLS port", TPipeTls{}, false},
  };
  for (const auto& C : Cases) EXPECT_EQ(KeyedClientGetsIn("127.0.0.1", S.Port(), C.Tls), C.Passes) << C.Name;

  // "+" is every address: IPv6 loopback too, where the machine has it.
  TPipeServer Plain("+", 0, Key, nullptr, nullptr);
  EXPECT_TRUE(KeyedClientGetsIn("127.0.0.1", Plain.Port()));
  int Probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 A6{};
  A6.sin6_family = AF_INET6;
  A6.sin6_addr = in6addr_loopback;
  bool HasV6 = Probe >= 0 && bind(Probe, reinterpret_cast<sockaddr*>(&A6), sizeof(A6)) == 0;
  if (Probe >= 0) close(Probe);
  if (HasV6) {
    EXPECT_TRUE(KeyedClientGetsIn("::1", Plain.Port()));
  }
}

// A call that waited past its deadline on the peer (here behind a slow one) is dropped,
// never carried out after its caller was told it failed; connections beyond the cap are
// closed at once.
TEST(PipeGuard, CallPastItsDeadlineIsNotCarriedOutAndConnectionsAreCapped) {
  TPipeTimeouts ST{500, 600, 5000, 3000};
  ST.MaxConnections = 4;
  std::mutex M;
  TPipePeerPtr Provider;
  TPipeServer S("127.0.0.1", 0, Key,
                [&](const TPipeCall& C) -> Json {
                  std::lock_guard<std::mutex> L(M);
                  Provider = C.Peer;
                  return 1;
                },
                nullptr, ST);
  std::atomic<int> Ran{0};
  TPipeTimeouts CT;
  CT.Workers = 1;
  TPipeClient C("127.0.0.1", std::to_string(S.Port()), Key, [&](const TPipeCall& Call) -> Json {
    ++Ran;
    if (Call.Operation == "Slow") std::this_thread::sleep_for(1500ms);
    return 2;
  }, CT);
  ASSERT_EQ(C.Upgrade(), "");
  ASSERT_EQ(C.Call("S", "Hello", Json::array({C.NewCallback("IPipeClient")})), 1);
  TPipePeerPtr P;
  {
    std::lock_guard<std::mutex> L(M);
    P = Provider;
  }
  ASSERT_TRUE(P);
  std::thread Slow([&] { EXPECT_THROW(P->CallCallback(1, "Slow", Json::array()), EPipeCallError); });
  std::this_thread::sleep_for(100ms);
  EXPECT_THROW(P->CallCallback(1, "Order", Json::array()), EPipeCallError);  // 408 to its caller
  Slow.join();
  std::this_thread::sleep_for(1500ms);  // the slow call is over; the order was dropped
  EXPECT_EQ(Ran.load(), 1);

  // The cap: three more connections fill it, the next ones are closed at accept.
  std::vector<int> Extra;
  for (int i = 0; i < 6; ++i)
    if (int X = OpenUpgraded(S.Port()); X >= 0) Extra.push_back(X);
  size_t Upgraded = 0;
  for (int X : Extra) Upgraded += UpgradeAnswered(X) ? 1 : 0;
  EXPECT_EQ(Upgraded, 3u);
  EXPECT_LE(S.ConnectionCount(), 4u);
  for (int X : Extra) close(X);
}

}  // namespace
}  // namespace kweb
