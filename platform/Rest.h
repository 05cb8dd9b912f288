#pragma once
// A small REST server: a model root, method-based
// services reached as "<root>/<Method>/<path>?<query>", a request context to read the
// request and answer it, sessions named by the query parameter session_signature,
// methods open without a session, a log-in scheme on "<root>/Auth", the 307 redirect
// of the bare root, and its answer forms (error, result, text, file).
//
// Guessing is throttled per caller address (platform/RestGuard.h): a throttled address's
// signed requests and log-ins are answered 429 with Retry-After. A body nested deeper
// than JsonMaxDepth is refused with 400 before any method sees it.
//
// No Beast or Asio here: the HTTP server (platform/Http.h) calls TRestServer::Request,
// and tests may call it directly with any caller address.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Http.h"
#include "platform/Json.h"
#include "platform/RestGuard.h"
#include "platform/Text.h"  // UrlDecode

namespace kweb {

class ERestException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* JsonContentType = "application/json; charset=UTF-8";
inline constexpr const char* HtmlContentType = "text/html; charset=UTF-8";
inline constexpr const char* TextContentType = "text/plain; charset=UTF-8";
inline constexpr const char* BinaryContentType = "application/octet-stream";

// The model of a REST server: the root that every URL of the server begins with
// ("pipeapi/v1" serves "/pipeapi/v1/Status"). An empty root serves "/Status".
struct TRestModel {
  std::string Root;
};
// Raises ERestException for a root a URL cannot carry: only letters, digits and
// "_-./", no "/" at either end, no empty part between two "/".
void RestCheckRoot(const std::string& Root);

// Content type by the file name's extension (case ignored); empty when unknown.
std::string ContentTypeFromFileName(std::string_view FileName);
// Content type recognised from the first bytes (pictures, PDF, archives, media, office
// files, fonts); empty when none is recognised.
std::string ContentTypeFromBuffer(std::string_view Bytes);

// The error form: lines joined by CR LF, no line break after the last:
//   {  /  "errorCode":<Code>,  /  "errorText":"<Message>"  /  }
// A Message that begins with "{" and ends with "}" is written unchanged under "error"
// instead; an empty one becomes the reason phrase of Code.
std::string RestErrorBody(int64_t Code, std::string_view Message);
// The HTTP status an answer code travels with: the code itself when it is a final
// status (200-599), else 400 (the body keeps the code).
int RestHttpStatus(int64_t Code);

// A live session. Its number is the whole credential: drawn from the system's
// cryptographic random source, never 0, unique among live sessions.
struct TRestSession {
  uint32_t ID = 0;
  int64_t User = 0;          // row ID of the session's user
  std::string UserName;      // that user's logon name
  std::string RemoteIP;      // caller address at log-in
  int64_t LastAccessMs = 0;  // server clock at the last request of the session
};

class TRestServer;

// One request and its answer.
class TRestContext {
 public:
  TRestContext(TRestServer& Server, const THttpRequest& Request, THttpResponse& Response);
  TRestContext(const TRestContext&) = delete;
  TRestContext& operator=(const TRestContext&) = delete;

  TRestServer& Server() const { return FServer; }
  const THttpRequest& Request() const { return FRequest; }

  // --- request
  const std::string& Method() const { return FRequest.Method; }  // HTTP verb, "GET"
  // The URL without its leading "/": "pipeapi/v1/Html/a?x=1".
  const std::string& Uri() const { return FUri; }
  // The same less the session_signature parameter (a "?" left alone goes too).
  std::string UriWithoutSignature() const;
  // Published method name as registered ("Status"), "Auth" for the log-in.
  const std::string& MethodName() const { return FMethodName; }
  // The URI part after "<Method>/" up to the query, as received.
  const std::string& MethodPath() const { return FMethodPath; }
  std::string MethodPathDecoded() const { return UrlDecode(FMethodPath); }
  // The raw query text, without "?".
  const std::string& Query() const { return FQuery; }
  bool HasQuery() const { return FHasQuery; }
  // Query parameter by name (ASCII case ignored), URL-decoded, the first one winning;
  // empty text when absent.
  std::string Input(std::string_view Name) const;
  bool HasInput(std::string_view Name) const;
  const std::string& Body() const { return FRequest.Body; }
  // The caller's address as the socket gives it ("127.0.0.1", "::1").
  const std::string& RemoteIP() const { return FRequest.RemoteIP; }
  std::string Header(std::string_view Name) const { return FRequest.Header(Name); }
  // Session of the request (session_signature naming a live session); 0 without.
  uint32_t Session() const { return FSession.ID; }
  int64_t SessionUser() const { return FSession.User; }
  const std::string& SessionUserName() const { return FSession.UserName; }

  // --- answers (the last one given wins)
  // Body with a status and its content type.
  void Returns(std::string Body, int64_t Status = 200, std::string ContentType = JsonContentType);
  // {"result":<Value>} (null for a null value), status 200, JSON content type.
  void Results(const Json& Value);
  // The error form (RestErrorBody) with Code; the HTTP status is RestHttpStatus(Code).
  void Error(std::string_view Message, int64_t Code = 400);
  // Bytes as they are, with ContentType, or the type sniffed from the bytes
  // ("application/octet-stream" when none) when ContentType is empty.
  void ReturnBlob(std::string Bytes, std::string ContentType = {}, int64_t Status = 200);
  // A file's content with the type of its extension (sniffed when the extension is
  // unknown); the error form 404 when there is no such regular file. The file is read
  // as the answer is written out (Response().File), never whole into memory.
  void ReturnFile(const std::string& FileName);
  void Redirect(const std::string& Location, int64_t Status = 307);
  void SetHeader(std::string_view Name, std::string Value) { FResponse.SetHeader(Name, std::move(Value)); }

  bool Answered() const { return FAnswered; }
  int Status() const { return FResponse.Status; }
  const std::string& AnswerBody() const { return FResponse.Body; }
  const THttpResponse& Response() const { return FResponse; }
  // Drops what was answered so far (the 500 form of an escaped error).
  void ResetAnswer();

 private:
  friend class TRestServer;
  void ParseQuery();
  TRestServer& FServer;
  const THttpRequest& FRequest;
  THttpResponse& FResponse;
  std::string FUri;
  std::string FMethodName;
  std::string FMethodPath;
  std::string FQuery;
  bool FHasQuery = false;
  std::vector<std::pair<std::string, std::string>> FInputs;
  TRestSession FSession;
  bool FAnswered = false;
};

using TRestMethod = std::function<void(TRestContext& Ctxt)>;

// The log-in scheme of a server, answering "<root>/Auth".
class TRestAuthentication {
 public:
  virtual ~TRestAuthentication() = default;
  // Answers the request; true when it answered with a session. A scheme that returns
  // without an answer leaves the server's 403.
  virtual bool Auth(TRestContext& Ctxt) = 0;
};

class TRestServer {
 public:
  // Raises ERestException when the model's root is refused (RestCheckRoot).
  explicit TRestServer(const TRestModel& Model);
  virtual ~TRestServer();
  TRestServer(const TRestServer&) = delete;
  TRestServer& operator=(const TRestServer&) = delete;

  const std::string& Root() const { return FRoot; }

  // A GET of exactly the root (no query, no body) is answered 307 with this Location
  // when it is not empty.
  std::string RootRedirectGet;

  // Publishes a method as "<root>/<Name>"; names are matched without regard to case.
  void ServiceMethodRegister(const std::string& Name, TRestMethod Method);
  // Opens a published method to calls without a session.
  void ServiceMethodByPassAuthentication(const std::string& Name);
  void AuthenticationRegister(std::unique_ptr<TRestAuthentication> Scheme);

  // The road of one request: root, method, session, call, answer. Never raises.
  void Request(const THttpRequest& Request, THttpResponse& Response);

  // --- sessions
  // Time-out of a session without a request (the user group's time-out).
  void SetSessionTimeOutMs(int64_t Ms) { FSessionTimeOutMs = Ms; }
  int64_t SessionTimeOutMs() const { return FSessionTimeOutMs; }
  // Monotonic milliseconds the expiry runs on (tests give their own clock).
  void SetClock(std::function<int64_t()> NowMs);
  int64_t NowMs() const { return FClock(); }

  // The session lock: held for session lookups, creation, deletion, and by the owner
  // for data kept beside the sessions. Events run with it held.
  std::mutex& SessionLock() { return FSessionLock; }
  // With SessionLock held. Closes every expired session (OnSessionClosed for each).
  void SessionsPurgeLocked(TRestContext* Ctxt);
  // With SessionLock held. Creates a session for the user row; OnSessionCreate may
  // refuse it (then OnAuthenticationFailed runs); answers the number, 0 when refused.
  uint32_t SessionCreateLocked(int64_t User, const std::string& UserName, const std::string& RemoteIP,
                               TRestContext& Ctxt);
  // With SessionLock held. Closes a session (OnSessionClosed); false when unknown.
  bool SessionDeleteLocked(uint32_t ID, TRestContext* Ctxt);
  // With SessionLock held. Nullptr when there is no such live session.
  TRestSession* SessionFindLocked(uint32_t ID);
  size_t SessionCountLocked() const { return FSessions.size(); }

  // --- guessing throttle
  void SetGuardOptions(const TRestGuardOptions& Options);
  // When the caller's address is throttled: answers 429 with Retry-After and true.
  bool GuardRefused(TRestContext& Ctxt);
  // A log-in (or another check of a name and password) of the caller failed.
  void GuardFailedLogin(const TRestContext& Ctxt);
  // Whether a check's answer refused the pair (4xx but 429): a provider that failed (5xx)
  // tells nothing of the caller, and counting it would lock out honest callers after an
  // outage.
  static bool LoginRefused(int Status) { return Status >= 400 && Status < 500 && Status != 429; }
  // Called once per address and window that had failures, when the window has passed
  // (a timer thread of the server wakes at its end, requests look too) or when it closed
  // early to make room for another address; not under SessionLock.
  std::function<void(const TRestGuardWindow& Window)> OnGuardWindowClosed;
  // Stops the timer and closes every window now (OnGuardWindowClosed for those with
  // failures). An owner that set OnGuardWindowClosed calls it before it goes.
  void GuardFlush();

  // Events, all called with SessionLock held.
  std::function<bool(const TRestSession& Session, TRestContext& Ctxt)> OnSessionCreate;  // true refuses
  std::function<void(const TRestSession& Session, TRestContext* Ctxt)> OnSessionClosed;
  std::function<void(TRestContext& Ctxt)> OnAuthenticationFailed;

 private:
  struct TMethod {
    std::string Name;
    TRestMethod Call;
    bool ByPassAuth = false;
  };
  TMethod* FindMethod(std::string_view Name);
  void Route(TRestContext& Ctxt, const std::string& Path);
  enum class TLookup { Found, Closed, Unknown };
  TLookup LookupSession(TRestContext& Ctxt);
  // Sessions that ended lately (expired, deleted), remembered so that their clients'
  // next requests are not taken for guesses; the oldest are forgotten first.
  static constexpr size_t MaxClosedRemembered = 65536;
  void NoteClosedLocked(uint32_t ID);
  std::unordered_set<uint32_t> FClosed;
  std::deque<uint32_t> FClosedOrder;
  uint32_t NewSessionID();
  std::string FRoot;
  std::vector<TMethod> FMethods;
  std::unique_ptr<TRestAuthentication> FAuthentication;
  std::mutex FSessionLock;
  std::map<uint32_t, TRestSession> FSessions;
  int64_t FSessionTimeOutMs = 20 * 60 * 1000;
  std::function<int64_t()> FClock;
  TRestGuard FGuard;  // after FClock, which it reads
};

}  // namespace kweb
