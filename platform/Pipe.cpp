#include "platform/Pipe.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Time.h"

namespace kweb {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;
// A frame larger than this (opened) is refused: the peer is ours, such a frame is not.
constexpr uint32_t MaxPlainSize = 256u << 20;

void PutU32(std::string& S, uint32_t V) {
  for (int i = 3; i >= 0; --i) S.push_back(char((V >> (i * 8)) & 0xFF));
}
uint32_t GetU32(const std::string& S) {
  uint32_t V = 0;
  for (int i = 0; i < 4; ++i) V = (V << 8) | uint8_t(S[size_t(i)]);
  return V;
}

}  // namespace

std::string PipeKeyOf(const std::string& KeyText) {
  unsigned char D[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(KeyText.data()), KeyText.size(), D);
  return std::string(reinterpret_cast<char*>(D), sizeof(D));
}

std::string PipeSeal(const std::string& Key, const Json& Message) {
  std::vector<uint8_t> Cbor = Json::to_cbor(Message);
  uLongf Bound = compressBound(uLong(Cbor.size()));
  std::string Plain;
  PutU32(Plain, uint32_t(Cbor.size()));
  Plain.resize(4 + Bound);
  if (compress2(reinterpret_cast<Bytef*>(Plain.data() + 4), &Bound, Cbor.data(), uLong(Cbor.size()), 6) != Z_OK)
    throw EPipeCallError("pipe frame cannot be compressed");
  Plain.resize(4 + Bound);

  std::string Frame(NonceSize + Plain.size() + TagSize, '\0');
  auto* Out = reinterpret_cast<unsigned char*>(Frame.data());
  if (RAND_bytes(Out, int(NonceSize)) != 1) throw EPipeCallError("no random nonce");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int Len = 0;
  bool Ok = Ctx && EVP_EncryptInit_ex(Ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(NonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(Ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(Key.data()), Out) ==
                1 &&
            EVP_EncryptUpdate(Ctx.get(), Out + NonceSize, &Len, reinterpret_cast<const unsigned char*>(Plain.data()),
                              int(Plain.size())) == 1 &&
            EVP_EncryptFinal_ex(Ctx.get(), Out + NonceSize + Len, &Len) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_GET_TAG, int(TagSize), Out + NonceSize + Plain.size()) == 1;
  if (!Ok) throw EPipeCallError("pipe frame cannot be sealed");
  return Frame;
}

bool PipeOpen(const std::string& Key, const std::string& Frame, Json& Message) {
  if (Key.size() != 32 || Frame.size() < NonceSize + TagSize + 4) return false;
  const auto* In = reinterpret_cast<const unsigned char*>(Frame.data());
  size_t CtLen = Frame.size() - NonceSize - TagSize;
  std::string Plain(CtLen, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int Len = 0;
  std::string Tag = Frame.substr(NonceSize + CtLen);
  bool Ok = Ctx && EVP_DecryptInit_ex(Ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(NonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(Ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(Key.data()), In) ==
                1 &&
            EVP_DecryptUpdate(Ctx.get(), reinterpret_cast<unsigned char*>(Plain.data()), &Len, In + NonceSize,
                              int(CtLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(Ctx.get(), EVP_CTRL_GCM_SET_TAG, int(TagSize), Tag.data()) == 1 &&
            EVP_DecryptFinal_ex(Ctx.get(), reinterpret_cast<unsigned char*>(Plain.data()) + Len, &Len) == 1;
  if (!Ok || Plain.size() < 4) return false;
  uint32_t Size = GetU32(Plain);
  if (Size > MaxPlainSize) return false;
  std::vector<uint8_t> Cbor(Size);
  uLongf OutLen = Size;
  if (uncompress(Cbor.data(), &OutLen, reinterpret_cast<const Bytef*>(Plain.data() + 4), uLong(Plain.size() - 4)) !=
          Z_OK ||
      OutLen != Size)
    return false;
  Message = Json::from_cbor(Cbor, true, false);
  return !Message.is_discarded() && Message.is_object();
}

// One websocket connection, either side. Reads and writes run on the io thread; the
// calls that arrive are served in order on the link's own worker thread, so a slow
// handler never stops the reading of answers and pings.
class TPipeLink : public std::enable_shared_from_this<TPipeLink> {
 public:
  using TStream = websocket::stream<beast::tcp_stream>;

  TPipeLink(tcp::socket Socket, std::string Key, bool IsServer, TPipeTimeouts Timeouts)
      : FWs(std::move(Socket)), FKey(std::move(Key)), FIsServer(IsServer), FTimeouts(Timeouts) {}
  ~TPipeLink() {
    if (FWorker.joinable()) FWorker.detach();  // owners join first; never terminate
  }

  // Starts reading and the worker. Peer is the object handed to the handlers.
  void Start(std::weak_ptr<TPipePeer> Peer, TPipeCallHandler OnCall, TPipeReleaseHandler OnRelease) {
    FPeer = std::move(Peer);
    FOnCall = std::move(OnCall);
    FOnRelease = std::move(OnRelease);
    FWorker = std::thread([this, Self = shared_from_this()] { WorkerLoop(); });
    net::dispatch(FWs.get_executor(), [Self = shared_from_this()] { Self->ReadNext(); });
  }

  TStream& Ws() { return FWs; }
  std::string RemoteIP;

  bool Connected() const { return !FClosed.load(); }

  void Close() {
    net::post(FWs.get_executor(), [Self = shared_from_this()] { Self->Shutdown("closed"); });
  }

  void Join() {
    if (FWorker.joinable() && FWorker.get_id() != std::this_thread::get_id()) FWorker.join();
  }
  // The worker has ended (joining it does not wait).
  bool WorkerDone() const { return FWorkerDone.load(); }

  // A peer must prove the key (one frame that opens) within the time given, or it is
  // dropped: an open websocket alone earns nothing.
  void RequireKeyWithin(int Ms) {
    auto Timer = std::make_shared<net::steady_timer>(FWs.get_executor(), std::chrono::milliseconds(Ms));
    Timer->async_wait([Self = shared_from_this(), Timer](beast::error_code) {
      if (!Self->FKeyProven) Self->Shutdown("key not proven");
    });
    FKeyTimer = Timer;
  }

  Json Call(Json Message, bool Serialised) {
    std::unique_lock<std::timed_mutex> Busy(FCallMutex, std::defer_lock);
    if (Serialised && !Busy.try_lock_for(std::chrono::milliseconds(FTimeouts.AcquireMs)))
      throw EPipeCallError("pipe connection busy");
    if (FClosed) throw EPipeCallError("pipe connection closed");
    auto Promise = std::make_shared<std::promise<Json>>();
    auto Future = Promise->get_future();
    int64_t Id = ++FNextId;
    {
      std::lock_guard<std::mutex> L(FPendingMutex);
      if (FClosed) throw EPipeCallError("pipe connection closed");
      FPending[Id] = Promise;
    }
    Message["id"] = Id;
    Send(Message);
    if (Future.wait_for(std::chrono::milliseconds(FTimeouts.AnswerMs)) != std::future_status::ready) {
      std::lock_guard<std::mutex> L(FPendingMutex);
      FPending.erase(Id);
      throw EPipeCallError("pipe call not answered in time");
    }
    return Future.get();  // raises what the answer carried
  }

  void Send(const Json& Message) {
    std::string Frame = PipeSeal(FKey, Message);
    net::post(FWs.get_executor(), [Self = shared_from_this(), Frame = std::move(Frame)]() mutable {
      if (Self->FClosed) return;
      Self->FOutbox.push_back(std::move(Frame));
      if (Self->FOutbox.size() == 1) Self->WriteNext();
    });
  }

 private:
  struct TItem {
    enum { Call, Release, Closed } Kind;
    Json Message;
  };

  void ReadNext() {
    FWs.async_read(FBuffer, [Self = shared_from_this()](beast::error_code Ec, size_t) {
      if (Ec) return Self->Shutdown(Ec.message());
      std::string Frame = beast::buffers_to_string(Self->FBuffer.data());
      Self->FBuffer.consume(Self->FBuffer.size());
      Json M;
      // A frame sealed under another key (or none) ends the connection at once.
      if (!PipeOpen(Self->FKey, Frame, M)) return Self->Shutdown("frame refused");
      Self->FKeyProven = true;
      Self->OnMessage(std::move(M));
      if (!Self->FClosed) Self->ReadNext();
    });
  }

  void WriteNext() {
    FWs.binary(true);
    FWs.async_write(net::buffer(FOutbox.front()), [Self = shared_from_this()](beast::error_code Ec, size_t) {
      // The frame in flight is the front one: only this handler may drop it.
      if (Ec || Self->FClosed) {
        Self->FOutbox.clear();
        if (Ec) Self->Shutdown(Ec.message());
        return;
      }
      Self->FOutbox.pop_front();
      if (!Self->FOutbox.empty()) Self->WriteNext();
    });
  }

  void OnMessage(Json M) {
    std::string T = M.value("t", "");
    if (T == "a" || T == "e") {
      std::shared_ptr<std::promise<Json>> P;
      {
        std::lock_guard<std::mutex> L(FPendingMutex);
        auto It = FPending.find(M.value("id", int64_t(0)));
        if (It == FPending.end()) return;  // late answer of a call that gave up
        P = It->second;
        FPending.erase(It);
      }
      if (T == "a")
        P->set_value(M.contains("r") ? M["r"] : Json());
      else
        P->set_exception(std::make_exception_ptr(EPipeCallError(M.value("err", "remote failure"))));
    } else if (T == "c") {
      Push({TItem::Call, std::move(M)});
    } else if (T == "r" && FIsServer) {
      Push({TItem::Release, std::move(M)});
    }
  }

  void Push(TItem Item) {
    std::lock_guard<std::mutex> L(FQueueMutex);
    FQueue.push_back(std::move(Item));
    FQueueCv.notify_one();
  }

  // On the io thread: the connection is over; every waiting call fails now.
  void Shutdown(const std::string&) {
    if (FClosed.exchange(true)) return;
    beast::error_code Ec;
    beast::get_lowest_layer(FWs).socket().shutdown(tcp::socket::shutdown_both, Ec);
    beast::get_lowest_layer(FWs).close();  // cancels its timer too: no handler stays queued
    if (auto T = FKeyTimer.lock()) T->cancel();
    std::map<int64_t, std::shared_ptr<std::promise<Json>>> Pending;
    {
      std::lock_guard<std::mutex> L(FPendingMutex);
      Pending.swap(FPending);
    }
    for (auto& [Id, P] : Pending) P->set_exception(std::make_exception_ptr(EPipeCallError("pipe connection closed")));
    Push({TItem::Closed, {}});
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

  void WorkerLoop() {
    for (;;) {
      TItem Item;
      {
        std::unique_lock<std::mutex> L(FQueueMutex);
        FQueueCv.wait(L, [&] { return !FQueue.empty(); });
        Item = std::move(FQueue.front());
        FQueue.pop_front();
      }
      auto Peer = FPeer.lock();
      if (Item.Kind == TItem::Closed) {
        // The client is gone: every callback it handed over is released.
        if (FIsServer && FOnRelease && Peer)
          for (auto& [Id, Intf] : FCallbacks) FOnRelease(Peer, Id, Intf);
        FCallbacks.clear();
        FOnCall = nullptr;
        FOnRelease = nullptr;
        FWorkerDone = true;
        return;
      }
      if (Item.Kind == TItem::Release) {
        int64_t Id = Item.Message.value("cb", int64_t(0));
        auto It = FCallbacks.find(Id);
        if (It == FCallbacks.end()) continue;
        FCallbacks.erase(It);
        if (FOnRelease && Peer) FOnRelease(Peer, Id, Item.Message.value("intf", ""));
        continue;
      }
      Json Answer = {{"t", "a"}, {"id", Item.Message.value("id", int64_t(0))}};
      try {
        TPipeCall C;
        C.Peer = Peer;
        C.Service = Item.Message.value("s", "");
        C.CallbackID = Item.Message.value("cb", int64_t(0));
        C.Operation = Item.Message.value("o", "");
        C.Args = Item.Message.contains("a") ? Item.Message["a"] : Json::array();
        if (FIsServer) RecordCallbacks(C.Args);
        if (FIsServer && C.Service == "$" && C.Operation == "Timestamp")
          Answer["r"] = TimeLogNowUTC();
        else if (FOnCall)
          Answer["r"] = FOnCall(C);
        else
          throw EPipeCallError("no handler");
      } catch (const std::exception& E) {
        Answer = {{"t", "e"}, {"id", Item.Message.value("id", int64_t(0))}, {"err", E.what()}};
      }
      if (!FClosed) Send(Answer);
    }
  }

  TStream FWs;
  std::string FKey;
  bool FIsServer;
  TPipeTimeouts FTimeouts;
  beast::flat_buffer FBuffer;
  std::deque<std::string> FOutbox;
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FWorkerDone{false};
  bool FKeyProven = false;  // io thread only
  std::weak_ptr<net::steady_timer> FKeyTimer;
  std::atomic<int64_t> FNextId{0};
  std::timed_mutex FCallMutex;
  std::mutex FPendingMutex;
  std::map<int64_t, std::shared_ptr<std::promise<Json>>> FPending;
  std::mutex FQueueMutex;
  std::condition_variable FQueueCv;
  std::deque<TItem> FQueue;
  std::map<int64_t, std::string> FCallbacks;  // worker thread only
  std::weak_ptr<TPipePeer> FPeer;
  TPipeCallHandler FOnCall;
  TPipeReleaseHandler FOnRelease;
  std::thread FWorker;
};

namespace {

websocket::stream_base::timeout WsTimeouts(const TPipeTimeouts& T) {
  websocket::stream_base::timeout W;
  W.handshake_timeout = std::chrono::milliseconds(T.ConnectMs);
  // Beast pings after half the idle time and drops a peer silent for the whole of it.
  W.idle_timeout = std::chrono::milliseconds(T.HeartbeatMs * 2);
  W.keep_alive_pings = true;
  return W;
}

// Lets the io thread run out of work (every connection closed, so every handler ends and
// frees what it holds), bounded; then stops it. Handlers must not outlive the context.
void FinishIo(net::io_context& Io, std::thread& Thread, std::atomic<bool>& Done) {
  for (int i = 0; i < 100 && !Done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!Done.load()) Io.stop();
  if (Thread.joinable()) Thread.join();
}

}  // namespace

// ---- peer

Json TPipePeer::CallCallback(int64_t CallbackID, const std::string& Operation, const Json& Args) {
  return FLink->Call({{"t", "c"}, {"cb", CallbackID}, {"o", Operation}, {"a", Args}}, true);
}
std::string TPipePeer::RemoteIP() const { return FLink->RemoteIP; }
bool TPipePeer::Connected() const { return FLink->Connected(); }
void TPipePeer::Close() { FLink->Close(); }

// ---- server

// Handlers hold the links; the io context is owned here only, so destroying it frees the
// handlers and with them the links. Peers handed out must not outlive the server.
struct TPipeServer::TImpl {
  std::shared_ptr<net::io_context> Io = std::make_shared<net::io_context>();
  tcp::acceptor Acceptor{*Io};
  std::string Key;
  TPipeCallHandler OnCall;
  TPipeReleaseHandler OnRelease;
  TPipeTimeouts Timeouts;
  std::mutex Mutex;
  std::vector<std::shared_ptr<TPipeLink>> Links;
  std::vector<std::shared_ptr<TPipePeer>> Peers;
  std::thread Thread;
  std::atomic<bool> IoDone{false};

  void Accept() {
    Acceptor.async_accept(net::make_strand(*Io), [Self = this](beast::error_code Ec, tcp::socket S) {
      if (Ec) return;  // acceptor closed
      Self->Reap();
      beast::error_code E2;
      auto Ep = S.remote_endpoint(E2);
      auto Link = std::make_shared<TPipeLink>(std::move(S), Self->Key, true, Self->Timeouts);
      Link->RemoteIP = E2 ? std::string() : Ep.address().to_string();
      Link->Ws().set_option(WsTimeouts(Self->Timeouts));
      Link->Ws().read_message_max(MaxPlainSize);
      Link->Ws().async_accept([Self, Link](beast::error_code Ec2) {
        if (Ec2) return;
        auto Peer = std::make_shared<TPipePeer>(Link);
        {
          std::lock_guard<std::mutex> L(Self->Mutex);
          Self->Links.push_back(Link);
          Self->Peers.push_back(Peer);
        }
        Link->Start(Peer, Self->OnCall, Self->OnRelease);
        Link->RequireKeyWithin(Self->Timeouts.ConnectMs);
      });
      Self->Accept();
    });
  }

  // Drops the links whose connection is over (their workers have finished or will).
  void Reap() {
    std::vector<std::shared_ptr<TPipeLink>> Done;
    {
      std::lock_guard<std::mutex> L(Mutex);
      for (size_t i = 0; i < Links.size();) {
        if (!Links[i]->Connected()) {
          Done.push_back(Links[i]);
          Links.erase(Links.begin() + long(i));
          Peers.erase(Peers.begin() + long(i));
        } else {
          ++i;
        }
      }
    }
    // A closed link's worker is joined once it has ended (never waited for here: the
    // io thread must go on); the destructor joins the rest.
    std::vector<std::shared_ptr<TPipeLink>> Ended;
    {
      std::lock_guard<std::mutex> G(Mutex);
      Finished.insert(Finished.end(), Done.begin(), Done.end());
      for (size_t i = 0; i < Finished.size();) {
        if (Finished[i]->WorkerDone()) {
          Ended.push_back(Finished[i]);
          Finished.erase(Finished.begin() + long(i));
        } else {
          ++i;
        }
      }
    }
    for (auto& L : Ended) L->Join();
  }
  std::vector<std::shared_ptr<TPipeLink>> Finished;
};

TPipeServer::TPipeServer(const std::string& Host, uint16_t Port, const std::string& KeyText,
                         TPipeCallHandler OnCall, TPipeReleaseHandler OnRelease, TPipeTimeouts Timeouts)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->Key = PipeKeyOf(KeyText);
  FImpl->OnCall = std::move(OnCall);
  FImpl->OnRelease = std::move(OnRelease);
  FImpl->Timeouts = Timeouts;
  tcp::endpoint Ep(Host.empty() || Host == "+" ? net::ip::address(net::ip::address_v4::any())
                                               : net::ip::make_address(Host),
                   Port);
  FImpl->Acceptor.open(Ep.protocol());
  FImpl->Acceptor.set_option(net::socket_base::reuse_address(true));
  FImpl->Acceptor.bind(Ep);  // raises when the port is in use
  FImpl->Acceptor.listen();
  FImpl->Accept();
  FImpl->Thread = std::thread([Impl = FImpl.get()] {
    Impl->Io->run();
    Impl->IoDone = true;
  });
}

TPipeServer::~TPipeServer() {
  net::post(*FImpl->Io, [Impl = FImpl.get()] {
    beast::error_code Ec;
    Impl->Acceptor.close(Ec);
  });
  std::vector<std::shared_ptr<TPipeLink>> Links;
  {
    std::lock_guard<std::mutex> L(FImpl->Mutex);
    Links = FImpl->Links;
    Links.insert(Links.end(), FImpl->Finished.begin(), FImpl->Finished.end());
  }
  for (auto& L : Links) L->Close();
  for (auto& L : Links) L->Join();  // each worker reports its releases, then ends
  Links.clear();
  {
    std::lock_guard<std::mutex> L(FImpl->Mutex);
    FImpl->Peers.clear();
    FImpl->Links.clear();
    FImpl->Finished.clear();
  }
  FinishIo(*FImpl->Io, FImpl->Thread, FImpl->IoDone);
  std::lock_guard<std::mutex> L(FImpl->Mutex);
  FImpl->Peers.clear();
  FImpl->Links.clear();
  FImpl->Finished.clear();
  FImpl->Acceptor.close();
  FImpl->Io.reset();  // frees the handlers still queued, and the links they hold
}

uint16_t TPipeServer::Port() const { return FImpl->Acceptor.local_endpoint().port(); }

// ---- client

struct TPipeClient::TImpl {
  std::string Host, Port, Key;
  TPipeCallHandler OnCallback;
  TPipeTimeouts Timeouts;
  std::shared_ptr<net::io_context> Io = std::make_shared<net::io_context>();
  net::executor_work_guard<net::io_context::executor_type> Work = net::make_work_guard(*Io);
  std::thread Thread;
  std::mutex Mutex;  // guards Link and Peer
  std::shared_ptr<TPipeLink> Link;
  std::shared_ptr<TPipePeer> Peer;
  std::atomic<int64_t> NextCallback{0};
  std::atomic<bool> IoDone{false};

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
    auto Link = std::make_shared<TPipeLink>(tcp::socket(net::make_strand(*Io)), Key, false, Timeouts);
    auto Done = std::make_shared<std::promise<std::string>>();
    auto Result = Done->get_future();
    auto Resolver = std::make_shared<tcp::resolver>(Link->Ws().get_executor());
    std::string H = Host, P = Port;
    TPipeTimeouts T = Timeouts;
    Resolver->async_resolve(H, P, [Link, Done, Resolver, H, T](beast::error_code Ec, tcp::resolver::results_type R) {
      if (Ec) return Done->set_value(Ec.message());
      beast::get_lowest_layer(Link->Ws()).expires_after(std::chrono::milliseconds(T.ConnectMs));
      beast::get_lowest_layer(Link->Ws()).async_connect(R, [Link, Done, H, T](beast::error_code Ec2,
                                                                                const tcp::endpoint& Ep) {
        if (Ec2) return Done->set_value(Ec2.message());
        beast::get_lowest_layer(Link->Ws()).expires_never();
        Link->RemoteIP = Ep.address().to_string();
        Link->Ws().set_option(WsTimeouts(T));
        Link->Ws().read_message_max(MaxPlainSize);
        Link->Ws().async_handshake(H, "/", [Done](beast::error_code Ec3) {
          Done->set_value(Ec3 ? Ec3.message() : std::string());
        });
      });
    });
    std::string Error;
    if (Result.wait_for(std::chrono::milliseconds(Timeouts.ConnectMs * 2 + 1000)) != std::future_status::ready) {
      Error = "websocket upgrade timed out";
    } else {
      Error = Result.get();
    }
    if (!Error.empty()) {
      net::post(Link->Ws().get_executor(), [Link] { beast::get_lowest_layer(Link->Ws()).close(); });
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
                         TPipeCallHandler OnCallback, TPipeTimeouts Timeouts)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->Host = Host;
  FImpl->Port = Port;
  FImpl->Key = PipeKeyOf(KeyText);
  FImpl->OnCallback = std::move(OnCallback);
  FImpl->Timeouts = Timeouts;
  FImpl->Thread = std::thread([Impl = FImpl.get()] {
    Impl->Io->run();
    Impl->IoDone = true;
  });
}

TPipeClient::~TPipeClient() {
  FImpl->Drop();
  FImpl->Work.reset();
  FinishIo(*FImpl->Io, FImpl->Thread, FImpl->IoDone);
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
  return Link->Call({{"t", "c"}, {"s", Service}, {"o", Operation}, {"a", Args}}, false);
}

bool TPipeClient::TimeSync() {
  auto Link = FImpl->Current();
  if (!Link || !Link->Connected()) {
    // The sync that finds the connection lost fails, so that the caller sees the loss
    // (the server may have forgotten it); the connection is opened again for the next.
    if (FImpl->Upgrade().empty()) {
      // The new connection proves the key at once (the server drops a silent peer).
      try {
        if (auto L = FImpl->Current())
          L->Call({{"t", "c"}, {"s", "$"}, {"o", "Timestamp"}, {"a", Json::array()}}, false);
      } catch (const std::exception&) {
      }
    }
    return false;
  }
  try {
    return Link->Call({{"t", "c"}, {"s", "$"}, {"o", "Timestamp"}, {"a", Json::array()}}, false).is_number();
  } catch (const std::exception&) {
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
