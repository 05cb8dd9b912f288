// The real binary as a central installation under load it must bound: a holder of the key
// sending frames that inflate to hundreds of megabytes, and a provider that stops (SIGSTOP)
// while many requests wait on it. A provider stood in for by this process keeps answering
// through the central's Web API all the while.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Pipe.h"
#include "tests/pipe/PipeRig.h"
#include "tests/server/ServerTestKit.h"

namespace kweb {
namespace {

using namespace std::chrono_literals;
const char* Key = PipeEncryptionKey;
const std::string FrozenPINN = "7701234567770101001";  // the provider test database's company
const std::string HealthyINN = "7802345678", HealthyKPP = "780201001", HealthyPINN = HealthyINN + HealthyKPP;

// A provider installation answering log-ins and Dinova/Halls from fixed rows.
struct THealthyProvider {
  TPipeClient Client;
  explicit THealthyProvider(uint16_t PipePort)
      : Client("127.0.0.1", std::to_string(PipePort), Key, [](const TPipeCall& C) -> Json {
          Json Q = Json::parse(C.Args.at(0).get<std::string>());
          if (C.Operation == "Security" && Q["Method"] == "Login")
            return Json{{"Status", 200}, {"Result", Json::array({{{"UID", 5}, {"UNAME", "Петрова"}}})}};
          if (C.Operation == "Dinova" && Q["Method"] == "Halls")
            return Json{{"Status", 200}, {"Result", Json::array({{{"ID", 1}, {"NAME", "Зал у окна"}}})}};
          return Json{{"Status", 405}, {"Error", MsgMethodNotSupported}};
        }) {}
  bool Register() {
    Json Info{{"Status", 200},
              {"Result", Json{{"INN", HealthyINN}, {"KPP", HealthyKPP}, {"NAME", "Сад"}, {"FULLNAME", "ООО Сад"}}}};
    return Client.Upgrade().empty() &&
           Client.Call("IPipeServer", "RegisterProvider", Json::array({Info, Client.NewCallback("IPipeClient")}))
                   .value("Status", 0) == 200;
  }
};

// The central binary in a folder of its own, its Web API reached over HTTP.
struct TCentralBinary {
  test::TAppFolder App;
  uint16_t WebPort = test::FreePort(), PipePort = test::FreePort();
  std::unique_ptr<test::TChild> Server;
  pid_t Pid = -1;

  TCentralBinary() {
    test::LayOutCentral(App, WebPort, PipePort);
    Server = App.Start({"-c"}, true);
  }
  ~TCentralBinary() {
    Server->Send("\n");
    if (!Server->Wait(60s)) Server->Signal(SIGKILL);
  }
  // Waits for the pipe port to take a provider's registration.
  bool Up(THealthyProvider& P) {
    if (!test::WaitFor([&] { return P.Register(); }, 30s)) return false;
    Pid = test::PidOf(App.Exe());
    return Pid > 0;
  }
  // The HTTP status and the body of a GET of the Web API.
  std::pair<int, std::string> Get(const std::string& Path) {
    std::string A = test::RawGet(WebPort, "/pipeapi/v1/" + Path);
    int Status = A.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(A.c_str() + 9) : 0;
    size_t Body = A.find("\r\n\r\n");
    return {Status, Body == std::string::npos ? std::string() : A.substr(Body + 4)};
  }
  // A session of the provider PINN; empty when the log-in failed.
  std::string Login(const std::string& PINN, const std::string& User, const std::string& Password) {
    Json A = test::BodyJson(Get("Auth?PINN=" + PINN + "&UserName=" + User + "&Password=" + Password).second);
    return A.contains("Result") ? A["Result"].value("SessionIDHex", "") : "";
  }
  int Halls(const std::string& PINN, const std::string& Sig) {
    return Get("Dinova/Halls?PINN=" + PINN + "&session_signature=" + Sig).first;
  }
};

// One client frame (binary, masked) carrying Payload.
std::string WsFrame(const std::string& Payload) {
  std::string F = {char(0x82)};
  const uint64_t N = Payload.size();
  if (N < 126) {
    F.push_back(char(0x80 | N));
  } else if (N < 65536) {
    F += {char(0x80 | 126), char(N >> 8), char(N & 0xFF)};
  } else {
    F.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) F.push_back(char((N >> (i * 8)) & 0xFF));
  }
  const char Mask[4] = {0x11, 0x22, 0x33, 0x44};
  F.append(Mask, 4);
  for (size_t i = 0; i < N; ++i) F.push_back(char(Payload[i] ^ Mask[i % 4]));
  return F;
}

// A frame's plain text: the size announced, then Prefix followed by Zeros zero bytes as
// one zlib stream (deflated in pieces: the zeros are never held whole).
std::string PlainOf(uint32_t Announced, const std::string& Prefix, size_t Zeros) {
  std::string Out = {char(Announced >> 24), char(Announced >> 16), char(Announced >> 8), char(Announced)};
  z_stream Z{};
  deflateInit(&Z, Z_BEST_COMPRESSION);
  std::vector<unsigned char> Zero(1 << 20, 0), Buf(1 << 20);
  auto Feed = [&](const unsigned char* P, size_t N, int Flush) {
    Z.next_in = const_cast<unsigned char*>(P);
    Z.avail_in = uInt(N);
    do {
      Z.next_out = Buf.data();
      Z.avail_out = uInt(Buf.size());
      deflate(&Z, Flush);
      Out.append(reinterpret_cast<char*>(Buf.data()), Buf.size() - Z.avail_out);
    } while (Z.avail_out == 0);
  };
  Feed(reinterpret_cast<const unsigned char*>(Prefix.data()), Prefix.size(), Z_NO_FLUSH);
  for (size_t Left = Zeros; Left > 0;) {
    size_t N = std::min(Left, Zero.size());
    Feed(Zero.data(), N, Z_NO_FLUSH);
    Left -= N;
  }
  Feed(nullptr, 0, Z_FINISH);
  deflateEnd(&Z);
  return Out;
}

// A message {"t":"x","p":<Zeros zero bytes>} as CBOR, without its zeros.
std::string PaddedMessageHead(uint32_t Zeros) {
  std::string H = "\xa2\x61t\x61x\x61p\x5a";
  for (int i = 3; i >= 0; --i) H.push_back(char((Zeros >> (i * 8)) & 0xFF));
  return H;
}

// What a frame may inflate to: the largest message, by a ratio real messages have, into a
// document of a size real messages have; the reason of each refusal is told.
TEST(PipeLoad, FrameOpensOnlyWithinItsBounds) {
  const std::string SealKey = PipeKeyOf(Key);
  std::string Random(20u << 20, '\0');
  uint32_t X = 12345;
  for (auto& C : Random) C = char((X = X * 1103515245u + 12345u) >> 24);
  std::string Values = {char(0x9a), 0, 0x5b, char(0x8d), char(0x80)};  // an array of 6,000,000
  for (int i = 0; i < 6000000; ++i) Values.push_back(char(((X = X * 1103515245u + 12345u) >> 24) % 24));  // 0..23
  struct TCase {
    const char* Name;
    std::string Plain;
    const char* Why;  // nullptr: opens
  } Cases[] = {
      {"20 MB of bytes", "", nullptr},
      {"announces more than 64 MB", PlainOf(uint32_t(PipeFrameMax + 1), PaddedMessageHead(1u << 20), 1u << 20),
       "announces more than the largest message"},
      {"8 MB of zeros", PlainOf(12 + (8u << 20), PaddedMessageHead(8u << 20), 8u << 20),
       "inflates beyond any real answer"},
      {"says 2 MB, inflates to 16 MB", PlainOf(2u << 20, PaddedMessageHead(16u << 20), 16u << 20),
       "inflates past its announced size"},
      {"6,000,000 values", PlainOf(uint32_t(Values.size()), Values, 0), "holds more values than any real answer"},
  };
  for (const auto& C : Cases) {
    std::string Frame = C.Plain.empty() ? PipeSeal(SealKey, Json{{"t", "a"}, {"r", JsonFromBytes(Random)}})
                                        : PipeSealPlain(SealKey, C.Plain);
    Json M;
    std::string Why;
    EXPECT_EQ(PipeOpen(SealKey, Frame, M, &Why), C.Why == nullptr) << C.Name;
    EXPECT_EQ(Why, C.Why ? C.Why : "") << C.Name;
  }
}

// Frames that inflate to hundreds of megabytes, from holders of the key on eight
// connections at once: each is refused before it takes the memory, its connection is
// closed, and a provider's calls through the same central go on.
TEST(PipeLoad, FramesThatInflateBeyondAnyMessageAreRefused) {
  TCentralBinary Central;
  THealthyProvider Healthy(Central.PipePort);
  ASSERT_TRUE(Central.Up(Healthy)) << Central.App.Output();
  const std::string Sig = Central.Login(HealthyPINN, "petrova", "1");
  ASSERT_FALSE(Sig.empty());
  ASSERT_EQ(Central.Halls(HealthyPINN, Sig), 200);
  const long Peak0 = test::ProcField(Central.Pid, "VmHWM");

  const std::string SealKey = PipeKeyOf(Key);
  const std::string Proof = WsFrame(PipeSeal(
      SealKey, Json{{"t", "c"}, {"id", 1}, {"s", "$"}, {"o", "Timestamp"}, {"a", Json::array()}, {"dl", 5000}}));
  // A whole message of 250 MB, and one that says 8 MB but inflates to 250 MB.
  const uint32_t Big = 250u << 20;
  const std::string Head = PaddedMessageHead(Big);
  const std::string Whole = WsFrame(PipeSealPlain(SealKey, PlainOf(uint32_t(Head.size()) + Big, Head, Big)));
  const std::string Liar = WsFrame(PipeSealPlain(SealKey, PlainOf(8u << 20, Head, Big)));
  ASSERT_LT(Whole.size(), size_t(1) << 20);

  std::vector<std::unique_ptr<test::TRawConnection>> Peers;
  for (int i = 0; i < 8; ++i) {
    auto C = std::make_unique<test::TRawConnection>(Central.PipePort);
    ASSERT_TRUE(C->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_EQ(C->ReadAnswer(5000).rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_TRUE(C->Send(Proof));
    Peers.push_back(std::move(C));
  }
  for (size_t i = 0; i < Peers.size(); ++i) Peers[i]->Send(i % 2 ? Liar : Whole);
  for (size_t i = 0; i < Peers.size(); ++i) EXPECT_TRUE(Peers[i]->WaitClosed(15000)) << "connection " << i;

  EXPECT_LT(test::ProcField(Central.Pid, "VmHWM") - Peak0, 100 * 1024);  // kB
  EXPECT_TRUE(test::WaitFor(
      [&] { return Central.App.LogText().find("pipe: frame of 127.0.0.1 refused") != std::string::npos; }, 10s));
  EXPECT_EQ(Central.Halls(HealthyPINN, Sig), 200);
}

// A provider stopped with 40 requests waiting on it holds only its share of the central's
// threads: the requests beyond that share are answered 503 at once, and another
// provider's requests all answer meanwhile.
TEST(PipeLoad, StoppedProviderDoesNotStallTheOthers) {
  test::TTempDir DbDir;
  test::TProviderDb Db{DbDir};
  Db.Isql("UPDATE USERS SET LOGONPASSWORD = 'Stall-3391' WHERE UID = 7; COMMIT;");
  TCentralBinary Central;
  THealthyProvider Healthy(Central.PipePort);
  ASSERT_TRUE(Central.Up(Healthy)) << Central.App.Output();
  test::TAppFolder ProviderApp;
  auto Frozen = test::StartProvider(ProviderApp, Central.PipePort, Db);
  std::string FrozenSig;
  ASSERT_TRUE(test::WaitFor(
      [&] { return !(FrozenSig = Central.Login(FrozenPINN, "ivanova", "Stall-3391")).empty() || !Frozen->Running(); },
      60s));
  ASSERT_FALSE(FrozenSig.empty()) << ProviderApp.LogText();
  const std::string Sig = Central.Login(HealthyPINN, "petrova", "1");
  ASSERT_FALSE(Sig.empty());
  ASSERT_NE(Central.Halls(FrozenPINN, FrozenSig), 0);  // its own answer, whatever it is

  Frozen->Signal(SIGSTOP);
  ASSERT_TRUE(Frozen->WaitStopped(5s));
  std::mutex M;
  std::vector<int> FrozenAnswers;
  std::vector<std::thread> Callers;
  for (int i = 0; i < 40; ++i)
    Callers.emplace_back([&] {
      int Status = Central.Halls(FrozenPINN, FrozenSig);
      std::lock_guard<std::mutex> L(M);
      FrozenAnswers.push_back(Status);
    });
  std::this_thread::sleep_for(1s);  // every caller has arrived and waits, or was refused
  {
    std::lock_guard<std::mutex> L(M);
    EXPECT_GE(std::count(FrozenAnswers.begin(), FrozenAnswers.end(), 503), 40 - PipeCallersPerProvider);
  }
  // Each on a connection of its own, so that every worker of the central gets its share.
  int Slow = 0, Failed = 0;
  for (int i = 0; i < 40; ++i) {
    auto Start = std::chrono::steady_clock::now();
    Failed += Central.Halls(HealthyPINN, Sig) == 200 ? 0 : 1;
    Slow += std::chrono::steady_clock::now() - Start > 3s ? 1 : 0;
  }
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(Slow, 0);

  Frozen->Signal(SIGCONT);
  for (auto& T : Callers) T.join();
  EXPECT_TRUE(test::WaitFor(
      [&] { return Central.App.LogText().find("requests waiting, request refused") != std::string::npos; }, 10s));
  Frozen->Send("\n");
  if (!Frozen->Wait(60s)) Frozen->Signal(SIGKILL);
}

}  // namespace
}  // namespace kweb
