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
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Orm.h"
#include "platform/Pipe.h"
#include "tests/app/AppTestKit.h"
#include "tests/pipe/PipeRig.h"
#include "tests/pipe/PipeTestKit.h"

namespace kweb {
namespace {

using namespace std::chrono_literals;
const char* Key = PipeEncryptionKey;

using test::OpenUpgraded;
using test::UpgradeAnswered;

using test::PidOf;
using test::ProcField;

bool KeyedClientGetsIn(const std::string& Host, uint16_t Port, const TPipeTls& Tls = {}) {
  TPipeClient C(Host, std::to_string(Port), Key, nullptr, TPipeTimeouts{2000, 3000, 5000, 3000}, Tls);
  return C.Upgrade().empty() && C.TimeSync();
}

TEST(PipeGuard, CentralHoldsAgainstFloodsBigFramesAndAcceptErrors) {
  test::TAppFolder App;
  const uint16_t WebPort = test::FreePort(), PipePort = test::FreePort();
  auto Server = App.StartCentral(WebPort, PipePort);
  ASSERT_TRUE(test::WaitFor([&] { return KeyedClientGetsIn("127.0.0.1", PipePort); }, 30s)) << App.Output();
  pid_t Pid = PidOf(App.Exe());
  ASSERT_GT(Pid, 0);
  const long Threads0 = ProcField(Pid, "Threads");

  // 300 keyless websockets: served on the same threads as before (most give way to newer
  // ones at once).
  std::vector<int> Flood;
  for (int i = 0; i < 300; ++i)
    if (int S = OpenUpgraded(PipePort); S >= 0) Flood.push_back(S);
  ASSERT_GE(Flood.size(), 290u);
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
// never carried out after its caller was told it failed. Connections without the key
// have budgets of their own (per address and in all; the oldest gives way) and a time to
// prove it; connections with the key are capped apart from them.
TEST(PipeGuard, CallPastItsDeadlineIsNotCarriedOutAndConnectionsAreCapped) {
  TPipeTimeouts ST{500, 600, 5000, 3000};
  ST.MaxConnections = 2;
  ST.MaxUnproved = 3;
  ST.MaxUnprovedPerAddress = 2;
  ST.ProofMs = 2000;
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

  // Keyless: four from one address, of which the two oldest give way; two more from
  // another address pass the budget in all, and the oldest of the busiest address gives way.
  std::vector<int> Keyless;
  for (const char* From : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
    Keyless.push_back(OpenUpgraded(S.Port(), From));
    ASSERT_GE(Keyless.back(), 0);
    std::this_thread::sleep_for(100ms);  // accepted in this order
  }
  auto ClosedByPeer = [](int X) {
    char B[512];
    for (;;) {
      ssize_t N = recv(X, B, sizeof(B), MSG_DONTWAIT);
      if (N > 0) continue;
      return N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  };
  std::this_thread::sleep_for(300ms);
  const bool Expected[] = {true, true, true, false, false, false};
  for (size_t i = 0; i < Keyless.size(); ++i) EXPECT_EQ(ClosedByPeer(Keyless[i]), Expected[i]) << i;
  EXPECT_EQ(S.ConnectionCount(), 4u);  // the provider and three without the key
  // A second holder of the key fits, a third does not: the keyless ones take no place.
  TPipeClient Second("127.0.0.1", std::to_string(S.Port()), Key, nullptr, TPipeTimeouts{2000, 3000, 5000, 3000});
  ASSERT_EQ(Second.Upgrade(), "");
  EXPECT_TRUE(Second.TimeSync());
  EXPECT_FALSE(KeyedClientGetsIn("127.0.0.1", S.Port()));
  // The keyless ones left are closed once their time to prove the key is over.
  EXPECT_TRUE(test::WaitFor([&] { return ClosedByPeer(Keyless[3]) && ClosedByPeer(Keyless[5]); }, 5s));
  for (int X : Keyless) close(X);
}

}  // namespace
}  // namespace kweb
