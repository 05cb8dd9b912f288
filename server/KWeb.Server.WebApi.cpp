#include "server/KWeb.Server.WebApi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "pas/KWeb.PAS.Factory.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/Orm.h"
#include "platform/Paths.h"

namespace kweb {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* MsgBadParams = "Не правильно заданы параметры метода!";

// The text of an "Error" member: a string's characters, nothing for null.
std::string MessageText(const Json& V) {
  if (V.is_null()) return {};
  return JsonToText(V);
}

// Sets a member in place when present (name case ignored), else appends it.
void SetMember(Json& Obj, const std::string& Name, Json Value) {
  if (Json* M = JsonFind(Obj, Name))
    *M = std::move(Value);
  else
    Obj[Name] = std::move(Value);
}

int32_t Clamp32(int64_t V) {
  return int32_t(std::clamp<int64_t>(V, INT32_MIN, INT32_MAX));
}

// Byte counts as the framework writes them: "921 B", "1.5 KB", "12 MB".
std::string SizeText(uint64_t Bytes) {
  if (Bytes <= 921) return std::to_string(Bytes) + " B";
  static const char* Units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double V = double(Bytes) / 1024.0;
  size_t U = 0;
  while (V > 921.0 && U + 1 < std::size(Units)) {
    V /= 1024.0;
    ++U;
  }
  double R = std::round(V * 10.0) / 10.0;
  char Buf[64];
  if (R == std::floor(R))
    std::snprintf(Buf, sizeof Buf, "%.0f %s", R, Units[U]);
  else
    std::snprintf(Buf, sizeof Buf, "%.1f %s", R, Units[U]);
  return Buf;
}

// Modification time of a file as local "DD.MM.YYYY HH:MM:SS".
std::string FileTimeText(const std::string& FileName) {
  struct stat St {};
  if (::stat(FileName.c_str(), &St) != 0) return {};
  std::tm T{};
  time_t Secs = St.st_mtime;
  localtime_r(&Secs, &T);
  char Buf[96];
  std::snprintf(Buf, sizeof Buf, "%02d.%02d.%04d %02d:%02d:%02d", T.tm_mday, T.tm_mon + 1, T.tm_year + 1900,
                T.tm_hour, T.tm_min, T.tm_sec);
  return Buf;
}

// Canonical form of P when it lies in Root (Root itself included); nullopt otherwise
// or when it does not exist.
std::optional<fs::path> InsideFolder(const fs::path& Root, const fs::path& P) {
  std::error_code Ec;
  fs::path C = fs::canonical(P, Ec);
  if (Ec) return std::nullopt;
  const std::string& RS = Root.native();
  const std::string& CS = C.native();
  if (CS == RS || (CS.size() > RS.size() && CS.compare(0, RS.size(), RS) == 0 && CS[RS.size()] == '/')) return C;
  return std::nullopt;
}

}  // namespace

std::string TimeLogToRu(TTimeLog V) {
  TDateTimeParts P = TimeLogUnpack(V);
  char Buf[96];
  std::snprintf(Buf, sizeof Buf, "%02d.%02d.%04d %02d:%02d:%02d", P.Day, P.Month, P.Year, P.Hour, P.Minute,
                P.Second);
  return Buf;
}

// ---------------------------------------------------------------- construction

TKWebApiServer::TKWebApiServer(int64_t PipeID, const TRestModel& ServerModel, const TKWebApiServerOptions& Options)
    : TRestServer(ServerModel), FPipeID(PipeID) {
  FDateOnline = TimeLogNowUTC();
  std::string Folder = Options.Folder.empty() ? ExeFolder() : Options.Folder;
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  FWwwFolder = Folder + "www/";

  ServiceMethodRegister("Dinova", [this](TRestContext& C) { Dinova(C); });
  ServiceMethodRegister("Products", [this](TRestContext& C) { Products(C); });
  ServiceMethodRegister("Clients", [this](TRestContext& C) { Clients(C); });
  ServiceMethodRegister("Contacts", [this](TRestContext& C) { Contacts(C); });
  ServiceMethodRegister("Suggestions", [this](TRestContext& C) { Suggestions(C); });
  ServiceMethodRegister("Providers", [this](TRestContext& C) { Providers(C); });
  ServiceMethodRegister("Security", [this](TRestContext& C) { Security(C); });
  ServiceMethodRegister("Status", [this](TRestContext& C) { Status(C); });
  ServiceMethodRegister("Html", [this](TRestContext& C) { Html(C); });

  try {
    std::optional<TSQLPASettings> PAS = ReadPASettings(PipeID);
    if (!PAS)
      LogFmt(TLogLevel::Error, "====  PASSettings Error for Pipe #%", PipeID);
    else
      PASClient = Options.CreatePAS ? Options.CreatePAS(*PAS) : TPASFactory(*PAS).CreatePAS();
  } catch (...) {
    LogFmt(TLogLevel::Debug, "         === Destroy TKWebApiServer #%", FPipeID);
    throw;
  }

  // A relative location resolves against the root URL's last segment: "/a/v1" with
  // "v1/Status" reaches "/a/v1/Status", "/api" with "api/Status" reaches "/api/Status".
  const std::string& Root = this->Root();
  auto LastSlash = Root.rfind('/');
  std::string Last = LastSlash == std::string::npos ? Root : Root.substr(LastSlash + 1);
  RootRedirectGet = Last.empty() ? std::string("Status") : Last + "/Status";

  OnSessionCreate = [this](const TRestSession& S, TRestContext& C) { return DoSessionCreate(S, C); };
  OnSessionClosed = [this](const TRestSession& S, TRestContext* C) { DoSessionClosed(S, C); };
  OnAuthenticationFailed = [this](TRestContext& C) { DoAuthenticationFailed(C); };

  if (SettingsServer) {
    if (std::optional<Json> Row = SettingsServer->Retrieve(TSQLPipe::Table().Name, PipeID))
      FPipeName = TSQLPipe::FromRow(*Row).Name;
  }
  std::optional<TSQLWebSettings> Web = ReadWebSettings(PipeID);
  if (Web && !Web->User.empty() && !Web->Password.empty()) {
    FSupervisorName = Web->User;
    FSupervisorPassword = Web->Password;
  }
  LogFmt(TLogLevel::Debug, "==== WebApi Server started on \"%\"", Web ? Web->GetURL() : TSQLWebSettings{}.GetURL());
}

TKWebApiServer::~TKWebApiServer() {
  LogFmt(TLogLevel::Debug, "         === Destroy TKWebApiServer #%", FPipeID);
  // The sessions and their rows go without close events: the object is going away.
  OnSessionCreate = nullptr;
  OnSessionClosed = nullptr;
  OnAuthenticationFailed = nullptr;
}

// ---------------------------------------------------------------- request road

void TKWebApiServer::SplitMethodPath(const std::string& Decoded, std::string& SubMethod, std::string& Rest) {
  auto P = Decoded.find('/');
  if (P == std::string::npos) {
    SubMethod = Decoded;
    Rest.clear();
  } else {
    SubMethod = Decoded.substr(0, P);
    Rest = Decoded.substr(P + 1);
  }
}

std::vector<std::string> TKWebApiServer::SplitSegments(const std::string& Rest) {
  std::vector<std::string> R;
  size_t Start = 0;
  while (Start < Rest.size()) {
    auto P = Rest.find('/', Start);
    if (P == std::string::npos) {
      R.push_back(Rest.substr(Start));
      break;
    }
    R.push_back(Rest.substr(Start, P - Start));
    Start = P + 1;
  }
  return R;
}

std::string TKWebApiServer::CallerAddress(const TRestContext& Ctxt) {
  const std::string& Ip = Ctxt.RemoteIP();
  return (Ip.empty() || Ip == "127.0.0.1") ? std::string("localhost") : Ip;
}

int32_t TKWebApiServer::InputInt32(const TRestContext& Ctxt, std::string_view Name) {
  return Clamp32(IntAtStart(Ctxt.Input(Name)));
}

int32_t TKWebApiServer::PagingFrom(const TRestContext& Ctxt) {
  int32_t V = InputInt32(Ctxt, "FROM");
  return V < 1 ? 1 : V;
}

int32_t TKWebApiServer::PagingLimit(const TRestContext& Ctxt) {
  int32_t V = InputInt32(Ctxt, "LIMIT");
  return V < 1 ? 10 : V;
}

bool TKWebApiServer::FormatIs(const TRestContext& Ctxt, std::string_view Format) {
  return SameTextA(Ctxt.Input("FORMAT"), Format);
}

TKWebApiServer::TKWebRequest TKWebApiServer::BeginRequest(TRestContext& Ctxt, bool WithSession) {
  TKWebRequest R;
  SplitMethodPath(Ctxt.MethodPathDecoded(), R.SubMethod, R.Rest);
  R.RemoteIP = CallerAddress(Ctxt);
  if (WithSession && Ctxt.SessionUser() != 0) R.SessionInfo = GetUserSessionInfo(Ctxt.SessionUser());
  R.Segments = SplitSegments(R.Rest);
  return R;
}

void TKWebApiServer::TKWebAnswer::ReadEnvelope(const Json& Answer) {
  if (!Answer.is_object()) return;
  if (const Json* S = JsonFind(Answer, "Status")) Code = JsonToInt(*S, Code);
  if (const Json* E = JsonFind(Answer, "Error")) Message = MessageText(*E);
  if (const Json* R = JsonFind(Answer, "Result")) Result = *R;
}

void TKWebApiServer::AnswerText(TRestContext& Ctxt, const Json* Result) {
  Ctxt.Returns(Result ? JsonToText(*Result) : std::string("null"), 200, HtmlContentType);
}

void TKWebApiServer::Answer(TRestContext& Ctxt, const TKWebAnswer& A) {
  if (A.Code != 200) return Ctxt.Error(A.Message, A.Code);
  const Json* R = A.Result ? &*A.Result : nullptr;
  if (FormatIs(Ctxt, "text")) return AnswerText(Ctxt, R);
  Ctxt.Results(R ? *R : Json(nullptr));
}

void TKWebApiServer::AnswerNoProvider(TRestContext& Ctxt) { Ctxt.Error(MsgNoProviderDB, 403); }

// ---------------------------------------------------------------- data methods
// Their sub-method tables come with the data services; until then every sub-method is
// the default 405 of a channel that has the contract.

void TKWebApiServer::Dinova(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== [%] TKWebApiServer/%", R.RemoteIP, Ctxt.UriWithoutSignature());
  if (!Contract(Ctxt, &IPAS::Dinova)) return;
  Answer(Ctxt, TKWebAnswer{});
}

void TKWebApiServer::Products(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Products.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  if (!Contract(Ctxt, &IPAS::Products)) return;
  Answer(Ctxt, TKWebAnswer{});
}

void TKWebApiServer::Clients(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Clients.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  if (!Contract(Ctxt, &IPAS::Clients)) return;
  Answer(Ctxt, TKWebAnswer{});
}

void TKWebApiServer::Contacts(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Contacts.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  if (!Contract(Ctxt, &IPAS::Contacts)) return;
  Answer(Ctxt, TKWebAnswer{});
}

void TKWebApiServer::Suggestions(TRestContext& Ctxt) {
  if (!Contract(Ctxt, &IPAS::Suggestions)) return;
  Answer(Ctxt, TKWebAnswer{});
}

void TKWebApiServer::Providers(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Providers.% from <%>", R.SubMethod, R.RemoteIP);
  if (!Contract(Ctxt, &IPAS::Providers)) return;
  Answer(Ctxt, TKWebAnswer{});
}

void TKWebApiServer::Security(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Security.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  if (!Contract(Ctxt, &IPAS::Security)) return;
  Answer(Ctxt, TKWebAnswer{});
}

// ---------------------------------------------------------------- Status

void TKWebApiServer::Status(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt, false);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Status.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  TKUserSessionInfo& S = R.SessionInfo;
  if (Ctxt.SessionUser() != 0)
    S = GetUserSessionInfo(Ctxt.SessionUser());
  else
    S.PINN = Ctxt.Input("PINN");

  std::shared_ptr<IPASStatus> St = Contract(Ctxt, &IPAS::Status);
  if (!St) return;
  Json Ans = St->GetInfo(S);
  if (!Ans.is_object()) return Ctxt.Error(MsgUnknownAnswerFormat, 400);

  std::string Message;
  if (const Json* E = JsonFind(Ans, "Error")) Message = MessageText(*E);
  Json Res = Json::object();
  // The members below need an object to live in.
  if (const Json* Rs = JsonFind(Ans, "Result"); Rs && Rs->is_object()) Res = *Rs;

  SetMember(Res, "PipeName", FPipeName);
  SetMember(Res, "PipeStart", TimeLogToRu(FDateOnline));
  if (S.UserID >= 1) {
    SetMember(Res, "SessionCreated", TimeLogToRu(S.SessionCreated));
    SetMember(Res, "SessionUpdated", TimeLogToRu(S.LastQuery));
  }
  if (!Message.empty()) SetMember(Res, "PipeError", Message);

  if (FormatIs(Ctxt, "text")) return AnswerText(Ctxt, &Res);
  Ctxt.Results(Res);
}

// ---------------------------------------------------------------- Html

void TKWebApiServer::Html(TRestContext& Ctxt) {
  LogFmt(TLogLevel::Debug, "==== [%] TKWebApiServer/%", CallerAddress(Ctxt), Ctxt.UriWithoutSignature());

  // The path as received; "/" and "\" both separate.
  std::string Path = Ctxt.MethodPath();
  std::replace(Path.begin(), Path.end(), '/', '\\');
  size_t B = Path.find_first_not_of('\\');
  Path = B == std::string::npos ? std::string() : Path.substr(B);
  while (!Path.empty() && Path.back() == '\\') Path.pop_back();
  if (Path.find("..") != std::string::npos) return Ctxt.Error(MsgBadParams, 404);

  std::string FsPath = Path;
  std::replace(FsPath.begin(), FsPath.end(), '\\', '/');
  // Hidden entries are neither listed nor served.
  for (const std::string& Seg : SplitSegments(FsPath))
    if (Seg.empty() || Seg.front() == '.') return Ctxt.Error("", 404);

  std::error_code Ec;
  fs::path Www = fs::canonical(FWwwFolder, Ec);
  if (Ec) return Ctxt.Error("", 404);
  // The final path, links resolved, must stay inside www.
  std::optional<fs::path> Full = InsideFolder(Www, FsPath.empty() ? Www : Www / FsPath);
  if (!Full) return Ctxt.Error("", 404);

  if (fs::is_directory(*Full, Ec)) return Ctxt.Returns(IndexPage(Path, Full->native()), 200, HtmlContentType);
  Ctxt.ReturnFile(Full->native());
}

std::string TKWebApiServer::IndexPage(const std::string& Path, const std::string& Folder) {
  std::error_code Ec;
  fs::path Www = fs::canonical(FWwwFolder, Ec);
  std::vector<std::string> Dirs, Files;
  for (fs::directory_iterator It(Folder, Ec), End; !Ec && It != End; It.increment(Ec)) {
    std::string Name = It->path().filename().native();
    if (Name.empty() || Name.front() == '.') continue;
    // A link that leads out of www is not offered.
    if (!InsideFolder(Www, It->path())) continue;
    std::error_code E2;
    if (It->is_directory(E2))
      Dirs.push_back(Name);
    else if (It->is_regular_file(E2))
      Files.push_back(Name);
  }
  std::sort(Dirs.begin(), Dirs.end());
  std::sort(Files.begin(), Files.end());

  const std::string& Root = this->Root();
  std::string L = Path;
  std::replace(L.begin(), L.end(), '\\', '/');
  if (!L.empty()) L += '/';

  std::string R = Fmt("<html><body style=\"font-family: Arial\"><h3>%</h3><p><table>",
                      Path.empty() ? std::string("www") : "www\\" + Path);
  if (!L.empty()) {
    // The way up: L without its last segment.
    std::string Up = L;
    while (!Up.empty() && Up.back() == '/') Up.pop_back();
    while (!Up.empty() && Up.back() != '/') Up.pop_back();
    R += Fmt("<tr><td><b><a href=\"/%/html/%\">[%]</a></b></td></tr>", Root, Up, "..");
  }
  for (const std::string& D : Dirs)
    R += Fmt("<tr><td><b><a href=\"/%/html/%\">[%]</a></b></td></tr>", Root, L + D, D);
  for (const std::string& F : Files) {
    std::string Full = Folder + "/" + F;
    std::error_code E2;
    uint64_t Size = fs::file_size(Full, E2);
    R += Fmt("<tr><td><b><a href=\"/%/html/%\">%</a></b></td><td>%</td><td>%</td></td></tr>", Root, L + F, F,
             SizeText(E2 ? 0 : Size), FileTimeText(Full));
  }
  R += "</table></p><p><i>Powered by Korvex-IT <strong>TKWebApiServer</strong></i> - see <a href=/" + Root +
       "/status>API Status</a></p></body></html>";
  return R;
}

// ---------------------------------------------------------------- session users

int64_t TKWebApiServer::UserAddLocked(TSQLWebApiUser Row) {
  Row.ID = ++FLastUserID;
  const int64_t ID = Row.ID;
  FUsers.emplace(ID, TUserRow{std::move(Row), false});
  return ID;
}

bool TKWebApiServer::UserDeleteLocked(int64_t ID) { return FUsers.erase(ID) > 0; }

TSQLWebApiUser* TKWebApiServer::UserFindLocked(int64_t ID) {
  auto It = FUsers.find(ID);
  return It == FUsers.end() ? nullptr : &It->second.User;
}

std::vector<TSQLWebApiUser*> TKWebApiServer::UsersByLogonNameLocked(const std::string& Name) {
  std::vector<TSQLWebApiUser*> R;
  for (auto& [ID, Row] : FUsers)
    if (OrmCompareNoCase(Row.User.LogonName, Name) == 0) R.push_back(&Row.User);
  return R;
}

size_t TKWebApiServer::UserCount() {
  std::lock_guard<std::mutex> Lock(SessionLock());
  return FUsers.size();
}

TKUserSessionInfo TKWebApiServer::GetUserSessionInfo(int64_t SessionUserID) {
  TKUserSessionInfo R;
  bool Busy = false;
  {
    std::lock_guard<std::mutex> Lock(SessionLock());
    auto It = FUsers.find(SessionUserID);
    if (It == FUsers.end()) return R;
    const TSQLWebApiUser& U = It->second.User;
    R.UserID = U.ID;
    R.RemoteSessionID = U.RemoteSessionID;
    R.UserName = U.LogonName;
    R.PINN = U.PINN;
    R.RemoteSessionIDHexa8 = U.RemoteSessionIDHexa8;
    R.UserInfo = U.UserInfo;
    R.UserInfo.LogonPassword.clear();
    R.SessionCreated = U.SessionCreated;
    R.LastQuery = U.LastQuery;
    Busy = It->second.Locked;
    It->second.Locked = true;
  }
  if (Busy) {
    Log(TLogLevel::Debug, "==== TKWebApiServer.GetUserSessionInfo  SessionInfoLocked! =======");
    return R;
  }
  const TTimeLog Now = TimeLogNowUTC();
  std::lock_guard<std::mutex> Lock(SessionLock());
  auto It = FUsers.find(SessionUserID);
  if (It != FUsers.end()) {
    It->second.User.LastQuery = Now;
    It->second.Locked = false;
  }
  return R;
}

bool TKWebApiServer::DoSessionCreate(const TRestSession& Session, TRestContext& Ctxt) {
  TSQLWebApiUser* New = UserFindLocked(Session.User);
  if (!New) return true;
  const TSQLWebApiUser Row = *New;
  SessionsPurgeLocked(&Ctxt);
  for (TSQLWebApiUser* U : UsersByLogonNameLocked(Row.LogonName)) {
    if (U->ID == Row.ID || U->PINN != Row.PINN || U->RemoteIP != Row.RemoteIP) continue;
    // This user already has a session from this address: the log-in returns it.
    UserDeleteLocked(Row.ID);
    return true;
  }
  LogFmt(TLogLevel::Debug, "==== [%] NEW SESSION: ID=% Name \"%\" PINN \"%\" SessionID \"%\"", Row.RemoteIP, Row.ID,
         Row.LogonName, Row.PINN, Session.ID);
  return false;
}

void TKWebApiServer::DoSessionClosed(const TRestSession& Session, TRestContext* Ctxt) {
  if (TSQLWebApiUser* U = UserFindLocked(Session.User)) {
    const TSQLWebApiUser Row = *U;
    UserDeleteLocked(Row.ID);
    LogFmt(TLogLevel::Debug, "==== [%] DELETE closed SESSION: ID=% Name \"%\" PINN \"%\" SessionID \"%\"",
           Row.RemoteIP, Row.ID, Row.LogonName, Row.PINN, Session.ID);
  } else {
    LogFmt(TLogLevel::Debug, "==== [%] DELETE unknown SESSION: ID=% Name \"%\" PINN \"%\" SessionID \"%\"",
           Session.RemoteIP, Session.User, Session.UserName, "", Session.ID);
  }
}

void TKWebApiServer::DoAuthenticationFailed(TRestContext& Ctxt) {
  Log(TLogLevel::Debug, "==== TKWebApiServer.FOnAuthenticationFailed! =======");
}

}  // namespace kweb
