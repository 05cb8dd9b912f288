#pragma once
// The provider side of the pipe: a channel of role webPipeConnection keeps this
// installation's provider registered with a central installation from one worker
// thread, and answers the central side's forwarded calls on its callback object from the
// local provider facade.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.Classes.h"
#include "pas/KWeb.PAS.h"

namespace kweb {

class TPipeClient;
struct TPipeTimeouts;

class TKPipeProvider {
 public:
  using TCreatePAS = std::function<std::shared_ptr<IPAS>(const TSQLPASettings& Row)>;
  // Reads the pipe's Web and provider settings rows from the context's settings
  // database, builds the local facade with the context and starts the worker thread.
  // Raises EPipeException "TSQLWebSettings Error for Pipe #<id> " or "TSQLPASettings
  // Error for Pipe #<id> " when a row (or the settings database) is missing.
  TKPipeProvider(const TKPASContext& Context, int64_t PipeID, TCreatePAS CreatePAS = {});
  // Stops the worker thread and waits for it, then closes the connection.
  ~TKPipeProvider();
  TKPipeProvider(const TKPipeProvider&) = delete;
  TKPipeProvider& operator=(const TKPipeProvider&) = delete;

  const std::shared_ptr<IPAS>& PASClient() const { return FPASClient; }
  const std::string& PipeName() const { return FPipeName; }
  int32_t WebsocketTimeout() const { return FWebsocketTimeout; }
  // Whether the latest registration was accepted and still holds (tests, status).
  bool Online() const { return FOnline.load(); }

  // Seconds between attempts for a SessionTimeOut: the value when above 20, else 20.
  static int32_t WebsocketTimeoutOf(int32_t SessionTimeOut);
  // IsRegistered: an object whose "Status" reads as the integer 200.
  static bool IsRegistered(const Json& Answer);

  class TKPipeThread;

 private:
  friend class TKPipeThread;
  Json Dispatch(int64_t CallbackID, const std::string& Operation, const Json& Args);
  void Free();

  std::unique_ptr<TKPipeThread> FPipeThread;
  int64_t FPipeID = 0;
  std::string FPipeName;
  int32_t FWebsocketTimeout = 20;
  std::shared_ptr<IPAS> FPASClient;
  std::unique_ptr<TPipeClient> FClient;
  std::atomic<bool> FOnline{false};
  std::mutex FCallbacksLock;
  std::map<int64_t, std::shared_ptr<IPipeClient>> FCallbacks;
};

// The callback handed to the central side: each operation reads a pipe query message and
// answers from the local facade.
class TKClientPipe : public IPipeClient {
 public:
  TKClientPipe(std::shared_ptr<IPAS> PAS, std::string PipeName) : FPAS(std::move(PAS)), FPipeName(std::move(PipeName)) {}
  Json Status(const std::string& QueryText) override;
  Json Security(const std::string& QueryText) override;
  Json Providers(const std::string& QueryText) override;
  Json Dinova(const std::string& QueryText) override;
  RawByteString DinovaFile(const std::string& QueryText) override;
  Json Products(const std::string& QueryText) override;
  Json Clients(const std::string& QueryText) override;
  Json Contacts(const std::string& QueryText) override;

 private:
  std::shared_ptr<IPAS> FPAS;
  std::string FPipeName;
};

}  // namespace kweb
