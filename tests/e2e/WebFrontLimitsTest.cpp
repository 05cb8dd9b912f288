// The Web front of the real binary under hostile clients and faults: memory held for
// request bodies and static files (resident size read from /proc), a shortage of
// descriptors, an expectation it cannot meet, and the throttle's log line. The channel's
// SQL provider points at a port where nothing listens: none of this needs the database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Format.h"
#include "tests/app/AppTestKit.h"
#include "tests/server/ServerTestKit.h"

using namespace kweb::test;

namespace {

constexpr size_t MB = 1024 * 1024;
constexpr size_t BodyCap = 128 * MB;  // request bodies held at once, per channel

// A size line of /proc/<pid>/status ("VmRSS", "VmHWM") in bytes; 0 when unreadable.
size_t ProcBytes(pid_t Pid, const std::string& Key) {
  const std::string S = ReadFile("/proc/" + std::to_string(Pid) + "/status");
  auto P = S.find("\n" + Key + ":");
  if (P == std::string::npos) return 0;
  return size_t(std::strtoull(S.c_str() + P + Key.size() + 2, nullptr, 10)) * 1024;
}

size_t OpenDescriptors(pid_t Pid) {
  std::error_code Ec;
  size_t N = 0;
  for (auto It = std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd", Ec);
       !Ec && It != std::filesystem::directory_iterator(); It.increment(Ec))
    ++N;
  return N;
}

// A client that sends a request and then reads no more than the first bytes of the answer.
class TStuckReader {
 public:
  explicit TStuckReader(uint16_t Port) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive window: what the server cannot send stays with the server.
    int Small = 4096;
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      ::close(FSocket);
      FSocket = -1;
    }
    timeval T{30, 0};
    if (FSocket >= 0) ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
  }
  ~TStuckReader() {
    if (FSocket >= 0) ::close(FSocket);
  }
  bool Send(const std::string& Data) {
    return FSocket >= 0 && ::send(FSocket, Data.data(), Data.size(), MSG_NOSIGNAL) == ssize_t(Data.size());
  }
  // The first N bytes of the answer (fewer when the peer closed or 30 s passed).
  std::string Read(size_t N) {
    std::string R;
    char Buf[256];
    while (FSocket >= 0 && R.size() < N) {
      ssize_t K = ::recv(FSocket, Buf, std::min(sizeof Buf, N - R.size()), 0);
      if (K <= 0) break;
      R.append(Buf, size_t(K));
    }
    return R;
  }

 private:
  int FSocket = -1;
};

class WebFrontLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    Port = FreePort();
    App.ClearChannels();
    App.AddPipe(1, "Канал", true);
    App.AddWebHost(1, "Web", Port, false, "pipeapi/v1");
    App.AddSqlProvider(1, "SQL", FreePort());
  }

  void TearDown() override {
    if (!Server) return;
    Server->Signal(SIGTERM);
    if (!Server->Wait(60s)) ADD_FAILURE() << "the server did not end on SIGTERM";
  }

  // Starts the binary, its environment with Env added.
  void Launch(std::vector<std::string> Env = {}) {
    std::vector<std::string> E = App.Env();
    for (auto& V : Env) E.push_back(V);
    Server = std::make_unique<TChild>(App.Exe(), std::vector<std::string>{"-c"}, App.File("child.out"), E, false);
  }

  bool Answers(int TimeoutMs = 2000) {
    bool Closed = false;
    std::string A = RawExchange(Port, "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", TimeoutMs, &Closed);
    return A.rfind("HTTP/1.1 ", 0) == 0;
  }

  void WaitUp() {
    ASSERT_TRUE(WaitFor([&] { return !Server->Running() || Answers(); }, 60s)) << App.Output();
    ASSERT_TRUE(Server->Running()) << App.Output();
  }

  TAppFolder App;
  uint16_t Port = 0;
  std::unique_ptr<TChild> Server;
};

// 100 clients each send an 8 MB body one byte short: the total admits 16, the rest are
// refused before they send. The memory taken stays under twice what the total admits
// (a body grown by doubling took about twice itself, with its copies left behind), and
// goes back near its idle level once the clients have gone (freed bodies stayed in the
// worker threads' arenas of glibc's allocator). AddressSanitizer replaces that allocator
// and keeps freed blocks and their shadow on purpose: under it only the peak is bounded
// (its quarantine kept small), the return to idle is checked without it.
TEST_F(WebFrontLimits, UnfinishedBodiesTakeNoMoreMemoryThanTheirTotal) {
  std::string Asan = "ASAN_OPTIONS=quarantine_size_mb=8";
  if (const char* A = std::getenv("ASAN_OPTIONS")) Asan = std::string("ASAN_OPTIONS=") + A + ":quarantine_size_mb=8";
  Launch({Asan});
  WaitUp();
  const pid_t Pid = Server->Pid();
  const size_t Idle = ProcBytes(Pid, "VmRSS");
  // The bodies' growth is read from the anonymous pages alone: on a machine short of
  // memory the kernel drops pages of the mapped executable, and the resident size with
  // them, whatever the bodies take.
  const size_t IdleAnon = ProcBytes(Pid, "RssAnon");
  ASSERT_GT(Idle, 0u);
  ASSERT_GT(IdleAnon, 0u);

  const size_t Length = 8 * MB - 1;
  const std::string Head = "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(Length) + "\r\n\r\n";
  const std::string Body(Length - 1, 'b');
  std::vector<std::unique_ptr<TRawConnection>> Clients;
  int Held = 0, Refused = 0;
  for (int I = 0; I < 100; ++I) {
    Clients.push_back(std::make_unique<TRawConnection>(Port));
    ASSERT_TRUE(Clients.back()->Send(Head));
    const std::string A = Clients.back()->ReadAnswer();
    if (A.rfind("HTTP/1.1 100 ", 0) == 0) {
      ++Held;
      ASSERT_TRUE(Clients.back()->Send(Body)) << I;
    } else {
      EXPECT_EQ(A.rfind("HTTP/1.1 503 ", 0), 0u) << A;
      ++Refused;
    }
  }
  EXPECT_EQ(Held, int(BodyCap / Length));
  EXPECT_EQ(Refused, 100 - Held);
  // Every byte sent has arrived once the resident size has grown by most of it.
  EXPECT_TRUE(WaitFor([&] { return ProcBytes(Pid, "RssAnon") > IdleAnon + size_t(Held) * (Length - MB); }, 60s))
      << (ProcBytes(Pid, "RssAnon") - IdleAnon) / MB << " MB";
  const size_t Peak = ProcBytes(Pid, "VmHWM");
  EXPECT_LT(Peak - Idle, 2 * BodyCap) << "peak growth " << (Peak - Idle) / MB << " MB";

  Clients.clear();
  EXPECT_TRUE(WaitFor([&] { return Answers(); }, 30s));
#if !defined(__SANITIZE_ADDRESS__)
  size_t After = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        After = ProcBytes(Pid, "VmRSS");
        return After < Idle + 48 * MB;
      },
      30s))
      << "idle " << Idle / MB << " MB, after " << After / MB << " MB";
#endif
}

// Clients that never read a 100 MB file cost the server no more than a small buffer
// each: the file is read from disk as it is written out.
TEST_F(WebFrontLimits, StaticFilesAreSentFromDiskAndTheirNamesEscaped) {
  std::filesystem::create_directories(App.File("www"));
  {
    // Sparse: the test writes nothing, the server reads zeros.
    WriteFile(App.File("www/big.bin"), "");
    std::filesystem::resize_file(App.File("www/big.bin"), 100 * MB);
  }
  WriteFile(App.File("www/<img src=x onerror=alert(1)>.txt"), "x");
  WriteFile(App.File("www/a&b\"c.txt"), "y");
  Launch();
  WaitUp();
  const pid_t Pid = Server->Pid();
  const size_t Idle = ProcBytes(Pid, "VmRSS");

  std::vector<std::unique_ptr<TStuckReader>> Readers;
  for (int I = 0; I < 6; ++I) {
    Readers.push_back(std::make_unique<TStuckReader>(Port));
    ASSERT_TRUE(Readers.back()->Send("GET /pipeapi/v1/Html/big.bin HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(Readers.back()->Read(12), "HTTP/1.1 200") << I;
  }
  std::this_thread::sleep_for(2s);
  const size_t Peak = ProcBytes(Pid, "VmHWM");
  EXPECT_LT(Peak - Idle, 100 * MB) << "peak growth " << (Peak - Idle) / MB << " MB";
  // The server still serves beside them.
  const std::string Index = RawExchange(Port, "GET /pipeapi/v1/Html/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(Index.rfind("HTTP/1.1 200 ", 0), 0u) << Index.substr(0, 300);
  EXPECT_EQ(Index.find("<img"), std::string::npos) << Index;
  EXPECT_NE(Index.find(">&lt;img src=x onerror=alert(1)&gt;.txt</a>"), std::string::npos) << Index;
  EXPECT_NE(Index.find("a&amp;b&quot;c.txt"), std::string::npos) << Index;
}

// Without descriptors, accepting waits and goes on; the port answers again once they
// are free. A limit too low for the workers' event loops stops the start with the reason.
TEST_F(WebFrontLimits, AShortageOfDescriptorsNeverEndsAccepting) {
  Launch();
  WaitUp();
  const pid_t Pid = Server->Pid();
  // UndefinedBehaviorSanitizer probes memory through a pipe the first time it checks an
  // object of a type: without descriptors it would take the error type of the failed
  // accept for a fault. A connection reset shows it that type while descriptors remain.
  {
    int S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    ASSERT_EQ(::send(S, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    std::this_thread::sleep_for(200ms);
    linger Reset{1, 0};
    ::setsockopt(S, SOL_SOCKET, SO_LINGER, &Reset, sizeof Reset);
    ::close(S);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(Answers());
  }
  const size_t Open = OpenDescriptors(Pid);
  ASSERT_GT(Open, 0u);
  rlimit Low{rlim_t(Open + 12), rlim_t(Open + 12)};
  ASSERT_EQ(::prlimit(Pid, RLIMIT_NOFILE, &Low, nullptr), 0);

  std::vector<std::unique_ptr<TRawConnection>> Hogs;
  for (int I = 0; I < 60; ++I) {
    Hogs.push_back(std::make_unique<TRawConnection>(Port));
    Hogs.back()->Send("GET /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\n");  // headers never end
  }
  EXPECT_FALSE(Answers(1500)) << "the descriptors were not used up";
  Hogs.clear();
  EXPECT_TRUE(WaitFor([&] { return Answers(); }, 20s)) << App.Output();
  EXPECT_TRUE(Server->Running());

  // The same limit from the start: the start fails and says why.
  TearDown();
  Server.reset();
  Server = std::make_unique<TChild>("/usr/bin/prlimit",
                                    std::vector<std::string>{"--nofile=64:64", "--", App.Exe(), "-c"},
                                    App.File("child.out"), App.Env(), false);
  const std::optional<int> Code = Server->Wait(60s);
  EXPECT_EQ(Code, std::optional<int>(1)) << App.Output();
  EXPECT_NE(App.LogText().find("the limit of open files is 64: too low"), std::string::npos) << App.Output();
  Server.reset();
}

// An expectation other than 100-continue cannot be met (417); a burst of guessed
// signatures gets its warning written when its window ends, with no later request.
TEST_F(WebFrontLimits, OddExpectationsAndTheThrottleWarningWithoutALaterRequest) {
  Launch();
  WaitUp();
  for (const char* Expect : {"something", "100-continue, foo", ""}) {
    const std::string A = RawExchange(
        Port, std::string("POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nExpect: ") + Expect +
                  "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(A.rfind("HTTP/1.1 417 ", 0), 0u) << Expect << ": " << A.substr(0, 200);
  }
  const std::string Ok = RawExchange(
      Port, "POST /pipeapi/v1/Status HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nConnection: close\r\n"
            "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(Ok.rfind("HTTP/1.1 100 ", 0), 0u) << Ok.substr(0, 200);
  EXPECT_EQ(Ok.find(" 417 "), std::string::npos) << Ok.substr(0, 200);

  TRawConnection Guesser(Port);
  for (int I = 0; I < 21; ++I) {
    ASSERT_TRUE(Guesser.Send("GET /pipeapi/v1/Products/Count?session_signature=" + kweb::Hex8(uint32_t(0x10000 + I)) +
                             " HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_FALSE(Guesser.ReadAnswer().empty()) << I;
  }
  // The window of 10 s, the log's flush of 5 s, and a margin.
  EXPECT_TRUE(WaitFor([&] { return App.LogText().find("failed signatures") != std::string::npos; }, 25s))
      << App.LogText();
  EXPECT_TRUE(Server->Running());
}

}  // namespace
