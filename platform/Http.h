#pragma once
// The HTTP/HTTPS server of one Web channel: listens on every interface on one port,
// runs its requests on a fixed set of worker threads (no thread per request or per
// connection), keeps connections alive, and bounds what a client may send and how long
// it may take. Every request of one connection is handled in turn.
//
// Each worker thread runs an event loop of its own and keeps the connections handed to
// it at accept time: a request is read, handled and answered on that thread without a
// hand-over. The handler may block (a provider call); when one has kept its worker for
// a moment, a spare thread takes over that worker's loop until the handler returns, so
// a waiting handler never holds up the other connections of its worker.
//
// Refused at once, the connection then closed: a method the server does not serve
// (501), an HTTP/1.1 request without exactly one Host (400), a Transfer-Encoding whose
// final coding is not chunked or that comes with a Content-Length (400) or that holds
// another coding (501), an Expect other than 100-continue (417), headers or bodies over
// their limits (431, 413), a body announced beyond what the total of bodies buffered at
// once has left, or a chunked body that grows past it (503). A body counts in the memory
// set aside for it: its announced length, reserved once when it starts, or for a chunked
// body its buffer, grown in fixed steps. Connections beyond the limit are closed as
// soon as they are accepted.
//
// Answers count against a total of their own while they are written out; a large
// answer that does not fit is replaced by 503. A file answer is read from disk as it is
// written, so it holds no more than a small buffer.
//
// The caller's address comes from the socket only (an IPv4 client on the dual-stack
// socket is written as dotted IPv4); no header sent by the client is trusted for it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kweb {

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct THttpRequest {
  std::string Method;     // "GET", "POST", ... as sent
  std::string Url;        // the request target as sent: "/root/Status?PINN=1"
  THttpHeaders Headers;   // in the order sent
  std::string Body;
  std::string RemoteIP;   // the peer of the socket: "127.0.0.1", "::1", "10.0.0.5"
  bool Secure = false;    // came over TLS

  // First header of that name (ASCII case ignored); empty when absent.
  std::string Header(std::string_view Name) const;
  bool HasHeader(std::string_view Name) const;
};

// An open regular file whose content is an answer's body.
class THttpFile {
 public:
  THttpFile(int Fd, uint64_t Size) : FFd(Fd), FSize(Size) {}
  ~THttpFile();
  THttpFile(const THttpFile&) = delete;
  THttpFile& operator=(const THttpFile&) = delete;
  uint64_t Size() const { return FSize; }
  // Up to N bytes from the start (for recognising the content).
  std::string Head(size_t N) const;
  // Hands the descriptor over (the caller closes it); -1 when already taken.
  int Release();

 private:
  int FFd;
  uint64_t FSize;
};

// Opens a regular file for reading; nullptr when there is none or it cannot be opened.
std::shared_ptr<THttpFile> HttpOpenFile(const std::string& FileName);

struct THttpResponse {
  int Status = 200;
  THttpHeaders Headers;   // "Content-Type", "Location", ...
  std::string Body;
  // When set, the body is this file's content, read as it is written out; Body is unused.
  std::shared_ptr<THttpFile> File;

  void SetHeader(std::string_view Name, std::string Value);
  std::string Header(std::string_view Name) const;
};

using THttpHandler = std::function<void(const THttpRequest&, THttpResponse&)>;

struct THttpServerOptions {
  std::string Port;                   // decimal text, 1..65535
  bool Https = false;
  std::string CertFile;               // HTTPS: PEM certificate (chain)
  std::string KeyFile;                // HTTPS: PEM private key
  int Threads = 32;                   // worker threads
  int SpareThreads = 32;              // at most this many take over waiting workers' loops
  size_t MaxHeaderBytes = 16 * 1024;  // request line and headers
  size_t MaxBodyBytes = 8 * 1024 * 1024;
  size_t MaxBufferedBodyBytes = 128 * 1024 * 1024;  // all request bodies held at once
  size_t MaxBufferedAnswerBytes = 128 * 1024 * 1024;  // all answers held while written out
  size_t AlwaysSentAnswerBytes = 64 * 1024;  // an answer up to this size is never refused for the total
  size_t MaxConnections = 4096;       // open connections; more are closed at accept
  int HeaderTimeoutMs = 30000;        // idle keep-alive wait plus reading the headers
  int BodyTimeoutMs = 60000;          // reading the body
  int WriteTimeoutMs = 60000;         // writing the answer
  int HandshakeTimeoutMs = 15000;     // TLS handshake
};

class EHttpServerException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class THttpServer {
 public:
  // Opens the port, builds every worker's event loop and starts the workers. Raises
  // EHttpServerException when the port text is not a port, the port cannot be opened,
  // (HTTPS) the certificate or key cannot be loaded, or the limit of open files leaves
  // too few descriptors for the loops; nothing is left running then.
  THttpServer(const THttpServerOptions& Options, THttpHandler Handler);
  // Stops listening, closes every connection and joins the workers (a handler that is
  // running finishes first).
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  uint16_t Port() const;
  bool Https() const;
  // Bytes set aside for request bodies now (reserved, not yet answered).
  size_t BufferedBodyBytes() const;
  // Bytes of answers held in memory now (not yet written out).
  size_t BufferedAnswerBytes() const;

  struct TImpl;  // opaque: Beast and Asio stay in Http.cpp

 private:
  std::unique_ptr<TImpl> FImpl;
};

// Standard reason phrase of an HTTP status ("Not Found"); for a code without one, the
// phrase of its class ("Bad Request" for 4xx, ...).
std::string_view HttpReasonPhrase(int Status);

}  // namespace kweb
