#pragma once
// The REST connection kind: the provider's data live in another instance of this server,
// reached through its Web API over HTTP or HTTPS. The connection knows the other
// instance's base URL and a fixed header block; every request opens its own HTTP
// connection, and every answer becomes a result envelope. Many threads may call one
// connection at once.
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pas/KWeb.PAS.h"

namespace kweb {

struct THttpClientAnswer;
struct THttpClientRequest;

// How long and how much the connection waits for the other instance. The defaults are
// the production values; tests give short ones.
struct TKRestOptions {
  int ConnectTimeoutMs = 60000;
  int SendTimeoutMs = 30000;     // the request may stall this long once connected
  int ReceiveTimeoutMs = 30000;  // the answer may stall this long
  // Larger answers are refused (502). Above the largest bill or picture served.
  size_t MaxAnswerBytes = size_t(64) << 20;
  std::string TrustFolder;  // where ssl/ca.crt is looked for; empty: beside the executable
  // A log-in handed a session of the other side that a log-out is ending waits this long
  // for that log-out to end (it has its own bounds); past it the log-in fails (503).
  int LogoutWaitMs = 30000;
};

class TKRestConnException : public TKPASConnException {
 public:
  using TKPASConnException::TKPASConnException;
};

// A text made safe to stand in a query value or a path segment of a REST path: every
// byte but letters, digits and "-._~@:,;!*'()" is percent-encoded, so "&", "?", "#",
// "/", "+", "%", blanks and non-ASCII bytes reach the other instance as they were (it
// URL-decodes query values and the method path).
std::string RestText(std::string_view Text);

class TKRestConnection : public TKPASConnection {
 public:
  // Reads the provider settings row of the pipe from Settings and logs in with its Login
  // and Password (see SetActive). Raises TKRestConnException "Pipe #<id> not found" when
  // the pipe has no provider settings row (or there is no settings database).
  TKRestConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings, TKRestOptions Options = {});
  ~TKRestConnection() override;

  bool GetActive() override;
  // True: rebuilds the header block and, when both Login and Password are set, sends the
  // header log-in (HTTP Basic) to "<URL>/Auth"; active when it answered 200. False:
  // empties the header block.
  void SetActive(bool Value) override;
  // A GET (POST) of "<URL>/<QueryText>"; the answer as an envelope, its "Status" the
  // HTTP status. No HTTP answer: {"Status":503,"Error":"Нет ответа от сервера
  // провайдера"}. A 200 whose body is not an object with a result, or an answer past
  // the size bound: {"Status":502,...}. The URL and the reason go to the log only.
  Json GetQuery(const std::string& QueryText) override;
  Json PostQuery(const std::string& QueryText, const Json& QueryData) override;
  // The body of a 200 answer; empty bytes for any other answer or none.
  RawByteString GetFile(const std::string& QueryText, const std::string& FileName) override;
  // A file request answered as an envelope: the bytes of a 200 answer, no value for 204,
  // the other side's error for its refusals, 503 for no answer and 502 for an answer
  // that is no file (an HTML error page where HtmlIsFile is false, a body past the bound).
  Json FileQuery(const std::string& QueryText, bool HtmlIsFile);
  Json GetConnectionInfo() override;

  const std::string& URL() const { return FURL; }
  const TKRestOptions& Options() const { return FOptions; }

  // Several sessions of this side may use one session of the other instance: it hands
  // out one per account and caller address, and this side is one address. The other
  // side's session is logged out once, when the last session of this side that uses it
  // logs out; no lock is held across a request to the other side.
  //
  // LogIn sends a log-in (the Auth path of Query) and counts its session until the
  // server says which session of this side it serves (SessionBound): a log-in that hands
  // an existing session of this side its own remote session again counts nothing. A
  // log-in handed a session that a log-out of this side is ending waits for that log-out
  // (at most LogoutWaitMs) and then logs in again.
  Json LogIn(const std::string& Query);
  // Logout sends the log-out (Query) only when no other session of this side uses the
  // session; otherwise it answers the success itself.
  Json Logout(const std::string& Query, const TKUserSessionInfo& SessionInfo);
  void SessionBound(int64_t SessionUserID, uint32_t RemoteSessionID) override;
  void SessionEnded(int64_t SessionUserID) override;
  // The status of a request that got no HTTP answer (refused, TLS, time-out).
  static constexpr int NoAnswerStatus = 503;
  // The status of an answer that cannot be read as the operation's answer.
  static constexpr int BadAnswerStatus = 502;

 private:
  THttpClientRequest Request(const std::string& Method, const std::string& Url, const std::string& Headers,
                             const std::string& Body) const;
  THttpClientAnswer Send(const std::string& Method, const std::string& QueryText, const std::string& Body) const;
  Json Envelope(const std::string& QueryText, const THttpClientAnswer& Answer) const;
  Json Failure(const std::string& QueryText, const THttpClientAnswer& Answer, const std::string& Why) const;

  TKRestOptions FOptions;
  std::string FName;
  std::string FURL;
  std::string FUser;
  std::string FPass;
  // The header block and the state are replaced while other threads send requests:
  // they are read and written under FLock (the requests themselves run without it).
  mutable std::mutex FLock;
  std::string FHead;
  bool FActive = false;
  bool FClient = false;
  // Who uses a session of the other side.
  struct TRemoteUse {
    uint32_t Sessions = 0;  // sessions of this side bound to it
    uint32_t LogIns = 0;    // log-ins not bound to a session of this side (yet)
    bool Closing = false;   // its log-out is under way
  };
  using TRemoteMap = std::map<uint32_t, TRemoteUse>;
  // The other side's sessions in use here, and which of them each session of this side
  // (its user row) uses. Under FSessionLock, held only to read and change them.
  TRemoteMap::iterator Remote(uint32_t RemoteSessionID);
  void DropIfUnused(TRemoteMap::iterator It);
  uint32_t Unbind(int64_t SessionUserID);
  bool Closing(uint32_t RemoteSessionID) const;
  std::mutex FSessionLock;
  std::condition_variable FLogoutEnded;
  TRemoteMap FRemote;
  std::map<int64_t, uint32_t> FBound;
};

TKPASKind RestConnectionKind(const TKRestOptions& Options = {});

}  // namespace kweb
