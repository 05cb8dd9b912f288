#pragma once
// One HTTP(S) request per call: its own connection, opened for the call and closed
// after the answer; nothing is kept between calls. Certificate errors are never
// ignored unless a caller says so. Every exchange is bounded by its time-outs and its
// answer by a size.
//
// Trust: every TLS connection trusts the system's certificate store plus, when it
// exists, ssl/ca.crt in TrustFolder (empty: beside the executable), plus CaFile when
// given. The extra files are added to the system's store, never put in its place.
#include <cstddef>
#include <string>

namespace kweb {

struct THttpClientRequest {
  std::string Method = "GET";  // GET or POST (others pass through)
  std::string Url;             // sent as given: nothing is encoded or escaped
  std::string Headers;         // header lines joined by CR LF, none after the last
  std::string Body;            // POST only
  // Connecting (TLS handshake included) may take ConnectTimeoutMs. Once connected, the
  // request may go for SendTimeoutMs and the answer for ReceiveTimeoutMs without a byte
  // moving; a peer that takes the request and never answers fails after the latter.
  // The whole exchange may take no longer than the three together.
  int ConnectTimeoutMs = 60000;
  int SendTimeoutMs = 30000;
  int ReceiveTimeoutMs = 30000;
  // An answer body larger than this is not read further: no answer, TooLarge set.
  size_t MaxBodyBytes = size_t(64) << 20;
  bool IgnoreTlsErrors = false;
  std::string TrustFolder;  // where ssl/ca.crt is looked for; empty: the executable's folder
  std::string CaFile;       // one more trusted certificate authority; empty: none
};

struct THttpClientAnswer {
  int Status = 0;       // 0 when no HTTP answer arrived
  std::string Headers;  // response header lines joined by CR LF
  std::string Body;
  std::string Error;    // why no answer arrived (empty otherwise)
  bool TooLarge = false;  // the body went past MaxBodyBytes (Status 0)
};

THttpClientAnswer HttpClientRequest(const THttpClientRequest& Request);

}  // namespace kweb
