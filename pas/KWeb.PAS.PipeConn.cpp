#include "pas/KWeb.PAS.PipeConn.h"

#include <algorithm>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.Pipe.h"
#include "platform/Format.h"
#include "platform/JsonValue.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Pipe.h"

namespace kweb {

namespace {

constexpr const char* MsgRegisterUnknown = "Неизвестная ошибка при регистрации провайдера!";

bool MemberIsDemo(const Json& Company) {
  const Json* V = JsonFind(Company, "ISDEMO");
  if (!V) return false;
  if (V->is_boolean()) return V->get<bool>();
  if (V->is_number_integer() || V->is_number_unsigned()) return V->get<int64_t>() == 1;
  if (V->is_number_float()) return V->get<double>() == 1.0;
  if (V->is_string()) return SameTextA(V->get<std::string>(), "true");
  return false;
}

uint64_t AddressOf(const std::shared_ptr<IPipeClient>& Client) {
  return uint64_t(reinterpret_cast<uintptr_t>(Client.get()));
}

// The central side's stand-in for a provider's callback: each operation is a call over
// the provider's connection, bounded by the pipe's time-outs; a failure raises.
class TPipeClientProxy : public IPipeClient {
 public:
  TPipeClientProxy(std::shared_ptr<TPipePeer> Peer, int64_t ID) : FPeer(std::move(Peer)), FID(ID) {}
  Json Status(const std::string& Query) override { return Call("Status", Query); }
  Json Security(const std::string& Query) override { return Call("Security", Query); }
  Json Providers(const std::string& Query) override { return Call("Providers", Query); }
  Json Dinova(const std::string& Query) override { return Call("Dinova", Query); }
  RawByteString DinovaFile(const std::string& Query) override {
    Json R = Call("DinovaFile", Query);
    if (JsonIsBytes(R)) return JsonBytes(R);
    if (R.is_string()) return R.get<std::string>();
    return {};
  }
  Json Products(const std::string& Query) override { return Call("Products", Query); }
  Json Clients(const std::string& Query) override { return Call("Clients", Query); }
  Json Contacts(const std::string& Query) override { return Call("Contacts", Query); }

 private:
  Json Call(const char* Op, const std::string& Query) {
    // Each caller holds a Web API thread while it waits: a provider that stopped
    // answering may hold only its share of them.
    if (FCallers.fetch_add(1) >= PipeCallersPerProvider) {
      --FCallers;
      throw EPipeProviderBusy("provider busy");
    }
    struct TLeave {
      std::atomic<int>& N;
      ~TLeave() { --N; }
    } Leave{FCallers};
    return FPeer->CallCallback(FID, Op, Json::array({Query}));
  }
  std::shared_ptr<TPipePeer> FPeer;
  int64_t FID;
  std::atomic<int> FCallers{0};
};

}  // namespace

// ---- TKPipeServer

TKPipeServer::TKPipeServer() { LogFmt(TLogLevel::Debug, "====  PIPE-сервер: Create TKPipeServer, %", "TPipeServer"); }

TKPipeServer::~TKPipeServer() { Log(TLogLevel::Debug, "====  PIPE-сервер: Destroy TKPipeServer"); }

std::atomic<int>& TKPipeServer::VanishedGraceMs() {
  static std::atomic<int> V{10 * 60 * 1000};
  return V;
}

void TKPipeServer::EraseRowLocked(int64_t RowID) {
  auto It = FRows.find(RowID);
  if (It == FRows.end()) return;
  FByPINN.erase(It->second.PINN);
  auto ByIntf = FByIntf.find(It->second.Intf);
  if (ByIntf != FByIntf.end() && ByIntf->second == RowID) FByIntf.erase(ByIntf);
  FRows.erase(It);
}

void TKPipeServer::DeleteLocked(uint64_t Address) {
  if (auto It = FByIntf.find(Address); It != FByIntf.end()) EraseRowLocked(It->second);
  FConnectedProviders.erase(Address);
  FVanished.erase(Address);
}

void TKPipeServer::PurgeVanishedLocked() {
  // Oldest first: only the entries whose grace is over are looked at. An entry whose
  // provider registered again (or was released) meanwhile is skipped.
  auto Limit = std::chrono::steady_clock::now() - std::chrono::milliseconds(VanishedGraceMs());
  while (!FVanishedOrder.empty() && FVanishedOrder.front().first <= Limit) {
    auto [Since, A] = FVanishedOrder.front();
    FVanishedOrder.pop_front();
    auto It = FVanished.find(A);
    if (It != FVanished.end() && It->second == Since) DeleteLocked(A);
  }
}

void TKPipeServer::CallbackVanished(const std::shared_ptr<IPipeClient>& Callback) {
  if (!Callback) return;
  std::lock_guard<std::mutex> L(FRegistryLock);
  uint64_t A = AddressOf(Callback);
  if (FByIntf.count(A)) {
    auto Now = std::chrono::steady_clock::now();
    if (FVanished.emplace(A, Now).second) FVanishedOrder.emplace_back(Now, A);
    LogFmt(TLogLevel::Warning, "====  PIPE-сервер: provider connection lost without a release notice");
  } else {
    DeleteLocked(A);
  }
}

std::shared_ptr<IPipeClient> TKPipeServer::GetProviderInterface(const std::string& PINN) {
  std::lock_guard<std::mutex> L(FRegistryLock);
  PurgeVanishedLocked();
  auto Row = FByPINN.find(PINN);
  if (Row == FByPINN.end()) return nullptr;
  auto P = FConnectedProviders.find(FRows.at(Row->second).Intf);
  return P == FConnectedProviders.end() ? nullptr : P->second;
}

void TKPipeServer::DeleteProviderInterface(const std::shared_ptr<IPipeClient>& PipeIntf) {
  if (!PipeIntf) return;
  std::lock_guard<std::mutex> L(FRegistryLock);
  DeleteLocked(AddressOf(PipeIntf));
}

int64_t TKPipeServer::ProvidersCount() {
  std::lock_guard<std::mutex> L(FRegistryLock);
  PurgeVanishedLocked();
  return int64_t(FRows.size());
}

std::vector<TSQLProviders> TKPipeServer::ProviderRows() {
  std::lock_guard<std::mutex> L(FRegistryLock);
  PurgeVanishedLocked();
  std::vector<TSQLProviders> Rows;
  Rows.reserve(FRows.size());
  for (const auto& [ID, Row] : FRows) Rows.push_back(Row);
  return Rows;
}

void TKPipeServer::CallbackReleased(const std::shared_ptr<IPipeClient>& Callback, const std::string& InterfaceName) {
  std::lock_guard<std::recursive_mutex> X(FExecLock);
  if (InterfaceName == "IPipeClient") DeleteProviderInterface(Callback);
}

std::string TKPipeServer::CheckPipeConnection(const std::string& EchoMessage) {
  std::lock_guard<std::recursive_mutex> X(FExecLock);
  LogFmt(TLogLevel::Debug, "====  PIPE-сервер Echo message: %", EchoMessage);
  return EchoMessage;
}

Json TKPipeServer::RegisterProviderFrom(const std::string& RemoteIP, const Json& ProviderInfo,
                                        const std::shared_ptr<IPipeClient>& Callback) {
  std::lock_guard<std::recursive_mutex> X(FExecLock);
  FRemoteIP = RemoteIP;
  Json R = RegisterProvider(ProviderInfo, Callback);
  FRemoteIP.clear();
  return R;
}

namespace {

// What a registration's provider info says: the row to store (Code 200), or the code and
// message of the refusal. A company that is no object, or a missing callback, raises.
struct TProviderInfo {
  int64_t Code = 400;
  std::string Message = MsgRegisterUnknown;
  std::string OS = "Windows", Version = "Old";
  TSQLProviders Row;
};

TProviderInfo ReadProviderInfo(const Json& ProviderInfo, bool HasCallback) {
  TProviderInfo P;
  if (!ProviderInfo.is_object()) return P;
  const TKEnvelope E = TKEnvelope::Read(ProviderInfo);
  P.Code = E.Status;
  if (E.ErrorMember && !E.ErrorMember->is_null()) P.Message = E.Error;
  const Json* Result = E.Result;
  if (const Json* V = JsonFind(ProviderInfo, "OS")) P.OS = JsonToText(*V);
  if (const Json* V = JsonFind(ProviderInfo, "Version")) P.Version = JsonToText(*V);
  if (P.Code != 200) return P;
  auto Refuse = [&](const char* Why) {
    P.Code = 400;
    if (Why) P.Message = Why;
    return P;
  };
  if (!Result || Result->is_null()) return Refuse(nullptr);
  Json Company;
  if (Result->is_object()) {
    Company = *Result;
  } else if (Result->is_array()) {
    if (Result->empty()) return Refuse(nullptr);
    if (!(*Result)[0].is_object()) throw EPipeException("Provider info: company is not an object");
    Company = (*Result)[0];
  } else {
    throw EPipeException("Provider info: company is not an object");
  }
  // A callback that is not there cannot be called back: nothing to register.
  if (!HasCallback) throw EPipeException("Provider info: no callback");
  TSQLProviders& Row = P.Row;
  Row.INN = MemberText(Company, "INN");
  if (Row.INN.size() < 8) return Refuse("Не задан ИНН Провайдера учёта!");
  Row.Name = MemberText(Company, "NAME");
  if (Row.Name.size() < 3) return Refuse("Название провайдера слишком короткое!");
  Row.FullName = MemberText(Company, "FULLNAME");
  if (Row.FullName.size() < 5) return Refuse("Юридическое наименование провайдера слишком короткое!");
  Row.KPP = MemberText(Company, "KPP");
  Row.PINN = Row.INN + Row.KPP;
  Row.IsDemo = MemberIsDemo(Company);
  Row.WebVersion = P.Version;
  Row.OsVersion = P.OS;
  return P;
}

}  // namespace

Json TKPipeServer::RegisterProvider(const Json& ProviderInfo, const std::shared_ptr<IPipeClient>& Callback) {
  std::lock_guard<std::recursive_mutex> X(FExecLock);
  TProviderInfo P = ReadProviderInfo(ProviderInfo, Callback != nullptr);
  if (P.Code == 200) {
    P.Row.Intf = AddressOf(Callback);
    P.Row.RemoteIP = FRemoteIP;
    return Json{{"Status", 200}, {"Result", StoreProvider(std::move(P.Row), Callback)}};
  }
  LogFmt(TLogLevel::Error, "[%] Ошибка регистрации провайдера %: \"%\", ProviderInfo=%", FRemoteIP, P.Code, P.Message,
         JsonDump(ProviderInfo));
  return Json{{"Status", P.Code}, {"Error", P.Message}};
}

std::string TKPipeServer::StoreProvider(TSQLProviders Row, const std::shared_ptr<IPipeClient>& Callback) {
  std::lock_guard<std::mutex> L(FRegistryLock);
  // One callback speaks for one provider: a callback that registered another key
  // before leaves that key's row.
  if (auto Mine = FByIntf.find(Row.Intf); Mine != FByIntf.end() && FRows.at(Mine->second).PINN != Row.PINN)
    EraseRowLocked(Mine->second);
  FConnectedProviders.emplace(Row.Intf, Callback);
  FVanished.erase(Row.Intf);
  auto Known = FByPINN.find(Row.PINN);
  if (Known != FByPINN.end()) {
    TSQLProviders& Held = FRows.at(Known->second);
    if (Held.Intf != Row.Intf) {
      // The previous callback's reference goes with it.
      FVanished.erase(Held.Intf);
      FConnectedProviders.erase(Held.Intf);
      FByIntf.erase(Held.Intf);
    }
    Row.RowID = Held.RowID;
    Held = Row;
    FByIntf[Row.Intf] = Row.RowID;
    LogFmt(TLogLevel::Custom2, "[%][%] Повторная регистрация провайдера \"%\" {ver.%} %", FRemoteIP, Row.PINN,
           Row.Name, Row.WebVersion, Row.OsVersion);
    return "Повторная регистрация провайдера прошла успешно!";
  }
  Row.RowID = ++FNextRowID;
  FByPINN[Row.PINN] = Row.RowID;
  FByIntf[Row.Intf] = Row.RowID;
  FRows.emplace(Row.RowID, Row);
  LogFmt(TLogLevel::Custom1, "[%][%] Регистрация нового провайдера \"%\" {ver.%} %", FRemoteIP, Row.PINN, Row.Name,
         Row.WebVersion, Row.OsVersion);
  return "Провайдер успешно зарегистрирован.";
}

// ---- TKPipeConnection

TKPipeConnection::TKPipeConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings,
                                   int AcquireTimeoutMs, int AnswerTimeoutMs)
    : TKPASConnection(PASPipeID) {
  try {
    auto Row = Settings ? ReadPASettings(*Settings, PASPipeID) : std::nullopt;
    if (!Row) throw EPipeException(SFormat("Pipe #%s not found", PASPipeID));
    FPort = Row->Port;
    auto Port = IntWhole(FPort);
    if (!Port || *Port < 0 || *Port > 65535) throw EPipeException("Pipe port is not a number: " + FPort);
    FPipeServer = std::make_shared<TKPipeServer>();
    TPipeTimeouts T;
    T.AcquireMs = AcquireTimeoutMs;
    T.AnswerMs = AnswerTimeoutMs;
    TPipeTls Tls;
    if (Row->SSL) {
      Tls.Use = true;
      Tls.CertFile = ExeFolder() + "ssl/" + FPort + ".crt";
      Tls.KeyFile = ExeFolder() + "ssl/" + FPort + ".key";
    }
    std::weak_ptr<TKPipeServer> Weak = FPipeServer;
    FHttpServer = std::make_unique<TPipeServer>(
        "+", uint16_t(*Port), PipeEncryptionKey,
        [this](const TPipeCall& Call) -> Json {
          if (Call.Service != "IPipeServer") throw EPipeException("unknown service");
          if (Call.Operation == "RegisterProvider") {
            if (Call.Args.size() < 2 || !Call.Args[1].is_object() || !Call.Args[1].contains("$cb"))
              throw EPipeException("RegisterProvider: no callback");
            int64_t Id = JsonToInt(Call.Args[1]["$cb"]);
            std::shared_ptr<IPipeClient> Proxy;
            {
              std::lock_guard<std::mutex> L(FProxyLock);
              auto& P = FProxies[{Call.Peer.get(), Id}];
              if (!P) P = std::make_shared<TPipeClientProxy>(Call.Peer, Id);
              Proxy = P;
            }
            return FPipeServer->RegisterProviderFrom(Call.Peer->RemoteIP(), Call.Args[0], Proxy);
          }
          if (Call.Operation == "CheckPipeConnection")
            return FPipeServer->CheckPipeConnection(Call.Args.empty() ? std::string() : JsonToText(Call.Args[0]));
          throw EPipeException("unknown operation");
        },
        [this](const TPipePeerPtr& Peer, int64_t Id, const std::string& Intf) { HandleRelease(Peer, Id, Intf); }, T,
        Tls);
    LogFmt(TLogLevel::Debug, "====  PIPE-сервер: Create Pipe connection on the Port %, Answer timeout = %ms", FPort,
           AnswerTimeoutMs);
  } catch (...) {
    FHttpServer.reset();
    FPipeServer.reset();
    LogFmt(TLogLevel::Debug, "====  PIPE-сервер: Destroy Pipe connection on the Port %", FPort);
    throw;
  }
}

void TKPipeConnection::HandleRelease(const std::shared_ptr<TPipePeer>& Peer, int64_t CallbackID,
                                     const std::string& Intf) {
  std::shared_ptr<IPipeClient> Proxy;
  {
    std::lock_guard<std::mutex> L(FProxyLock);
    auto It = FProxies.find({Peer.get(), CallbackID});
    if (It == FProxies.end()) return;
    Proxy = It->second;
    FProxies.erase(It);
  }
  if (!FPipeServer) return;
  if (Peer->Ended())
    FPipeServer->CallbackVanished(Proxy);  // the connection ended without a notice
  else
    FPipeServer->CallbackReleased(Proxy, Intf);
}

TKPipeConnection::~TKPipeConnection() {
  // Closing the endpoint reports every connected provider's callbacks released.
  FHttpServer.reset();
  {
    std::lock_guard<std::mutex> L(FProxyLock);
    FProxies.clear();
  }
  FPipeServer.reset();
  LogFmt(TLogLevel::Debug, "====  PIPE-сервер: Destroy Pipe connection on the Port %", FPort);
}

Json TKPipeConnection::GetConnectionInfo() { return Json{{"Name", "PipeClient"}, {"Type", "Pipe"}}; }

uint16_t TKPipeConnection::ListeningPort() const { return FHttpServer ? FHttpServer->Port() : 0; }

TKPASKind PipeConnectionKind() {
  TKPASKind K;
  K.CreateConnection = [](int64_t PipeID, const TKPASContext& Context) {
    return std::make_shared<TKPipeConnection>(PipeID, Context.Settings, Context.PipeAcquireTimeoutMs,
                                              Context.PipeAnswerTimeoutMs);
  };
  SetTableClasses<TKPipeDinova, TKPipeProduct, TKPipeClient, TKPipeContact, TKPipeSecurity, TKPipeProviders,
                  TKPipeStatus>(K);
  return K;
}

}  // namespace kweb
