#include "server/KWeb.Server.WebApi.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <openssl/crypto.h>

#include "model/KWeb.PAS.Ops.h"
#include "pas/KWeb.PAS.Factory.h"
#include "pas/KWeb.PAS.SQLConn.h"
#include "platform/Format.h"
#include "platform/JsonValue.h"
#include "platform/Log.h"
#include "platform/Orm.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Version.h"

namespace kweb {

namespace {

// The text of a member ("Error", a request body's): a string's characters, nothing for
// null, other values their JSON text.
constexpr auto& MessageText = JsonToTextOrEmpty;

int32_t Clamp32(int64_t Value) { return int32_t(std::clamp<int64_t>(Value, INT32_MIN, INT32_MAX)); }

// Folder "www" (with a trailing "/") in Folder, or beside the executable when Folder is empty.
std::string WwwFolderOf(const std::string& Folder) { return FolderOrExeFolder(Folder) + "www/"; }

}  // namespace

std::string TimeLogToRu(TTimeLog Time) {
  return RuDateTimeText(TimeLogUnpack(Time));
}

// ---------------------------------------------------------------- construction

TKWebApiServer::TKWebApiServer(int64_t PipeID, const TRestModel& ServerModel, const TKWebApiServerOptions& Options)
    : TRestServer(ServerModel), FPipeID(PipeID), FStaticFiles(WwwFolderOf(Options.Folder)) {
  FDateOnline = TimeLogNowUTC();
  TOrmServer* Settings = Options.Settings.get();

  ServiceMethodRegister("Dinova", [this](TRestContext& Ctxt) { Dinova(Ctxt); });
  ServiceMethodRegister("Products", [this](TRestContext& Ctxt) { Products(Ctxt); });
  ServiceMethodRegister("Clients", [this](TRestContext& Ctxt) { Clients(Ctxt); });
  ServiceMethodRegister("Contacts", [this](TRestContext& Ctxt) { Contacts(Ctxt); });
  ServiceMethodRegister("Suggestions", [this](TRestContext& Ctxt) { Suggestions(Ctxt); });
  ServiceMethodRegister("Providers", [this](TRestContext& Ctxt) { Providers(Ctxt); });
  ServiceMethodRegister("Security", [this](TRestContext& Ctxt) { Security(Ctxt); });
  ServiceMethodRegister("Status", [this](TRestContext& Ctxt) { Status(Ctxt); });
  ServiceMethodRegister("Html", [this](TRestContext& Ctxt) { Html(Ctxt); });

  try {
    std::optional<TSQLPASettings> PAS = Settings ? ReadPASettings(*Settings, PipeID) : std::nullopt;
    if (!PAS)
      LogFmt(TLogLevel::Error, "====  PASSettings Error for Pipe #%", PipeID);
    else
      FPASClient = Options.CreatePAS ? Options.CreatePAS(*PAS) : TPASFactory(*PAS, Options).CreatePAS();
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

  OnSessionCreate = [this](const TRestSession& Session, TRestContext& Ctxt) { return DoSessionCreate(Session, Ctxt); };
  OnSessionClosed = [this](const TRestSession& Session, TRestContext* Ctxt) { DoSessionClosed(Session, Ctxt); };
  OnAuthenticationFailed = [this](TRestContext& Ctxt) { DoAuthenticationFailed(Ctxt); };
  OnGuardWindowClosed = [this](const TRestGuardWindow& Window) { DoGuardWindowClosed(Window); };

  if (Settings) {
    if (std::optional<TSQLPipe> Pipe = ReadPipe(*Settings, PipeID)) FPipeName = Pipe->Name;
  }
  std::optional<TSQLWebSettings> Web = Settings ? ReadWebSettings(*Settings, PipeID) : std::nullopt;
  if (Web && !Web->User.empty() && !Web->Password.empty()) {
    FSupervisorName = Web->User;
    FSupervisorPassword = Web->Password;
  }
}

TKWebApiServer::~TKWebApiServer() {
  LogFmt(TLogLevel::Debug, "         === Destroy TKWebApiServer #%", FPipeID);
  GuardFlush();
  // The sessions and their rows go without close events: the object is going away.
  OnSessionCreate = nullptr;
  OnSessionClosed = nullptr;
  OnAuthenticationFailed = nullptr;
  OnGuardWindowClosed = nullptr;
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
  const TKEnvelope E = TKEnvelope::Read(Answer, 405);
  if (!E.IsObject) return;
  Code = E.Status;
  if (E.ErrorMember) Message = E.Error;
  if (E.Result) Result = *E.Result;
}

void TKWebApiServer::AnswerText(TRestContext& Ctxt, const Json* Result) {
  if (Result && JsonIsBytes(*Result)) return Ctxt.Returns(JsonBytes(*Result), 200, HtmlContentType);
  Ctxt.Returns(Result ? JsonToText(*Result) : std::string("null"), 200, HtmlContentType);
}

void TKWebApiServer::Answer(TRestContext& Ctxt, const TKWebAnswer& WebAnswer) {
  if (WebAnswer.Code != 200) return Ctxt.Error(WebAnswer.Message, WebAnswer.Code);
  const Json* R = WebAnswer.Result ? &*WebAnswer.Result : nullptr;
  if (FormatIs(Ctxt, "text")) return AnswerText(Ctxt, R);
  Ctxt.Results(R ? *R : Json(nullptr));
}

void TKWebApiServer::AnswerNoProvider(TRestContext& Ctxt) { Ctxt.Error(MsgNoProviderDB, 403); }

// ---------------------------------------------------------------- data methods

namespace {

inline constexpr const char* MsgNotAuthorized = "Пользователь с данным именем не авторизован!";
inline constexpr const char* MsgNotImplemented = "Удаленный метод не реализован!";
inline constexpr const char* MsgDinovaVersion = "Метод <%> не поддерживается! Обновите web-сервер до версии %";

using TKWebRequest = TKWebApiServer::TKWebRequest;

// The arguments of a table row read from the request's inputs: paging from FROM and
// LIMIT, the request's session, every other argument from the input of its name. A
// parameter that does not travel reads empty.
class TInputArgs {
 public:
  TInputArgs(const TKWebRequest& Request, const TRestContext& Ctxt) : FR(Request), FCtxt(Ctxt) {}
  template <class... A>
  TInputArgs(const TKWebRequest& Request, const TRestContext& Ctxt, const std::tuple<A...>&)
      : TInputArgs(Request, Ctxt) {}

  int32_t Read(const ops::TArg<int32_t>& Arg) const {
    if (Is(Arg, ops::From)) return TKWebApiServer::PagingFrom(FCtxt);
    if (Is(Arg, ops::Limit)) return TKWebApiServer::PagingLimit(FCtxt);
    return TKWebApiServer::InputInt32(FCtxt, Arg.Name);
  }
  int64_t Read(const ops::TArg<int64_t>& Arg) const { return IntAtStart(FCtxt.Input(Arg.Name)); }
  std::string Read(const ops::TArg<std::string>& Arg) const { return FCtxt.Input(Arg.Name); }
  TDateTime Read(const ops::TArg<TDateTime>& Arg) const { return DateTimeFromIso(FCtxt.Input(Arg.Name)); }
  // A document goes on as the client sent it in the body, byte for byte: a text value.
  Json Read(const ops::TArg<Json>&) const { return Json(FCtxt.Body()); }
  const TKUserSessionInfo& Read(const ops::TSession&) const { return FR.SessionInfo; }
  template <class T>
  T Read(const ops::TUnsent<T>&) const {
    return T{};
  }

 protected:
  // Names compare by their text: a copy of a row may hold its own copy of the literal.
  template <class T>
  static bool Is(const ops::TArg<T>& Arg, const ops::TArg<T>& Other) {
    return std::string_view(Arg.Name) == Other.Name;
  }
  static bool IsPaging(const ops::TArg<int32_t>& Arg) { return Is(Arg, ops::From) || Is(Arg, ops::Limit); }

  const TKWebRequest& FR;
  const TRestContext& FCtxt;
};

// The arguments read as the data services take them: every argument but paging and the
// session from the path when it has a segment for each of them (in order), else from the
// inputs.
class TWebArgs : public TInputArgs {
 public:
  template <class... A>
  TWebArgs(const TKWebRequest& Request, const TRestContext& Ctxt, const std::tuple<A...>& Specs)
      : TInputArgs(Request, Ctxt) {
    size_t N = std::apply([](const auto&... Spec) { return (size_t(0) + ... + size_t(OnPath(Spec))); }, Specs);
    FFromPath = N > 0 && Request.Segments.size() >= N;
  }
  using TInputArgs::Read;
  int32_t Read(const ops::TArg<int32_t>& Arg) {
    if (!FFromPath || IsPaging(Arg)) return TInputArgs::Read(Arg);
    return Clamp32(TKWebApiServer::SegmentNumber(FR.Segments[FNext++]).value_or(0));
  }
  std::string Read(const ops::TArg<std::string>& Arg) {
    return FFromPath ? FR.Segments[FNext++] : TInputArgs::Read(Arg);
  }

 private:
  static bool OnPath(const ops::TArg<int32_t>& Arg) { return !IsPaging(Arg); }
  static bool OnPath(const ops::TArg<std::string>&) { return true; }
  template <class Spec>
  static bool OnPath(const Spec&) {
    return false;
  }

  bool FFromPath = false;
  size_t FNext = 0;
};

// The arguments of the restaurant front: "Id" from a first segment that is a whole
// integer, else from the input "Id" (32-bit operations get its low 32 bits); the rest
// from the inputs.
class TDinovaArgs : public TInputArgs {
 public:
  TDinovaArgs(const TKWebRequest& Request, const TRestContext& Ctxt)
      : TInputArgs(Request, Ctxt), FId(IntAtStart(Ctxt.Input(DinovaOps::Id64.Name))) {
    if (!Request.Segments.empty()) FSegmentId = TKWebApiServer::SegmentNumber(Request.Segments.front());
    if (FSegmentId) FId = *FSegmentId;
  }
  template <class... A>
  TDinovaArgs(const TKWebRequest& Request, const TRestContext& Ctxt, const std::tuple<A...>&)
      : TDinovaArgs(Request, Ctxt) {}

  using TInputArgs::Read;
  int32_t Read(const ops::TArg<int32_t>& Arg) const {
    return Is(Arg, DinovaOps::Id) ? Low32(FId) : TInputArgs::Read(Arg);
  }
  int64_t Read(const ops::TArg<int64_t>& Arg) const { return Is(Arg, DinovaOps::Id64) ? FId : TInputArgs::Read(Arg); }
  // The id the first segment names, when it is a whole integer.
  const std::optional<int64_t>& SegmentId() const { return FSegmentId; }

 private:
  int64_t FId;
  std::optional<int64_t> FSegmentId;
};

// One request of a data method on its contract: the answer, and the call of a table row
// with its arguments read by Reader.
template <class I, class Reader>
struct TWebCall {
  TWebCall(TKWebApiServer& AServer, TRestContext& ACtxt, TKWebRequest& ARequest, I& AImpl)
      : Server(AServer), Ctxt(ACtxt), Request(ARequest), Impl(AImpl) {}

  TKWebApiServer& Server;
  TRestContext& Ctxt;
  TKWebRequest& Request;
  I& Impl;
  TKWebApiServer::TKWebAnswer Answer{};

  template <class Row>
  void Call(const Row& Op) {
    Reader Args(Request, Ctxt, Op.Args);
    // A braced list reads the arguments in order, as the path's segments come.
    auto Values = std::apply(
        [&](const auto&... Spec) { return std::tuple<decltype(Args.Read(Spec))...>{Args.Read(Spec)...}; }, Op.Args);
    Answer.ReadEnvelope(std::apply([&](const auto&... V) { return (Impl.*Op.Member)(V...); }, Values));
  }
};

// A route whose Web meaning differs from its row's call: a function of its own takes it.
template <class Call>
struct TSpecial {
  const void* Row;
  void (*Run)(Call& WebCall);
};
template <class Call, class Row>
constexpr TSpecial<Call> Special(const Row& Op, void (*Run)(Call&)) {
  return {&Op, Run};
}

// Carries out the row of Table whose Web name the sub-method names (case ignored): its
// special function when Specials has one for the row, else the row's call. False when no
// row has that name.
template <class Rows, class Call, size_t N = 0>
bool CallByName(const Rows& Table, Call& WebCall, const std::array<TSpecial<Call>, N>& Specials = {}) {
  bool Done = false;
  auto Try = [&](const auto& Row) {
    const char* Name = Row.WebName();
    if (Done || !*Name || !SameTextA(WebCall.Request.SubMethod, Name)) return;
    Done = true;
    for (const TSpecial<Call>& S : Specials)
      if (S.Row == &Row) return S.Run(WebCall);
    WebCall.Call(Row);
  };
  std::apply([&](const auto&... Row) { (Try(Row), ...); }, Table);
  return Done;
}

// Whether two Web names are one (ASCII case ignored), as the lookup compares them.
constexpr bool SameWebName(const char* Left, const char* Right) {
  auto Lower = [](char Ch) { return Ch >= 'A' && Ch <= 'Z' ? char(Ch - 'A' + 'a') : Ch; };
  for (; *Left && *Right; ++Left, ++Right)
    if (Lower(*Left) != Lower(*Right)) return false;
  return *Left == *Right;
}

// A second row answering to a Web name already taken would never be reached.
template <class Rows>
constexpr bool WebNamesUnique(const Rows& Table) {
  return std::apply(
      [](const auto&... Row) {
        const char* Names[] = {Row.WebName()...};
        for (size_t I = 0; I < sizeof...(Row); ++I)
          for (size_t J = I + 1; J < sizeof...(Row); ++J)
            if (*Names[I] && SameWebName(Names[I], Names[J])) return false;
        return true;
      },
      Table);
}
static_assert(WebNamesUnique(ProductOps::All) && WebNamesUnique(ClientOps::All) && WebNamesUnique(ContactOps::All) &&
              WebNamesUnique(SecurityOps::All) && WebNamesUnique(ProvidersOps::WebRoutes) &&
              WebNamesUnique(DinovaOps::All));

// ---- the restaurant front's own routes

struct TDinovaCall : TWebCall<IDinova, TDinovaArgs> {
  TDinovaCall(TKWebApiServer& AServer, TRestContext& ACtxt, TKWebRequest& ARequest, IDinova& AImpl)
      : TWebCall(AServer, ACtxt, ARequest, AImpl), PrintedFormat(ACtxt.Input("PrintedFormat")) {}
  // What the file answer names the bytes by.
  std::string PrintedFormat;
};

void DinovaFoods(TDinovaCall& WebCall) {
  // A search text searches the whole menu instead of listing a group.
  if (!WebCall.Ctxt.Input(DinovaOps::Search.Name).empty()) return WebCall.Call(DinovaOps::FoodList);
  WebCall.Call(DinovaOps::Foods);
}

void DinovaOrder(TDinovaCall& WebCall) {
  // A posted order is stored (the body goes on as sent); without a body nothing is called.
  if (WebCall.Ctxt.Method() == "POST") {
    if (!WebCall.Ctxt.Body().empty()) WebCall.Call(DinovaOps::SaveOrder);
    return;
  }
  const TDinovaArgs Args(WebCall.Request, WebCall.Ctxt);
  if (const int64_t HeadId = IntAtStart(WebCall.Ctxt.Input("HeadId")); HeadId >= 1)
    return WebCall.Answer.ReadEnvelope(WebCall.Impl.OrderById(HeadId, WebCall.Request.SessionInfo));
  if (Args.Read(DinovaOps::TableId) >= 1) return WebCall.Call(DinovaOps::OrdersByTableId);
  // Another instance's REST connection names the order as Order/<id>.
  if (Args.SegmentId().value_or(0) >= 1) return WebCall.Call(DinovaOps::OrderById);
  WebCall.Call(DinovaOps::OrderGetHeadId);
}

void DinovaPrintForm(TDinovaCall& WebCall) {
  // The format as the print forms name it (the file answer's type follows it); none: HTML.
  std::string& F = WebCall.PrintedFormat;
  if (SameTextA(F, "TEXT"))
    F = "TXT";
  else if (SameTextA(F, "JPEG"))
    F = "JPG";
  else if (F.empty())
    F = "HTML";
  const int64_t Id = TDinovaArgs(WebCall.Request, WebCall.Ctxt).Read(DinovaOps::Id64);
  WebCall.Answer.ReadEnvelope(
      WebCall.Impl.PrintForm(Id, F, WebCall.Ctxt.Input("FormType"), WebCall.Request.SessionInfo));
}

void DinovaDashboardReport(TDinovaCall& WebCall) {
  const std::string OnTime = WebCall.Ctxt.Input(DinovaOps::OnTime.Name);
  LogFmt(TLogLevel::Debug, "         IsoInput=%, DateInput=%, IsoNow=%", OnTime, DateTimeToRu(DateTimeFromIso(OnTime)),
         IsoNowLocal());
  WebCall.Call(DinovaOps::DashboardReport);
}

constexpr std::array DinovaSpecials{
    Special(DinovaOps::Foods, &DinovaFoods), Special(DinovaOps::OrderById, &DinovaOrder),
    Special(DinovaOps::PrintForm, &DinovaPrintForm), Special(DinovaOps::DashboardReport, &DinovaDashboardReport)};

// ---- the session's own routes

struct TSecurityCall : TWebCall<IPASSecurity, TInputArgs> {
  using TWebCall::TWebCall;
  // The posted user record holds a password.
  bool NewPassword = false;
};

void SecurityPostUserInfo(TSecurityCall& WebCall) {
  // The user's own record is stored whole: an edit that leaves the password out keeps
  // the one the provider accepted at log-in.
  TKUserSessionInfo& S = WebCall.Request.SessionInfo;
  if (!WebCall.NewPassword) S.UserInfo.LogonPassword = WebCall.Server.SessionPassword(S.UserID);
  WebCall.Call(SecurityOps::PostUserInfo);
  if (WebCall.NewPassword && WebCall.Answer.Code == 200)
    WebCall.Server.SetSessionPassword(S.UserID, S.UserInfo.LogonPassword);
}

void SecurityLogin(TSecurityCall& WebCall) {
  // A check of a name and password: guessing through it is throttled like Auth. A refusal
  // is answered here already.
  if (WebCall.Server.GuardRefused(WebCall.Ctxt)) return;
  WebCall.Answer.ReadEnvelope(
      WebCall.Impl.Login(WebCall.Ctxt.Input("UserName"), WebCall.Ctxt.Input("Password"), WebCall.Ctxt.Input("PINN")));
  if (TRestServer::LoginRefused(int(WebCall.Answer.Code))) WebCall.Server.GuardFailedLogin(WebCall.Ctxt);
}

void SecurityLogout(TSecurityCall& WebCall) {
  WebCall.Call(SecurityOps::Logout);
  // Only an envelope whose "Status" is 200 leaves the code at 200.
  if (WebCall.Answer.Code != 200) return;
  // Other requests of the channel search the session list at the same time.
  std::lock_guard<std::mutex> Lock(WebCall.Server.SessionLock());
  if (TRestSession* Sn = WebCall.Server.SessionFindLocked(WebCall.Ctxt.Session());
      Sn && Sn->UserName == WebCall.Ctxt.SessionUserName())
    WebCall.Server.SessionDeleteLocked(Sn->ID, &WebCall.Ctxt);
}

constexpr std::array SecuritySpecials{Special(SecurityOps::PostUserInfo, &SecurityPostUserInfo),
                                      Special(SecurityOps::Login, &SecurityLogin),
                                      Special(SecurityOps::Logout, &SecurityLogout)};

// ---- the pipe line's providers

using TProvidersCall = TWebCall<IPASProviders, TInputArgs>;

// The company by the request's verb: GET reads it for a user, POST adds it, PUT changes
// it for a user; another verb calls nothing.
void ProvidersCompany(TProvidersCall& WebCall) {
  TKPASUserInfo U;
  TKPASCompanyInfo Co;
  const std::string& Verb = WebCall.Ctxt.Method();
  const bool Get = Verb == "GET", Post = Verb == "POST", Put = Verb == "PUT";
  if (Get || Put) {
    U.LogonName = WebCall.Ctxt.Input("UserName");
    U.LogonPassword = WebCall.Ctxt.Input("Password");
  }
  if (Post || Put) {
    std::optional<Json> Body = JsonParse(WebCall.Ctxt.Body());
    if (Body && Body->is_object()) {
      if (const Json* V = JsonFind(*Body, "NAME")) Co.Name = MessageText(*V);
      if (const Json* V = JsonFind(*Body, "FULLNAME")) Co.FullName = MessageText(*V);
      if (const Json* V = JsonFind(*Body, "INN")) Co.INN = MessageText(*V);
      if (const Json* V = JsonFind(*Body, "KPP")) Co.KPP = MessageText(*V);
      Co.PINN = Co.INN + Co.KPP;
    }
  }
  if (Get)
    WebCall.Answer.ReadEnvelope(WebCall.Impl.GetCompany(U));
  else if (Post)
    WebCall.Answer.ReadEnvelope(WebCall.Impl.PostCompany(Co));
  else if (Put)
    WebCall.Answer.ReadEnvelope(WebCall.Impl.PutCompany(Co, U));
}

constexpr std::array ProvidersSpecials{Special(ProvidersOps::GetCompany, &ProvidersCompany)};

// Query parameter names whose values are secrets.
bool SecretName(std::string_view Name) {
  const std::string L = LowerA(UrlDecode(Name));
  for (const char* Part : {"pass", "pwd", "token", "secret"})
    if (L.find(Part) != std::string::npos) return true;
  return false;
}

}  // namespace

bool SameSecret(std::string_view Given, std::string_view Expected) {
  return Given.size() == Expected.size() && CRYPTO_memcmp(Given.data(), Expected.data(), Given.size()) == 0;
}

std::optional<int64_t> TKWebApiServer::SegmentNumber(std::string_view Segment) {
  while (!Segment.empty() && (Segment.front() == ' ' || Segment.front() == '\t')) Segment.remove_prefix(1);
  size_t D = (!Segment.empty() && (Segment.front() == '+' || Segment.front() == '-')) ? 1 : 0;
  if (D >= Segment.size() || Segment[D] < '0' || Segment[D] > '9') return std::nullopt;
  return IntWhole(Segment);
}

std::string TKWebApiServer::UriForLog(const TRestContext& Ctxt) {
  const std::string Uri = Ctxt.UriWithoutSignature();
  auto Q = Uri.find('?');
  if (Q == std::string::npos) return Uri;
  std::string R = Uri.substr(0, Q + 1);
  std::string_view Rest = std::string_view(Uri).substr(Q + 1);
  bool First = true;
  while (true) {
    auto Amp = Rest.find('&');
    std::string_view Pair = Rest.substr(0, Amp);
    if (!First) R += '&';
    First = false;
    auto Eq = Pair.find('=');
    if (Eq != std::string_view::npos && SecretName(Pair.substr(0, Eq))) {
      R.append(Pair.substr(0, Eq + 1));
      R.append(LogMask);
    } else {
      R.append(Pair);
    }
    if (Amp == std::string_view::npos) break;
    Rest.remove_prefix(Amp + 1);
  }
  return R;
}

std::string TKWebApiServer::FileContentType(const std::string& PrintedFormat, std::string_view Bytes) {
  static const std::pair<const char*, const char*> Types[] = {
      {"XLS", "application/vnd.ms-excel"}, {"DOC", "application/msword"},
      {"XML", "application/xml"},          {"PDF", "application/pdf"},
      {"JPG", "image/jpeg"},               {"PNG", "image/png"},
      {"TXT", "text/plain; charset=windows-1251"}};
  if (PrintedFormat.empty()) {
    std::string T = ContentTypeFromBuffer(Bytes);
    return T.empty() ? std::string(BinaryContentType) : T;
  }
  for (const auto& [Name, Type] : Types)
    if (SameTextA(PrintedFormat, Name)) return Type;
  return HtmlContentType;
}

void TKWebApiServer::AnswerFile(TRestContext& Ctxt, const Json* Result, const std::string& PrintedFormat,
                                const std::string& RemoteIP, const std::string& SubMethod) {
  // Raw bytes as they are, a text its bytes; other values travel as their JSON text.
  RawByteString Bytes;
  if (Result && !Result->is_null()) Bytes = (JsonIsBytes(*Result) || Result->is_string()) ? JsonBytes(*Result)
                                                                                            : JsonToText(*Result);
  if (Bytes.empty()) {
    LogFmt(TLogLevel::Debug, "     [%] TKWebApiServer/% % (%)", RemoteIP, SubMethod,
           std::string("Content-Type: ") + TextContentType, 0);
    return Ctxt.Returns(std::string(), 204, TextContentType);
  }
  std::string Type = FileContentType(PrintedFormat, Bytes);
  LogFmt(TLogLevel::Debug, "     [%] TKWebApiServer/% % (%)", RemoteIP, SubMethod, "Content-Type: " + Type,
         Bytes.size());
  Ctxt.ReturnBlob(std::move(Bytes), std::move(Type), 200);
}

void TKWebApiServer::Dinova(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== [%] TKWebApiServer/%", R.RemoteIP, UriForLog(Ctxt));
  std::shared_ptr<IDinova> I = Contract(Ctxt, &IPAS::Dinova);
  if (!I) return;

  TDinovaCall C(*this, Ctxt, R, *I);
  if (!CallByName(DinovaOps::All, C, DinovaSpecials))
    C.Answer.Message = Fmt(MsgDinovaVersion, R.SubMethod, KWEB_VERSION_TEXT);
  const TKWebAnswer& A = C.Answer;

  if (A.Code != 200) return Ctxt.Error(A.Message, A.Code);
  const Json* Res = (A.Result && !A.Result->is_null()) ? &*A.Result : nullptr;
  if (FormatIs(Ctxt, "text")) {
    if (Ctxt.Method() == "POST") LogFmt(TLogLevel::Debug, "RESULT:%", Res ? JsonToText(*Res) : std::string());
    if (!Res) return Ctxt.Returns(std::string(), 200, HtmlContentType);
    return AnswerText(Ctxt, Res);
  }
  if (FormatIs(Ctxt, "file")) return AnswerFile(Ctxt, Res, C.PrintedFormat, R.RemoteIP, R.SubMethod);
  Ctxt.Results(Res ? *Res : Json(nullptr));
}

void TKWebApiServer::Products(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Products.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  std::shared_ptr<IProduct> I = Contract(Ctxt, &IPAS::Products);
  if (!I) return;
  TWebCall<IProduct, TWebArgs> C(*this, Ctxt, R, *I);
  CallByName(ProductOps::All, C);
  Answer(Ctxt, C.Answer);
}

void TKWebApiServer::Clients(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Clients.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  std::shared_ptr<IClient> I = Contract(Ctxt, &IPAS::Clients);
  if (!I) return;
  TWebCall<IClient, TWebArgs> C(*this, Ctxt, R, *I);
  CallByName(ClientOps::All, C);
  Answer(Ctxt, C.Answer);
}

void TKWebApiServer::Contacts(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Contacts.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  const std::string UserName = Ctxt.Input("UserName");
  const std::string Password = Ctxt.Input("Password");

  // Without a session, the channel's supervisor pair opens the contacts of an SQL
  // provider; both parts are compared in full whatever differs first.
  if (Ctxt.Session() == 0 && !FSupervisorName.empty() && !FSupervisorPassword.empty() && FPASClient &&
      std::dynamic_pointer_cast<TKSQLConnection>(FPASClient->Connection())) {
    // A supervisor pair is a password like a log-in's: guessing it is throttled alike.
    const bool Tried = !UserName.empty() || !Password.empty();
    if (Tried && GuardRefused(Ctxt)) return;
    const bool NameOk = SameSecret(UserName, FSupervisorName);
    const bool PassOk = SameSecret(Password, FSupervisorPassword);
    if (NameOk && PassOk) {
      R.SessionInfo = TKUserSessionInfo{};
      R.SessionInfo.UserID = -1;
      R.SessionInfo.UserName = FSupervisorName;
      R.SessionInfo.UserInfo.UID = 0;
    } else if (Tried) {
      GuardFailedLogin(Ctxt);
    }
  }
  if (R.SessionInfo.UserID == 0) return Ctxt.Error(MsgNotAuthorized, 403);

  std::shared_ptr<IContact> I = Contract(Ctxt, &IPAS::Contacts);
  if (!I) return;
  TWebCall<IContact, TWebArgs> C(*this, Ctxt, R, *I);
  CallByName(ContactOps::All, C);
  Answer(Ctxt, C.Answer);
}

void TKWebApiServer::Suggestions(TRestContext& Ctxt) {
  std::shared_ptr<ISuggestion> I = Contract(Ctxt, &IPAS::Suggestions);
  if (!I) return;
  const std::string Path = Ctxt.MethodPathDecoded();
  std::string SubMethod, Rest;
  SplitMethodPath(Path, SubMethod, Rest);
  const auto Last = Path.rfind('/');
  const std::string Search = Last == std::string::npos ? Path : Path.substr(Last + 1);
  // An empty address makes the service find out this server's own outside address.
  const std::string& Ip = Ctxt.RemoteIP();
  const std::string RemoteIP = Ip == "127.0.0.1" ? std::string() : Ip;
  const std::string* Parameters = Ctxt.HasQuery() ? &Ctxt.Query() : nullptr;

  // The suggestion services take one search text each: the route names the member.
  using TMember = Json (ISuggestion::*)(const std::string&, const std::string*, const std::string&);
  static constexpr std::pair<const char*, TMember> Routes[] = {
      {"GetOrganizationInfo", &ISuggestion::GetOrganizationInfo},
      {"GetBankInfo", &ISuggestion::GetBankInfo},
      {"GetAddressInfo", &ISuggestion::GetAddressInfo}};
  const auto Route = std::find_if(std::begin(Routes), std::end(Routes),
                                  [&](const auto& Entry) { return SameTextA(SubMethod, Entry.first); });
  if (Route == std::end(Routes)) return Ctxt.Error(MsgNotImplemented, 501);
  Json Value = ((*I).*(Route->second))(Search, Parameters, RemoteIP);
  if (FormatIs(Ctxt, "text")) return AnswerText(Ctxt, &Value);
  Ctxt.Results(Value);
}

void TKWebApiServer::Providers(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Providers.% from <%>", R.SubMethod, R.RemoteIP);
  std::shared_ptr<IPASProviders> I = Contract(Ctxt, &IPAS::Providers);
  if (!I) return;
  TProvidersCall C(*this, Ctxt, R, *I);
  CallByName(ProvidersOps::WebRoutes, C, ProvidersSpecials);
  Answer(Ctxt, C.Answer);
}

void TKWebApiServer::Security(TRestContext& Ctxt) {
  TKWebRequest R = BeginRequest(Ctxt);
  LogFmt(TLogLevel::Debug, "==== TKWebApiServer.Security.%(%) from IP <%>", R.SubMethod, R.Rest, R.RemoteIP);
  std::shared_ptr<IPASSecurity> I = Contract(Ctxt, &IPAS::Security);
  if (!I) return;
  TSecurityCall C(*this, Ctxt, R, *I);
  TKUserSessionInfo& S = R.SessionInfo;
  if (Ctxt.Method() == "POST") {
    std::optional<Json> Body = JsonParse(Ctxt.Body());
    if (Body && Body->is_object()) {
      if (const Json* V = JsonFind(*Body, "UNAME")) S.UserInfo.UName = MessageText(*V);
      if (const Json* V = JsonFind(*Body, "LOGONNAME")) S.UserInfo.LogonName = MessageText(*V);
      if (const Json* V = JsonFind(*Body, "LOGONPASSWORD")) {
        S.UserInfo.LogonPassword = MessageText(*V);
        C.NewPassword = true;
      }
      if (const Json* V = JsonFind(*Body, "PHONE")) S.UserInfo.Phone = MessageText(*V);
      if (const Json* V = JsonFind(*Body, "EMAIL")) S.UserInfo.Email = MessageText(*V);
    }
  }
  CallByName(SecurityOps::All, C, SecuritySpecials);
  // A throttled log-in has its answer already.
  if (!Ctxt.Answered()) Answer(Ctxt, C.Answer);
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
  LogFmt(TLogLevel::Debug, "==== [%] TKWebApiServer/%", CallerAddress(Ctxt), UriForLog(Ctxt));
  FStaticFiles.Serve(Ctxt, Root());
}

// ---------------------------------------------------------------- session users

TKUserSessionInfo TKWebApiServer::GetUserSessionInfo(int64_t SessionUserID) { return FUsers.SessionInfo(SessionUserID); }

bool TKWebApiServer::DoSessionCreate(const TRestSession& Session, TRestContext& Ctxt) {
  TSQLWebApiUser* New = FUsers.FindLocked(Session.User);
  if (!New) return true;
  const TSQLWebApiUser Row = *New;
  SessionsPurgeLocked(&Ctxt);
  std::vector<const TSQLWebApiUser*> Live;
  for (TSQLWebApiUser* U : FUsers.ByLogonNameLocked(Row.LogonName)) {
    if (U->ID == Row.ID || U->PINN != Row.PINN) continue;
    if (U->SessionID != 0) Live.push_back(U);
    if (U->RemoteIP != Row.RemoteIP) continue;
    // This user already has a session from this address: the log-in returns it.
    FUsers.DeleteLocked(Row.ID);
    return true;
  }
  // One account of one provider keeps a bounded number of sessions: the oldest go.
  if (FMaxSessionsPerUser > 0 && Live.size() >= FMaxSessionsPerUser) {
    std::sort(Live.begin(), Live.end(), [](const TSQLWebApiUser* Left, const TSQLWebApiUser* Right) {
      return Left->SessionCreated != Right->SessionCreated ? Left->SessionCreated < Right->SessionCreated
                                                           : Left->ID < Right->ID;
    });
    std::vector<uint32_t> Oldest;
    for (size_t I = 0; I + FMaxSessionsPerUser <= Live.size(); ++I) Oldest.push_back(Live[I]->SessionID);
    LogFmt(TLogLevel::Debug, "==== [%] SESSION LIMIT: Name \"%\" PINN \"%\" has % sessions, % oldest closed",
           Row.RemoteIP, Row.LogonName, Row.PINN, Live.size(), Oldest.size());
    for (uint32_t Sid : Oldest) SessionDeleteLocked(Sid, &Ctxt);
  }
  // The session number is the caller's whole credential: the lines name the row only.
  LogFmt(TLogLevel::Debug, "==== [%] NEW SESSION: ID=% Name \"%\" PINN \"%\" SessionID \"%\"", Row.RemoteIP, Row.ID,
         Row.LogonName, Row.PINN, LogMask);
  return false;
}

void TKWebApiServer::DoSessionClosed(const TRestSession& Session, TRestContext* Ctxt) {
  if (FPASClient)
    if (TKPASConnectionPtr Connection = FPASClient->Connection()) Connection->SessionEnded(Session.User);
  if (TSQLWebApiUser* U = FUsers.FindLocked(Session.User)) {
    const TSQLWebApiUser Row = *U;
    FUsers.DeleteLocked(Row.ID);
    LogFmt(TLogLevel::Debug, "==== [%] DELETE closed SESSION: ID=% Name \"%\" PINN \"%\" SessionID \"%\"",
           Row.RemoteIP, Row.ID, Row.LogonName, Row.PINN, LogMask);
  } else {
    LogFmt(TLogLevel::Debug, "==== [%] DELETE unknown SESSION: ID=% Name \"%\" PINN \"%\" SessionID \"%\"",
           Session.RemoteIP, Session.User, Session.UserName, "", LogMask);
  }
}

void TKWebApiServer::DoAuthenticationFailed(TRestContext& Ctxt) {
  // A refused second session of a log-in. Failed signatures are counted per address
  // instead and written once per window (DoGuardWindowClosed): one line each would let
  // a guessing client flood the log.
  if (Ctxt.MethodName() == "Auth") Log(TLogLevel::Debug, "==== TKWebApiServer.FOnAuthenticationFailed! =======");
}

void TKWebApiServer::DoGuardWindowClosed(const TRestGuardWindow& Window) {
  LogFmt(TLogLevel::Warning,
         "==== TKWebApiServer: [%] % failed signatures, % failed log-ins, % refused (429) within % s", Window.Address,
         Window.FailedSignatures, Window.FailedLogins, Window.Refused, Window.WindowMs / 1000);
}

}  // namespace kweb
