// Ten thousand made-up provider installations on one central, the real binary: each
// registers with the key over a websocket of its own, all within a minute, and none is
// dropped while the central pings them. The central holds them on the same threads, at a
// bounded cost in memory per provider, and still calls them back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <thread>

#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Format.h"
#include "platform/Pipe.h"
#include "tests/app/AppTestKit.h"
#include "tests/pipe/PipeTestKit.h"
#include "tests/server/ServerTestKit.h"

namespace kweb {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int Providers = 10000;
constexpr int AtOnce = 64;     // registrations under way at a time
constexpr int Sources = 16;    // loopback source addresses 127.0.0.1 ...

std::string PinnOf(int I) { return Fmt("9%", 100000000 + I) + "770101001"; }

// The made-up installations: each one registers, then answers the central's calls (its
// Status) and, by reading all the time, its pings.
struct TCrowd {
  net::io_context Io;
  std::string Key = PipeKeyOf(PipeEncryptionKey);
  tcp::endpoint Central;
  std::atomic<int> Registered{0}, Refused{0}, Dropped{0}, Answered{0};
  std::atomic<int> Next{0};

  struct TOne : std::enable_shared_from_this<TOne> {
    TCrowd& C;
    int I;
    websocket::stream<beast::tcp_stream> Ws;
    beast::flat_buffer Buf;
    std::deque<std::string> Out;
    bool Done = false;  // its registration was answered
    TOne(TCrowd& Crowd, int Index) : C(Crowd), I(Index), Ws(net::make_strand(Crowd.Io)) {}

    void Start() {
      auto& S = beast::get_lowest_layer(Ws).socket();
      beast::error_code Ec;
      S.open(tcp::v4(), Ec);
      S.bind(tcp::endpoint(net::ip::make_address_v4(Fmt("127.0.0.%", 1 + I % Sources)), 0), Ec);
      if (Ec) return Fail();
      beast::get_lowest_layer(Ws).expires_after(30s);
      beast::get_lowest_layer(Ws).async_connect(C.Central, [Self = shared_from_this()](beast::error_code E) {
        if (E) return Self->Fail();
        Self->Ws.async_handshake("127.0.0.1", "/", [Self](beast::error_code E2) {
          beast::get_lowest_layer(Self->Ws).expires_never();
          if (E2) return Self->Fail();
          Self->Ws.binary(true);
          Json Company{{"INN", PinnOf(Self->I).substr(0, 10)}, {"KPP", "770101001"},
                       {"NAME", Fmt("Fake %", Self->I)}, {"FULLNAME", Fmt("Made-up provider %", Self->I)},
                       {"ISDEMO", 0}};
          Json Info{{"Status", 200}, {"Result", Json::array({Company})}, {"OS", "Linux"}, {"Version", "test"}};
          Self->Send({{"t", "c"}, {"s", "IPipeServer"}, {"o", "RegisterProvider"}, {"id", 1},
                      {"a", Json::array({Info, Json{{"$cb", 1}, {"intf", "IPipeClient"}}})}});
          Self->Read();
        });
      });
    }
    void Send(const Json& M) {
      Out.push_back(PipeSeal(C.Key, M));
      if (Out.size() == 1) Write();
    }
    void Write() {
      Ws.async_write(net::buffer(Out.front()), [Self = shared_from_this()](beast::error_code E, size_t) {
        if (E) return;
        Self->Out.pop_front();
        if (!Self->Out.empty()) Self->Write();
      });
    }
    void Read() {
      Ws.async_read(Buf, [Self = shared_from_this()](beast::error_code E, size_t) {
        if (E) return Self->Fail();
        Json M;
        bool Ok = PipeOpen(Self->C.Key, beast::buffers_to_string(Self->Buf.data()), M);
        Self->Buf.consume(Self->Buf.size());
        if (!Ok) return Self->Fail();
        std::string T = M.value("t", "");
        if (T == "a" && M.value("id", 0) == 1 && !Self->Done) {
          Self->Done = true;
          if (M["r"].value("Status", 0) == 200)
            ++Self->C.Registered;
          else
            ++Self->C.Refused;
          Self->C.StartNext();
        } else if (T == "c") {
          ++Self->C.Answered;
          Json Status{{"Status", 200},
                      {"Result",
                       {{"ConnectionInfo", {{"Name", "fake"}, {"Type", "Pipe connection"}, {"Driver", "pipe"}}},
                        {"ProviderInfo", Fmt("Fake %", Self->I)}}}};
          Self->Send({{"t", "a"}, {"id", M.value("id", int64_t(0))}, {"r", Status}});
        }
        Self->Read();
      });
    }
    void Fail() {
      if (!Done) {
        Done = true;
        ++C.Refused;
        C.StartNext();
      } else {
        ++C.Dropped;
      }
    }
  };
  std::vector<std::shared_ptr<TOne>> All;
  std::mutex AllLock;

  void StartNext() {
    int I = Next++;
    if (I >= Providers) return;
    auto One = std::make_shared<TOne>(*this, I);
    {
      std::lock_guard<std::mutex> L(AllLock);
      All.push_back(One);
    }
    net::post(One->Ws.get_executor(), [One] { One->Start(); });
  }
  void Stop() {
    std::lock_guard<std::mutex> L(AllLock);
    for (auto& One : All)
      net::post(One->Ws.get_executor(), [One] {
        beast::error_code Ec;
        beast::get_lowest_layer(One->Ws).socket().close(Ec);
      });
  }
};

TEST(PipeScale, TenThousandProvidersRegisterAndStay) {
  // Ten thousand sockets here and as many in the central (which raises its own limit).
  rlimit L{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &L), 0);
  L.rlim_cur = L.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &L), 0);
  if (L.rlim_max < rlim_t(Providers + 2000)) GTEST_SKIP() << "open files limited to " << L.rlim_max;

  test::TAppFolder App;
  const uint16_t WebPort = test::FreePort(), PipePort = test::FreePort();
  auto Server = App.StartCentral(WebPort, PipePort);
  auto Get = [&](const std::string& Path) { return test::RawGet(WebPort, "/pipeapi/v1/" + Path); };
  ASSERT_TRUE(test::WaitFor([&] { return Get("Providers/Count").find("\"result\":0") != std::string::npos; }, 30s))
      << App.Output();
  pid_t Pid = test::PidOf(App.Exe());
  ASSERT_GT(Pid, 0);
  const long Rss0 = test::ProcField(Pid, "VmRSS"), Threads0 = test::ProcField(Pid, "Threads");

  TCrowd Crowd;
  Crowd.Central = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), PipePort);
  std::vector<std::thread> IoThreads;
  auto Guard = net::make_work_guard(Crowd.Io);
  for (int i = 0; i < 2; ++i) IoThreads.emplace_back([&] { Crowd.Io.run(); });
  for (int i = 0; i < AtOnce; ++i) Crowd.StartNext();
  EXPECT_TRUE(test::WaitFor([&] { return Crowd.Registered + Crowd.Refused >= Providers; }, 60s))
      << Crowd.Registered << " registered, " << Crowd.Refused << " refused";
  EXPECT_EQ(Crowd.Registered.load(), Providers);

  // Three heartbeats of quiet: the central pings them all, and drops none.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(Crowd.Dropped.load(), 0);
  EXPECT_NE(Get("Providers/Count").find(Fmt("\"result\":%", Providers)), std::string::npos)
      << Get("Providers/Count");
  for (int I : {0, Providers / 2, Providers - 1})
    EXPECT_NE(Get("Status?PINN=" + PinnOf(I)).find(Fmt("Fake %", I)), std::string::npos) << I;
  EXPECT_GE(Crowd.Answered.load(), 3);

  const long Rss1 = test::ProcField(Pid, "VmRSS");
  const long PerProvider = (Rss1 - Rss0) * 1024 / Providers;
  RecordProperty("BytesPerProvider", std::to_string(PerProvider));
  std::cout << "central: " << Rss0 << " kB before, " << Rss1 << " kB with " << Providers << " providers, "
            << PerProvider << " bytes each\n";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's red zones and quarantine come on top of every allocation.
  EXPECT_LT(PerProvider, 96 * 1024);
#else
  EXPECT_LT(PerProvider, 32 * 1024);
#endif
  EXPECT_LE(test::ProcField(Pid, "Threads"), Threads0 + 4);

  Crowd.Stop();
  Guard.reset();
  for (auto& T : IoThreads) T.join();
  Server->Send("\n");
  auto Code = Server->Wait(60s);
  if (!Code) Server->Signal(SIGKILL);
  EXPECT_EQ(Code, std::optional<int>(0)) << App.Output();
}

}  // namespace
}  // namespace kweb
