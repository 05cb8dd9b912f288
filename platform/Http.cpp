// The only translation unit that compiles Beast and Asio for the Web channels.
#include "platform/Http.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/Format.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/Tls.h"

namespace kweb {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

std::string THttpRequest::Header(std::string_view Name) const {
  const std::string* V = FindNamedNoCase(Headers, Name);
  return V ? *V : std::string();
}

bool THttpRequest::HasHeader(std::string_view Name) const { return FindNamedNoCase(Headers, Name) != nullptr; }

void THttpResponse::SetHeader(std::string_view Name, std::string Value) {
  for (auto& H : Headers)
    if (SameTextA(H.first, Name)) {
      H.second = std::move(Value);
      return;
    }
  Headers.emplace_back(std::string(Name), std::move(Value));
}

std::string THttpResponse::Header(std::string_view Name) const {
  const std::string* V = FindNamedNoCase(Headers, Name);
  return V ? *V : std::string();
}

THttpFile::~THttpFile() {
  if (FFd >= 0) ::close(FFd);
}

std::string THttpFile::Head(size_t N) const {
  std::string R(size_t(std::min<uint64_t>(N, FSize)), '\0');
  size_t Got = 0;
  while (FFd >= 0 && Got < R.size()) {
    ssize_t K = ::pread(FFd, R.data() + Got, R.size() - Got, off_t(Got));
    if (K < 0 && errno == EINTR) continue;
    if (K <= 0) break;
    Got += size_t(K);
  }
  R.resize(Got);
  return R;
}

int THttpFile::Release() {
  int Fd = FFd;
  FFd = -1;
  return Fd;
}

std::shared_ptr<THttpFile> HttpOpenFile(const std::string& FileName) {
  // Not blocking: a FIFO in the folder must not hold the thread (it is refused below).
  int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) return nullptr;
  struct stat St {};
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    ::close(Fd);
    return nullptr;
  }
  return std::make_shared<THttpFile>(Fd, uint64_t(St.st_size));
}

std::string_view HttpReasonPhrase(int Status) {
  switch (Status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: break;
  }
  if (Status >= 100 && Status < 200) return "Informational";
  if (Status >= 200 && Status < 300) return "OK";
  if (Status >= 300 && Status < 400) return "Redirection";
  if (Status >= 500 && Status < 600) return "Internal Server Error";
  return "Bad Request";
}

namespace {

// An IPv4 peer on the dual-stack socket arrives as ::ffff:a.b.c.d.
std::string PeerAddress(const tcp::socket& Socket) {
  error_code Ec;
  tcp::endpoint Ep = Socket.remote_endpoint(Ec);
  if (Ec) return {};
  asio::ip::address A = Ep.address();
  if (A.is_v6() && A.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, A.to_v6()).to_string();
  return A.to_string();
}

bool NoBodyStatus(int Status) { return Status < 200 || Status == 204 || Status == 304; }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Large blocks (request bodies, answers) are mapped from the system and given back
// when freed. glibc would otherwise raise its threshold past the first large block
// freed, and the later ones would stay in the worker threads' arenas after use.
void FixMmapThreshold() {
  static std::once_flag Once;
  std::call_once(Once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

std::string OpenFilesLimitText() {
  rlimit L{};
  if (::getrlimit(RLIMIT_NOFILE, &L) != 0) return "unknown";
  return L.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(L.rlim_cur);
}

}  // namespace

// One event loop and what tells whether a handler keeps it waiting.
struct THttpLoop {
  asio::io_context Ctx;
  asio::executor_work_guard<asio::io_context::executor_type> Guard{asio::make_work_guard(Ctx)};
  // Threads running the loop that are not inside a handler: the owner (1) plus spare
  // threads taking part, less those in a handler.
  std::atomic<int> Free{0};
  // Handlers started so far: unchanged between two looks means the same handler still runs.
  std::atomic<uint64_t> Started{0};
  // Handlers that have returned: equal to Started when none runs on the loop.
  std::atomic<uint64_t> Finished{0};
  // The watcher's own notes (under THttpServer::TImpl::SpareMutex).
  uint64_t SeenStarted = 0;
  int StuckLooks = 0;
  bool CoverAsked = false;
};

struct THttpServer::TImpl {
  THttpServerOptions Options;
  THttpHandler Handler;
  std::optional<ssl::context> Ssl;
  // Open connections and the bytes of request bodies held; declared before the loops,
  // whose pending work holds connections that count themselves out when freed.
  std::atomic<size_t> Connections{0};
  std::atomic<size_t> BodyBytes{0};
  std::atomic<size_t> AnswerBytes{0};
  std::atomic<int64_t> LastAnswerRefusalLogMs{-1000000};
  // Every worker runs a loop of its own and keeps the connections handed to it: with
  // one loop shared by all workers each completion hopped threads, and the context
  // switches cost more than the handling itself. Declared before the acceptor's loop
  // so that they outlive it: a pending accept holds a socket of one of them.
  std::vector<std::unique_ptr<THttpLoop>> Loops;
  asio::io_context Ioc{1};
  std::atomic<size_t> NextWorker{0};
  tcp::acceptor Acceptor{Ioc};
  asio::steady_timer RetryTimer{Ioc};
  std::vector<std::thread> Threads;
  uint16_t Port = 0;
  std::atomic<bool> Stopping{false};
  int64_t LastRefusalLogMs = -1000000;    // acceptor thread only
  int64_t LastAcceptErrorLogMs = -1000000;  // acceptor thread only

  // The watcher looks at every loop each WatchMs; a loop whose threads have all been in
  // the same handlers for two looks gets a spare thread. While no handler runs anywhere
  // it sleeps until one starts (WatcherIdle set), so an idle channel costs no wake-ups.
  static constexpr int WatchMs = 10;
  std::mutex SpareMutex;
  std::condition_variable WatchCv;
  std::atomic<bool> WatcherIdle{false};
  std::condition_variable SpareCv;
  std::deque<THttpLoop*> CoverQueue;
  std::vector<std::thread> Spares;
  size_t BusySpares = 0;
  bool SparesExhaustedLogged = false;
  std::thread Watcher;

  TImpl(const THttpServerOptions& O, THttpHandler H) : Options(O), Handler(std::move(H)) {
    const int N = O.Threads > 0 ? O.Threads : 1;
    for (int I = 0; I < N; ++I) Loops.push_back(std::make_unique<THttpLoop>());
  }
  void Open();
  void BuildLoops();
  void Accept();
  void RetryAccept();
  void OnAccept(error_code Ec, tcp::socket Socket, THttpLoop* L);
  void HandOff(tcp::socket Socket, THttpLoop* L);
  // At most one line every 10 s for a kind of trouble that may repeat at every accept.
  static bool LogDue(int64_t& LastMs) {
    const int64_t Now = SteadyMs();
    if (Now - LastMs < 10000) return false;
    LastMs = Now;
    return true;
  }
  void Stop();
  void RunLoop(THttpLoop& L);
  void Watch();
  void SpareMain();
  void Cover(THttpLoop& L);
  bool HandlerRunning() const;
  // A handler starts on L: the watcher, asleep while none ran, wakes to look at it.
  void HandlerStarts(THttpLoop& L) {
    L.Started.fetch_add(1);
    if (WatcherIdle.load()) {
      {
        std::lock_guard<std::mutex> Lock(SpareMutex);
        WatcherIdle = false;
      }
      WatchCv.notify_all();
    }
  }

  // Whether a body of N bytes would fit into what the total has left now.
  bool BodyFits(uint64_t N) const {
    return N <= Options.MaxBufferedBodyBytes && BodyBytes.load() <= Options.MaxBufferedBodyBytes - N;
  }
  bool ReserveBody(uint64_t N) {
    size_t Cur = BodyBytes.load();
    do {
      if (N > Options.MaxBufferedBodyBytes || Cur > Options.MaxBufferedBodyBytes - N) return false;
    } while (!BodyBytes.compare_exchange_weak(Cur, Cur + size_t(N)));
    return true;
  }
  void ReleaseBody(size_t N) { BodyBytes.fetch_sub(N); }

  // Counts an answer of N bytes held until written out. A small one always goes (an
  // order's answer is never traded for a 503); a large one only when it fits the total.
  bool ReserveAnswer(size_t N) {
    if (N <= Options.AlwaysSentAnswerBytes) {
      AnswerBytes.fetch_add(N);
      return true;
    }
    size_t Cur = AnswerBytes.load();
    do {
      if (N > Options.MaxBufferedAnswerBytes || Cur > Options.MaxBufferedAnswerBytes - N) return false;
    } while (!AnswerBytes.compare_exchange_weak(Cur, Cur + N));
    return true;
  }
  void ReleaseAnswer(size_t N) { AnswerBytes.fetch_sub(N); }
};

// Runs one loop until it is stopped, surviving what a handler lets escape.
static void RunGuarded(asio::io_context& C, const std::function<bool()>& Once) {
  for (;;) {
    try {
      if (!Once()) return;
    } catch (const std::exception& E) {
      LogFmt(TLogLevel::Exception, "HTTP server worker: %", E.what());
    } catch (...) {
      Log(TLogLevel::Exception, "HTTP server worker: unknown exception");
    }
    if (C.stopped()) return;
  }
}

void THttpServer::TImpl::RunLoop(THttpLoop& L) {
  L.Free.fetch_add(1);
  RunGuarded(L.Ctx, [&] {
    L.Ctx.run();
    return false;
  });
  L.Free.fetch_sub(1);
}

// A spare thread on a loop: it runs the loop's work until another thread of the loop
// is free again (the owner's handler returned), then leaves.
void THttpServer::TImpl::Cover(THttpLoop& L) {
  L.Free.fetch_add(1);
  bool Left = false;
  RunGuarded(L.Ctx, [&] {
    while (!Stopping) {
      L.Ctx.run_one_for(std::chrono::milliseconds(50));
      if (L.Ctx.stopped()) return false;
      int F = L.Free.load();
      while (F > 1)
        if (L.Free.compare_exchange_weak(F, F - 1)) {
          Left = true;
          return false;
        }
    }
    return false;
  });
  if (!Left) L.Free.fetch_sub(1);
}

void THttpServer::TImpl::SpareMain() {
  std::unique_lock<std::mutex> Lock(SpareMutex);
  for (;;) {
    SpareCv.wait(Lock, [&] { return Stopping || !CoverQueue.empty(); });
    if (Stopping) return;
    THttpLoop* L = CoverQueue.front();
    CoverQueue.pop_front();
    L->CoverAsked = false;
    ++BusySpares;
    Lock.unlock();
    Cover(*L);
    Lock.lock();
    --BusySpares;
  }
}

bool THttpServer::TImpl::HandlerRunning() const {
  for (const auto& L : Loops) {
    // Finished first: a handler counted there was counted in Started before.
    const uint64_t Finished = L->Finished.load();
    if (L->Started.load() != Finished) return true;
  }
  return false;
}

void THttpServer::TImpl::Watch() {
  const size_t MaxSpares = size_t(Options.SpareThreads > 0 ? Options.SpareThreads : 0);
  std::unique_lock<std::mutex> Lock(SpareMutex);
  while (!Stopping) {
    if (!HandlerRunning()) {
      // WatcherIdle is set before the handlers are looked at again, and a handler is
      // counted before its thread looks at WatcherIdle: either this sees the handler or
      // its thread wakes the watcher. The bound only spares a lost wake-up's worst case.
      WatcherIdle = true;
      WatchCv.wait_for(Lock, std::chrono::seconds(1), [&] { return Stopping || !WatcherIdle || HandlerRunning(); });
      WatcherIdle = false;
      continue;
    }
    WatchCv.wait_for(Lock, std::chrono::milliseconds(WatchMs));
    if (Stopping) break;
    for (auto& LP : Loops) {
      THttpLoop& L = *LP;
      const uint64_t Started = L.Started.load();
      if (L.Free.load() > 0 || Started != L.SeenStarted || L.CoverAsked) {
        L.SeenStarted = Started;
        L.StuckLooks = 0;
        continue;
      }
      if (++L.StuckLooks < 2) continue;
      L.StuckLooks = 0;
      L.CoverAsked = true;
      CoverQueue.push_back(&L);
    }
    if (CoverQueue.empty()) continue;
    while (Spares.size() - BusySpares < CoverQueue.size() && Spares.size() < MaxSpares)
      Spares.emplace_back([this] { SpareMain(); });
    if (Spares.size() - BusySpares < CoverQueue.size()) {
      if (!SparesExhaustedLogged)
        LogFmt(TLogLevel::Warning, "HTTP server on port %: all % spare threads wait in handlers", Port, MaxSpares);
      SparesExhaustedLogged = true;
    } else {
      SparesExhaustedLogged = false;
    }
    SpareCv.notify_all();
  }
}

namespace {

// What one connection holds of the channel's total of buffered bodies.
struct TBodyBudget {
  THttpServer::TImpl* Server = nullptr;
  size_t Held = 0;
  bool Refused = false;  // bytes arrived that did not fit

  bool Take(size_t N) {
    if (!Server->ReserveBody(N)) {
      Refused = true;
      return false;
    }
    Held += N;
    return true;
  }
  void GiveBack() {
    if (Held == 0) return;
    Server->ReleaseBody(Held);
    Held = 0;
  }
};

// A request body as text, counted against the channel's total in the memory set aside
// for it. A body of announced length gets that length once, when it starts: appending
// to a text that grows by doubling left copies behind and took about twice the body. A
// chunked body grows in fixed steps, charged as it grows.
struct TBudgetBody {
  static constexpr size_t SmallStep = 64 * 1024;
  static constexpr size_t LargeStep = 1024 * 1024;
  struct value_type {
    std::string Data;
    TBodyBudget* Budget = nullptr;
  };

  static std::uint64_t size(const value_type& B) { return B.Data.size(); }

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>&, value_type& B) : FBody(B) {}

    void init(const boost::optional<std::uint64_t>& Length, error_code& Ec) {
      Ec = {};
      if (!Length || *Length == 0) return;
      if (FBody.Budget && !FBody.Budget->Take(size_t(*Length))) {
        Ec = http::error::body_limit;
        return;
      }
      // The parser keeps the body to its announced length: no growth after this.
      FBody.Data.reserve(size_t(*Length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& Buffers, error_code& Ec) {
      const size_t N = beast::buffer_bytes(Buffers);
      if (!Grow(FBody.Data.size() + N)) {
        Ec = http::error::body_limit;
        return 0;
      }
      for (auto B : beast::buffers_range_ref(Buffers)) FBody.Data.append(static_cast<const char*>(B.data()), B.size());
      Ec = {};
      return N;
    }

    void finish(error_code& Ec) { Ec = {}; }

   private:
    // Room for Need bytes: the buffer, when too small, is moved into one of the next
    // step's size (reserved exactly, so no doubling), and the growth is charged first.
    bool Grow(size_t Need) {
      std::string& D = FBody.Data;
      if (Need <= D.capacity()) return true;
      const size_t Step = Need < LargeStep ? SmallStep : LargeStep;
      const size_t Cap = (Need + Step - 1) / Step * Step;
      if (FBody.Budget) {
        const size_t Charged = FBody.Budget->Held;
        if (Cap > Charged && !FBody.Budget->Take(Cap - Charged)) return false;
      }
      std::string Grown;
      Grown.reserve(Cap);
      Grown.append(D);
      D.swap(Grown);
      return true;
    }
    value_type& FBody;
  };
};

using TRequestParser = http::request_parser<TBudgetBody>;

// The codings of a request's Transfer-Encoding, every line of the field taken together
// in order, lower case; empty elements of the list left out.
std::vector<std::string> TransferCodings(const TRequestParser::value_type& Req) {
  std::vector<std::string> R;
  auto [B, E] = Req.equal_range(http::field::transfer_encoding);
  for (auto It = B; It != E; ++It) {
    std::string_view V(It->value().data(), It->value().size());
    while (!V.empty()) {
      auto Comma = V.find(',');
      std::string_view Item = V.substr(0, Comma);
      V = Comma == std::string_view::npos ? std::string_view() : V.substr(Comma + 1);
      while (!Item.empty() && (Item.front() == ' ' || Item.front() == '\t')) Item.remove_prefix(1);
      while (!Item.empty() && (Item.back() == ' ' || Item.back() == '\t')) Item.remove_suffix(1);
      if (!Item.empty()) R.push_back(LowerA(Item));
    }
  }
  return R;
}

// One connection. Derived gives Stream() (plain or TLS) and its own close.
template <class Derived>
class TSessionBase {
 public:
  TSessionBase(THttpServer::TImpl* Server, THttpLoop* Loop, std::string RemoteIP, bool Secure)
      : FServer(Server), FLoop(Loop), FRemoteIP(std::move(RemoteIP)), FSecure(Secure) {
    FBudget.Server = Server;
  }
  ~TSessionBase() {
    FBudget.GiveBack();
    GiveBackAnswer();
    FServer->Connections.fetch_sub(1);
  }

 protected:
  Derived& Self() { return static_cast<Derived&>(*this); }
  const THttpServerOptions& Options() const { return FServer->Options; }

  void DoRead() {
    FParser.emplace();
    FParser->get().body().Budget = &FBudget;
    FParser->header_limit(uint32_t(Options().MaxHeaderBytes));
    FParser->body_limit(uint64_t(Options().MaxBodyBytes));
    beast::get_lowest_layer(Self().Stream()).expires_after(std::chrono::milliseconds(Options().HeaderTimeoutMs));
    http::async_read_header(Self().Stream(), FBuffer, *FParser,
                            beast::bind_front_handler(&TSessionBase::OnReadHeader, Self().shared_from_this()));
  }

  // The status a request is refused with before its body is read; 0 when it may go on.
  int CheckHeader() {
    const auto& Req = FParser->get();
    switch (Req.method()) {
      case http::verb::get:
      case http::verb::head:
      case http::verb::post:
      case http::verb::put:
      case http::verb::delete_:
      case http::verb::patch:
      case http::verb::options:
        break;
      default:
        return 501;
    }
    if (Req.version() >= 11 && Req.count(http::field::host) != 1) return 400;
    if (Req.count(http::field::transfer_encoding) > 0) {
      // Anything but a body framed by chunks alone could be read as a different body
      // than a proxy in front of the server read: refused, never guessed.
      if (Req.count(http::field::content_length) > 0) return 400;
      const std::vector<std::string> Codings = TransferCodings(Req);
      if (Codings.empty() || Codings.back() != "chunked" || !FParser->chunked()) return 400;
      for (size_t I = 0; I + 1 < Codings.size(); ++I)
        if (Codings[I] == "chunked") return 400;
      if (Codings.size() > 1) return 501;  // no other coding is decoded
    }
    // 100-continue is the only expectation there is; another one cannot be met.
    auto [EB, EE] = Req.equal_range(http::field::expect);
    for (auto It = EB; It != EE; ++It) {
      std::string_view V(It->value().data(), It->value().size());
      while (!V.empty() && (V.front() == ' ' || V.front() == '\t')) V.remove_prefix(1);
      while (!V.empty() && (V.back() == ' ' || V.back() == '\t')) V.remove_suffix(1);
      if (!SameTextA(V, "100-continue")) return 417;
    }
    // A body announced beyond what the total of buffered bodies has left is refused
    // before it is sent; one that fits is reserved when its bytes start.
    if (auto Length = FParser->content_length(); Length && !FServer->BodyFits(*Length)) return 503;
    return 0;
  }

  void OnReadHeader(error_code Ec, std::size_t) {
    if (Ec) return OnReadError(Ec);
    if (int Status = CheckHeader()) return Refuse(Status);
    if (FParser->is_done()) return OnRead({}, 0);
    beast::get_lowest_layer(Self().Stream()).expires_after(std::chrono::milliseconds(Options().BodyTimeoutMs));
    const auto& Req = FParser->get();
    auto Expect = Req[http::field::expect];
    if (SameTextA(std::string_view(Expect.data(), Expect.size()), "100-continue")) {
      // Clients that ask first (curl does for larger bodies) would otherwise wait.
      FContinue.emplace(http::status::continue_, Req.version());
      http::async_write(Self().Stream(), *FContinue,
                        beast::bind_front_handler(&TSessionBase::OnContinueSent, Self().shared_from_this()));
      return;
    }
    http::async_read(Self().Stream(), FBuffer, *FParser,
                     beast::bind_front_handler(&TSessionBase::OnRead, Self().shared_from_this()));
  }

  void OnContinueSent(error_code Ec, std::size_t) {
    FContinue.reset();
    if (Ec) return Self().DoClose();
    http::async_read(Self().Stream(), FBuffer, *FParser,
                     beast::bind_front_handler(&TSessionBase::OnRead, Self().shared_from_this()));
  }

  void OnReadError(error_code Ec) {
    if (FBudget.Refused) return Refuse(503);
    if (Ec == http::error::end_of_stream || Ec == beast::error::timeout || Ec == asio::error::operation_aborted ||
        Ec == http::error::partial_message ||
        Ec.category() != http::make_error_code(http::error::end_of_stream).category() || FServer->Stopping)
      return Self().DoClose();
    // A request that breaks the rules gets its 4xx and the connection ends.
    int Status = 400;
    if (Ec == http::error::header_limit || Ec == http::error::buffer_overflow) Status = 431;
    else if (Ec == http::error::body_limit) Status = 413;
    Refuse(Status);
  }

  // Answers a refused request with its status and ends the connection.
  void Refuse(int Status) {
    FParser.reset();
    FBudget.GiveBack();
    auto Res = std::make_shared<http::response<http::string_body>>();
    Res->version(11);
    Res->result(unsigned(Status));
    Res->reason(HttpReasonPhrase(Status));
    Res->set(http::field::content_type, "text/plain; charset=UTF-8");
    if (Status == 503) Res->set(http::field::retry_after, "1");
    Res->body() = std::string(HttpReasonPhrase(Status));
    Res->keep_alive(false);
    Res->prepare_payload();
    FLinger = true;
    TakeAnswer(Res->body().size());
    Send(std::move(Res), true);
  }

  void OnRead(error_code Ec, std::size_t) {
    if (Ec) return OnReadError(Ec);
    auto& Req = FParser->get();
    THttpRequest R;
    R.Method = std::string(Req.method_string());
    R.Url = std::string(Req.target());
    R.Headers.reserve(8);
    for (const auto& F : Req) R.Headers.emplace_back(std::string(F.name_string()), std::string(F.value()));
    R.Body = std::move(Req.body().Data);
    R.RemoteIP = FRemoteIP;
    R.Secure = FSecure;
    const bool KeepAlive = Req.keep_alive();
    const bool Head = Req.method() == http::verb::head;
    const unsigned Version = Req.version();
    FParser.reset();

    THttpResponse Out;
    // While the handler runs, this thread does not serve the loop: the watcher sees it.
    FServer->HandlerStarts(*FLoop);
    FLoop->Free.fetch_sub(1);
    try {
      FServer->Handler(R, Out);
    } catch (const std::exception& E) {
      LogFmt(TLogLevel::Exception, "HTTP handler failed (500): %", E.what());
      Out = THttpResponse{};
      Out.Status = 500;
      Out.SetHeader("Content-Type", "text/plain; charset=UTF-8");
      Out.Body = "Internal Server Error";
    } catch (...) {
      Log(TLogLevel::Exception, "HTTP handler failed (500): unknown exception");
      Out = THttpResponse{};
      Out.Status = 500;
      Out.SetHeader("Content-Type", "text/plain; charset=UTF-8");
      Out.Body = "Internal Server Error";
    }
    FLoop->Free.fetch_add(1);
    FLoop->Finished.fetch_add(1);
    R.Body = std::string();
    FBudget.GiveBack();
    if (Out.Status < 200 || Out.Status > 599) Out.Status = 500;
    const bool WithBody = !NoBodyStatus(Out.Status) && !Head;
    if (WithBody && !Out.File && !TakeAnswer(Out.Body.size())) {
      const size_t Size = Out.Body.size();
      Out = THttpResponse{};
      Out.Status = 503;
      Out.SetHeader("Content-Type", "text/plain; charset=UTF-8");
      Out.SetHeader("Retry-After", "1");
      Out.Body = std::string(HttpReasonPhrase(503));
      TakeAnswer(Out.Body.size());
      int64_t Last = FServer->LastAnswerRefusalLogMs.load();
      const int64_t Now = SteadyMs();
      if (Now - Last >= 10000 && FServer->LastAnswerRefusalLogMs.compare_exchange_strong(Last, Now))
        LogFmt(TLogLevel::Warning, "HTTP server on port %: an answer of % bytes refused (503): answers held reach % bytes",
               FServer->Port, Size, FServer->AnswerBytes.load());
    }

    const bool Keep = KeepAlive && !FServer->Stopping;
    if (WithBody && Out.File) {
      // From disk as it is written out: a file never sits whole in memory.
      error_code Ec2;
      beast::file F;
      F.native_handle(Out.File->Release());
      auto Res = std::make_shared<http::response<http::file_body>>();
      Res->body().reset(std::move(F), Ec2);
      if (!Ec2) {
        Fill(*Res, Out, Version, Keep);
        Res->prepare_payload();
        return Send(std::move(Res), !Keep);
      }
      LogFmt(TLogLevel::Error, "HTTP server on port %: a file answer cannot be read: %", FServer->Port, Ec2.message());
      Out = THttpResponse{};
      Out.Status = 500;
      Out.SetHeader("Content-Type", "text/plain; charset=UTF-8");
      Out.Body = "Internal Server Error";
      TakeAnswer(Out.Body.size());
    }
    auto Res = std::make_shared<http::response<http::string_body>>();
    Fill(*Res, Out, Version, Keep);
    if (NoBodyStatus(Out.Status)) {
      Res->erase(http::field::content_length);
    } else if (Head) {
      Res->set(http::field::content_length, std::to_string(Out.File ? Out.File->Size() : Out.Body.size()));
    } else {
      Res->body() = std::move(Out.Body);
      Res->prepare_payload();
    }
    Send(std::move(Res), !Keep);
  }

  template <class Body>
  static void Fill(http::response<Body>& Res, const THttpResponse& Out, unsigned Version, bool Keep) {
    Res.version(Version);
    Res.result(unsigned(Out.Status));
    Res.reason(HttpReasonPhrase(Out.Status));
    for (const auto& [N, V] : Out.Headers) Res.insert(N, V);
    Res.keep_alive(Keep);
  }

  // Counts an answer held in memory until it is written out; false when it does not fit.
  bool TakeAnswer(size_t N) {
    GiveBackAnswer();
    if (!FServer->ReserveAnswer(N)) return false;
    FAnswerHeld = N;
    return true;
  }
  void GiveBackAnswer() {
    if (FAnswerHeld == 0) return;
    FServer->ReleaseAnswer(FAnswerHeld);
    FAnswerHeld = 0;
  }

  // The answer lives as long as its write.
  template <class Body>
  void Send(std::shared_ptr<http::response<Body>> Res, bool Close) {
    FCloseAfter = Close;
    beast::get_lowest_layer(Self().Stream()).expires_after(std::chrono::milliseconds(Options().WriteTimeoutMs));
    http::response<Body>& R = *Res;
    http::async_write(Self().Stream(), R, [Me = Self().shared_from_this(), Res = std::move(Res)](error_code Ec, std::size_t) {
      Me->OnWrite(Ec);
    });
  }

  void OnWrite(error_code Ec) {
    GiveBackAnswer();
    if (!Ec && FLinger && !FServer->Stopping) return Self().DoLingerClose();
    if (Ec || FCloseAfter || FServer->Stopping) return Self().DoClose();
    DoRead();
  }

  THttpServer::TImpl* FServer;
  THttpLoop* FLoop;
  std::string FRemoteIP;
  bool FSecure;
  beast::flat_buffer FBuffer;
  TBodyBudget FBudget;  // declared before the parser, whose body points to it
  std::optional<TRequestParser> FParser;
  std::optional<http::response<http::empty_body>> FContinue;
  size_t FAnswerHeld = 0;  // bytes of the answer being written, counted in the total
  bool FCloseAfter = false;
  bool FLinger = false;  // a refused request: its client may still be sending
};

class TPlainSession : public TSessionBase<TPlainSession>, public std::enable_shared_from_this<TPlainSession> {
 public:
  TPlainSession(THttpServer::TImpl* Server, THttpLoop* Loop, tcp::socket&& Socket, std::string RemoteIP)
      : TSessionBase(Server, Loop, std::move(RemoteIP), false), FStream(std::move(Socket)) {}
  beast::tcp_stream& Stream() { return FStream; }
  void Run() {
    asio::dispatch(FStream.get_executor(), beast::bind_front_handler(&TPlainSession::DoRead, shared_from_this()));
  }
  void DoClose() {
    error_code Ec;
    FStream.socket().shutdown(tcp::socket::shutdown_send, Ec);
    FStream.socket().close(Ec);
  }
  // After a refused request: the answer is on its way, the rest of what the client
  // sends is read and dropped for a short while, so that closing with unread data does
  // not reset the connection before the client has read the answer.
  void DoLingerClose() {
    error_code Ec;
    FStream.socket().shutdown(tcp::socket::shutdown_send, Ec);
    FStream.expires_after(std::chrono::seconds(2));
    Drain();
  }

 private:
  friend class TSessionBase<TPlainSession>;
  void Drain() {
    FStream.async_read_some(asio::buffer(FDrain), [Self = shared_from_this()](error_code Ec, std::size_t) {
      if (Ec) {
        error_code E2;
        Self->FStream.socket().close(E2);
        return;
      }
      Self->Drain();
    });
  }
  std::array<char, 4096> FDrain;
  beast::tcp_stream FStream;
};

class TSslSession : public TSessionBase<TSslSession>, public std::enable_shared_from_this<TSslSession> {
 public:
  TSslSession(THttpServer::TImpl* Server, THttpLoop* Loop, tcp::socket&& Socket, ssl::context& Ctx,
              std::string RemoteIP)
      : TSessionBase(Server, Loop, std::move(RemoteIP), true), FStream(std::move(Socket), Ctx) {}
  beast::ssl_stream<beast::tcp_stream>& Stream() { return FStream; }
  void Run() {
    asio::dispatch(FStream.get_executor(), [Self = shared_from_this()] {
      beast::get_lowest_layer(Self->FStream)
          .expires_after(std::chrono::milliseconds(Self->Options().HandshakeTimeoutMs));
      Self->FStream.async_handshake(ssl::stream_base::server,
                                    beast::bind_front_handler(&TSslSession::OnHandshake, Self));
    });
  }
  void DoLingerClose() { DoClose(); }
  void DoClose() {
    if (FClosing) return;
    FClosing = true;
    beast::get_lowest_layer(FStream).expires_after(std::chrono::seconds(5));
    FStream.async_shutdown([Self = shared_from_this()](error_code) {
      error_code Ec;
      beast::get_lowest_layer(Self->FStream).socket().close(Ec);
    });
  }

 private:
  friend class TSessionBase<TSslSession>;
  void OnHandshake(error_code Ec) {
    if (Ec) {
      error_code E2;
      beast::get_lowest_layer(FStream).socket().close(E2);
      return;
    }
    DoRead();
  }
  beast::ssl_stream<beast::tcp_stream> FStream;
  bool FClosing = false;
};

}  // namespace

void THttpServer::TImpl::Open() {
  int PortNo = 0;
  const std::string& P = Options.Port;
  auto [Ptr, Err] = std::from_chars(P.data(), P.data() + P.size(), PortNo);
  if (P.empty() || Err != std::errc() || Ptr != P.data() + P.size() || PortNo < 1 || PortNo > 65535)
    throw EHttpServerException("HTTP server: \"" + P + "\" is not a port number");
  Port = uint16_t(PortNo);

  if (Options.Https) {
    Ssl.emplace(ssl::context::tls_server);
    std::string Error = LoadServerCertificate(*Ssl, Options.CertFile, Options.KeyFile);
    if (!Error.empty()) throw EHttpServerException("HTTPS server on port " + P + ": " + Error);
  }

  // Every interface: the dual-stack IPv6 socket takes IPv4 clients too; a host without
  // IPv6 gets the IPv4 one.
  error_code Ec;
  Acceptor.open(tcp::v6(), Ec);
  if (!Ec) {
    Acceptor.set_option(asio::ip::v6_only(false), Ec);
    if (Ec) {
      error_code E2;
      Acceptor.close(E2);
    }
  }
  tcp::endpoint Ep(asio::ip::address_v6::any(), Port);
  if (Ec) {
    Ec.clear();
    Acceptor.open(tcp::v4(), Ec);
    Ep = tcp::endpoint(asio::ip::address_v4::any(), Port);
  }
  if (!Ec) Acceptor.set_option(asio::socket_base::reuse_address(true), Ec);
  if (!Ec) Acceptor.bind(Ep, Ec);
  if (!Ec) Acceptor.listen(asio::socket_base::max_listen_connections, Ec);
  if (Ec) throw EHttpServerException("HTTP server cannot listen on port " + P + ": " + Ec.message());
}

// Every loop's event machinery (epoll, its wake-up and its timer descriptors) is made
// now: made at a worker's first connection, inside the accept, a shortage of
// descriptors there left the port without anyone accepting.
void THttpServer::TImpl::BuildLoops() {
  // Counted first: the loops want three each, and a few are kept for connections.
  rlimit Limit{};
  if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY) {
    std::error_code Ec;
    size_t Open = 0;
    for (std::filesystem::directory_iterator It("/proc/self/fd", Ec), End; !Ec && It != End; It.increment(Ec)) ++Open;
    const size_t Need = Loops.size() * 3 + 16;
    if (!Ec && Open + Need > Limit.rlim_cur)
      throw EHttpServerException(Fmt("HTTP server on port %: the event loops of % workers need % descriptors, % are "
                                     "free (the limit of open files is %: too low)",
                                     Port, Loops.size(), Need, Limit.rlim_cur > Open ? Limit.rlim_cur - Open : 0,
                                     OpenFilesLimitText()));
  }
  for (size_t I = 0; I < Loops.size(); ++I) {
    try {
      asio::steady_timer Warm(Loops[I]->Ctx);
    } catch (const std::exception& E) {
      throw EHttpServerException(Fmt("HTTP server on port %: cannot build the event loop of worker % of %: % "
                                     "(the limit of open files is %: too low)",
                                     Port, I + 1, Loops.size(), E.what(), OpenFilesLimitText()));
    }
  }
}

void THttpServer::TImpl::Accept() {
  try {
    THttpLoop* L = Loops[NextWorker++ % Loops.size()].get();
    // A strand: a spare thread may run the loop beside its owner, and one connection's
    // steps (its time-out among them) must never run at the same time.
    Acceptor.async_accept(asio::make_strand(L->Ctx), [this, L](error_code Ec, tcp::socket Socket) {
      OnAccept(Ec, std::move(Socket), L);
    });
  } catch (const std::exception& E) {
    if (LogDue(LastAcceptErrorLogMs))
      LogFmt(TLogLevel::Error, "HTTP server on port %: cannot wait for connections: %", Port, E.what());
    RetryAccept();
  }
}

// Out of descriptors and the like: accepting again a little later, never giving up.
void THttpServer::TImpl::RetryAccept() {
  RetryTimer.expires_after(std::chrono::milliseconds(100));
  RetryTimer.async_wait([this](error_code E) {
    if (!E && !Stopping) Accept();
  });
}

void THttpServer::TImpl::OnAccept(error_code Ec, tcp::socket Socket, THttpLoop* L) {
  if (Stopping || Ec == asio::error::operation_aborted) return;
  if (Ec) {
    if (LogDue(LastAcceptErrorLogMs))
      LogFmt(TLogLevel::Error, "HTTP server on port %: accept failed: % (open files limit %)", Port, Ec.message(),
             OpenFilesLimitText());
    return RetryAccept();
  }
  // Whatever becomes of this connection, the next one is accepted.
  try {
    HandOff(std::move(Socket), L);
  } catch (const std::exception& E) {
    if (LogDue(LastAcceptErrorLogMs))
      LogFmt(TLogLevel::Error, "HTTP server on port %: a new connection was dropped: %", Port, E.what());
  } catch (...) {
    if (LogDue(LastAcceptErrorLogMs))
      LogFmt(TLogLevel::Error, "HTTP server on port %: a new connection was dropped", Port);
  }
  Accept();
}

void THttpServer::TImpl::HandOff(tcp::socket Socket, THttpLoop* L) {
  error_code E2;
  if (Connections.load() >= Options.MaxConnections) {
    Socket.close(E2);
    if (LogDue(LastRefusalLogMs))
      LogFmt(TLogLevel::Warning, "HTTP server on port %: % connections open, new ones are closed", Port,
             Options.MaxConnections);
    return;
  }
  Socket.set_option(tcp::no_delay(true), E2);
  std::string Ip = PeerAddress(Socket);
  // Counted before the session exists, which counts itself out when it goes.
  Connections.fetch_add(1);
  if (Ssl) {
    std::shared_ptr<TSslSession> S;
    try {
      S = std::make_shared<TSslSession>(this, L, std::move(Socket), *Ssl, std::move(Ip));
    } catch (...) {
      Connections.fetch_sub(1);
      throw;
    }
    S->Run();
  } else {
    std::shared_ptr<TPlainSession> S;
    try {
      S = std::make_shared<TPlainSession>(this, L, std::move(Socket), std::move(Ip));
    } catch (...) {
      Connections.fetch_sub(1);
      throw;
    }
    S->Run();
  }
}

void THttpServer::TImpl::Stop() {
  {
    std::lock_guard<std::mutex> Lock(SpareMutex);
    Stopping = true;
  }
  WatchCv.notify_all();
  SpareCv.notify_all();
  Ioc.stop();
  for (auto& L : Loops) L->Ctx.stop();
  if (Watcher.joinable()) Watcher.join();
  for (auto& T : Threads)
    if (T.joinable()) T.join();
  Threads.clear();
  for (auto& T : Spares)
    if (T.joinable()) T.join();
  Spares.clear();
  // No worker runs now: the port is given back at once, pending connections go with
  // the loops.
  error_code Ec;
  Acceptor.close(Ec);
}

THttpServer::THttpServer(const THttpServerOptions& Options, THttpHandler Handler)
    : FImpl(std::make_unique<TImpl>(Options, std::move(Handler))) {
  FixMmapThreshold();
  FImpl->Open();
  FImpl->BuildLoops();
  FImpl->Accept();
  FImpl->Threads.reserve(FImpl->Loops.size() + 1);
  try {
    FImpl->Threads.emplace_back([Impl = FImpl.get()] {
      RunGuarded(Impl->Ioc, [Impl] {
        Impl->Ioc.run();
        return false;
      });
    });
    for (auto& L : FImpl->Loops) FImpl->Threads.emplace_back([Impl = FImpl.get(), P = L.get()] { Impl->RunLoop(*P); });
    FImpl->Watcher = std::thread([Impl = FImpl.get()] { Impl->Watch(); });
  } catch (...) {
    FImpl->Stop();
    throw;
  }
}

THttpServer::~THttpServer() { FImpl->Stop(); }

uint16_t THttpServer::Port() const { return FImpl->Port; }
bool THttpServer::Https() const { return FImpl->Ssl.has_value(); }
size_t THttpServer::BufferedBodyBytes() const { return FImpl->BodyBytes.load(); }
size_t THttpServer::BufferedAnswerBytes() const { return FImpl->AnswerBytes.load(); }

}  // namespace kweb
