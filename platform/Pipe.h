#pragma once
// Websocket RPC between two installations of this program. Either side calls the other:
// a client calls the services the server publishes, the server calls back the callback
// objects a client handed over in its calls. Every frame is CBOR, deflated, then sealed
// with AES-256-GCM under SHA-256 of a shared key text; a frame that does not open closes
// the connection, so a peer without the key cannot call anything. Every call waits a
// bounded time for the connection and for its answer, and carries its deadline: the peer
// drops a call that reaches it past that deadline or after its connection has ended.
// Connections are served on a fixed set of threads; a connection may carry several calls
// at once, matched by their ids. The websocket library stays in Pipe.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace kweb {

// A call that was not answered: time-out, connection closed, or the peer's failure.
class EPipeCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TPipeTimeouts {
  int AcquireMs = 10000;    // wait for a turn while the connection carries MaxInFlight calls
  int AnswerMs = 10000;     // wait for the answer; also the deadline the call announces
  // A peer heard of (any frame, ping or pong) less than a period ago is not pinged; one
  // silent for 2 periods gets no new call and is dropped, but only once no call sent to
  // it still waits for its answer: a call is never failed before the deadline it carries.
  int HeartbeatMs = 5000;
  int ConnectMs = 10000;    // client: TCP connect plus websocket upgrade
  int MaxInFlight = 8;      // calls carried at once by one connection, each way
  int Workers = 8;          // threads that run the calls that arrive (client; the server has 4)
  // Server: connections that have proved the key (sent a frame that opens), held at once;
  // one more that proves it is closed. They never compete with the unproved ones below.
  int MaxConnections = 16384;
  int ProofMs = 5000;             // server: from accept to the first frame that opens
  int MaxUnproved = 256;          // server: connections yet to prove the key; the oldest gives way
  int MaxUnprovedPerAddress = 32; // of those from one address (IPv6: one /64); its oldest gives way
};

// TLS of the pipe's TCP connection (the frames are sealed either way).
struct TPipeTls {
  bool Use = false;
  std::string CertFile, KeyFile;  // server: PEM certificate chain and key
  std::string CaFolder;           // client: where ssl/ca.crt is looked for ("": beside the executable)
};

// Frame size limits: until a connection's first frame has opened under the key, only
// small frames are read; after it, frames up to the largest answer (bills, pictures).
inline constexpr size_t PipeFrameMaxBeforeKey = 16 * 1024;
inline constexpr size_t PipeFrameMax = 64u << 20;

// Frame sealing, shared by both sides (exposed for tests). A frame's plain text is the
// size of the message's CBOR (4 bytes, big-endian) and that CBOR as a zlib stream.
std::string PipeKeyOf(const std::string& KeyText);  // 32 bytes
std::string PipeSeal(const std::string& Key, const Json& Message);
// Seals a plain text as it stands (tests build frames of their own with it).
std::string PipeSealPlain(const std::string& Key, std::string_view Plain);
// False, with the reason in Why, for a frame not sealed under the key, or one that would
// inflate past the largest message, by a ratio no real message has, or past what frames
// may hold at once while they are opened.
bool PipeOpen(const std::string& Key, std::string_view Frame, Json& Message, std::string* Why = nullptr);

class TPipeLink;

// One connection as the other side sees it.
class TPipePeer {
 public:
  explicit TPipePeer(std::shared_ptr<TPipeLink> Link) : FLink(std::move(Link)) {}
  // Calls the callback CallbackID that the peer handed over; raises EPipeCallError.
  Json CallCallback(int64_t CallbackID, const std::string& Operation, const Json& Args);
  std::string RemoteIP() const;
  bool Connected() const;
  // The connection has ended and its end is being reported: releases reported now come
  // from a peer that vanished, not from its notice.
  bool Ended() const;
  void Close();

 private:
  std::shared_ptr<TPipeLink> FLink;
};
using TPipePeerPtr = std::shared_ptr<TPipePeer>;

// An incoming call. A callback argument arrives as {"$cb": id, "intf": name}.
struct TPipeCall {
  TPipePeerPtr Peer;         // the caller
  std::string Service;       // server side: the service called
  int64_t CallbackID = 0;    // client side: the callback called
  std::string Operation;
  Json Args;                 // array
};
// Answers the call's result; an exception answers the peer an error.
using TPipeCallHandler = std::function<Json(const TPipeCall& Call)>;
// A client released a callback (notice, or its connection ended).
using TPipeReleaseHandler =
    std::function<void(const TPipePeerPtr& Peer, int64_t CallbackID, const std::string& InterfaceName)>;

class TPipeServer {
 public:
  // Listens on Host:Port (Host "+" or empty: every address, IPv6 and IPv4; Port 0: any
  // free port). Raises when the port cannot be opened or the certificate not loaded.
  TPipeServer(const std::string& Host, uint16_t Port, const std::string& KeyText, TPipeCallHandler OnCall,
              TPipeReleaseHandler OnRelease, TPipeTimeouts Timeouts = {}, const TPipeTls& Tls = {});
  ~TPipeServer();  // closes every connection; releases of their callbacks are reported
  TPipeServer(const TPipeServer&) = delete;
  TPipeServer& operator=(const TPipeServer&) = delete;
  uint16_t Port() const;
  size_t ConnectionCount() const;  // connections held now, proved or not (tests, status)

  struct TImpl;

 private:
  std::unique_ptr<TImpl> FImpl;
};

class TPipeClient {
 public:
  // No connection is opened here.
  TPipeClient(const std::string& Host, const std::string& Port, const std::string& KeyText,
              TPipeCallHandler OnCallback, TPipeTimeouts Timeouts = {}, const TPipeTls& Tls = {});
  ~TPipeClient();
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;

  // Connects and upgrades: "" on success, else the error text.
  std::string Upgrade();
  // Calls a service of the server; reconnects first when the connection was lost.
  // Raises EPipeCallError.
  Json Call(const std::string& Service, const std::string& Operation, const Json& Args);
  // Asks the server's time; false when not answered, and false when the connection was
  // found lost (it is then opened again for the next call).
  bool TimeSync();
  // A new callback argument for a call, and its release notice.
  Json NewCallback(const std::string& InterfaceName, int64_t* ID = nullptr);
  void ReleaseCallback(int64_t CallbackID, const std::string& InterfaceName);
  bool Connected() const;
  void Close();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kweb
