#pragma once
// The REST connection kind: the provider's data live in another instance of this server,
// reached through its Web API over HTTP or HTTPS. The connection knows the other
// instance's base URL and a fixed header block; every request opens its own HTTP
// connection, and every answer becomes a result envelope. Many threads may call one
// connection at once.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pas/KWeb.PAS.h"

namespace kweb {

struct THttpClientAnswer;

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
  // Reads the provider settings row of the pipe and logs in with its Login and Password
  // (see SetActive). Raises TKRestConnException "Pipe #<id> not found" when the pipe has
  // no provider settings row.
  explicit TKRestConnection(int64_t PASPipeID);
  ~TKRestConnection() override;

  bool GetActive() override;
  // True: rebuilds the header block and, when both Login and Password are set, sends the
  // header log-in (HTTP Basic) to "<URL>/Auth"; active when it answered 200. False:
  // empties the header block.
  void SetActive(bool Value) override;
  // A GET (POST) of "<URL>/<QueryText>"; the answer as an envelope, its "Status" the
  // HTTP status. When no HTTP answer arrived: {"Status":503,"Error":why}.
  Json GetQuery(const std::string& QueryText) override;
  Json PostQuery(const std::string& QueryText, const Json& QueryData) override;
  // The body of a 200 answer; empty bytes for any other answer or none.
  RawByteString GetFile(const std::string& QueryText, const std::string& FileName) override;
  Json GetConnectionInfo() override;

  const std::string& URL() const { return FURL; }

  // The status of a request that got no HTTP answer (refused, TLS, time-out).
  static constexpr int NoAnswerStatus = 503;

 private:
  THttpClientAnswer Send(const std::string& Method, const std::string& Url, const std::string& Body) const;
  Json Envelope(const THttpClientAnswer& Answer) const;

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
};

TKPASKind RestConnectionKind();

}  // namespace kweb
