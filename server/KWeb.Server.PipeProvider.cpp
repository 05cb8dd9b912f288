#include "server/KWeb.Server.PipeProvider.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>

#include "model/KWeb.PAS.Ops.h"
#include "pas/KWeb.PAS.Factory.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Format.h"
#include "platform/JsonValue.h"
#include "platform/Log.h"
#include "platform/Pipe.h"
#include "platform/Text.h"
#include "platform/Version.h"

namespace kweb {

namespace {

constexpr const char* PipeClientIntf = "IPipeClient";

// The query text as logged: passwords masked, also inside the session record.
std::string MaskedQuery(const std::string& Query) {
  auto J = JsonParse(Query);
  if (!J || !J->is_object()) return Query;
  bool Changed = false;
  if (Json* P = JsonFind(*J, "Password")) {
    *P = "***";
    Changed = true;
  }
  if (Json* S = JsonFind(*J, "SessionInfo"); S && S->is_string()) {
    if (auto SJ = JsonParse(S->get<std::string>()); SJ && SJ->is_object()) {
      if (Json* U = JsonFind(*SJ, "UserInfo"); U && U->is_object())
        if (Json* LP = JsonFind(*U, "LogonPassword")) {
          *LP = "***";
          *S = JsonDump(*SJ);
          Changed = true;
        }
    }
  }
  return Changed ? JsonDump(*J) : Query;
}

Json NotSupported() { return ErrorEnvelope(405, MsgMethodNotSupported); }

template <class P>
std::shared_ptr<P> Need(std::shared_ptr<P> Ptr) {
  if (!Ptr) throw std::runtime_error("Provider contract is not available");
  return Ptr;
}

// The common steps of the JSON-answering operations.
template <class F>
Json Serve(const char* LogLine, const std::string& Query, F&& Body) {
  Json Answer = NotSupported();
  LogFmt(TLogLevel::Debug, LogLine, MaskedQuery(Query));
  auto Doc = JsonParse(Query);
  if (!Doc) return Answer;
  try {
    TPipeQuery Message(*Doc);
    if (!Message.HasMethod()) return Answer;
    Body(Message, Answer);
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Error, "====  PIPE-клиент: operation failed: %", E.what());
    Answer = ErrorEnvelope(400, E.what());
  }
  return Answer;
}

// Answers a message of a contract whose rows all answer JSON.
template <class Rows, class Get>
Json ServeTable(const char* LogLine, const std::string& Query, const Rows& Table, Get&& Contract) {
  return Serve(LogLine, Query,
               [&](TPipeQuery& Message, Json& Answer) { ops::Decode(Table, Message, false, Contract, Answer); });
}

std::string OsText() {
  utsname U{};
  if (uname(&U) != 0) return "Linux";
  return Fmt("% % (%)", U.sysname, U.release, U.machine);
}

}  // namespace

// ---- TKClientPipe

Json TKClientPipe::Status(const std::string& Query) {
  return Serve("====  PIPE-клиент Status Query: %", Query, [&](TPipeQuery& Message, Json& Answer) {
    Json Local;
    if (!ops::Decode(
            StatusOps::All, Message, false, [&] { return Need(FPAS->Status()); }, Local))
      return;
    Json Info;
    try {
      const Json* R = JsonFind(Local, "Result");
      Info = R ? *R : Json();
    } catch (const std::exception& E) {
      LogFmt(TLogLevel::Debug, "====  PIPE-клиент: provider info not read: %", E.what());
      Info = "Not found";
    }
    Answer = Json{{"Status", 200},
                  {"Result",
                   {{"ConnectionInfo", {{"Name", FPipeName}, {"Type", "Pipe connection"}, {"Driver", "pipe"}}},
                    {"ProviderInfo", Info}}}};
  });
}

Json TKClientPipe::Security(const std::string& Query) {
  return ServeTable("====  PIPE-клиент Security Query: %", Query, SecurityOps::All,
                    [&] { return Need(FPAS->Security()); });
}

Json TKClientPipe::Providers(const std::string& Query) {
  return ServeTable("====  PIPE-клиент Providers Query: %", Query, ProvidersOps::All,
                    [&] { return Need(FPAS->Providers()); });
}

Json TKClientPipe::Products(const std::string& Query) {
  return ServeTable("====  PIPE-клиент Products Query: %", Query, ProductOps::All,
                    [&] { return Need(FPAS->Products()); });
}

Json TKClientPipe::Clients(const std::string& Query) {
  return ServeTable("====  PIPE-клиент Clients Query: %", Query, ClientOps::All, [&] { return Need(FPAS->Clients()); });
}

Json TKClientPipe::Contacts(const std::string& Query) {
  return ServeTable("====  PIPE-клиент Contacts Query: %", Query, ContactOps::All,
                    [&] { return Need(FPAS->Contacts()); });
}

Json TKClientPipe::Dinova(const std::string& Query) {
  return ServeTable("1 ====  PIPE-клиент Dinova Query: %", Query, DinovaOps::All, [&] { return Need(FPAS->Dinova()); });
}

RawByteString TKClientPipe::DinovaFile(const std::string& Query) {
  RawByteString Answer;
  LogFmt(TLogLevel::Debug, "====  PIPE-клиент Dinova Image Query: %", MaskedQuery(Query));
  auto Doc = JsonParse(Query);
  if (!Doc) return Answer;
  try {
    TPipeQuery M(*Doc);
    if (!M.HasMethod()) return Answer;
    Json Local;
    if (!ops::Decode(DinovaOps::All, M, true, [&] { return Need(FPAS->Dinova()); }, Local)) return Answer;
    if (const Json* R = JsonFind(Local, "Result")) {
      if (JsonIsBytes(*R))
        Answer = JsonBytes(*R);
      else if (R->is_string())
        Answer = R->get<std::string>();
      else if (!R->is_null())
        Answer = JsonToText(*R);
    }
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Error, "====  PIPE-клиент: file operation failed: %", E.what());
    Answer = JsonDump(ErrorEnvelope(400, E.what()));
  }
  return Answer;
}

// ---- worker thread

class TKPipeProvider::TKPipeThread {
 public:
  explicit TKPipeThread(TKPipeProvider& Owner)
      : FPipeProvider(Owner), FPipeTimeout(int64_t(Owner.FWebsocketTimeout) * 1000) {
    FThread = std::thread([this] { Execute(); });
    std::ostringstream Id;
    Id << FThread.get_id();
    LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Create Pipe Thread ID: %", Id.str());
  }
  ~TKPipeThread() {
    {
      std::lock_guard<std::mutex> L(FStopLock);
      FStop = true;
    }
    FStopCv.notify_all();
    if (FThread.joinable()) FThread.join();
  }

 private:
  // Waits Steps steps of 1000 ms; false when a stop was requested.
  bool Wait(int64_t Steps) {
    std::unique_lock<std::mutex> L(FStopLock);
    for (int64_t i = 0; i < Steps; ++i)
      if (FStopCv.wait_for(L, std::chrono::milliseconds(1000), [&] { return FStop; })) return false;
    return !FStop;
  }
  // Waits Ms; false when a stop was requested.
  bool WaitMs(int64_t Ms) {
    std::unique_lock<std::mutex> L(FStopLock);
    return !FStopCv.wait_for(L, std::chrono::milliseconds(Ms), [&] { return FStop; });
  }
  // The wait before attempt Attempt + 1 after Attempt failures in a row: a second, then
  // twice as long each time up to Cap, a quarter more or less at random, so that a
  // provider turned away gets in again soon and many providers do not come back at once.
  int64_t RetryMs(int Attempt, int64_t Cap) {
    int64_t Base = std::min<int64_t>(Cap, int64_t(1000) << std::clamp(Attempt - 1, 0, 16));
    std::uniform_int_distribution<int64_t> Spread(Base * 3 / 4, Base * 5 / 4);
    return std::min<int64_t>(Cap, Spread(FRandom));
  }
  bool Stopped() {
    std::lock_guard<std::mutex> L(FStopLock);
    return FStop;
  }

  Json GetProviderInfo() {
    Json Answer;
    auto Providers = FPipeProvider.FPASClient ? FPipeProvider.FPASClient->Providers() : nullptr;
    Answer = Providers ? Providers->GetInfo("") : ErrorEnvelope(400, "Provider contract is not available");
    if (!Answer.is_object()) Answer = Json{{"Result", Answer}};
    Answer["OS"] = OsText();
    Answer["Version"] = KWEB_VERSION_TEXT;
    LogFmt(TLogLevel::Debug, "------>  Get Provider Info %", JsonDump(Answer));
    return Answer;
  }

  void Execute() {
    std::ostringstream Tid;
    Tid << std::this_thread::get_id();
    LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Pipe thread started, Thread ID: %", Tid.str());
    TPipeClient& Client = *FPipeProvider.FClient;
    bool Online = false;
    int Attempts = 0;  // failed attempts in a row
    // Connect phase.
    while (!Online) {
      try {
        std::string Upgrade = Client.Upgrade();
        if (Upgrade.empty())
          Online = true;
        else
          LogFmt(TLogLevel::Debug, "====  PIPE-клиент: WebSocketsUpgrade = %", Upgrade);
      } catch (const std::exception& E) {
        LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Websocket server not reached: %", E.what());
        Online = false;
      }
      if (!Online && !WaitMs(RetryMs(++Attempts, FPipeTimeout))) return;
      if (Stopped()) return;
    }
    // Registration phase.
    while (!Stopped()) {
      int FailCount = 0;
      int64_t CallbackID = 0;
      bool Stop = false;
      try {
        auto Callback = std::make_shared<TKClientPipe>(FPipeProvider.FPASClient, FPipeProvider.FPipeName);
        Json CbArg = Client.NewCallback(PipeClientIntf, &CallbackID);
        {
          std::lock_guard<std::mutex> L(FPipeProvider.FCallbacksLock);
          FPipeProvider.FCallbacks[CallbackID] = Callback;
        }
        // Every exit of this block drops the callback and tells the central side.
        struct TDrop {
          TKPipeThread& T;
          int64_t Id;
          ~TDrop() { T.DropCallback(Id); }
        } Drop{*this, CallbackID};
        FProviderInfo = GetProviderInfo();
        Json Answer = Client.Call("IPipeServer", "RegisterProvider", Json::array({FProviderInfo, CbArg}));
        LogFmt(TLogLevel::Debug, "====  PIPE-клиент registered Result: %", JsonDump(Answer));
        Online = IsRegistered(Answer);
        if (Online) {
          Log(TLogLevel::Debug, "====  PIPE-клиент: Websocket server Online");
          FPipeProvider.FOnline = true;
          Attempts = 0;
        }
        while (Online) {
          const bool WasConnected = Client.Connected();
          Online = Client.TimeSync();
          if (!Online) {
            ++FailCount;
            LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Websocket server TIMESYNC Failed, attempt #%", FailCount);
            if (FailCount > 10) break;
            Online = true;
            // A sync that found the connection lost has opened it again: the central may
            // have forgotten this provider, so it registers again at once.
            if (!WasConnected && Client.Connected()) continue;
            if (!WaitMs(RetryMs(FailCount, 10000))) {
              Stop = true;
              break;
            }
            continue;
          } else if (FailCount > 0) {
            Log(TLogLevel::Debug, "====  PIPE-клиент: Websocket server TIMESYNC Success");
            Answer = Client.Call("IPipeServer", "RegisterProvider", Json::array({FProviderInfo, CbArg}));
            LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Registered after % failed: %", FailCount, JsonDump(Answer));
            FailCount = 0;
          }
          if (!Wait(10)) {
            Stop = true;
            break;
          }
        }
      } catch (const std::exception& E) {
        LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Websocket server Offline: %", E.what());
      }
      FPipeProvider.FOnline = false;
      if (Stop || !WaitMs(RetryMs(++Attempts, FPipeTimeout))) return;
    }
  }

  void DropCallback(int64_t Id) {
    {
      std::lock_guard<std::mutex> L(FPipeProvider.FCallbacksLock);
      FPipeProvider.FCallbacks.erase(Id);
    }
    try {
      FPipeProvider.FClient->ReleaseCallback(Id, PipeClientIntf);
    } catch (const std::exception& E) {
      // The connection is gone: the central side sees the callbacks released anyway.
      LogFmt(TLogLevel::Debug, "====  PIPE-клиент: callback release not sent: %", E.what());
    }
  }

  TKPipeProvider& FPipeProvider;
  int64_t FPipeTimeout;
  Json FProviderInfo;
  std::minstd_rand FRandom{std::random_device{}()};
  std::mutex FStopLock;
  std::condition_variable FStopCv;
  bool FStop = false;
  std::thread FThread;
};

// ---- TKPipeProvider

int32_t TKPipeProvider::WebsocketTimeoutOf(int32_t SessionTimeOut) {
  // Bounded so that the wait in milliseconds stays a 32-bit value.
  if (SessionTimeOut > 2147483) return 2147483;
  return SessionTimeOut > 20 ? SessionTimeOut : 20;
}

bool TKPipeProvider::IsRegistered(const Json& Answer) {
  return TKEnvelope::Read(Answer).Ok();
}

TKPipeProvider::TKPipeProvider(const TKPASContext& Context, int64_t PipeID, TCreatePAS CreatePAS)
    : FPipeID(PipeID) {
  try {
    TOrmServer* Settings = Context.Settings.get();
    auto Web = Settings ? ReadWebSettings(*Settings, PipeID) : std::nullopt;
    if (!Web) throw EPipeException(SFormat("TSQLWebSettings Error for Pipe #%d ", PipeID));
    auto PAS = ReadPASettings(*Settings, PipeID);
    if (!PAS) throw EPipeException(SFormat("TSQLPASettings Error for Pipe #%d ", PipeID));
    FPipeName = Web->Name;
    FWebsocketTimeout = WebsocketTimeoutOf(Web->SessionTimeOut);
    FPASClient = CreatePAS ? CreatePAS(*PAS) : TPASFactory(*PAS, Context).CreatePAS();
    TPipeTimeouts T;
    T.AnswerMs = PipeCallbackTimeoutMs;
    T.HeartbeatMs = 5000;
    TPipeTls Tls;
    Tls.Use = Web->SSL;  // the central's certificate is checked against the program's trust
    FClient = std::make_unique<TPipeClient>(
        Web->Address, Web->Port, PipeEncryptionKey,
        [this](const TPipeCall& Call) -> Json { return Dispatch(Call.CallbackID, Call.Operation, Call.Args); }, T, Tls);
    LogFmt(TLogLevel::Debug, "------>  PIPE-клиент start connecting to Websocket server %, Websocket timeout %sec",
           Web->GetURL(), FWebsocketTimeout);
    FPipeThread = std::make_unique<TKPipeThread>(*this);
  } catch (...) {
    Free();
    throw;
  }
}

TKPipeProvider::~TKPipeProvider() { Free(); }

void TKPipeProvider::Free() {
  FPipeThread.reset();  // stop request, then the join
  {
    std::lock_guard<std::mutex> L(FCallbacksLock);
    FCallbacks.clear();
  }
  LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Destroy TKPipeProvider Pipe#%", FPipeID);
  FClient.reset();
}

Json TKPipeProvider::Dispatch(int64_t CallbackID, const std::string& Op, const Json& Args) {
  std::shared_ptr<IPipeClient> Cb;
  {
    std::lock_guard<std::mutex> L(FCallbacksLock);
    auto It = FCallbacks.find(CallbackID);
    if (It != FCallbacks.end()) Cb = It->second;
  }
  if (!Cb) throw EPipeException("callback released");
  std::string Q = Args.is_array() && !Args.empty() && Args[0].is_string() ? Args[0].get<std::string>() : std::string();
  if (Op == "Status") return Cb->Status(Q);
  if (Op == "Security") return Cb->Security(Q);
  if (Op == "Providers") return Cb->Providers(Q);
  if (Op == "Dinova") return Cb->Dinova(Q);
  if (Op == "DinovaFile") return JsonFromBytes(Cb->DinovaFile(Q));
  if (Op == "Products") return Cb->Products(Q);
  if (Op == "Clients") return Cb->Clients(Q);
  if (Op == "Contacts") return Cb->Contacts(Q);
  throw EPipeException("unknown operation");
}

}  // namespace kweb
