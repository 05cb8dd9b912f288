#include "platform/Pipe.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Log.h"
#include "platform/Time.h"
#include "platform/Tls.h"

namespace kweb {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

namespace {

constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;

// Opening a frame turns a few bytes on the wire into a document in memory; every step of
// it is bounded. A frame inflates to at most the largest message (PipeFrameMax); beyond
// InflateFreeSize it may inflate at most InflateRatioMax times its deflated size (real
// answers stay far below, a frame of repeated bytes does not); and what the frames being
// opened hold at once (their inflated bytes plus about ValueCost bytes per value of the
// document built from them) stays under OpenBudget, one frame's under OpenFrameBudget.
constexpr size_t InflateFreeSize = 1u << 20;
constexpr size_t InflateRatioMax = 256;
constexpr size_t InflateStep = 1u << 20;
constexpr size_t ValueCost = 48;
constexpr size_t OpenFrameBudget = 256u << 20;
constexpr size_t OpenBudget = 512u << 20;
std::atomic<size_t> OpenHeld{0};

// A share of OpenBudget, given back when it ends.
class TOpenCharge {
 public:
  TOpenCharge() = default;
  TOpenCharge(const TOpenCharge&) = delete;
  TOpenCharge& operator=(const TOpenCharge&) = delete;
  ~TOpenCharge() { OpenHeld -= FHeld; }
  // Raises the share to Total; false (and unchanged) when that does not fit.
  bool Grow(size_t Total) {
    if (Total <= FHeld) return true;
    if (Total > OpenFrameBudget) return false;
    const size_t More = Total - FHeld;
    size_t Was = OpenHeld.load();
    do {
      if (Was + More > OpenBudget) return false;
    } while (!OpenHeld.compare_exchange_weak(Was, Was + More));
    FHeld = Total;
    return true;
  }

 private:
  size_t FHeld = 0;
};

// How many values a CBOR text holds (arrays, maps, their keys, strings, numbers: each
// counts one); SIZE_MAX when the text is cut short or malformed. Only the heads are read,
// so nesting costs nothing here.
size_t CborValues(const uint8_t* P, size_t N) {
  size_t Values = 0, I = 0;
  while (I < N) {
    const uint8_t Major = P[I] >> 5, Info = P[I] & 31;
    ++I;
    uint64_t Arg = Info;
    if (Info >= 24 && Info <= 27) {
      const size_t Len = size_t(1) << (Info - 24);
      if (N - I < Len) return SIZE_MAX;
      Arg = 0;
      for (size_t K = 0; K < Len; ++K) Arg = (Arg << 8) | P[I++];
    } else if (Info == 31) {
      if (Major != 7) ++Values;  // an open-ended string, array or map; 0xFF closes one
      continue;
    } else if (Info > 27) {
      return SIZE_MAX;
    }
    if (Major == 6) continue;  // a tag: the value after it counts
    ++Values;
    if (Major == 2 || Major == 3) {
      if (Arg > N - I) return SIZE_MAX;
      I += size_t(Arg);
    }
  }
  return Values;
}

void PutU32(std::string& S, uint32_t V) {
  for (int i = 3; i >= 0; --i) S.push_back(char((V >> (i * 8)) & 0xFF));
}
uint32_t GetU32(const unsigned char* S) {
  uint32_t V = 0;
  for (int i = 0; i < 4; ++i) V = (V << 8) | S[i];
  return V;
}

// A deflate state is about 256 KB and an inflate state 40 KB; setting one up and clearing
// it for every frame cost more than the deflating itself. Each thread keeps one of each
// (made on its first frame that needs it) and resets it per frame.
struct TZStream {
  z_stream Z{};
  bool Deflates;
  bool Ok;
  explicit TZStream(bool Deflate)
      : Deflates(Deflate), Ok((Deflate ? deflateInit(&Z, Z_BEST_SPEED) : inflateInit(&Z)) == Z_OK) {}
  TZStream(const TZStream&) = delete;
  TZStream& operator=(const TZStream&) = delete;
  ~TZStream() {
    if (Ok) Deflates ? deflateEnd(&Z) : inflateEnd(&Z);
  }
};

// Small messages (most calls and answers) gain little from deflating and cost a deflate
// state's reset; they go as one stored block: still a zlib stream any reader inflates.
constexpr size_t StoredMax = 2048;

// Appends Data as a zlib stream of one stored block (Size <= 65535): StoredOverhead bytes
// besides the data.
constexpr size_t StoredOverhead = 2 + 5 + 4;
void PutStored(std::string& S, const uint8_t* Data, size_t Size) {
  const uLong Adler = adler32(adler32(0, nullptr, 0), Data, uInt(Size));
  S.push_back(char(0x78));  // deflate, 32 KB window
  S.push_back(char(0x01));  // no dictionary, fastest; 0x7801 is a multiple of 31
  S.push_back(char(0x01));  // the last block, stored
  S.push_back(char(Size & 0xFF));
  S.push_back(char(Size >> 8));
  S.push_back(char(~Size & 0xFF));
  S.push_back(char((~Size >> 8) & 0xFF));
  S.append(reinterpret_cast<const char*>(Data), Size);
  PutU32(S, uint32_t(Adler));
}

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string PipeKeyOf(const std::string& KeyText) {
  unsigned char D[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(KeyText.data()), KeyText.size(), D);
  return std::string(reinterpret_cast<char*>(D), sizeof(D));
}

namespace {

// Seals Frame in place: it holds NonceSize bytes of room, the plain text, then TagSize bytes
// of room, so a frame is written once and never copied to be sealed.
void SealInPlace(const std::string& Key, std::string& Frame) {
  auto* Out = reinterpret_cast<unsigned char*>(Frame.data());
  const size_t PlainSize = Frame.size() - NonceSize - TagSize;
  if (RAND_bytes(Out, int(NonceSize)) != 1) throw EPipeCallError("no random nonce");
  TCipherCtx Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int Len = 0;
  bool Ok = Ctx && EVP_EncryptInit_ex(Ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(NonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(Ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(Key.data()), Out) ==
                1 &&
            EVP_EncryptUpdate(Ctx.get(), Out + NonceSize, &Len, Out + NonceSize, int(PlainSize)) == 1 &&
            EVP_EncryptFinal_ex(Ctx.get(), Out + NonceSize + Len, &Len) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_GET_TAG, int(TagSize), Out + NonceSize + PlainSize) == 1;
  if (!Ok) throw EPipeCallError("pipe frame cannot be sealed");
}

}  // namespace

std::string PipeSealPlain(const std::string& Key, std::string_view Plain) {
  std::string Frame;
  Frame.reserve(NonceSize + Plain.size() + TagSize);
  Frame.resize(NonceSize);
  Frame.append(Plain);
  Frame.resize(Frame.size() + TagSize);
  SealInPlace(Key, Frame);
  return Frame;
}

std::string PipeSeal(const std::string& Key, const Json& Message) {
  std::vector<uint8_t> Cbor = Json::to_cbor(Message);
  std::string Frame;
  if (Cbor.size() <= StoredMax) {
    Frame.reserve(NonceSize + 4 + StoredOverhead + Cbor.size() + TagSize);
    Frame.resize(NonceSize);
    PutU32(Frame, uint32_t(Cbor.size()));
    PutStored(Frame, Cbor.data(), Cbor.size());
  } else {
    static thread_local TZStream Deflater(true);
    z_stream& Z = Deflater.Z;
    if (!Deflater.Ok || deflateReset(&Z) != Z_OK) throw EPipeCallError("pipe frame cannot be compressed");
    const uLong Bound = deflateBound(&Z, uLong(Cbor.size()));
    Frame.reserve(NonceSize + 4 + Bound + TagSize);
    Frame.resize(NonceSize);
    PutU32(Frame, uint32_t(Cbor.size()));
    Frame.resize(NonceSize + 4 + Bound);
    Z.next_in = Cbor.data();
    Z.avail_in = uInt(Cbor.size());
    Z.next_out = reinterpret_cast<Bytef*>(Frame.data() + NonceSize + 4);
    Z.avail_out = uInt(Bound);
    if (deflate(&Z, Z_FINISH) != Z_STREAM_END) throw EPipeCallError("pipe frame cannot be compressed");
    Frame.resize(NonceSize + 4 + Z.total_out);
  }
  Frame.resize(Frame.size() + TagSize);
  SealInPlace(Key, Frame);
  return Frame;
}

bool PipeOpen(const std::string& Key, std::string_view Frame, Json& Message, std::string* Why) {
  auto Refuse = [&](const char* Reason) {
    if (Why) *Why = Reason;
    return false;
  };
  if (Key.size() != 32 || Frame.size() < NonceSize + TagSize + 4) return Refuse("not sealed under the key");
  const auto* In = reinterpret_cast<const unsigned char*>(Frame.data());
  const size_t CtLen = Frame.size() - NonceSize - TagSize;
  std::string Plain(CtLen, '\0');
  auto* PlainOut = reinterpret_cast<unsigned char*>(Plain.data());
  TCipherCtx Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int Len = 0;
  unsigned char Tag[TagSize];
  std::memcpy(Tag, In + NonceSize + CtLen, TagSize);
  bool Ok = Ctx && EVP_DecryptInit_ex(Ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(NonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(Ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(Key.data()), In) ==
                1 &&
            EVP_DecryptUpdate(Ctx.get(), PlainOut, &Len, In + NonceSize, int(CtLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_TAG, int(TagSize), Tag) == 1 &&
            EVP_DecryptFinal_ex(Ctx.get(), PlainOut + Len, &Len) == 1;
  if (!Ok) return Refuse("not sealed under the key");

  // The size the frame announces is checked before anything is inflated, and inflating
  // never writes past it.
  const size_t Size = GetU32(PlainOut);
  const size_t Deflated = CtLen - 4;
  if (Size > PipeFrameMax) return Refuse("announces more than the largest message");
  if (Size > InflateFreeSize && Size / InflateRatioMax > Deflated) return Refuse("inflates beyond any real answer");
  TOpenCharge Charge;
  if (!Charge.Grow(Size)) return Refuse("too much is being opened at once");
  std::unique_ptr<uint8_t[]> Cbor(new uint8_t[std::max<size_t>(Size, 1)]);  // pages taken as written
  static thread_local TZStream Inflater(false);
  z_stream& Z = Inflater.Z;
  if (!Inflater.Ok || inflateReset(&Z) != Z_OK) return Refuse("cannot be inflated");
  Z.next_in = PlainOut + 4;
  Z.avail_in = uInt(Deflated);
  // In steps, each bounded by what is left of the announced size; then one byte of room
  // past it, which catches a frame that inflates to more than it announced.
  int Rc = Z_OK;
  size_t Out = 0;
  for (;;) {
    uint8_t Over;
    Z.next_out = Out < Size ? Cbor.get() + Out : &Over;
    Z.avail_out = uInt(Out < Size ? std::min(InflateStep, Size - Out) : 1);
    Rc = inflate(&Z, Z_NO_FLUSH);
    Out = Z.total_out;
    if (Rc != Z_OK || Out > Size) break;
  }
  if (Out > Size) return Refuse("inflates past its announced size");
  if (Rc != Z_STREAM_END || Out != Size) return Refuse("cannot be inflated");
  const size_t Values = CborValues(Cbor.get(), Size);
  if (Values == SIZE_MAX) return Refuse("is no CBOR document");
  if (Values > (OpenFrameBudget - Size) / ValueCost) return Refuse("holds more values than any real answer");
  if (!Charge.Grow(Size + Values * ValueCost)) return Refuse("too much is being opened at once");
  // A sealed frame comes from a holder of the key, which is no proof of good intent: its
  // nesting is bounded like any other input's.
  std::optional<Json> Doc = JsonFromCbor(Cbor.get(), Size);
  if (!Doc || !Doc->is_object()) return Refuse("is no message");
  Message = std::move(*Doc);
  return true;
}

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

websocket::stream_base::timeout WsTimeouts(const TPipeTimeouts& T) {
  websocket::stream_base::timeout W;
  W.handshake_timeout = std::chrono::milliseconds(T.ConnectMs);
  // The link keeps the heartbeat itself: Beast's idle cut would drop a silent peer while a
  // call sent to it still waits inside its deadline, and the peer could carry that call
  // out after its caller was told it failed.
  W.idle_timeout = websocket::stream_base::none();
  W.keep_alive_pings = false;
  return W;
}

// A fixed set of threads running queued jobs: connections never get threads of their own.
class TWorkPool {
 public:
  explicit TWorkPool(int Count) {
    for (int i = 0; i < std::max(1, Count); ++i) FThreads.emplace_back([this] { Run(); });
  }
  ~TWorkPool() { Stop(); }
  // False when the pool has stopped (the job is dropped).
  bool Post(std::function<void()> Job) {
    std::lock_guard<std::mutex> L(FMutex);
    if (FStopping) return false;
    FJobs.push_back(std::move(Job));
    FCv.notify_one();
    return true;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> L(FMutex);
      FStopping = true;
    }
    FCv.notify_all();
    // A pool stopped from one of its own threads cannot wait for that thread.
    for (auto& T : FThreads)
      if (T.joinable()) {
        if (T.get_id() == std::this_thread::get_id())
          T.detach();
        else
          T.join();
      }
    std::deque<std::function<void()>> Left;
    {
      std::lock_guard<std::mutex> L(FMutex);
      Left.swap(FJobs);
    }
  }
  static bool OnPoolThread() { return InPool; }

 private:
  void Run() {
    InPool = true;
    for (;;) {
      std::function<void()> Job;
      {
        std::unique_lock<std::mutex> L(FMutex);
        FCv.wait(L, [&] { return FStopping || !FJobs.empty(); });
        if (FStopping) return;
        Job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      try {
        Job();
      } catch (const std::exception& E) {
        LogFmt(TLogLevel::Error, "pipe: job failed: %", E.what());
      } catch (...) {
        Log(TLogLevel::Error, "pipe: job failed");
      }
    }
  }
  inline static thread_local bool InPool = false;
  std::mutex FMutex;
  std::condition_variable FCv;
  std::deque<std::function<void()>> FJobs;
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

// Runs an io context on a thread until it is stopped or runs out of work; a handler
// that throws is logged and the loop goes on, so no failure of one connection ends the
// process.
void RunIo(net::io_context& Io) {
  for (;;) {
    try {
      Io.run();
      return;
    } catch (const std::exception& E) {
      LogFmt(TLogLevel::Error, "pipe: io handler failed: %", E.what());
    } catch (...) {
      Log(TLogLevel::Error, "pipe: io handler failed");
    }
  }
}

}  // namespace

// The websocket of a link, over plain TCP or TLS; the link sees only this.
class TPipeWs {
 public:
  using THandler = std::function<void(beast::error_code, size_t)>;
  using TDone = std::function<void(beast::error_code)>;
  virtual ~TPipeWs() = default;
  virtual net::any_io_executor Executor() = 0;
  virtual beast::tcp_stream& Tcp() = 0;
  virtual void SetOptions(const TPipeTimeouts& T) = 0;
  virtual void ReadMax(size_t N) = 0;
  virtual void AsyncRead(beast::flat_buffer& B, THandler H) = 0;
  virtual void AsyncWrite(net::const_buffer B, THandler H) = 0;
  virtual void AsyncPing(TDone Done) = 0;
  // Heard is called for every ping, pong or close frame that arrives.
  virtual void OnControl(std::function<void()> Heard) = 0;
  // Server: the TLS handshake (when any) and the websocket upgrade, each bounded.
  virtual void AsyncAccept(int Ms, TDone Done) = 0;
  // Client: the same from the other side; the server's certificate must name Host.
  virtual void AsyncHandshake(const std::string& Host, int Ms, TDone Done) = 0;
};

namespace {

template <class TNext>
class TPipeWsOf final : public TPipeWs {
 public:
  static constexpr bool IsTls = !std::is_same_v<TNext, beast::tcp_stream>;

  explicit TPipeWsOf(tcp::socket&& S) requires(!IsTls) : FWs(std::move(S)) {}
  TPipeWsOf(tcp::socket&& S, std::shared_ptr<ssl::context> Ctx) requires(IsTls)
      : FCtx(std::move(Ctx)), FWs(std::move(S), *FCtx) {}

  net::any_io_executor Executor() override { return FWs.get_executor(); }
  beast::tcp_stream& Tcp() override { return beast::get_lowest_layer(FWs); }
  void SetOptions(const TPipeTimeouts& T) override {
    FWs.set_option(WsTimeouts(T));
    FWs.binary(true);
  }
  void ReadMax(size_t N) override { FWs.read_message_max(N); }
  void AsyncRead(beast::flat_buffer& B, THandler H) override { FWs.async_read(B, std::move(H)); }
  void AsyncWrite(net::const_buffer B, THandler H) override { FWs.async_write(B, std::move(H)); }
  void AsyncPing(TDone Done) override { FWs.async_ping({}, std::move(Done)); }
  void OnControl(std::function<void()> Heard) override {
    FWs.control_callback([Heard = std::move(Heard)](websocket::frame_type, beast::string_view) { Heard(); });
  }

  void AsyncAccept(int Ms, TDone Done) override {
    if constexpr (IsTls) {
      Tcp().expires_after(std::chrono::milliseconds(Ms));
      FWs.next_layer().async_handshake(ssl::stream_base::server, [this, Done](beast::error_code Ec) {
        Tcp().expires_never();  // the websocket's own time-outs take over
        if (Ec) return Done(Ec);
        FWs.async_accept(Done);
      });
    } else {
      FWs.async_accept(std::move(Done));
    }
  }

  void AsyncHandshake(const std::string& Host, int Ms, TDone Done) override {
    if constexpr (IsTls) {
      beast::error_code AddrEc;
      net::ip::make_address(Host, AddrEc);
      if (AddrEc) SSL_set_tlsext_host_name(FWs.next_layer().native_handle(), Host.c_str());  // names only
      FWs.next_layer().set_verify_callback(ssl::host_name_verification(Host));
      Tcp().expires_after(std::chrono::milliseconds(Ms));
      FWs.next_layer().async_handshake(ssl::stream_base::client, [this, Host, Done](beast::error_code Ec) {
        Tcp().expires_never();
        if (Ec) return Done(Ec);
        FWs.async_handshake(Host, "/", Done);
      });
    } else {
      FWs.async_handshake(Host, "/", std::move(Done));
    }
  }

 private:
  std::shared_ptr<ssl::context> FCtx;  // outlives the stream that refers to it
  websocket::stream<TNext> FWs;
};

using TPlainWs = TPipeWsOf<beast::tcp_stream>;
using TTlsWs = TPipeWsOf<beast::ssl_stream<beast::tcp_stream>>;

std::unique_ptr<TPipeWs> NewWs(tcp::socket&& S, const std::shared_ptr<ssl::context>& Ctx) {
  if (Ctx) return std::make_unique<TTlsWs>(std::move(S), Ctx);
  return std::make_unique<TPlainWs>(std::move(S));
}

}  // namespace

// One websocket connection, either side. Reads and writes run on the connection's strand.
// The calls that arrive run on the owner's work pool: on the server one at a time per
// connection, in order with the release notices; on the client several at once. Every
// frame carries the sender's clock ("ts"), and every call its time budget ("dl"): the
// receiver learns the offset between the clocks from frames that came back fast, and so
// tells how long a call was on its way.
class TPipeLink : public std::enable_shared_from_this<TPipeLink> {
 public:
  TPipeLink(std::unique_ptr<TPipeWs> Ws, std::string Key, bool IsServer, TPipeTimeouts Timeouts,
            std::shared_ptr<TWorkPool> Pool)
      : FWs(std::move(Ws)), FKey(std::move(Key)), FIsServer(IsServer), FTimeouts(Timeouts), FPool(std::move(Pool)) {
    FWs->ReadMax(PipeFrameMaxBeforeKey);
  }

  TPipeWs& Ws() { return *FWs; }
  std::string RemoteIP;

  // Starts reading. Peer is the object handed to the handlers.
  void Start(std::weak_ptr<TPipePeer> Peer, TPipeCallHandler OnCall, TPipeReleaseHandler OnRelease) {
    FPeer = std::move(Peer);
    {
      std::lock_guard<std::mutex> L(FQueueMutex);
      FOnCall = std::move(OnCall);
      FOnRelease = std::move(OnRelease);
    }
    FHeardMs = SteadyMs();
    net::dispatch(FWs->Executor(), [Self = shared_from_this()] {
      if (Self->FClosed) return;
      std::weak_ptr<TPipeLink> Weak = Self;
      Self->FWs->OnControl([Weak] {
        if (auto L = Weak.lock()) L->FHeardMs = SteadyMs();
      });
      auto Timer = std::make_shared<net::steady_timer>(Self->FWs->Executor());
      Self->FBeatTimer = Timer;
      Self->Beat(Timer);
      Self->ReadNext();
    });
  }

  // Server: ProvedKey is asked when the connection's first frame has opened (false ends
  // the connection), Down once when the connection has ended. Set before it starts.
  void SetSlotHooks(std::function<bool()> ProvedKey, std::function<void()> Down) {
    FOnProvedKey = std::move(ProvedKey);
    FOnDown = std::move(Down);
  }

  bool Connected() const { return !FClosed.load(); }
  bool Ended() const { return FEnded.load(); }

  // Sends what is queued (bounded), then ends the connection: a release notice sent just
  // before reaches the peer.
  void Close() {
    if (FClosed) return;
    net::post(FWs->Executor(), [Self = shared_from_this()] {
      if (Self->FClosed) return;
      Self->FClosing = true;
      if (Self->FOutbox.empty()) return Self->Shutdown("closed");
      auto Timer = std::make_shared<net::steady_timer>(Self->FWs->Executor(), std::chrono::milliseconds(1000));
      Timer->async_wait([Self, Timer](beast::error_code) { Self->Shutdown("closed"); });
    });
  }
  // Ends the connection now (on the strand).
  void Abort(const std::string& Why) { Shutdown(Why); }
  // The owner's io context is going: the stream, which belongs to it, goes first. Only
  // for a link whose connection has ended; a peer object may hold the link longer.
  void ReleaseStream() {
    if (FClosed) FWs.reset();
  }

  // Waits, until Deadline at the latest, for the end of the connection to be handled: its
  // releases reported, no call of it waiting to run. Closing many links shares one
  // deadline, so that calls hung in a provider cannot stretch a shutdown link by link.
  static std::chrono::steady_clock::time_point JoinDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(30);
  }
  void Join(std::chrono::steady_clock::time_point Deadline = JoinDeadline()) {
    if (TWorkPool::OnPoolThread()) return;
    std::unique_lock<std::mutex> L(FQueueMutex);
    FDoneCv.wait_until(L, Deadline, [&] { return FDone; });
  }
  bool WorkerDone() {
    std::lock_guard<std::mutex> L(FQueueMutex);
    return FDone;
  }

  // A peer must prove the key (one frame that opens) within the time given, or it is
  // dropped: an open websocket alone earns nothing.
  void RequireKeyWithin(int Ms) {
    auto Timer = std::make_shared<net::steady_timer>(FWs->Executor(), std::chrono::milliseconds(Ms));
    Timer->async_wait([Self = shared_from_this(), Timer](beast::error_code) {
      if (!Self->FKeyProven) Self->Shutdown("key not proven");
    });
    FKeyTimer = Timer;
  }

  Json Call(Json Message) {
    TTurn Turn(*this);  // raises when no turn comes within the acquire time
    if (FClosed) throw EPipeCallError("pipe connection closed");
    // A peer silent for two heartbeats is about to be dropped: a call sent now would only
    // hold the connection open, so it fails here, never sent.
    if (SteadyMs() - FHeardMs.load() >= 2 * HeartbeatMs()) throw EPipeCallError("pipe peer silent");
    auto Pending = std::make_shared<TPending>();
    auto Future = Pending->Promise.get_future();
    int64_t Id = ++FNextId;
    Pending->SentMs = SteadyMs();
    {
      std::lock_guard<std::mutex> L(FPendingMutex);
      if (FClosed) throw EPipeCallError("pipe connection closed");
      FPending[Id] = Pending;
    }
    Message["id"] = Id;
    Message["dl"] = FTimeouts.AnswerMs;
    Send(std::move(Message));
    if (Future.wait_for(std::chrono::milliseconds(FTimeouts.AnswerMs)) != std::future_status::ready) {
      std::lock_guard<std::mutex> L(FPendingMutex);
      FPending.erase(Id);
      throw EPipeCallError("pipe call not answered in time");
    }
    return Future.get();  // raises what the answer carried
  }

  void Send(Json Message) {
    if (FClosed) return;
    Message["ts"] = SteadyMs();
    std::string Frame = PipeSeal(FKey, Message);
    net::post(FWs->Executor(), [Self = shared_from_this(), Frame = std::move(Frame)]() mutable {
      if (Self->FClosed) return;
      Self->FOutbox.push_back(std::move(Frame));
      if (Self->FOutbox.size() == 1) Self->WriteNext();
    });
  }

 private:
  struct TPending {
    std::promise<Json> Promise;
    int64_t SentMs = 0;
  };
  struct TItem {
    enum { Call, Release, Closed } Kind = Closed;
    Json Message;
    int64_t DeadlineMs = 0;  // local steady clock; 0: none
  };
  // A turn among the calls this side has in flight on the connection.
  class TTurn {
   public:
    explicit TTurn(TPipeLink& L) : FL(L) {
      std::unique_lock<std::mutex> G(FL.FTurnMutex);
      if (!FL.FTurnCv.wait_for(G, std::chrono::milliseconds(FL.FTimeouts.AcquireMs), [&] {
            return FL.FClosed || FL.FInFlight < std::max(1, FL.FTimeouts.MaxInFlight);
          }))
        throw EPipeCallError("pipe connection busy");
      ++FL.FInFlight;
    }
    ~TTurn() {
      {
        std::lock_guard<std::mutex> G(FL.FTurnMutex);
        --FL.FInFlight;
      }
      FL.FTurnCv.notify_one();
    }

   private:
    TPipeLink& FL;
  };

  void ReadNext() {
    FWs->AsyncRead(FBuffer, [Self = shared_from_this()](beast::error_code Ec, size_t) {
      if (Ec) return Self->Shutdown(Ec.message());
      Json M;
      std::string Why;
      // A frame sealed under another key (or none), or one that would take more memory
      // than any real message, ends the connection at once.
      const auto Data = Self->FBuffer.data();
      const bool Opened =
          PipeOpen(Self->FKey, std::string_view(static_cast<const char*>(Data.data()), Data.size()), M, &Why);
      Self->FBuffer.consume(Self->FBuffer.size());
      // The room a big frame took is given back, not kept for the connection's life.
      if (Self->FBuffer.capacity() > InflateFreeSize) Self->FBuffer.shrink_to_fit();
      if (!Opened) {
        // Keyless peers are many and say nothing: only a key holder's frame is worth a line.
        if (Self->FKeyProven)
          LogFmt(TLogLevel::Warning, "pipe: frame of % refused (%), connection closed", Self->RemoteIP, Why);
        return Self->Shutdown("frame refused");
      }
      Self->FHeardMs = SteadyMs();
      if (!Self->FKeyProven) {
        Self->FKeyProven = true;
        if (Self->FOnProvedKey && !Self->FOnProvedKey()) return Self->Shutdown("no slot for a proved connection");
        Self->FWs->ReadMax(PipeFrameMax);
      }
      Self->OnMessage(std::move(M));
      if (!Self->FClosed) Self->ReadNext();
    });
  }

  void WriteNext() {
    FWs->AsyncWrite(net::buffer(FOutbox.front()), [Self = shared_from_this()](beast::error_code Ec, size_t) {
      // The frame in flight is the front one: only this handler may drop it.
      if (Ec || Self->FClosed) {
        Self->FOutbox.clear();
        if (Ec) Self->Shutdown(Ec.message());
        return;
      }
      Self->FOutbox.pop_front();
      if (!Self->FOutbox.empty())
        Self->WriteNext();
      else if (Self->FClosing)
        Self->Shutdown("closed");
    });
  }

  // On the strand: how long the frame was on its way, from the peer's clock stamp.
  // A frame that answers a call of ours within a second fixes the clock offset anew
  // (so drift does not pile up); any other frame can only lower it.
  static constexpr int64_t PeerMsMax = int64_t(1) << 50;
  // The age is taken at its most: the offset learnt from an answer may be too high by up
  // to that answer's way, at most its round trip (FSkewErr), and a deadline counted from a
  // frame thought younger than it is would end after the caller gave up.
  int64_t AgeOf(const Json& M, int64_t Now, int64_t SentMs) {
    auto It = M.find("ts");
    if (It == M.end() || !It->is_number_integer()) return 0;
    // The peer's numbers are kept in a range where no arithmetic here can overflow.
    int64_t Sample = Now - std::clamp<int64_t>(It->get<int64_t>(), 0, PeerMsMax);
    if (SentMs > 0 && Now - SentMs < 1000) {
      FSkew = Sample;
      FSkewErr = Now - SentMs;
    } else if (!FSkewKnown || Sample < FSkew) {
      // A lower offset is a better one: the error bound shrinks by as much.
      if (FSkewKnown) FSkewErr = std::max<int64_t>(0, FSkewErr - (FSkew - Sample));
      FSkew = Sample;
    }
    FSkewKnown = true;
    return std::max<int64_t>(0, Sample - FSkew + FSkewErr);
  }

  int64_t HeartbeatMs() const { return std::max(100, FTimeouts.HeartbeatMs); }

  // On the strand, every half heartbeat: a peer not heard of for a heartbeat is pinged;
  // one silent for two is dropped once no call sent to it still waits for its answer
  // (each such call ends by its own time, after the deadline it announced).
  void Beat(const std::shared_ptr<net::steady_timer>& Timer) {
    Timer->expires_after(std::chrono::milliseconds(HeartbeatMs() / 2));
    Timer->async_wait([Self = shared_from_this(), Timer](beast::error_code Ec) {
      if (Ec || Self->FClosed) return;
      const int64_t Quiet = SteadyMs() - Self->FHeardMs.load();
      if (Quiet >= 2 * Self->HeartbeatMs()) {
        bool Waiting;
        {
          std::lock_guard<std::mutex> L(Self->FPendingMutex);
          Waiting = !Self->FPending.empty();
        }
        if (!Waiting) return Self->Shutdown("peer silent");
      }
      if (Quiet >= Self->HeartbeatMs() && !Self->FPinging) {
        Self->FPinging = true;
        Self->FWs->AsyncPing([Self](beast::error_code E) {
          Self->FPinging = false;
          if (E) Self->Shutdown(E.message());
        });
      }
      Self->Beat(Timer);
    });
  }

  void OnMessage(Json M) {
    const int64_t Now = SteadyMs();
    std::string T = M.value("t", "");
    if (T == "a" || T == "e") {
      std::shared_ptr<TPending> P;
      {
        std::lock_guard<std::mutex> L(FPendingMutex);
        auto It = FPending.find(M.value("id", int64_t(0)));
        if (It != FPending.end()) {
          P = It->second;
          FPending.erase(It);
        }
      }
      AgeOf(M, Now, P ? P->SentMs : 0);
      if (!P) return;  // late answer of a call that gave up
      if (T == "a")
        P->Promise.set_value(M.contains("r") ? M["r"] : Json());
      else
        P->Promise.set_exception(std::make_exception_ptr(EPipeCallError(M.value("err", "remote failure"))));
      return;
    }
    int64_t Age = AgeOf(M, Now, 0);
    if (T == "c") {
      TItem Item{TItem::Call, std::move(M), 0};
      auto Dl = Item.Message.find("dl");
      if (Dl != Item.Message.end() && Dl->is_number_integer()) {
        // A little before the caller gives up: a call started at its last moment would
        // end after it anyway.
        int64_t Budget = std::clamp<int64_t>(Dl->get<int64_t>(), 0, PeerMsMax);
        Item.DeadlineMs = std::max<int64_t>(1, Now - Age + Budget - std::min<int64_t>(500, Budget / 10));
      }
      Dispatch(std::move(Item));
    } else if (T == "r" && FIsServer) {
      Dispatch({TItem::Release, std::move(M), 0});
    }
  }

  // The server serves a connection's items one at a time, in order; the client runs
  // calls side by side, a bounded number waiting.
  void Dispatch(TItem Item) {
    if (!FIsServer && Item.Kind == TItem::Call) {
      {
        std::lock_guard<std::mutex> L(FQueueMutex);
        if (FWaiting >= 4 * std::max(1, FTimeouts.MaxInFlight)) {
          Send({{"t", "e"}, {"id", Item.Message.value("id", int64_t(0))}, {"err", "too many calls"}});
          return;
        }
        ++FWaiting;
      }
      auto Shared = std::make_shared<TItem>(std::move(Item));
      if (!FPool->Post([Self = shared_from_this(), Shared] {
            Self->Serve(*Shared);
            std::lock_guard<std::mutex> L(Self->FQueueMutex);
            --Self->FWaiting;
          })) {
        std::lock_guard<std::mutex> L(FQueueMutex);
        --FWaiting;
      }
      return;
    }
    std::lock_guard<std::mutex> L(FQueueMutex);
    if (Item.Kind == TItem::Call && FQueue.size() >= size_t(8 * std::max(1, FTimeouts.MaxInFlight))) {
      Send({{"t", "e"}, {"id", Item.Message.value("id", int64_t(0))}, {"err", "too many calls"}});
      return;
    }
    FQueue.push_back(std::move(Item));
    if (FDraining) return;
    FDraining = true;
    if (!FPool->Post([Self = shared_from_this()] { Self->Drain(); })) FDraining = false;
  }

  void Drain() {
    for (;;) {
      TItem Item;
      {
        std::lock_guard<std::mutex> L(FQueueMutex);
        if (FQueue.empty()) {
          FDraining = false;
          return;
        }
        Item = std::move(FQueue.front());
        FQueue.pop_front();
      }
      if (Item.Kind == TItem::Closed)
        OnEnded();
      else if (Item.Kind == TItem::Release)
        Released(Item.Message);
      else
        Serve(Item);
    }
  }

  // On the strand: the connection is over; every waiting call fails now.
  void Shutdown(const std::string&) {
    if (FClosed.exchange(true)) return;
    beast::error_code Ec;
    FWs->Tcp().socket().shutdown(tcp::socket::shutdown_both, Ec);
    FWs->Tcp().close();  // cancels its timer too: no handler stays queued
    if (auto T = FKeyTimer.lock()) T->cancel();
    if (auto T = FBeatTimer.lock()) T->cancel();
    FOutbox.clear();
    std::map<int64_t, std::shared_ptr<TPending>> Pending;
    {
      std::lock_guard<std::mutex> L(FPendingMutex);
      Pending.swap(FPending);
    }
    for (auto& [Id, P] : Pending)
      P->Promise.set_exception(std::make_exception_ptr(EPipeCallError("pipe connection closed")));
    {
      std::lock_guard<std::mutex> G(FTurnMutex);
    }
    FTurnCv.notify_all();
    if (FIsServer)
      Dispatch({TItem::Closed, {}, 0});
    else
      OnEnded();
    if (FOnDown) FOnDown();
  }

  void OnEnded() {
    FEnded = true;
    auto Peer = FPeer.lock();
    TPipeReleaseHandler OnRelease;
    {
      std::lock_guard<std::mutex> L(FQueueMutex);
      OnRelease = FOnRelease;
    }
    // The client is gone: every callback it handed over is released.
    if (FIsServer && OnRelease && Peer)
      for (auto& [Id, Intf] : FCallbacks) OnRelease(Peer, Id, Intf);
    FCallbacks.clear();
    std::lock_guard<std::mutex> L(FQueueMutex);
    FOnRelease = nullptr;
    if (FIsServer) FOnCall = nullptr;  // the client's calls still running keep theirs
    FDone = true;
    FDoneCv.notify_all();
  }

  void Released(const Json& M) {
    int64_t Id = M.value("cb", int64_t(0));
    auto It = FCallbacks.find(Id);
    if (It == FCallbacks.end()) return;
    FCallbacks.erase(It);
    auto Peer = FPeer.lock();
    TPipeReleaseHandler OnRelease;
    {
      std::lock_guard<std::mutex> L(FQueueMutex);
      OnRelease = FOnRelease;
    }
    if (OnRelease && Peer) OnRelease(Peer, Id, M.value("intf", ""));
  }

  void RecordCallbacks(const Json& V) {
    if (V.is_object()) {
      auto It = V.find("$cb");
      if (It != V.end() && It->is_number_integer()) FCallbacks[It->get<int64_t>()] = V.value("intf", "");
      return;
    }
    if (V.is_array())
      for (const auto& E : V) RecordCallbacks(E);
  }

  void Serve(const TItem& Item) {
    const int64_t Id = Item.Message.value("id", int64_t(0));
    // The caller has seen the connection end, or its time pass: it has given up, and a
    // call carried out now would be done behind its back.
    if (FClosed) {
      LogFmt(TLogLevel::Warning, "pipe: call % of % dropped: its connection has ended", Id, RemoteIP);
      return;
    }
    if (Item.DeadlineMs > 0 && SteadyMs() > Item.DeadlineMs) {
      LogFmt(TLogLevel::Warning, "pipe: call % of % dropped: past its deadline", Id, RemoteIP);
      Send({{"t", "e"}, {"id", Id}, {"err", "call past its deadline"}});
      return;
    }
    TPipeCallHandler OnCall;
    {
      std::lock_guard<std::mutex> L(FQueueMutex);
      OnCall = FOnCall;
    }
    Json Answer = {{"t", "a"}, {"id", Id}};
    try {
      TPipeCall C;
      C.Peer = FPeer.lock();
      C.Service = Item.Message.value("s", "");
      C.CallbackID = Item.Message.value("cb", int64_t(0));
      C.Operation = Item.Message.value("o", "");
      C.Args = Item.Message.contains("a") ? Item.Message["a"] : Json::array();
      if (FIsServer) RecordCallbacks(C.Args);
      if (FIsServer && C.Service == "$" && C.Operation == "Timestamp")
        Answer["r"] = TimeLogNowUTC();
      else if (OnCall)
        Answer["r"] = OnCall(C);
      else
        throw EPipeCallError("no handler");
    } catch (const std::exception& E) {
      Answer = {{"t", "e"}, {"id", Id}, {"err", E.what()}};
    }
    if (!FClosed) Send(std::move(Answer));
  }

  std::unique_ptr<TPipeWs> FWs;
  std::string FKey;
  bool FIsServer;
  TPipeTimeouts FTimeouts;
  std::shared_ptr<TWorkPool> FPool;
  beast::flat_buffer FBuffer;
  std::deque<std::string> FOutbox;  // strand only
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FEnded{false};
  bool FClosing = false;   // strand only
  bool FKeyProven = false;  // strand only
  bool FSkewKnown = false;  // strand only
  int64_t FSkew = 0;        // strand only
  int64_t FSkewErr = 0;     // strand only
  bool FPinging = false;    // strand only
  std::atomic<int64_t> FHeardMs{0};  // when the peer was last heard of (any frame)
  std::weak_ptr<net::steady_timer> FKeyTimer;
  std::weak_ptr<net::steady_timer> FBeatTimer;
  std::function<bool()> FOnProvedKey;  // server only, strand only
  std::function<void()> FOnDown;
  std::atomic<int64_t> FNextId{0};
  std::mutex FTurnMutex;
  std::condition_variable FTurnCv;
  int FInFlight = 0;
  std::mutex FPendingMutex;
  std::map<int64_t, std::shared_ptr<TPending>> FPending;
  std::mutex FQueueMutex;  // guards the queue, the handlers and the end
  std::condition_variable FDoneCv;
  std::deque<TItem> FQueue;
  bool FDraining = false;
  bool FDone = false;
  int FWaiting = 0;
  std::map<int64_t, std::string> FCallbacks;  // the draining job only
  std::weak_ptr<TPipePeer> FPeer;
  TPipeCallHandler FOnCall;
  TPipeReleaseHandler FOnRelease;
};

namespace {

// Lets the io threads run out of work (every connection closed, so every handler ends and
// frees what it holds), bounded; then stops them. Handlers must not outlive the context.
void FinishIo(net::io_context& Io, std::vector<std::thread>& Threads, std::atomic<int>& Running) {
  for (int i = 0; i < 100 && Running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (Running.load() > 0) Io.stop();
  for (auto& T : Threads)
    if (T.joinable()) T.join();
}

}  // namespace

// ---- peer

Json TPipePeer::CallCallback(int64_t CallbackID, const std::string& Operation, const Json& Args) {
  return FLink->Call({{"t", "c"}, {"cb", CallbackID}, {"o", Operation}, {"a", Args}});
}
std::string TPipePeer::RemoteIP() const { return FLink->RemoteIP; }
bool TPipePeer::Connected() const { return FLink->Connected(); }
bool TPipePeer::Ended() const { return FLink->Ended(); }
void TPipePeer::Close() { FLink->Close(); }

// ---- server

// Handlers hold the links; the io context is owned here only, so destroying it frees the
// handlers and with them the links. Peers handed out must not outlive the server.
struct TPipeServer::TImpl {
  static constexpr int IoThreads = 2;
  static constexpr int PoolThreads = 4;

  std::shared_ptr<net::io_context> Io = std::make_shared<net::io_context>();
  net::strand<net::io_context::executor_type> AcceptStrand = net::make_strand(*Io);
  std::optional<tcp::acceptor> Acceptor{std::in_place, AcceptStrand};
  std::optional<net::steady_timer> RetryTimer{std::in_place, AcceptStrand};
  std::shared_ptr<ssl::context> Tls;
  std::shared_ptr<TWorkPool> Pool;
  std::string Key;
  TPipeCallHandler OnCall;
  TPipeReleaseHandler OnRelease;
  TPipeTimeouts Timeouts;
  // A connection held: yet to prove the key (listed under its source, oldest first), or
  // proved. The two kinds have budgets of their own, so that connections without the key
  // never take the place of providers.
  struct TSlot {
    std::shared_ptr<TPipeLink> Link;
    std::shared_ptr<TPipePeer> Peer;
    std::string Source;  // address; an IPv6 one by its /64
    bool Listed = false;  // among the unproved
    bool Proved = false;
    std::list<TPipeLink*>::iterator At;  // in Unproved[Source] while listed
  };
  mutable std::mutex Mutex;  // guards the slots, the lists and the counts below
  std::unordered_map<TPipeLink*, TSlot> Held;
  std::unordered_map<std::string, std::list<TPipeLink*>> Unproved;
  size_t UnprovedCount = 0, ProvedCount = 0;
  // Ended, their end (releases) maybe still being reported; with their peers, which the
  // report needs.
  std::vector<std::pair<std::shared_ptr<TPipeLink>, std::shared_ptr<TPipePeer>>> Finished;
  std::vector<std::weak_ptr<TPipeLink>> All;  // every link still alive somewhere
  size_t AllPruneAt = 1024;
  std::vector<std::thread> Threads;
  std::atomic<int> IoRunning{0};
  std::atomic<bool> Stopping{false};
  std::chrono::steady_clock::time_point LastGiveWayLog{}, LastFullLog{};

  void Accept() {
    Acceptor->async_accept(net::make_strand(*Io), [this](beast::error_code Ec, tcp::socket S) {
      if (Stopping || Ec == net::error::operation_aborted) return;
      if (Ec) {
        // Out of descriptors and the like: wait a little, then accept again.
        LogFmt(TLogLevel::Warning, "pipe: accept failed: %", Ec.message());
        RetryTimer->expires_after(std::chrono::milliseconds(100));
        RetryTimer->async_wait([this](beast::error_code E) {
          if (!E && !Stopping) Accept();
        });
        return;
      }
      try {
        OnAccepted(std::move(S));
      } catch (const std::exception& E) {
        LogFmt(TLogLevel::Error, "pipe: connection not taken: %", E.what());
      }
      Accept();
    });
  }

  static std::string SourceOf(const net::ip::address& A) {
    if (!A.is_v6()) return A.to_string();
    auto B = A.to_v6().to_bytes();
    std::fill(B.begin() + 8, B.end(), 0);
    return net::ip::address_v6(B).to_string() + "/64";
  }

  // Takes the oldest unproved connection of Source off the list; its end follows.
  std::shared_ptr<TPipeLink> GiveWayLocked(const std::string& Source) {
    auto It = Unproved.find(Source);
    if (It == Unproved.end() || It->second.empty()) return nullptr;
    TSlot& Slot = Held.at(It->second.front());
    It->second.pop_front();
    if (It->second.empty()) Unproved.erase(It);
    Slot.Listed = false;
    --UnprovedCount;
    return Slot.Link;
  }

  // The source holding the most unproved connections gives way first: one source
  // cannot push out the others'.
  std::string BusiestSourceLocked() const {
    const std::string* Best = nullptr;
    size_t Most = 0;
    for (const auto& [Source, List] : Unproved)
      if (List.size() > Most) {
        Most = List.size();
        Best = &Source;
      }
    return Best ? *Best : std::string();
  }

  void OnAccepted(tcp::socket S) {
    beast::error_code E2;
    S.set_option(tcp::no_delay(true), E2);
    auto Ep = S.remote_endpoint(E2);
    std::string Ip, Source;
    if (!E2) {
      auto A = Ep.address();
      if (A.is_v6() && A.to_v6().is_v4_mapped()) A = net::ip::make_address_v4(net::ip::v4_mapped, A.to_v6());
      Ip = A.to_string();
      Source = SourceOf(A);
    }
    auto Link = std::make_shared<TPipeLink>(NewWs(std::move(S), Tls), Key, true, Timeouts, Pool);
    Link->RemoteIP = Ip;
    Link->Ws().SetOptions(Timeouts);
    auto Peer = std::make_shared<TPipePeer>(Link);
    TPipeLink* Raw = Link.get();
    Link->SetSlotHooks([this, Raw] { return OnProvedKey(Raw); }, [this, Raw] { OnDown(Raw); });
    std::shared_ptr<TPipeLink> Out;
    bool Tell = false;
    size_t Count = 0;
    {
      std::lock_guard<std::mutex> L(Mutex);
      Reap();
      auto Mine = Unproved.find(Source);
      if (Mine != Unproved.end() && Mine->second.size() >= size_t(std::max(1, Timeouts.MaxUnprovedPerAddress)))
        Out = GiveWayLocked(Source);
      else if (UnprovedCount >= size_t(std::max(1, Timeouts.MaxUnproved)))
        Out = GiveWayLocked(BusiestSourceLocked());
      auto& List = Unproved[Source];
      List.push_back(Raw);
      ++UnprovedCount;
      TSlot Slot{Link, Peer, Source, true, false, std::prev(List.end())};
      Held.emplace(Raw, std::move(Slot));
      All.push_back(Link);
      auto Now = std::chrono::steady_clock::now();
      if (Out && Now - LastGiveWayLog > std::chrono::seconds(10)) {
        LastGiveWayLog = Now;
        Tell = true;
        Count = UnprovedCount;
      }
    }
    if (Out) net::post(Out->Ws().Executor(), [Out] { Out->Abort("gave way to a newer connection"); });
    if (Tell)
      LogFmt(TLogLevel::Warning, "pipe: % connections have not proved the key; the oldest give way to new ones",
             Count);
    std::weak_ptr<TPipePeer> WeakPeer = Peer;
    net::dispatch(Link->Ws().Executor(), [this, Link, WeakPeer] {
      // The whole way in, TLS and upgrade included, counts against the time to prove the key.
      Link->RequireKeyWithin(Timeouts.ProofMs);
      Link->Ws().AsyncAccept(Timeouts.ProofMs, [this, Link, WeakPeer](beast::error_code Ec) {
        if (Ec) return Link->Abort(Ec.message());
        Link->Start(WeakPeer, OnCall, OnRelease);
      });
    });
  }

  // On the link's strand: its first frame opened. It leaves the unproved, unless it gave
  // way meanwhile or the proved ones fill their budget.
  bool OnProvedKey(TPipeLink* Raw) {
    std::lock_guard<std::mutex> L(Mutex);
    auto It = Held.find(Raw);
    if (It == Held.end() || !It->second.Listed) return false;
    if (ProvedCount >= size_t(std::max(1, Timeouts.MaxConnections))) {
      auto Now = std::chrono::steady_clock::now();
      if (Now - LastFullLog > std::chrono::seconds(10)) {
        LastFullLog = Now;
        LogFmt(TLogLevel::Warning, "pipe: % connections with the key held, more are closed", ProvedCount);
      }
      return false;
    }
    TSlot& Slot = It->second;
    auto List = Unproved.find(Slot.Source);
    List->second.erase(Slot.At);
    if (List->second.empty()) Unproved.erase(List);
    Slot.Listed = false;
    --UnprovedCount;
    Slot.Proved = true;
    ++ProvedCount;
    return true;
  }

  // On the link's strand: its connection has ended.
  void OnDown(TPipeLink* Raw) {
    std::lock_guard<std::mutex> L(Mutex);
    auto It = Held.find(Raw);
    if (It == Held.end()) return;
    TSlot& Slot = It->second;
    if (Slot.Listed) {
      auto List = Unproved.find(Slot.Source);
      List->second.erase(Slot.At);
      if (List->second.empty()) Unproved.erase(List);
      --UnprovedCount;
    }
    if (Slot.Proved) --ProvedCount;
    Finished.emplace_back(std::move(Slot.Link), std::move(Slot.Peer));
    Held.erase(It);
  }

  // Under Mutex: forgets the ended links whose end has been handled (never waited for
  // here: the io thread must go on), and now and then the links no one holds.
  void Reap() {
    Finished.erase(
        std::remove_if(Finished.begin(), Finished.end(), [](const auto& F) { return F.first->WorkerDone(); }),
        Finished.end());
    if (All.size() >= AllPruneAt) {
      All.erase(std::remove_if(All.begin(), All.end(), [](const auto& W) { return W.expired(); }), All.end());
      AllPruneAt = std::max<size_t>(1024, All.size() * 2);
    }
  }

  void Listen(const std::string& Host, uint16_t Port) {
    beast::error_code Ec;
    tcp::endpoint Ep;
    if (Host.empty() || Host == "+") {
      // Every address: the dual-stack IPv6 socket takes IPv4 peers too; a host without
      // IPv6 gets the IPv4 one.
      Acceptor->open(tcp::v6(), Ec);
      if (!Ec) Acceptor->set_option(net::ip::v6_only(false), Ec);
      Ep = tcp::endpoint(net::ip::address_v6::any(), Port);
      if (Ec) {
        beast::error_code E2;
        Acceptor->close(E2);
        Ec.clear();
        Ep = tcp::endpoint(net::ip::address_v4::any(), Port);
        Acceptor->open(tcp::v4(), Ec);
      }
    } else {
      Ep = tcp::endpoint(net::ip::make_address(Host), Port);
      Acceptor->open(Ep.protocol(), Ec);
    }
    if (!Ec) Acceptor->set_option(net::socket_base::reuse_address(true), Ec);
    if (!Ec) Acceptor->bind(Ep, Ec);
    if (!Ec) Acceptor->listen(net::socket_base::max_listen_connections, Ec);
    if (Ec) throw beast::system_error(Ec);
  }
};

TPipeServer::TPipeServer(const std::string& Host, uint16_t Port, const std::string& KeyText,
                         TPipeCallHandler OnCall, TPipeReleaseHandler OnRelease, TPipeTimeouts Timeouts,
                         const TPipeTls& Tls)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->Key = PipeKeyOf(KeyText);
  FImpl->OnCall = std::move(OnCall);
  FImpl->OnRelease = std::move(OnRelease);
  FImpl->Timeouts = Timeouts;
  if (Tls.Use) {
    FImpl->Tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    std::string Error = LoadServerCertificate(*FImpl->Tls, Tls.CertFile, Tls.KeyFile);
    if (!Error.empty()) throw std::runtime_error("pipe server on port " + std::to_string(Port) + ": " + Error);
  }
  FImpl->Listen(Host, Port);  // raises when the port is in use
  FImpl->Pool = std::make_shared<TWorkPool>(TImpl::PoolThreads);
  FImpl->Accept();
  for (int i = 0; i < TImpl::IoThreads; ++i) {
    ++FImpl->IoRunning;
    FImpl->Threads.emplace_back([Impl = FImpl.get()] {
      RunIo(*Impl->Io);
      --Impl->IoRunning;
    });
  }
}

TPipeServer::~TPipeServer() {
  FImpl->Stopping = true;
  net::post(FImpl->AcceptStrand, [Impl = FImpl.get()] {
    beast::error_code Ec;
    Impl->Acceptor->close(Ec);
    Impl->RetryTimer->cancel();
  });
  std::vector<std::shared_ptr<TPipeLink>> Links;
  {
    std::lock_guard<std::mutex> L(FImpl->Mutex);
    for (const auto& [Raw, Slot] : FImpl->Held) Links.push_back(Slot.Link);
    for (const auto& F : FImpl->Finished) Links.push_back(F.first);
  }
  for (auto& L : Links) L->Close();
  // Each connection's end reports its releases.
  const auto Deadline = TPipeLink::JoinDeadline();
  for (auto& L : Links) L->Join(Deadline);
  Links.clear();
  FImpl->Pool->Stop();
  {
    std::lock_guard<std::mutex> L(FImpl->Mutex);
    FImpl->Held.clear();
    FImpl->Unproved.clear();
    FImpl->Finished.clear();
  }
  FinishIo(*FImpl->Io, FImpl->Threads, FImpl->IoRunning);
  for (auto& W : FImpl->All)
    if (auto L = W.lock()) L->ReleaseStream();
  beast::error_code Ec;
  FImpl->Acceptor->close(Ec);
  FImpl->RetryTimer.reset();
  FImpl->Acceptor.reset();
  // The io context goes last, with the object: it frees the handlers still queued, and
  // the links they hold.
}

uint16_t TPipeServer::Port() const { return FImpl->Acceptor->local_endpoint().port(); }

size_t TPipeServer::ConnectionCount() const {
  std::lock_guard<std::mutex> L(FImpl->Mutex);
  return FImpl->UnprovedCount + FImpl->ProvedCount;
}

// ---- client

struct TPipeClient::TImpl {
  std::string Host, Port, Key;
  TPipeCallHandler OnCallback;
  TPipeTimeouts Timeouts;
  std::shared_ptr<ssl::context> Tls;
  std::shared_ptr<TWorkPool> Pool;
  std::shared_ptr<net::io_context> Io = std::make_shared<net::io_context>();
  net::executor_work_guard<net::io_context::executor_type> Work = net::make_work_guard(*Io);
  std::vector<std::thread> Threads;
  std::mutex Mutex;  // guards Link and Peer
  std::shared_ptr<TPipeLink> Link;
  std::shared_ptr<TPipePeer> Peer;
  std::atomic<int64_t> NextCallback{0};
  std::atomic<int> IoRunning{0};

  std::shared_ptr<TPipeLink> Current() {
    std::lock_guard<std::mutex> L(Mutex);
    return Link;
  }

  void Drop() {
    std::shared_ptr<TPipeLink> Old;
    {
      std::lock_guard<std::mutex> L(Mutex);
      Old = std::move(Link);
      Peer.reset();
    }
    if (Old) {
      Old->Close();
      Old->Join();
    }
  }

  std::string Upgrade() {
    Drop();
    auto Link = std::make_shared<TPipeLink>(NewWs(tcp::socket(net::make_strand(*Io)), Tls), Key, false, Timeouts,
                                            Pool);
    auto Done = std::make_shared<std::promise<std::string>>();
    auto Result = Done->get_future();
    auto Resolver = std::make_shared<tcp::resolver>(Link->Ws().Executor());
    std::string H = Host, P = Port;
    TPipeTimeouts T = Timeouts;
    Resolver->async_resolve(H, P, [Link, Done, Resolver, H, T](beast::error_code Ec, tcp::resolver::results_type R) {
      if (Ec) return Done->set_value(Ec.message());
      Link->Ws().Tcp().expires_after(std::chrono::milliseconds(T.ConnectMs));
      Link->Ws().Tcp().async_connect(R, [Link, Done, H, T](beast::error_code Ec2, const tcp::endpoint& Ep) {
        if (Ec2) return Done->set_value(Ec2.message());
        Link->Ws().Tcp().expires_never();
        beast::error_code E3;
        Link->Ws().Tcp().socket().set_option(tcp::no_delay(true), E3);
        Link->RemoteIP = Ep.address().to_string();
        Link->Ws().SetOptions(T);
        // The link is held until the handshake ends: an upgrade that timed out drops its
        // own hold while the handshake may still be under way.
        Link->Ws().AsyncHandshake(H, T.ConnectMs, [Done, Link](beast::error_code Ec3) {
          Done->set_value(Ec3 ? Ec3.message() : std::string());
        });
      });
    });
    std::string Error;
    if (Result.wait_for(std::chrono::milliseconds(Timeouts.ConnectMs * 3 + 1000)) != std::future_status::ready)
      Error = "websocket upgrade timed out";
    else
      Error = Result.get();
    if (!Error.empty()) {
      net::post(Link->Ws().Executor(), [Link] { Link->Abort("upgrade failed"); });
      return Error;
    }
    auto NewPeer = std::make_shared<TPipePeer>(Link);
    {
      std::lock_guard<std::mutex> L(Mutex);
      this->Link = Link;
      Peer = NewPeer;
    }
    Link->Start(NewPeer, OnCallback, nullptr);
    return {};
  }
};

TPipeClient::TPipeClient(const std::string& Host, const std::string& Port, const std::string& KeyText,
                         TPipeCallHandler OnCallback, TPipeTimeouts Timeouts, const TPipeTls& Tls)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->Host = Host;
  FImpl->Port = Port;
  FImpl->Key = PipeKeyOf(KeyText);
  FImpl->OnCallback = std::move(OnCallback);
  FImpl->Timeouts = Timeouts;
  if (Tls.Use) {
    FImpl->Tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    TrustForOutgoing(*FImpl->Tls, Tls.CaFolder);
  }
  FImpl->Pool = std::make_shared<TWorkPool>(Timeouts.Workers);
  ++FImpl->IoRunning;
  FImpl->Threads.emplace_back([Impl = FImpl.get()] {
    RunIo(*Impl->Io);
    --Impl->IoRunning;
  });
}

TPipeClient::~TPipeClient() {
  FImpl->Drop();
  FImpl->Pool->Stop();  // the calls still running end first
  FImpl->Work.reset();
  FinishIo(*FImpl->Io, FImpl->Threads, FImpl->IoRunning);
}

std::string TPipeClient::Upgrade() { return FImpl->Upgrade(); }

Json TPipeClient::Call(const std::string& Service, const std::string& Operation, const Json& Args) {
  auto Link = FImpl->Current();
  if (!Link || !Link->Connected()) {
    // A lost connection is opened again, with the same key, before the call.
    std::string Error = FImpl->Upgrade();
    if (!Error.empty()) throw EPipeCallError(Error);
    Link = FImpl->Current();
    if (!Link) throw EPipeCallError("pipe connection closed");
  }
  return Link->Call({{"t", "c"}, {"s", Service}, {"o", Operation}, {"a", Args}});
}

bool TPipeClient::TimeSync() {
  auto Link = FImpl->Current();
  if (!Link || !Link->Connected()) {
    // The sync that finds the connection lost fails, so that the caller sees the loss
    // (the server may have forgotten it); the connection is opened again for the next.
    if (FImpl->Upgrade().empty()) {
      // The new connection proves the key at once (the server drops a silent peer).
      try {
        if (auto L = FImpl->Current()) L->Call({{"t", "c"}, {"s", "$"}, {"o", "Timestamp"}, {"a", Json::array()}});
      } catch (const std::exception& E) {
        // This sync fails anyway; the next one finds out whether the new link holds.
        LogFmt(TLogLevel::Debug, "pipe: key proof after reconnect failed: %", E.what());
      }
    }
    return false;
  }
  try {
    return Link->Call({{"t", "c"}, {"s", "$"}, {"o", "Timestamp"}, {"a", Json::array()}}).is_number();
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Debug, "pipe: time sync failed: %", E.what());
    return false;
  }
}

Json TPipeClient::NewCallback(const std::string& InterfaceName, int64_t* ID) {
  int64_t Id = ++FImpl->NextCallback;
  if (ID) *ID = Id;
  return {{"$cb", Id}, {"intf", InterfaceName}};
}

void TPipeClient::ReleaseCallback(int64_t CallbackID, const std::string& InterfaceName) {
  auto Link = FImpl->Current();
  if (Link && Link->Connected()) Link->Send({{"t", "r"}, {"cb", CallbackID}, {"intf", InterfaceName}});
}

bool TPipeClient::Connected() const {
  auto Link = FImpl->Current();
  return Link && Link->Connected();
}

void TPipeClient::Close() { FImpl->Drop(); }

}  // namespace kweb
