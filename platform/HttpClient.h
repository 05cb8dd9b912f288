#pragma once
// One HTTP(S) request per call: its own connection, opened for the call and closed
// after the answer; nothing is kept between calls. Certificate errors are never
// ignored unless a caller says so. Every exchange is bounded by its time-outs.
#include <string>

namespace kweb {

struct THttpClientRequest {
  std::string Method = "GET";  // GET or POST (others pass through)
  std::string Url;             // sent as given: nothing is encoded or escaped
  std::string Headers;         // header lines joined by CR LF, none after the last
  std::string Body;            // POST only
  int ConnectTimeoutMs = 60000;
  int SendTimeoutMs = 30000;
  int ReceiveTimeoutMs = 30000;
  bool IgnoreTlsErrors = false;
  std::string CaFile;  // extra trusted certificate authority (tests); empty: the system's
};

struct THttpClientAnswer {
  int Status = 0;       // 0 when no HTTP answer arrived
  std::string Headers;  // response header lines joined by CR LF
  std::string Body;
  std::string Error;    // why no answer arrived (empty otherwise)
};

THttpClientAnswer HttpClientRequest(const THttpClientRequest& Request);

}  // namespace kweb
