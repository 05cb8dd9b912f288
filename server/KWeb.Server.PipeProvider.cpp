#include "server/KWeb.Server.PipeProvider.h"

#include <sys/utsname.h>

#include <chrono>
#include <sstream>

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

// ---- reading a query message

class EConvert : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int64_t ToInt64(const Json& V, const char* Name) {
  if (V.is_number_integer() || V.is_number_unsigned()) return V.get<int64_t>();
  if (V.is_number_float()) return int64_t(V.get<double>());
  if (V.is_boolean()) return V.get<bool>() ? 1 : 0;
  if (V.is_string())
    if (auto N = IntWhole(V.get<std::string>())) return *N;
  throw EConvert(Fmt("Could not convert member \"%\" value % into type Integer", Name, JsonDump(V)));
}

struct TQuery {
  Json Doc;
  std::string Method;
  TKUserSessionInfo S;
  bool HasMethod = false;

  explicit TQuery(const Json& D) : Doc(D) {
    if (const Json* M = JsonFind(Doc, "Method")) {
      HasMethod = true;
      Method = JsonToText(*M);
    }
  }
  const Json* Find(const char* Name) const { return JsonFind(Doc, Name); }
  int32_t Int(const char* Name, int32_t Default) const {
    const Json* V = Find(Name);
    return V ? Low32(ToInt64(*V, Name)) : Default;
  }
  int64_t Int64(const char* Name, int64_t Default) const {
    const Json* V = Find(Name);
    return V ? ToInt64(*V, Name) : Default;
  }
  std::string Text(const char* Name) const { return MemberText(Doc, Name); }
  void ReadSession() {
    const Json* V = Find("SessionInfo");
    if (!V) return;
    try {
      if (V->is_string()) {
        if (auto J = JsonParse(V->get<std::string>())) S = TKUserSessionInfo::FromJson(*J);
      } else {
        S = TKUserSessionInfo::FromJson(*V);
      }
    } catch (const std::exception& E) {
      // What was read stays: an operation without a full session record still runs.
      LogFmt(TLogLevel::Debug, "====  PIPE-клиент: SessionInfo not read: %", E.what());
    }
  }
  bool Is(const char* Name) const { return SameTextA(Method, Name); }
};

// The query text as logged: passwords masked, also inside the session record.
std::string MaskedQuery(const std::string& Q) {
  auto J = JsonParse(Q);
  if (!J || !J->is_object()) return Q;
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
  return Changed ? JsonDump(*J) : Q;
}

Json NotSupported() { return ErrorEnvelope(405, MsgMethodNotSupported); }

template <class P>
std::shared_ptr<P> Need(std::shared_ptr<P> Ptr) {
  if (!Ptr) throw std::runtime_error("Provider contract is not available");
  return Ptr;
}

// The common steps of the JSON-answering operations.
template <class F>
Json Serve(const char* LogLine, const std::string& Q, F&& Body) {
  Json Answer = NotSupported();
  LogFmt(TLogLevel::Debug, LogLine, MaskedQuery(Q));
  auto Doc = JsonParse(Q);
  if (!Doc) return Answer;
  try {
    TQuery Query(*Doc);
    if (!Query.HasMethod) return Answer;
    Body(Query, Answer);
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Error, "====  PIPE-клиент: operation failed: %", E.what());
    Answer = ErrorEnvelope(400, E.what());
  }
  return Answer;
}

std::string OsText() {
  utsname U{};
  if (uname(&U) != 0) return "Linux";
  return Fmt("% % (%)", U.sysname, U.release, U.machine);
}

}  // namespace

// ---- TKClientPipe

Json TKClientPipe::Status(const std::string& Q) {
  return Serve("====  PIPE-клиент Status Query: %", Q, [&](TQuery& M, Json& A) {
    M.ReadSession();
    if (!M.Is("GetInfo")) return;
    Json Local = Need(FPAS->Status())->GetInfo(M.S);
    Json Info;
    try {
      const Json* R = JsonFind(Local, "Result");
      Info = R ? *R : Json();
    } catch (const std::exception& E) {
      LogFmt(TLogLevel::Debug, "====  PIPE-клиент: provider info not read: %", E.what());
      Info = "Not found";
    }
    A = Json{{"Status", 200},
             {"Result",
              {{"ConnectionInfo", {{"Name", FPipeName}, {"Type", "Pipe connection"}, {"Driver", "pipe"}}},
               {"ProviderInfo", Info}}}};
  });
}

Json TKClientPipe::Security(const std::string& Q) {
  return Serve("====  PIPE-клиент Security Query: %", Q, [&](TQuery& M, Json& A) {
    std::string Login = M.Text("Login"), Password = M.Text("Password");
    M.ReadSession();
    auto Sec = [&] { return Need(FPAS->Security()); };
    if (M.Is("GetUserInfo"))
      A = Sec()->GetUserInfo(M.S);
    else if (M.Is("PostUserInfo"))
      A = Sec()->PostUserInfo(M.S);
    else if (M.Is("AddUserInfo"))
      A = Sec()->AddUserInfo(M.S);
    else if (M.Is("Login"))
      A = Sec()->Login(Login, Password, "");
    else if (M.Is("Logout"))
      A = Sec()->Logout(M.S);
  });
}

Json TKClientPipe::Providers(const std::string& Q) {
  return Serve("====  PIPE-клиент Providers Query: %", Q, [&](TQuery& M, Json& A) {
    std::string PINN = M.Text("PINN");
    if (PINN.empty()) return;
    if (M.Is("GetDemoUsers")) A = Need(FPAS->Providers())->GetDemoUsers(PINN);
  });
}

Json TKClientPipe::Products(const std::string& Q) {
  return Serve("====  PIPE-клиент Products Query: %", Q, [&](TQuery& M, Json& A) {
    int32_t From = M.Int("From", 1), Limit = M.Int("Limit", 10);
    M.ReadSession();
    auto P = [&] { return Need(FPAS->Products()); };
    if (M.Is("Count"))
      A = P()->Count(M.S);
    else if (M.Is("GetID"))
      A = P()->GetID(M.S);
    else if (M.Is("GetInfo"))
      A = P()->GetInfo(From, Limit, M.S);
  });
}

Json TKClientPipe::Clients(const std::string& Q) {
  return Serve("====  PIPE-клиент Clients Query: %", Q, [&](TQuery& M, Json& A) {
    int32_t From = M.Int("From", 1), Limit = M.Int("Limit", 10), ID = M.Int("ID", 0), GroupID = M.Int("GroupID", 0);
    std::string Name = M.Text("Name"), INN = M.Text("INN");
    M.ReadSession();
    auto C = [&] { return Need(FPAS->Clients()); };
    if (M.Is("Count"))
      A = C()->Count(M.S);
    else if (M.Is("GetID"))
      A = C()->GetID(M.S);
    else if (M.Is("GetInfo"))
      A = C()->GetInfo(From, Limit, M.S);
    else if (M.Is("GetInfoByID"))
      A = C()->GetInfoByID(ID, M.S);
    else if (M.Is("GetInfoByINN"))
      A = C()->GetInfoByINN(INN, From, Limit, M.S);
    else if (M.Is("GetInfoByName"))
      A = C()->GetInfoByName(Name, From, Limit, M.S);
    else if (M.Is("GetInfoByGroup"))
      A = C()->GetInfoByGroup(GroupID, From, Limit, M.S);
    else if (M.Is("CountGroups"))
      A = C()->CountGroups(M.S);
    else if (M.Is("GetGroups"))
      A = C()->GetGroups(M.S);
  });
}

Json TKClientPipe::Contacts(const std::string& Q) {
  return Serve("====  PIPE-клиент Contacts Query: %", Q, [&](TQuery& M, Json& A) {
    int32_t From = M.Int("From", 1), Limit = M.Int("Limit", 10), ClientID = M.Int("ClientID", 0);
    std::string Name = M.Text("Name"), Phone = M.Text("Phone"), Email = M.Text("Email");
    M.ReadSession();
    auto C = [&] { return Need(FPAS->Contacts()); };
    if (M.Is("Count"))
      A = C()->Count(ClientID, M.S);
    else if (M.Is("GetInfoByID"))
      A = C()->GetInfoByID(ClientID, From, Limit, M.S);
    else if (M.Is("GetInfoByName"))
      A = C()->GetInfoByName(Name, From, Limit, M.S);
    else if (M.Is("GetInfoByPhone"))
      A = C()->GetInfoByPhone(Phone, From, Limit, M.S);
    else if (M.Is("GetInfoByEmail"))
      A = C()->GetInfoByEmail(Email, From, Limit, M.S);
    else if (M.Is("GetInfoByNameAndPhone"))
      A = C()->GetInfoByNameAndPhone(Name, Phone, From, Limit, M.S);
    else if (M.Is("GetNameByPhone"))
      A = C()->GetNameByPhone(Phone, From, Limit, M.S);
    else if (M.Is("GetNameAndClientByPhone"))
      A = C()->GetNameAndClientByPhone(Phone, From, Limit, M.S);
  });
}

Json TKClientPipe::Dinova(const std::string& Q) {
  return Serve("1 ====  PIPE-клиент Dinova Query: %", Q, [&](TQuery& M, Json& A) {
    int64_t Id = M.Int64("Id", 0);
    int32_t TableId = M.Int("TableId", 0), Filter = M.Int("Filter", 0);
    std::string Search = M.Text("Search");
    const Json* OrderInfo = M.Find("OrderInfo");
    int32_t SmenaID = M.Int("SmenaID", 0);
    TDateTime OnTime = 0;
    if (const Json* T = M.Find("OnTime")) OnTime = T->is_string() ? DateTimeFromIso(T->get<std::string>()) : 0;
    int32_t From = M.Int("From", 1), Limit = M.Int("Limit", 10);
    M.ReadSession();
    int32_t Id32 = int32_t(uint32_t(uint64_t(Id)));
    auto D = [&] { return Need(FPAS->Dinova()); };
    if (M.Is("Halls"))
      A = D()->Halls(M.S);
    else if (M.Is("Tables"))
      A = D()->Tables(Id32, M.S);
    else if (M.Is("TableInfo"))
      A = D()->TableInfo(Id32, M.S);
    else if (M.Is("Menu"))
      A = D()->Menu(M.S);
    else if (M.Is("Groups"))
      A = D()->Groups(Id32, Filter, M.S);
    else if (M.Is("GroupInfo"))
      A = D()->GroupInfo(Id32, M.S);
    else if (M.Is("Foods"))
      A = D()->Foods(Id32, Filter, M.S);
    else if (M.Is("FoodInfo"))
      A = D()->FoodInfo(Id32, M.S);
    else if (M.Is("FoodList"))
      A = D()->FoodList(Search, M.S);
    else if (M.Is("FoodMods"))
      A = D()->FoodMods(Id32, M.S);
    else if (M.Is("Order")) {
      if (Id > 0)
        A = D()->OrderById(Id, M.S);
      else if (TableId > 0)
        A = D()->OrdersByTableId(TableId, M.S);
      else if (OrderInfo && !OrderInfo->is_null())
        A = D()->SaveOrder(*OrderInfo, M.S);
    } else if (M.Is("Orders"))
      A = D()->OrdersByUserId(M.S);
    else if (M.Is("OrderGetHeadId"))
      A = D()->OrderGetHeadId(M.S);
    else if (M.Is("Smeni"))
      A = D()->Smeni(From, Limit, M.S);
    else if (M.Is("RevenueReport"))
      A = D()->RevenueReport(Id32, SmenaID, M.S);
    else if (M.Is("DashboardReport"))
      A = D()->DashboardReport(Id32, OnTime, M.S);
  });
}

RawByteString TKClientPipe::DinovaFile(const std::string& Q) {
  RawByteString Answer;
  LogFmt(TLogLevel::Debug, "====  PIPE-клиент Dinova Image Query: %", MaskedQuery(Q));
  auto Doc = JsonParse(Q);
  if (!Doc || !JsonFind(*Doc, "Method") || !JsonFind(*Doc, "Id")) return Answer;
  try {
    TQuery M(*Doc);
    int64_t Id = M.Int64("Id", 0);
    M.ReadSession();
    int32_t Id32 = int32_t(uint32_t(uint64_t(Id)));
    Json Local;
    if (M.Is("GroupImage")) {
      Local = Need(FPAS->Dinova())->GroupImage(Id32, M.S);
    } else if (M.Is("FoodImage")) {
      Local = Need(FPAS->Dinova())->FoodImage(Id32, M.S);
    } else if (M.Is("PrintForm")) {
      std::string Format = M.Find("Format") ? M.Text("Format") : "TXT";
      std::string FormType = M.Find("FormType") ? M.Text("FormType") : "default";
      Local = Need(FPAS->Dinova())->PrintForm(Id, Format, FormType, M.S);
    } else {
      return Answer;
    }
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
      if (!Online && !Wait(FPipeTimeout / 1000)) return;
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
        }
        while (Online) {
          Online = Client.TimeSync();
          if (!Online) {
            ++FailCount;
            LogFmt(TLogLevel::Debug, "====  PIPE-клиент: Websocket server TIMESYNC Failed, attempt #%", FailCount);
            if (FailCount > 10) break;
            Online = true;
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
      if (Stop || !Wait(FPipeTimeout / 1000)) return;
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
  if (!Answer.is_object()) return false;
  const Json* S = JsonFind(Answer, "Status");
  return S && (S->is_number() || S->is_string()) && JsonToInt(*S, 0) == 200;
}

TKPipeProvider::TKPipeProvider(TOrmServer& Settings, int64_t PipeID, TCreatePAS CreatePAS) : FPipeID(PipeID) {
  try {
    auto Web = ReadWebSettings(Settings, PipeID);
    if (!Web) throw EPipeException(SFormat("TSQLWebSettings Error for Pipe #%d ", PipeID));
    auto PAS = ReadPASettings(Settings, PipeID);
    if (!PAS) throw EPipeException(SFormat("TSQLPASettings Error for Pipe #%d ", PipeID));
    FPipeName = Web->Name;
    FWebsocketTimeout = WebsocketTimeoutOf(Web->SessionTimeOut);
    FPASClient = CreatePAS ? CreatePAS(*PAS) : TPASFactory(*PAS).CreatePAS();
    TPipeTimeouts T;
    T.AnswerMs = PipeCallbackTimeoutMs;
    T.HeartbeatMs = 5000;
    TPipeTls Tls;
    Tls.Use = Web->SSL;  // the central's certificate is checked against the program's trust
    FClient = std::make_unique<TPipeClient>(
        Web->Address, Web->Port, PipeEncryptionKey,
        [this](const TPipeCall& C) -> Json { return Dispatch(C.CallbackID, C.Operation, C.Args); }, T, Tls);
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
