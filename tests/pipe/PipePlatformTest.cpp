// The websocket RPC on loopback: calls both ways under the shared key, a peer without the
// key, released callbacks of a peer that went away, and a call that is never answered.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Pipe.h"
#include "tests/common/TestCommon.h"

namespace kweb {
namespace {

const char* Key = "{A7C21D04-9E3B-4F58-B6D0-1C8E27F4A93D}";

struct TReleased {
  std::mutex M;
  std::vector<std::pair<int64_t, std::string>> Items;
  size_t Count() {
    std::lock_guard<std::mutex> L(M);
    return Items.size();
  }
};

// A server whose service "Echo.Call" calls back the callback handed in its second
// argument with the first, and answers what the callback answered.
struct TEchoServer {
  TReleased Released;
  std::atomic<int> Calls{0};
  TPipeServer Server;
  explicit TEchoServer(TPipeTimeouts T = {})
      : Server("127.0.0.1", 0, Key,
               [this](const TPipeCall& C) -> Json {
                 ++Calls;
                 if (C.Operation == "Plain") return C.Args[0];
                 if (C.Operation == "Back")
                   return C.Peer->CallCallback(C.Args[1]["$cb"].get<int64_t>(), "Echo", Json::array({C.Args[0]}));
                 throw std::runtime_error("unknown");
               },
               [this](const TPipePeerPtr&, int64_t Id, const std::string& Intf) {
                 std::lock_guard<std::mutex> L(Released.M);
                 Released.Items.emplace_back(Id, Intf);
               },
               T) {}
  std::string Port() { return std::to_string(Server.Port()); }
};

TEST(PipePlatform, FrameSealsAndOpensOnlyUnderTheSameKey) {
  Json M = {{"t", "c"}, {"a", Json::array({"Провайдер", 12, JsonFromBytes(std::string("\0\x01\xff", 3))})}};
  std::string F = PipeSeal(PipeKeyOf(Key), M);
  Json Out;
  ASSERT_TRUE(PipeOpen(PipeKeyOf(Key), F, Out));
  EXPECT_EQ(Out, M);
  EXPECT_FALSE(PipeOpen(PipeKeyOf("other"), F, Out));
  F[F.size() / 2] ^= 1;  // one bit flipped anywhere breaks the seal
  EXPECT_FALSE(PipeOpen(PipeKeyOf(Key), F, Out));
}

TEST(PipePlatform, CallsGoBothWaysWithTheKey) {
  TEchoServer S;
  TPipeClient C("127.0.0.1", S.Port(), Key, [](const TPipeCall& Call) -> Json {
    return Json{{"cb", Call.CallbackID}, {"op", Call.Operation}, {"arg", Call.Args[0]}};
  });
  ASSERT_EQ(C.Upgrade(), "");
  EXPECT_EQ(C.Call("Echo", "Plain", Json::array({"текст"})), "текст");
  int64_t Id = 0;
  Json Cb = C.NewCallback("IPipeClient", &Id);
  Json A = C.Call("Echo", "Back", Json::array({"x", Cb}));
  EXPECT_EQ(A, (Json{{"cb", Id}, {"op", "Echo"}, {"arg", "x"}}));
  EXPECT_TRUE(C.TimeSync());
  EXPECT_THROW(C.Call("Echo", "Nope", Json::array()), EPipeCallError);  // the peer's failure
  // The release notice names the callback and its interface.
  C.ReleaseCallback(Id, "IPipeClient");
  ASSERT_TRUE(test::WaitFor([&] { return S.Released.Count() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(S.Released.Items[0], std::make_pair(Id, std::string("IPipeClient")));
}

TEST(PipePlatform, WrongKeyCannotCall) {
  TEchoServer S;
  TPipeClient C("127.0.0.1", S.Port(), "{00000000-0000-0000-0000-000000000000}", nullptr,
                TPipeTimeouts{1000, 3000, 5000, 3000});
  C.Upgrade();  // the upgrade itself may pass; no frame of it opens on the server
  EXPECT_THROW(C.Call("Echo", "Plain", Json::array({"x"})), EPipeCallError);
  EXPECT_EQ(S.Calls.load(), 0);
}

TEST(PipePlatform, SilentPeerIsDroppedWhenItNeverProvesTheKey) {
  TEchoServer S(TPipeTimeouts{1000, 1000, 5000, 500});
  TPipeClient C("127.0.0.1", S.Port(), Key, nullptr);
  ASSERT_EQ(C.Upgrade(), "");
  EXPECT_TRUE(test::WaitFor([&] { return !C.Connected(); }, std::chrono::seconds(10)));
  // A peer that does speak with the key stays.
  TPipeClient D("127.0.0.1", S.Port(), Key, nullptr);
  ASSERT_EQ(D.Upgrade(), "");
  EXPECT_EQ(D.Call("Echo", "Plain", Json::array({1})), 1);
  EXPECT_FALSE(test::WaitFor([&] { return !D.Connected(); }, std::chrono::milliseconds(1500)));
}

TEST(PipePlatform, DeadPeerReleasesItsCallbacks) {
  TEchoServer S;
  {
    TPipeClient C("127.0.0.1", S.Port(), Key, [](const TPipeCall&) -> Json { return 1; });
    ASSERT_EQ(C.Upgrade(), "");
    C.Call("Echo", "Plain", Json::array({C.NewCallback("IPipeClient"), C.NewCallback("IOther")}));
  }  // the client goes away without a notice
  ASSERT_TRUE(test::WaitFor([&] { return S.Released.Count() == 2; }, std::chrono::seconds(10)));
  std::lock_guard<std::mutex> L(S.Released.M);
  EXPECT_EQ(S.Released.Items[0].second, "IPipeClient");
  EXPECT_EQ(S.Released.Items[1].second, "IOther");
}

TEST(PipePlatform, UnansweredCallEndsInTime) {
  TEchoServer S(TPipeTimeouts{500, 700, 5000, 3000});
  std::atomic<bool> Stop{false};
  // The callback never answers within the server's answer time.
  TPipeClient C("127.0.0.1", S.Port(), Key, [&](const TPipeCall&) -> Json {
    test::WaitFor([&] { return Stop.load(); }, std::chrono::seconds(3));
    return 1;
  });
  ASSERT_EQ(C.Upgrade(), "");
  auto Started = std::chrono::steady_clock::now();
  // The server's call to the callback gives up, so the server answers an error.
  EXPECT_THROW(C.Call("Echo", "Back", Json::array({"x", C.NewCallback("IPipeClient")})), EPipeCallError);
  EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::seconds(8));
  Stop = true;
}

TEST(PipePlatform, ServerGoneFailsCallsAndUpgrade) {
  auto S = std::make_unique<TEchoServer>();
  std::string Port = S->Port();
  TPipeClient C("127.0.0.1", Port, Key, nullptr, TPipeTimeouts{1000, 2000, 5000, 2000});
  ASSERT_EQ(C.Upgrade(), "");
  S.reset();
  EXPECT_THROW(C.Call("Echo", "Plain", Json::array({1})), EPipeCallError);
  EXPECT_NE(C.Upgrade(), "");
}

}  // namespace
}  // namespace kweb
