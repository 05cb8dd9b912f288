#include "platform/Rest.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cxxabi.h>
#include <typeinfo>

#include "platform/Log.h"
#include "platform/Text.h"

namespace kweb {

namespace {

// session_signature: the session number as 8 hexadecimal digits.
std::optional<uint32_t> ParseSignature(std::string_view S) {
  if (S.size() != 8) return std::nullopt;
  uint32_t V = 0;
  for (char C : S) {
    int D = HexDigit(C);
    if (D < 0) return std::nullopt;
    V = (V << 4) | uint32_t(D);
  }
  return V;
}

std::string ClassNameOf(const std::exception& E) {
  const char* Mangled = typeid(E).name();
  int Status = 0;
  char* Demangled = abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status);
  std::string Name = (Status == 0 && Demangled) ? Demangled : Mangled;
  std::free(Demangled);
  if (auto P = Name.rfind("::"); P != std::string::npos) Name = Name.substr(P + 2);
  return Name;
}

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void RestCheckRoot(const std::string& Root) {
  bool Ok = true;
  for (char C : Root) {
    bool Allowed = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
                   C == '-' || C == '.' || C == '/';
    if (!Allowed) Ok = false;
  }
  if (!Root.empty() && (Root.front() == '/' || Root.back() == '/')) Ok = false;
  if (Root.find("//") != std::string::npos) Ok = false;
  if (!Ok) throw ERestException("Model root \"" + Root + "\" is not valid: use letters, digits and _-./ only");
}

int RestHttpStatus(int64_t Code) { return (Code >= 200 && Code <= 599) ? int(Code) : 400; }

std::string RestErrorBody(int64_t Code, std::string_view Message) {
  std::string Msg(Message);
  if (Msg.empty()) Msg = std::string(HttpReasonPhrase(RestHttpStatus(Code)));
  std::string R = "{\r\n\"errorCode\":" + std::to_string(Code) + ",\r\n";
  if (Msg.size() >= 2 && Msg.front() == '{' && Msg.back() == '}')
    R += "\"error\":\r\n" + Msg;
  else
    R += "\"errorText\":" + JsonDump(Json(Msg));
  R += "\r\n}";
  return R;
}

// ---------------------------------------------------------------- TRestContext

TRestContext::TRestContext(TRestServer& Server, const THttpRequest& Request, THttpResponse& Response)
    : FServer(Server), FRequest(Request), FResponse(Response) {
  std::string_view U = Request.Url;
  // An absolute target ("http://host/x") carries the path after its authority.
  if (auto P = U.find("://"); P != std::string_view::npos && P < U.find('/')) {
    auto S = U.find('/', P + 3);
    U = S == std::string_view::npos ? std::string_view() : U.substr(S);
  }
  while (!U.empty() && U.front() == '/') U.remove_prefix(1);
  FUri = std::string(U);
  if (auto Q = FUri.find('?'); Q != std::string::npos) {
    FHasQuery = true;
    FQuery = FUri.substr(Q + 1);
  }
  ParseQuery();
}

void TRestContext::ParseQuery() {
  std::string_view Q = FQuery;
  while (!Q.empty()) {
    auto Amp = Q.find('&');
    std::string_view Pair = Q.substr(0, Amp);
    Q = Amp == std::string_view::npos ? std::string_view() : Q.substr(Amp + 1);
    if (Pair.empty()) continue;
    auto Eq = Pair.find('=');
    if (Eq == std::string_view::npos)
      FInputs.emplace_back(UrlDecode(Pair), std::string());
    else
      FInputs.emplace_back(UrlDecode(Pair.substr(0, Eq)), UrlDecode(Pair.substr(Eq + 1)));
  }
}

std::string TRestContext::Input(std::string_view Name) const {
  const std::string* V = FindNamedNoCase(FInputs, Name);
  return V ? *V : std::string();
}

bool TRestContext::HasInput(std::string_view Name) const { return FindNamedNoCase(FInputs, Name) != nullptr; }

std::string TRestContext::UriWithoutSignature() const {
  auto Q = FUri.find('?');
  if (Q == std::string::npos) return FUri;
  std::string R = FUri.substr(0, Q);
  std::string Rest;
  std::string_view S = std::string_view(FUri).substr(Q + 1);
  while (!S.empty()) {
    auto Amp = S.find('&');
    std::string_view Pair = S.substr(0, Amp);
    S = Amp == std::string_view::npos ? std::string_view() : S.substr(Amp + 1);
    std::string_view Name = Pair.substr(0, Pair.find('='));
    if (SameTextA(UrlDecode(Name), "session_signature")) continue;
    if (!Rest.empty()) Rest += '&';
    Rest += Pair;
  }
  if (!Rest.empty()) R += "?" + Rest;
  return R;
}

void TRestContext::Returns(std::string Body, int64_t Status, std::string ContentType) {
  FResponse.Status = RestHttpStatus(Status);
  FResponse.Body = std::move(Body);
  FResponse.File.reset();
  FResponse.SetHeader("Content-Type", std::move(ContentType));
  FAnswered = true;
}

void TRestContext::Results(const Json& Value) {
  std::string B = "{\"result\":";
  B += JsonDump(Value);
  B += '}';
  Returns(std::move(B), 200, JsonContentType);
}

void TRestContext::Error(std::string_view Message, int64_t Code) {
  Returns(RestErrorBody(Code, Message), Code, JsonContentType);
}

void TRestContext::ReturnBlob(std::string Bytes, std::string ContentType, int64_t Status) {
  if (ContentType.empty()) ContentType = ContentTypeFromBuffer(Bytes);
  if (ContentType.empty()) ContentType = BinaryContentType;
  Returns(std::move(Bytes), Status, std::move(ContentType));
}

void TRestContext::ReturnFile(const std::string& FileName) {
  std::shared_ptr<THttpFile> File = HttpOpenFile(FileName);
  if (!File) return Error("", 404);
  std::string Type = ContentTypeFromFileName(FileName);
  if (Type.empty()) Type = ContentTypeFromBuffer(File->Head(4096));
  if (Type.empty()) Type = BinaryContentType;
  Returns(std::string(), 200, std::move(Type));
  FResponse.File = std::move(File);
}

void TRestContext::Redirect(const std::string& Location, int64_t Status) {
  Returns(std::string(), Status, TextContentType);
  FResponse.SetHeader("Location", Location);
}

void TRestContext::ResetAnswer() {
  FResponse = THttpResponse{};
  FAnswered = false;
}

// ---------------------------------------------------------------- TRestServer

TRestServer::TRestServer(const TRestModel& Model)
    : FRoot(Model.Root),
      FClock(SteadyNowMs),
      FGuard([this] { return FClock(); },
             [this](const TRestGuardWindow& Window) {
               if (OnGuardWindowClosed) OnGuardWindowClosed(Window);
             }) {
  RestCheckRoot(FRoot);
}

TRestServer::~TRestServer() { GuardFlush(); }

void TRestServer::GuardFlush() { FGuard.Flush(); }

void TRestServer::SetGuardOptions(const TRestGuardOptions& Options) { FGuard.SetOptions(Options); }

bool TRestServer::GuardRefused(TRestContext& Ctxt) {
  const int64_t RetryMs = FGuard.Refused(Ctxt.RemoteIP());
  if (RetryMs < 0) return false;
  Ctxt.Error("", 429);
  Ctxt.SetHeader("Retry-After", std::to_string((RetryMs + 999) / 1000));
  return true;
}

void TRestServer::GuardFailedLogin(const TRestContext& Ctxt) { FGuard.FailedLogin(Ctxt.RemoteIP()); }

void TRestServer::ServiceMethodRegister(const std::string& Name, TRestMethod Method) {
  if (TMethod* M = FindMethod(Name)) {
    M->Call = std::move(Method);
    return;
  }
  FMethods.push_back(TMethod{Name, std::move(Method), false});
}

void TRestServer::ServiceMethodByPassAuthentication(const std::string& Name) {
  if (TMethod* M = FindMethod(Name)) M->ByPassAuth = true;
}

void TRestServer::AuthenticationRegister(std::unique_ptr<TRestAuthentication> Scheme) {
  FAuthentication = std::move(Scheme);
}

void TRestServer::SetClock(std::function<int64_t()> NowMs) { FClock = NowMs ? std::move(NowMs) : SteadyNowMs; }

TRestServer::TMethod* TRestServer::FindMethod(std::string_view Name) {
  for (auto& M : FMethods)
    if (SameTextA(M.Name, Name)) return &M;
  return nullptr;
}

uint32_t TRestServer::NewSessionID() {
  for (;;) {
    uint32_t V = 0;
    ssize_t N = getrandom(&V, sizeof V, 0);
    if (N != ssize_t(sizeof V)) {
      if (N < 0 && errno == EINTR) continue;
      throw ERestException("No random source for a session number");
    }
    if (V != 0 && FSessions.find(V) == FSessions.end()) return V;
  }
}

void TRestServer::SessionsPurgeLocked(TRestContext* Ctxt) {
  const int64_t Now = FClock();
  for (auto It = FSessions.begin(); It != FSessions.end();) {
    if (Now - It->second.LastAccessMs > FSessionTimeOutMs) {
      TRestSession S = std::move(It->second);
      It = FSessions.erase(It);
      NoteClosedLocked(S.ID);
      if (OnSessionClosed) OnSessionClosed(S, Ctxt);
    } else {
      ++It;
    }
  }
}

uint32_t TRestServer::SessionCreateLocked(int64_t User, const std::string& UserName, const std::string& RemoteIP,
                                          TRestContext& Ctxt) {
  TRestSession S;
  S.ID = NewSessionID();
  S.User = User;
  S.UserName = UserName;
  S.RemoteIP = RemoteIP;
  S.LastAccessMs = FClock();
  if (OnSessionCreate && OnSessionCreate(S, Ctxt)) {
    if (OnAuthenticationFailed) OnAuthenticationFailed(Ctxt);
    return 0;
  }
  const uint32_t ID = S.ID;
  FSessions.emplace(ID, std::move(S));
  return ID;
}

bool TRestServer::SessionDeleteLocked(uint32_t ID, TRestContext* Ctxt) {
  auto It = FSessions.find(ID);
  if (It == FSessions.end()) return false;
  TRestSession S = std::move(It->second);
  FSessions.erase(It);
  NoteClosedLocked(S.ID);
  if (OnSessionClosed) OnSessionClosed(S, Ctxt);
  return true;
}

TRestSession* TRestServer::SessionFindLocked(uint32_t ID) {
  auto It = FSessions.find(ID);
  return It == FSessions.end() ? nullptr : &It->second;
}

void TRestServer::NoteClosedLocked(uint32_t ID) {
  if (FClosed.size() >= MaxClosedRemembered) {
    FClosed.erase(FClosedOrder.front());
    FClosedOrder.pop_front();
  }
  if (FClosed.insert(ID).second) FClosedOrder.push_back(ID);
}

TRestServer::TLookup TRestServer::LookupSession(TRestContext& Ctxt) {
  std::optional<uint32_t> ID = ParseSignature(Ctxt.Input("session_signature"));
  if (!ID || *ID == 0) return TLookup::Unknown;
  std::lock_guard<std::mutex> Lock(FSessionLock);
  auto It = FSessions.find(*ID);
  if (It == FSessions.end()) return FClosed.count(*ID) ? TLookup::Closed : TLookup::Unknown;
  const int64_t Now = FClock();
  if (Now - It->second.LastAccessMs > FSessionTimeOutMs) {
    TRestSession S = std::move(It->second);
    FSessions.erase(It);
    NoteClosedLocked(S.ID);
    if (OnSessionClosed) OnSessionClosed(S, &Ctxt);
    return TLookup::Closed;
  }
  It->second.LastAccessMs = Now;
  Ctxt.FSession = It->second;
  return TLookup::Found;
}

void TRestServer::Route(TRestContext& Ctxt, const std::string& Path) {
  // Path: the URI without query, after the root and its "/".
  auto Slash = Path.find('/');
  std::string Name = Path.substr(0, Slash);
  Ctxt.FMethodPath = Slash == std::string::npos ? std::string() : Path.substr(Slash + 1);

  if (FAuthentication && SameTextA(Name, "Auth")) {
    Ctxt.FMethodName = "Auth";
    if (GuardRefused(Ctxt)) return;
    if (!FAuthentication->Auth(Ctxt) && !Ctxt.Answered()) Ctxt.Error("Authentication Failed", 403);
    if (LoginRefused(Ctxt.Status())) GuardFailedLogin(Ctxt);
    return;
  }
  TMethod* M = FindMethod(Name);
  if (!M) return Ctxt.Error("", 404);
  Ctxt.FMethodName = M->Name;
  // A signature is the whole credential: one that names no live session is a guess,
  // whichever method it came with.
  const bool Signed = Ctxt.HasInput("session_signature");
  if (Signed && GuardRefused(Ctxt)) return;
  if (const TLookup L = LookupSession(Ctxt); L != TLookup::Found) {
    // A session that expired or ended is no guess: its client once had it.
    if (Signed && L == TLookup::Unknown) FGuard.FailedSignature(Ctxt.RemoteIP());
    if (!M->ByPassAuth) {
      if (OnAuthenticationFailed) {
        std::lock_guard<std::mutex> Lock(FSessionLock);
        OnAuthenticationFailed(Ctxt);
      }
      return Ctxt.Error("Authentication Failed: Invalid signature", 403);
    }
  }
  M->Call(Ctxt);
}

void TRestServer::Request(const THttpRequest& Request, THttpResponse& Response) {
  Response = THttpResponse{};
  TRestContext Ctxt(*this, Request, Response);
  try {
    // Nothing below may meet a document deeper than the parser takes.
    if (!Request.Body.empty() && JsonTooDeep(Request.Body)) return Ctxt.Error("", 400);
    std::string_view Uri = Ctxt.Uri();
    std::string_view Path = Uri.substr(0, Uri.find('?'));
    if (!FRoot.empty()) {
      if (SameTextA(Path, FRoot)) {
        // The bare root: its status page is one step below.
        if (!RootRedirectGet.empty() && Request.Method == "GET" && !Ctxt.HasQuery() && Request.Body.empty())
          return Ctxt.Redirect(RootRedirectGet, 307);
        return Ctxt.Error("", 400);
      }
      if (!(StartsWithNoCase(Path, FRoot) && Path.size() > FRoot.size() && Path[FRoot.size()] == '/'))
        return Ctxt.Error("", 404);
      Path.remove_prefix(FRoot.size() + 1);
    } else if (Path.empty()) {
      if (!RootRedirectGet.empty() && Request.Method == "GET" && !Ctxt.HasQuery() && Request.Body.empty())
        return Ctxt.Redirect(RootRedirectGet, 307);
      return Ctxt.Error("", 400);
    }
    Route(Ctxt, std::string(Path));
  } catch (const std::exception& E) {
    Ctxt.ResetAnswer();
    Json Err = Json::object();
    Err["ClassName"] = ClassNameOf(E);
    Err["Message"] = E.what();
    // The path is left out of the line: its segments may carry secrets.
    LogFmt(TLogLevel::Exception, "REST method failed (500): %: %", ClassNameOf(E), E.what());
    Ctxt.Error(JsonDump(Err), 500);
  } catch (...) {
    Log(TLogLevel::Exception, "REST method failed (500): unknown exception");
    Ctxt.ResetAnswer();
    Json Err = Json::object();
    Err["ClassName"] = "Exception";
    Err["Message"] = "unknown exception";
    Ctxt.Error(JsonDump(Err), 500);
  }
}

}  // namespace kweb
