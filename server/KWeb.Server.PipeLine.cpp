#include "server/KWeb.Server.PipeLine.h"

#include "server/KWeb.Server.PipeProvider.h"

#include "model/KWeb.Model.Pipe.h"
#include "platform/Format.h"
#include "platform/JsonValue.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace kweb {

namespace {

inline constexpr const char* MsgEmptyAnswer = "Получен пустой ответ.";
inline constexpr const char* MsgAlreadyAuthorized = "Пользователь с данным именем уже авторизован!";
inline constexpr const char* MsgNoUserName = "Не задано имя пользователя (UserName)!";

std::string TrimSpacesAndTabs(const std::string& Text) {
  size_t B = Text.find_first_not_of(" \t");
  if (B == std::string::npos) return {};
  size_t E = Text.find_last_not_of(" \t");
  return Text.substr(B, E - B + 1);
}

// "UID" and "ID" are numbers; any other value gives 0.
int32_t MemberInt(const Json& Value) {
  if (Value.is_number_integer()) return int32_t(Value.get<int64_t>());
  if (Value.is_number_unsigned()) return int32_t(Value.get<uint64_t>());
  if (Value.is_number_float()) return int32_t(Value.get<double>());
  return 0;
}

// The decimal number at the start of a text: blanks skipped, digits up to the first
// other character (32 bits kept), 0 without digits.
uint32_t DecimalAtStart(const std::string& Text) {
  size_t I = Text.find_first_not_of(' ');
  uint32_t V = 0;
  for (; I != std::string::npos && I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I)
    V = V * 10 + uint32_t(Text[I] - '0');
  return V;
}

void FillUserInfo(TKPASUserInfo& User, const Json& Obj) {
  // In this order, a later key overwriting an earlier one.
  if (const Json* V = JsonFind(Obj, "ID")) User.UID = MemberInt(*V);
  if (const Json* V = JsonFind(Obj, "NAME")) User.UName = JsonToTextOrEmpty(*V);
  if (const Json* V = JsonFind(Obj, "UID")) User.UID = MemberInt(*V);
  if (const Json* V = JsonFind(Obj, "UNAME")) User.UName = JsonToTextOrEmpty(*V);
  if (const Json* V = JsonFind(Obj, "LOGONNAME")) User.LogonName = JsonToTextOrEmpty(*V);
  if (const Json* V = JsonFind(Obj, "GROUPNAME")) User.GroupName = JsonToTextOrEmpty(*V);
  if (const Json* V = JsonFind(Obj, "PHONE")) User.Phone = JsonToTextOrEmpty(*V);
  if (const Json* V = JsonFind(Obj, "EMAIL")) User.Email = JsonToTextOrEmpty(*V);
}

void AnswerUser(TRestContext& Ctxt, const Json& User, bool Text) {
  if (Text) return Ctxt.Returns(JsonDump(User), 200, JsonContentType);
  Json Wrapped = Json::object();
  Wrapped["Result"] = User;
  Ctxt.Returns(JsonDump(Wrapped), 200, JsonContentType);
}

}  // namespace

// ---------------------------------------------------------------- log-in scheme

bool TSQLRestServerAuthenticationPipe::SupervisorCredentials(const TRestContext& Ctxt) const {
  if (FServer.SupervisorName().empty() || FServer.SupervisorPassword().empty()) return false;
  std::string H = TrimSpacesAndTabs(Ctxt.Header("Authorization"));
  if (H.size() < 6 || !SameTextA(std::string_view(H).substr(0, 6), "Basic ")) return false;
  std::optional<std::string> Pair = Base64Decode(TrimSpacesAndTabs(H.substr(6)));
  if (!Pair) return false;
  auto Colon = Pair->find(':');
  if (Colon == std::string::npos) return false;
  // Both compared in full, whatever differs first.
  bool NameOk = SameSecret(Pair->substr(0, Colon), FServer.SupervisorName());
  bool PassOk = SameSecret(Pair->substr(Colon + 1), FServer.SupervisorPassword());
  return NameOk && PassOk;
}

bool TSQLRestServerAuthenticationPipe::Auth(TRestContext& Ctxt) {
  const std::string PINN = Ctxt.Input("PINN");
  const std::string UserName = Ctxt.Input("UserName");
  const std::string Password = Ctxt.Input("Password");

  if (UserName.empty()) {
    // Another instance's REST connection checks the channel's supervisor pair here.
    if (SupervisorCredentials(Ctxt)) {
      Ctxt.Results(Json("OK"));
      return false;
    }
    Ctxt.Error(MsgNoUserName, 400);
    return false;
  }

  std::optional<Json> User = AskProvider(Ctxt, UserName, Password, PINN);
  if (!User) return false;
  TSQLWebApiUser Row = UserRow(*User, UserName, Password, PINN, Ctxt.RemoteIP());
  return OpenSession(Ctxt, std::move(Row), *User);
}

std::optional<Json> TSQLRestServerAuthenticationPipe::AskProvider(TRestContext& Ctxt, const std::string& UserName,
                                                                  const std::string& Password,
                                                                  const std::string& PINN) {
  std::shared_ptr<IPASSecurity> Security = FServer.PASClient() ? FServer.PASClient()->Security() : nullptr;
  if (!Security) {
    Ctxt.Error(MsgNoProviderDB, 403);
    return std::nullopt;
  }

  {
    std::lock_guard<std::mutex> Lock(FServer.SessionLock());
    FServer.SessionsPurgeLocked(&Ctxt);
  }
  // The provider is asked without the session lock: other requests of the channel go on.
  Json Env = Security->Login(UserName, Password, PINN);

  const TKEnvelope E = TKEnvelope::Read(Env, 403);
  int64_t Code = E.IsObject ? E.Status : 403;
  std::string Message = MsgNoProviderDB;
  if (E.ErrorMember && !E.ErrorMember->is_null()) Message = E.Error;
  // A provider that reports a failure refuses the log-in, whatever else it sends.
  const Json* Result = E.Ok() ? E.Result : nullptr;
  if (!Result) {
    if (Code == 200) Code = 403;
    Ctxt.Error(Message, Code);
    return std::nullopt;
  }

  if (Result->is_object()) return *Result;
  if (Result->is_array() && !Result->empty() && (*Result)[0].is_object()) return (*Result)[0];
  Ctxt.Error(MsgEmptyAnswer, 403);
  return std::nullopt;
}

TSQLWebApiUser TSQLRestServerAuthenticationPipe::UserRow(Json& User, const std::string& UserName,
                                                          const std::string& Password, const std::string& PINN,
                                                          const std::string& RemoteIP) {
  TSQLWebApiUser Row;
  Row.LogonName = UserName;
  Row.PINN = PINN;
  Row.RemoteIP = RemoteIP;
  FillUserInfo(Row.UserInfo, User);
  // Kept in memory with the row: an edit of the user's own record resends it.
  Row.UserInfo.LogonPassword = Password;
  if (const Json* S = JsonFind(User, "SessionID")) {
    const uint32_t RemoteSessionID = DecimalAtStart(JsonToTextOrEmpty(*S));
    if (RemoteSessionID != 0) {
      Row.RemoteSessionID = RemoteSessionID;
      Row.RemoteSessionIDHexa8 = Hex8(RemoteSessionID);
    }
    // The provider's own session numbers are not the caller's.
    JsonErase(User, "SessionID");
    JsonErase(User, "SessionCreated");
  }
  Row.SessionCreated = Row.LastQuery = TimeLogNowUTC();
  return Row;
}

namespace {

// The provider's connection learns which session of this side (its user row; 0: none)
// the provider's session of a log-in serves: a provider that shares one session among
// several users of this side ends it when the last of them logs out.
void BindRemoteSession(TKWebApiServer& Server, int64_t RowID, uint32_t RemoteSessionID) {
  if (const std::shared_ptr<IPAS>& Pas = Server.PASClient())
    if (TKPASConnectionPtr Connection = Pas->Connection()) Connection->SessionBound(RowID, RemoteSessionID);
}

}  // namespace

bool TSQLRestServerAuthenticationPipe::OpenSession(TRestContext& Ctxt, TSQLWebApiUser Row, Json& User) {
  const bool Text = TKWebApiServer::FormatIs(Ctxt, "text");
  std::lock_guard<std::mutex> Lock(FServer.SessionLock());
  const int64_t RowID = FServer.Users().AddLocked(Row);
  const uint32_t SessionID = FServer.SessionCreateLocked(RowID, Row.LogonName, Row.RemoteIP, Ctxt);
  if (SessionID != 0) {
    BindRemoteSession(FServer, RowID, Row.RemoteSessionID);
    if (TSQLWebApiUser* U = FServer.Users().FindLocked(RowID)) U->SessionID = SessionID;
    User["SessionID"] = SessionID;
    User["SessionIDHex"] = Hex8(SessionID);
    AnswerUser(Ctxt, User, Text);
    return true;
  }

  // No new session: the same user, PINN and address may already have one.
  for (TSQLWebApiUser* U : FServer.Users().ByLogonNameLocked(Row.LogonName)) {
    if (U->PINN != Row.PINN || U->RemoteIP != Row.RemoteIP || U->SessionID == 0) continue;
    TRestSession* Live = FServer.SessionFindLocked(U->SessionID);
    if (!Live) continue;
    // The log-in is a use of the session: it does not expire right after being handed out.
    Live->LastAccessMs = FServer.NowMs();
    User["SessionID"] = U->SessionID;
    User["SessionIDHex"] = Hex8(U->SessionID);
    User["SessionCreated"] = TimeLogToIso(U->SessionCreated);
    AnswerUser(Ctxt, User, Text);
    // The provider's newest session is the one to use from now on; an answer without one
    // leaves the one the row has.
    if (Row.RemoteSessionID != 0) {
      U->RemoteSessionID = Row.RemoteSessionID;
      U->RemoteSessionIDHexa8 = Row.RemoteSessionIDHexa8;
    }
    U->UserInfo.LogonPassword = Row.UserInfo.LogonPassword;
    BindRemoteSession(FServer, U->ID, Row.RemoteSessionID);
    LogFmt(TLogLevel::Debug, "==== [%] Auth: CURRENT SESSION: ID=%  Name \"%\" PINN \"%\" SessionID \"%\"",
           U->RemoteIP, U->ID, U->LogonName, U->PINN, LogMask);
    return true;
  }
  BindRemoteSession(FServer, 0, Row.RemoteSessionID);
  Ctxt.Error(MsgAlreadyAuthorized, 401);
  return false;
}

// ---------------------------------------------------------------- channel

void TKPipeChannel::SetupWebApiServer(TKWebApiServer& Server, int32_t SessionTimeOutMinutes) {
  const int64_t Minutes = SessionTimeOutMinutes >= 1 ? SessionTimeOutMinutes : 20;
  Server.SetSessionTimeOutMs(Minutes * 60 * 1000);
  Server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationPipe>(Server));
  for (const char* Name : {"Suggestions", "Providers", "Status", "Html", "Contacts"})
    Server.ServiceMethodByPassAuthentication(Name);
}

TKPipeChannel::TKPipeChannel(int64_t PipeID, const TKPipeLineOptions& Options) : FPipeID(PipeID) {
  try {
    std::optional<TSQLWebSettings> Web =
        Options.Settings ? ReadWebSettings(*Options.Settings, PipeID) : std::nullopt;
    if (!Web) {
      LogFmt(TLogLevel::Error, "==== TKPipeChannel: Pipe WebApi Error: %", PipeID);
      return;
    }
    if (Web->Connection == webHttpConnection) {
      FWebApiServerModel = std::make_unique<TRestModel>();
      FWebApiServerModel->Root = Web->URI;
      TKWebApiServerOptions WO;
      static_cast<TKPASContext&>(WO) = Options;  // settings, history, pipe time-outs
      WO.Folder = Options.Folder;
      WO.CreatePAS = Options.CreatePAS;
      FWebApiServer = std::make_unique<TKWebApiServer>(PipeID, *FWebApiServerModel, WO);
      SetupWebApiServer(*FWebApiServer, Web->SessionTimeOut);

      THttpServerOptions HO = Options.Http;
      HO.Port = TrimSpacesAndTabs(Web->Port);
      HO.Https = Web->SSL;
      if (HO.Https) {
        const std::string Folder = FolderOrExeFolder(Options.Folder);
        HO.CertFile = Folder + "ssl/" + HO.Port + ".crt";
        HO.KeyFile = Folder + "ssl/" + HO.Port + ".key";
      }
      TKWebApiServer* Srv = FWebApiServer.get();
      FWebApiHttpServer = std::make_unique<THttpServer>(
          HO, [Srv](const THttpRequest& Req, THttpResponse& Res) { Srv->Request(Req, Res); });
      // Only once it listens.
      LogFmt(TLogLevel::Debug, "==== WebApi Server started on \"%\"", Web->GetURL());
      LogFmt(TLogLevel::Debug, "==== TKPipeChannel: \"%\" created Pipe #%", Web->Name, PipeID);
    } else if (Web->Connection == webPipeConnection) {
      FPipeClient = std::make_unique<TKPipeProvider>(Options, PipeID, Options.CreatePAS);
      LogFmt(TLogLevel::Debug, "==== TKPipeChannel: \"%\" created Pipe #%", Web->Name, PipeID);
    }
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Error, "==== TKPipeChannel: Pipe #% cannot start: %", PipeID, E.what());
    Free();
    throw;
  } catch (...) {
    Free();
    throw;
  }
}

TKPipeChannel::~TKPipeChannel() { Free(); }

void TKPipeChannel::Free() {
  // The HTTP server goes first: no request reaches the Web API server while it is freed.
  if (FWebApiHttpServer) {
    auto P = std::move(FWebApiHttpServer);
    P.reset();
    LogFmt(TLogLevel::Debug, "     === TKPipeChannel: WebApi Http-server destroyed Pipe #%", FPipeID);
  }
  if (FWebApiServer) {
    auto P = std::move(FWebApiServer);
    P.reset();
    LogFmt(TLogLevel::Debug, "     === TKPipeChannel: WebApiServer destroyed Pipe #%", FPipeID);
  }
  if (FWebApiServerModel) {
    auto P = std::move(FWebApiServerModel);
    P.reset();
    LogFmt(TLogLevel::Debug, "     === TKPipeChannel: WebApiServerModel destroyed Pipe #%", FPipeID);
  }
  if (FPipeClient) {
    auto P = std::move(FPipeClient);
    P.reset();  // stops and joins its worker thread
    LogFmt(TLogLevel::Debug, "     ====  TKPipeChannel: Pipe Client destroyed websocket Pipe #%", FPipeID);
  }
  LogFmt(TLogLevel::Debug, "==== TKPipeChannel: DESTROYED PIPE #%", FPipeID);
}

// ---------------------------------------------------------------- pipe line

TKPipeLine::TKPipeLine(const TKPipeLineOptions& Options) {
  std::vector<TSQLPipe> Rows = Options.Settings ? ReadEnabledPipes(*Options.Settings) : std::vector<TSQLPipe>();
  try {
    for (const TSQLPipe& Row : Rows) FPipes.push_back(std::make_unique<TKPipeChannel>(Row.ID, Options));
  } catch (...) {
    Free();
    throw;
  }
  LogFmt(TLogLevel::Debug, "==== TKPipeLine: CREATE % Pipes", Rows.size());
}

TKPipeLine::~TKPipeLine() { Free(); }

void TKPipeLine::Free() {
  const size_t Count = FPipes.size();
  LogFmt(TLogLevel::Debug, "==== TKPipeLine: DESTROING % Pipes", Count);
  for (auto& P : FPipes) P.reset();
  FPipes.clear();
  LogFmt(TLogLevel::Debug, "==== TKPipeLine: DESTROYED % Pipes", Count);
}

}  // namespace kweb
