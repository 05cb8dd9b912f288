// The websocket RPC on loopback: calls both ways under the shared key, a peer without the
// key, released callbacks of a peer that went away, and a call that is never answered.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <memory>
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

// What a frame carries once unsealed: the CBOR size, then a zlib stream; as a reader that
// inflates with zlib's one-shot call sees it. Empty when it does not open.
std::string CborOf(const std::string& Frame) {
  const std::string K = PipeKeyOf(Key);
  const auto* In = reinterpret_cast<const unsigned char*>(Frame.data());
  const int CtLen = int(Frame.size()) - 12 - 16;
  std::string Plain(size_t(CtLen), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> C(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int Len = 0;
  std::string Tag = Frame.substr(Frame.size() - 16);
  auto* P = reinterpret_cast<unsigned char*>(Plain.data());
  if (EVP_DecryptInit_ex(C.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(K.data()), In) != 1 ||
      EVP_DecryptUpdate(C.get(), P, &Len, In + 12, CtLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(C.get(), EVP_CTRL_GCM_SET_TAG, 16, Tag.data()) != 1 || EVP_DecryptFinal_ex(C.get(), P + Len, &Len) != 1)
    return {};
  uLongf Size = (uLongf(P[0]) << 24) | (uLongf(P[1]) << 16) | (uLongf(P[2]) << 8) | P[3];
  std::string Cbor(Size, '\0');
  if (uncompress(reinterpret_cast<Bytef*>(Cbor.data()), &Size, P + 4, uLong(CtLen - 4)) != Z_OK || Size != Cbor.size())
    return {};
  return Cbor;
}

// What a frame carries before it is sealed, as installed peers write it: the CBOR size,
// then the CBOR deflated whole with zlib's one-shot call.
std::string OneShotPlain(const Json& M) {
  std::vector<uint8_t> Cbor = Json::to_cbor(M);
  uLongf Bound = compressBound(uLong(Cbor.size()));
  std::string Plain(4 + Bound, '\0');
  for (int i = 0; i < 4; ++i) Plain[size_t(i)] = char(Cbor.size() >> (24 - 8 * i));
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(Plain.data() + 4), &Bound, Cbor.data(), uLong(Cbor.size()), 1), Z_OK);
  Plain.resize(4 + Bound);
  return Plain;
}

// Small and large messages, one after another on one thread (which keeps its zlib states
// between frames) and after a frame refused midway through inflating: each frame reads
// the same to this reader and to the one-shot reader of installed peers, and their frames
// read the same here.
TEST(PipePlatform, FramesReadTheSameToEveryReader) {
  std::string Rows;
  for (int i = 0; i < 3000; ++i) Rows += "Зал " + std::to_string(i) + "; ";
  const std::vector<Json> Messages = {
      {{"t", "c"}, {"a", Json::array({1})}},
      {{"t", "r"}, {"r", std::string(2000, 'x')}},
      {{"t", "r"}, {"r", std::string(3000, 'y')}},
      {{"t", "r"}, {"r", Rows}},
      {{"t", "c"}, {"a", Json::array({"after a big one"})}},
  };
  const std::string K = PipeKeyOf(Key);
  for (int Round = 0; Round < 2; ++Round) {
    for (const Json& M : Messages) {
      const std::string F = PipeSeal(K, M);
      const std::vector<uint8_t> Cbor = Json::to_cbor(M);
      EXPECT_EQ(CborOf(F), std::string(Cbor.begin(), Cbor.end()));
      Json Out;
      ASSERT_TRUE(PipeOpen(K, F, Out));
      EXPECT_EQ(Out, M);
      ASSERT_TRUE(PipeOpen(K, PipeSealPlain(K, OneShotPlain(M)), Out));
      EXPECT_EQ(Out, M);
    }
    // A frame whose deflated text breaks off after its first bytes leaves no state behind.
    std::string Plain = OneShotPlain(Messages[3]);
    Plain.resize(Plain.size() / 2);
    Json Out;
    std::string Why;
    EXPECT_FALSE(PipeOpen(K, PipeSealPlain(K, Plain), Out, &Why));
    EXPECT_EQ(Why, "cannot be inflated");
  }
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
