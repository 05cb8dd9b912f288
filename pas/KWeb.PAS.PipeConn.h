#pragma once
// The pipe kind on a central installation: instead of a database, a websocket endpoint on
// which providers' own installations register themselves (with their company data and a
// callback) and are then called back for every Web API request that names them. The
// registry of those providers lives in memory only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "pas/KWeb.PAS.h"

namespace kweb {

class TPipeServer;
class TPipePeer;

class EPipeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A provider that answers nothing must not hold every Web API thread: at most this many
// requests wait on one provider at once (the calls its connection carries and as many
// waiting for a turn); the next ones are answered 503 at once with MsgProviderBusy.
inline constexpr int PipeCallersPerProvider = 16;
inline constexpr const char* MsgProviderBusy =
    "Провайдер {%} не успевает отвечать: слишком много запросов ждут его ответа";

// A call refused before it was sent: the provider already has PipeCallersPerProvider
// requests waiting on it.
class EPipeProviderBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shared key text of both sides of the pipe.
inline constexpr const char* PipeEncryptionKey = "{A7C21D04-9E3B-4F58-B6D0-1C8E27F4A93D}";

// One registered provider (table "Providers").
struct TSQLProviders {
  int64_t RowID = 0;
  uint64_t Intf = 0;  // address of its callback; the counted reference is in FConnectedProviders
  std::string PINN;
  std::string INN;
  std::string KPP;
  std::string Name;
  std::string FullName;
  std::string RemoteIP;
  std::string OsVersion;
  std::string WebVersion;
  bool IsDemo = false;
};

// The registry and the IPipeServer service of one pipe connection.
class TKPipeServer : public IPipeServer {
 public:
  TKPipeServer();
  ~TKPipeServer() override;

  void CallbackReleased(const std::shared_ptr<IPipeClient>& Callback, const std::string& InterfaceName) override;
  // The provider's connection ended without a release notice (killed, network cut): its
  // row stays, so that requests for it answer that it does not answer, until it
  // registers again or VanishedGraceMs passes.
  void CallbackVanished(const std::shared_ptr<IPipeClient>& Callback);
  static std::atomic<int>& VanishedGraceMs();
  Json RegisterProvider(const Json& ProviderInfo, const std::shared_ptr<IPipeClient>& Callback) override;
  std::string CheckPipeConnection(const std::string& EchoMessage) override;

  // Registers on behalf of the request from RemoteIP (the address stored and logged).
  Json RegisterProviderFrom(const std::string& RemoteIP, const Json& ProviderInfo,
                            const std::shared_ptr<IPipeClient>& Callback);

  std::shared_ptr<IPipeClient> GetProviderInterface(const std::string& PINN);
  void DeleteProviderInterface(const std::shared_ptr<IPipeClient>& PipeIntf);

 private:
  // Stores a checked row (a row of the same key replaced); answers the success message.
  std::string StoreProvider(TSQLProviders Row, const std::shared_ptr<IPipeClient>& Callback);
  void DeleteLocked(uint64_t Address);
  void EraseRowLocked(int64_t RowID);
  void PurgeVanishedLocked();

 public:

  // Registry reads (copies, taken under the registry's lock).
  int64_t ProvidersCount();
  std::vector<TSQLProviders> ProviderRows();

 private:
  // Service operations run one at a time; the registry lock guards the rows and the
  // counted references against the Web API threads' lookups.
  std::recursive_mutex FExecLock;
  std::mutex FRegistryLock;
  // The counted references, by callback address; the rows by RowID (the order they
  // are listed in), found by key and by callback: a lookup costs the same with ten
  // thousand providers as with one.
  std::unordered_map<uint64_t, std::shared_ptr<IPipeClient>> FConnectedProviders;
  std::map<int64_t, TSQLProviders> FRows;
  std::unordered_map<std::string, int64_t> FByPINN;
  std::unordered_map<uint64_t, int64_t> FByIntf;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> FVanished;  // by callback address
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> FVanishedOrder;  // oldest first
  int64_t FNextRowID = 0;
  std::string FRemoteIP;
};

class TKPipeConnection : public TKPASConnection {
 public:
  // Reads the provider settings row of the pipe from Settings and listens on its Port,
  // every address, with TLS from ssl/<port>.crt and ssl/<port>.key beside the executable
  // when the row's SSL is set. A call to a provider waits at most AcquireTimeoutMs for
  // a turn on the provider's connection and AnswerTimeoutMs for the answer. Raises EPipeException
  // "Pipe #<id> not found" without a row (or without a settings database), and what the
  // endpoint raises (a port in use).
  TKPipeConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings,
                   int AcquireTimeoutMs = PipeCallbackTimeoutMs, int AnswerTimeoutMs = PipeCallbackTimeoutMs);
  ~TKPipeConnection() override;

  Json GetConnectionInfo() override;

  TKPipeServer* PipeServer() const { return FPipeServer.get(); }
  uint16_t ListeningPort() const;

 private:
  void HandleRelease(const std::shared_ptr<TPipePeer>& Peer, int64_t CallbackID, const std::string& Intf);

  std::string FPort;
  std::shared_ptr<TKPipeServer> FPipeServer;
  std::unique_ptr<TPipeServer> FHttpServer;
  // The proxy object of each callback a connected provider handed over.
  std::mutex FProxyLock;
  std::map<std::pair<const TPipePeer*, int64_t>, std::shared_ptr<IPipeClient>> FProxies;
};

TKPASKind PipeConnectionKind();

}  // namespace kweb
