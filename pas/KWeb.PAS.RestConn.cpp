#include "pas/KWeb.PAS.RestConn.h"

#include <optional>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.REST.h"
#include "platform/Format.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

namespace kweb {

namespace {

constexpr int ConnectTimeoutMs = 60000;
constexpr int SendTimeoutMs = 30000;
constexpr int ReceiveTimeoutMs = 30000;

constexpr const char* JsonHead = "Content-Type: application/json; charset=UTF-8\r\nAccept: application/json";
constexpr const char* MsgNoAnswer = "Нет ответа от сервера %: %";

// The value of the first "Set-Cookie: " line of a header block (blanks before the name
// allowed, case ignored); empty when there is none.
std::string SetCookieValue(const std::string& Headers) {
  static constexpr std::string_view Name = "Set-Cookie: ";
  size_t Start = 0;
  while (Start <= Headers.size()) {
    size_t End = Headers.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = Headers.size();
    std::string_view Line(Headers.data() + Start, End - Start);
    while (!Line.empty() && (Line.front() == ' ' || Line.front() == '\t')) Line.remove_prefix(1);
    if (Line.size() >= Name.size() && SameTextA(Line.substr(0, Name.size()), Name))
      return std::string(Line.substr(Name.size()));
    Start = End + 1;
  }
  return {};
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

TKRestConnection::TKRestConnection(int64_t PASPipeID) : TKPASConnection(PASPipeID) {
  std::optional<TSQLPASettings> Row = ReadPASettings(PASPipeID);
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
    THttpClientRequest R;
    R.Method = "GET";
    R.Url = FURL + "/Auth";
    R.Headers = Head;
    R.ConnectTimeoutMs = ConnectTimeoutMs;
    R.SendTimeoutMs = SendTimeoutMs;
    R.ReceiveTimeoutMs = ReceiveTimeoutMs;
    THttpClientAnswer A = HttpClientRequest(R);
    if (A.Status == 200) {
      std::string Cookie = SetCookieValue(A.Headers);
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

THttpClientAnswer TKRestConnection::Send(const std::string& Method, const std::string& Url,
                                         const std::string& Body) const {
  THttpClientRequest R;
  R.Method = Method;
  R.Url = Url;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    R.Headers = FHead;
  }
  R.Body = Body;
  R.ConnectTimeoutMs = ConnectTimeoutMs;
  R.SendTimeoutMs = SendTimeoutMs;
  R.ReceiveTimeoutMs = ReceiveTimeoutMs;
  R.IgnoreTlsErrors = false;
  return HttpClientRequest(R);
}

Json TKRestConnection::Envelope(const THttpClientAnswer& A) const {
  Json E = Json::object();
  if (A.Status == 0) {
    // No answer is never mistaken for one: a failure status and the reason.
    E["Status"] = NoAnswerStatus;
    E["Error"] = Fmt(MsgNoAnswer, FURL, A.Error);
    return E;
  }
  E["Status"] = A.Status;
  if (A.Body.empty()) {
    E["Error"] = nullptr;
    return E;
  }
  std::optional<Json> Doc = JsonParse(A.Body);
  if (Doc && Doc->is_object()) {
    if (const Json* R = JsonFind(*Doc, "Result")) {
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
  E["Error"] = A.Body;
  return E;
}

Json TKRestConnection::GetQuery(const std::string& QueryText) {
  return Envelope(Send("GET", FURL + "/" + QueryText, {}));
}

Json TKRestConnection::PostQuery(const std::string& QueryText, const Json& QueryData) {
  std::string Body;
  if (JsonIsBytes(QueryData))
    Body = JsonBytes(QueryData);
  else if (QueryData.is_string())
    Body = QueryData.get<std::string>();
  else if (!QueryData.is_null() && !QueryData.is_discarded())
    Body = JsonDump(QueryData);
  return Envelope(Send("POST", FURL + "/" + QueryText, Body));
}

RawByteString TKRestConnection::GetFile(const std::string& QueryText, const std::string&) {
  THttpClientAnswer A = Send("GET", FURL + "/" + QueryText, {});
  if (A.Status != 200) return {};
  return std::move(A.Body);
}

Json TKRestConnection::GetConnectionInfo() {
  return Json{{"Name", FName}, {"Type", "Rest connection"}, {"Driver", "http"}};
}

TKPASKind RestConnectionKind() {
  TKPASKind K;
  K.CreateConnection = [](int64_t PipeID) { return std::make_shared<TKRestConnection>(PipeID); };
  AddRestTables(K);
  return K;
}

}  // namespace kweb
