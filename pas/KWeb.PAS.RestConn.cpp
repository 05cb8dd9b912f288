#include "pas/KWeb.PAS.RestConn.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.REST.h"
#include "platform/Format.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace kweb {

namespace {

constexpr const char* JsonHead = "Content-Type: application/json; charset=UTF-8\r\nAccept: application/json";
// What the caller reads; the URL and the reason stay in the log.
constexpr const char* MsgNoAnswer = "Нет ответа от сервера провайдера";
constexpr const char* MsgBadAnswer = "Ответ сервера провайдера не удалось прочитать";
constexpr const char* MsgTooLarge = "Ответ сервера провайдера слишком велик";
constexpr const char* MsgLoggedOut = "Пользователь успешно отключен.";
// This many sessions of the other side, and of this side using them, are kept at most
// (log-ins that no session of this side took, on a line without the server's sessions,
// stay counted): past it one is forgotten.
constexpr size_t MaxCountedSessions = 65536;

// The path of a query without its query string: log lines never carry inputs (a log-in
// sends its password there).
std::string_view PathOnly(std::string_view QueryText) { return QueryText.substr(0, QueryText.find('?')); }

// The value of the first header line of a header block whose name is Name (case
// ignored; blanks before the name and the value skipped); empty when there is none.
std::string HeaderValue(std::string_view Headers, std::string_view Name) {
  size_t Start = 0;
  while (Start <= Headers.size()) {
    size_t End = Headers.find_first_of("\r\n", Start);
    if (End == std::string_view::npos) End = Headers.size();
    std::string_view Line = Headers.substr(Start, End - Start);
    while (!Line.empty() && (Line.front() == ' ' || Line.front() == '\t')) Line.remove_prefix(1);
    if (StartsWithNoCase(Line, Name) && Line.size() > Name.size() && Line[Name.size()] == ':') {
      Line.remove_prefix(Name.size() + 1);
      while (!Line.empty() && (Line.front() == ' ' || Line.front() == '\t')) Line.remove_prefix(1);
      return std::string(Line);
    }
    Start = End + 1;
  }
  return {};
}

// The Content-Type of a header block, lower case.
std::string ContentType(const std::string& Headers) {
  std::string V = HeaderValue(Headers, "Content-Type");
  for (char& Ch : V) Ch = char(std::tolower(static_cast<unsigned char>(Ch)));
  return V;
}

}  // namespace

std::string RestText(std::string_view Text) {
  static const char Hex[] = "0123456789ABCDEF";
  static constexpr std::string_view Kept = "-._~@:,;!*'()";
  std::string R;
  R.reserve(Text.size());
  for (char Ch : Text) {
    unsigned char C = static_cast<unsigned char>(Ch);
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
        Kept.find(Ch) != std::string_view::npos) {
      R += Ch;
    } else {
      R += '%';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    }
  }
  return R;
}

TKRestConnection::TKRestConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings,
                                   TKRestOptions Options)
    : TKPASConnection(PASPipeID), FOptions(std::move(Options)) {
  std::optional<TSQLPASettings> Row = Settings ? ReadPASettings(*Settings, PASPipeID) : std::nullopt;
  if (!Row) {
    // The destructor does not run for a half-built object: its line is written here.
    LogFmt(TLogLevel::Debug, "==== Destroy Rest connection URL: %", FURL);
    throw TKRestConnException(SFormat("Pipe #%s not found", PASPipeID));
  }
  FName = Row->Name;
  FURL = Row->GetURL();
  FUser = Row->Login;
  FPass = Row->Password;
  SetActive(true);
  LogFmt(TLogLevel::Debug, "==== Create Rest connection URL: % (Pipe #%)", FURL, PASPipeID);
}

TKRestConnection::~TKRestConnection() {
  SetActive(false);
  LogFmt(TLogLevel::Debug, "==== Destroy Rest connection URL: %", FURL);
}

bool TKRestConnection::GetActive() {
  std::lock_guard<std::mutex> Lock(FLock);
  return FActive;
}

void TKRestConnection::SetActive(bool Value) {
  if (!Value) {
    std::lock_guard<std::mutex> Lock(FLock);
    if (FClient) {
      FClient = false;
      FHead.clear();
    }
    FActive = false;
    return;
  }
  std::string Head = JsonHead;
  bool Active = true;
  if (!FUser.empty() && !FPass.empty()) {
    Head += "\r\nAuthorization: Basic " + Base64Encode(FUser + ":" + FPass);
    THttpClientRequest R = Request("GET", FURL + "/Auth", Head, {});
    THttpClientAnswer A = HttpClientRequest(R);
    if (A.Status == 0) LogFmt(TLogLevel::Error, "Нет ответа от сервера %/Auth: %", FURL, A.Error);
    if (A.Status == 200) {
      std::string Cookie = HeaderValue(A.Headers, "Set-Cookie");
      if (!Cookie.empty()) Head += "\r\nCookie: " + Cookie;
    } else {
      LogFmt(TLogLevel::Error, "Ошибка авторизации на ресурсе: %", FURL);
      Active = false;
    }
  }
  std::lock_guard<std::mutex> Lock(FLock);
  FClient = true;
  FHead = std::move(Head);
  FActive = Active;
}

THttpClientRequest TKRestConnection::Request(const std::string& Method, const std::string& Url,
                                             const std::string& Headers, const std::string& Body) const {
  THttpClientRequest R;
  R.Method = Method;
  R.Url = Url;
  R.Headers = Headers;
  R.Body = Body;
  R.ConnectTimeoutMs = FOptions.ConnectTimeoutMs;
  R.SendTimeoutMs = FOptions.SendTimeoutMs;
  R.ReceiveTimeoutMs = FOptions.ReceiveTimeoutMs;
  R.MaxBodyBytes = FOptions.MaxAnswerBytes;
  R.TrustFolder = FOptions.TrustFolder;
  R.IgnoreTlsErrors = false;
  return R;
}

THttpClientAnswer TKRestConnection::Send(const std::string& Method, const std::string& QueryText,
                                         const std::string& Body) const {
  std::string Head;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    Head = FHead;
  }
  return HttpClientRequest(Request(Method, FURL + "/" + QueryText, Head, Body));
}

Json TKRestConnection::Failure(const std::string& QueryText, const THttpClientAnswer& Answer,
                               const std::string& Why) const {
  // The caller learns that the other side failed, never its address or TLS details.
  if (Answer.Status == 0 && !Answer.TooLarge) {
    LogFmt(TLogLevel::Error, "Нет ответа от сервера %/%: %", FURL, PathOnly(QueryText), Answer.Error);
    return ErrorEnvelope(NoAnswerStatus, MsgNoAnswer);
  }
  if (Answer.TooLarge) {
    LogFmt(TLogLevel::Error, "Ответ сервера %/% отвергнут: %", FURL, PathOnly(QueryText), Answer.Error);
    return ErrorEnvelope(BadAnswerStatus, MsgTooLarge);
  }
  LogFmt(TLogLevel::Error, "Ответ сервера %/% не прочитан: статус %, % байт, %", FURL, PathOnly(QueryText),
         Answer.Status, Answer.Body.size(), Why);
  return ErrorEnvelope(BadAnswerStatus, MsgBadAnswer);
}

Json TKRestConnection::Envelope(const std::string& QueryText, const THttpClientAnswer& Answer) const {
  if (Answer.Status == 0) return Failure(QueryText, Answer, {});
  Json E = Json::object();
  E["Status"] = Answer.Status;
  std::optional<Json> Doc;
  if (!Answer.Body.empty()) Doc = JsonParse(Answer.Body);
  const Json* R = Doc && Doc->is_object() ? JsonFind(*Doc, "Result") : nullptr;
  // A success the operation cannot read (an HTML page, nothing, an array or an object
  // without a result) is a failure of the other side, never an empty success.
  if (Answer.Status == 200 && !R) return Failure(QueryText, Answer, "no object with a result");
  if (Answer.Body.empty()) {
    E["Error"] = nullptr;
    return E;
  }
  if (Doc && Doc->is_object()) {
    if (R) {
      E["Result"] = *R;
      return E;
    }
    if (const Json* T = JsonFind(*Doc, "errorText")) {
      E["Error"] = *T;
      return E;
    }
    if (const Json* Er = JsonFind(*Doc, "Error")) {
      E["Error"] = *Er;
      return E;
    }
  }
  E["Error"] = Answer.Body;
  return E;
}

Json TKRestConnection::GetQuery(const std::string& QueryText) {
  return Envelope(QueryText, Send("GET", QueryText, {}));
}

Json TKRestConnection::PostQuery(const std::string& QueryText, const Json& QueryData) {
  std::string Body;
  if (JsonIsBytes(QueryData))
    Body = JsonBytes(QueryData);
  else if (QueryData.is_string())
    Body = QueryData.get<std::string>();
  else if (!QueryData.is_null() && !QueryData.is_discarded())
    Body = JsonDump(QueryData);
  return Envelope(QueryText, Send("POST", QueryText, Body));
}

RawByteString TKRestConnection::GetFile(const std::string& QueryText, const std::string&) {
  THttpClientAnswer A = Send("GET", QueryText, {});
  if (A.Status != 200) return {};
  return std::move(A.Body);
}

Json TKRestConnection::FileQuery(const std::string& QueryText, bool HtmlIsFile) {
  THttpClientAnswer A = Send("GET", QueryText, {});
  if (A.Status == 0) return Failure(QueryText, A, {});
  if (A.Status == 204) return ResultEnvelope(nullptr);
  if (A.Status == 200) {
    // The other side's error pages are HTML; a picture or a bill never is, unless an
    // HTML form was asked for.
    if (!HtmlIsFile && ContentType(A.Headers).rfind("text/html", 0) == 0)
      return Failure(QueryText, A, "an HTML page where a file belongs");
    if (A.Body.empty()) return ResultEnvelope(nullptr);
    return ResultEnvelope(JsonFromBytes(A.Body));
  }
  // Its refusals (no session, no such order) keep their status and text.
  if (A.Status >= 400) {
    Json E = Envelope(QueryText, A);
    if (const Json* Er = JsonFind(E, "Error"); !Er || Er->is_null()) E["Error"] = MsgBadAnswer;
    return E;
  }
  return Failure(QueryText, A, "no file");
}

// ---- the other side's sessions

namespace {

// The session of the other side that a log-in answer hands out; 0: none.
uint32_t RemoteSessionOf(const Json& Answer) {
  const TKEnvelope E = TKEnvelope::Read(Answer);
  if (!E.Ok() || !E.Result || !E.Result->is_object()) return 0;
  const Json* Id = JsonFind(*E.Result, "SessionID");
  const int64_t V = Id ? JsonToInt(*Id, 0) : 0;
  return V > 0 && V <= int64_t(UINT32_MAX) ? uint32_t(V) : 0;
}

bool Succeeded(const Json& Answer) { return TKEnvelope::Read(Answer).Ok(); }

}  // namespace

TKRestConnection::TRemoteMap::iterator TKRestConnection::Remote(uint32_t RemoteSessionID) {
  auto It = FRemote.find(RemoteSessionID);
  if (It != FRemote.end()) return It;
  if (FRemote.size() >= MaxCountedSessions) {
    // Past the bound one session is forgotten: the log-out of its users goes out at once,
    // as it would without counting. One being logged out is kept: log-ins wait for it.
    for (auto Old = FRemote.begin(); Old != FRemote.end(); ++Old)
      if (!Old->second.Closing) {
        FRemote.erase(Old);
        break;
      }
  }
  return FRemote.emplace(RemoteSessionID, TRemoteUse{}).first;
}

void TKRestConnection::DropIfUnused(TRemoteMap::iterator It) {
  if (It != FRemote.end() && !It->second.Closing && It->second.Sessions == 0 && It->second.LogIns == 0)
    FRemote.erase(It);
}

uint32_t TKRestConnection::Unbind(int64_t SessionUserID) {
  auto B = FBound.find(SessionUserID);
  if (B == FBound.end()) return 0;
  const uint32_t R = B->second;
  FBound.erase(B);
  auto It = FRemote.find(R);
  if (It != FRemote.end() && It->second.Sessions > 0) --It->second.Sessions;
  DropIfUnused(It);
  return R;
}

bool TKRestConnection::Closing(uint32_t RemoteSessionID) const {
  auto It = FRemote.find(RemoteSessionID);
  return It != FRemote.end() && It->second.Closing;
}

Json TKRestConnection::LogIn(const std::string& Query) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FOptions.LogoutWaitMs);
  for (int Attempt = 1;; ++Attempt) {
    Json Answer = GetVariantValue(Query);
    const uint32_t R = RemoteSessionOf(Answer);
    if (R == 0) return Answer;
    std::unique_lock<std::mutex> Lock(FSessionLock);
    if (!Closing(R)) {
      ++Remote(R)->second.LogIns;
      return Answer;
    }
    // The other side answered before it took this side's log-out of that session: the
    // session is about to end. Once the log-out is over, a failed one leaves the session
    // in use and this log-in takes it; an ended one needs a log-in of its own.
    if (Attempt >= 2 || !FLogoutEnded.wait_until(Lock, Deadline, [&] { return !Closing(R); })) {
      LogFmt(TLogLevel::Error, "Вход на сервере %/Auth: сеанс провайдера завершается, выход не окончен", FURL);
      return ErrorEnvelope(NoAnswerStatus, MsgNoAnswer);
    }
    if (auto It = FRemote.find(R); It != FRemote.end()) {
      ++It->second.LogIns;
      return Answer;
    }
  }
}

Json TKRestConnection::Logout(const std::string& Query, const TKUserSessionInfo& SessionInfo) {
  const uint32_t R = SessionInfo.RemoteSessionID;
  // What this log-out took from the session's users, to give back if it fails.
  enum { TookNothing, TookSession, TookLogIn } Took = TookNothing;
  if (R != 0) {
    std::lock_guard<std::mutex> Lock(FSessionLock);
    if (SessionInfo.UserID != 0 && Unbind(SessionInfo.UserID) == R) Took = TookSession;
    auto It = FRemote.find(R);
    if (It != FRemote.end()) {
      TRemoteUse& Use = It->second;
      if (Took == TookNothing && Use.LogIns > 0) {
        --Use.LogIns;
        Took = TookLogIn;
      }
      // Others still use it, or another log-out is ending it already.
      if (Use.Closing || Use.Sessions + Use.LogIns > 0) return ResultEnvelope(MsgLoggedOut);
    }
    Remote(R)->second.Closing = true;
  }
  Json Answer = GetQuery(Query);
  if (R == 0) return Answer;
  {
    std::lock_guard<std::mutex> Lock(FSessionLock);
    auto It = Remote(R);
    It->second.Closing = false;
    // A log-out the other side did not take leaves its session, and this side's, in use.
    if (!Succeeded(Answer)) {
      if (Took == TookSession) {
        FBound[SessionInfo.UserID] = R;
        ++It->second.Sessions;
      } else if (Took == TookLogIn) {
        ++It->second.LogIns;
      }
    }
    if (Succeeded(Answer))
      FRemote.erase(It);
    else
      DropIfUnused(It);
  }
  FLogoutEnded.notify_all();
  return Answer;
}

void TKRestConnection::SessionBound(int64_t SessionUserID, uint32_t RemoteSessionID) {
  if (RemoteSessionID == 0) return;
  std::lock_guard<std::mutex> Lock(FSessionLock);
  // The log-in that handed out this session is settled: its count becomes the session's.
  auto It = FRemote.find(RemoteSessionID);
  if (It != FRemote.end() && It->second.LogIns > 0) --It->second.LogIns;
  if (SessionUserID <= 0) return DropIfUnused(It);
  auto B = FBound.find(SessionUserID);
  // A second log-in of a session of this side that uses it already counts nothing.
  if (B != FBound.end() && B->second == RemoteSessionID) return;
  // The other side gave this session of this side a new session: the old one is no
  // longer used from here (it ended there on its own).
  Unbind(SessionUserID);
  if (FBound.size() >= MaxCountedSessions) Unbind(FBound.begin()->first);
  FBound[SessionUserID] = RemoteSessionID;
  ++Remote(RemoteSessionID)->second.Sessions;
}

void TKRestConnection::SessionEnded(int64_t SessionUserID) {
  // An expired session of this side passes nothing on: the other side ends its session
  // on its own time-out, unless another session of this side logs out last.
  std::lock_guard<std::mutex> Lock(FSessionLock);
  Unbind(SessionUserID);
}

Json TKRestConnection::GetConnectionInfo() {
  return Json{{"Name", FName}, {"Type", "Rest connection"}, {"Driver", "http"}};
}

TKPASKind RestConnectionKind(const TKRestOptions& Options) {
  TKPASKind K;
  K.CreateConnection = [Options](int64_t PipeID, const TKPASContext& Context) {
    return std::make_shared<TKRestConnection>(PipeID, Context.Settings, Options);
  };
  AddRestTables(K);
  return K;
}

}  // namespace kweb
