#pragma once
// The pipe line: one channel per enabled pipe of the settings database. A channel is a
// Web API host (Web API server, its model and its HTTP server) or a provider-side pipe
// client, chosen by the Connection of the pipe's Web settings row. Also the log-in
// scheme of the Web API hosts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "platform/Rest.h"
#include "server/KWeb.Server.WebApi.h"

namespace kweb {

class TKPipeProvider;

// What tests may change; the defaults are the program's. The context part goes to every
// channel's facade: the settings database with the pipes and their rows (none: no
// channel) and the history file, both opened by the program block, and the pipe kind's
// call time-outs.
struct TKPipeLineOptions : TKPASContext {
  // Folder holding "www" and "ssl" ("ssl/<port>.crt", "ssl/<port>.key");
  // empty: beside the executable.
  std::string Folder;
  // Builds a channel's facade from its provider settings row; empty: TPASFactory.
  std::function<std::shared_ptr<IPAS>(const TSQLPASettings& Row)> CreatePAS;
  // Limits and time-outs of the HTTP servers (Port, Https, CertFile and KeyFile are
  // the channel's own).
  THttpServerOptions Http;

  // Options that name only the settings database.
  static TKPipeLineOptions On(std::shared_ptr<TOrmServer> Settings) {
    TKPipeLineOptions O;
    O.Settings = std::move(Settings);
    return O;
  }
};

// The log-in of a Web API host on "<root>/Auth": the provider checks the user's name
// and password; a session and a session-user row follow.
class TSQLRestServerAuthenticationPipe : public TRestAuthentication {
 public:
  explicit TSQLRestServerAuthenticationPipe(TKWebApiServer& Server) : FServer(Server) {}
  bool Auth(TRestContext& Ctxt) override;

 private:
  // HTTP Basic credentials equal to the channel's supervisor pair.
  bool SupervisorCredentials(const TRestContext& Ctxt) const;
  // The provider's user object for the pair, or nullopt with the refusal answered.
  std::optional<Json> AskProvider(TRestContext& Ctxt, const std::string& UserName, const std::string& Password,
                                  const std::string& PINN);
  // The session-user row of an accepted log-in; the provider's session number moves
  // from User into the row.
  static TSQLWebApiUser UserRow(Json& User, const std::string& UserName, const std::string& Password,
                                const std::string& PINN, const std::string& RemoteIP);
  // Opens a session for Row, or hands out the live one of the same user, PINN and
  // address; answers the user with its session.
  bool OpenSession(TRestContext& Ctxt, TSQLWebApiUser Row, Json& User);
  TKWebApiServer& FServer;
};

class TKPipeChannel {
 public:
  // Builds the channel of one pipe. Raises what a part raises (a port that cannot be
  // opened, a missing certificate, a refused root, a facade that cannot be set up),
  // after freeing what was built.
  explicit TKPipeChannel(int64_t PipeID, const TKPipeLineOptions& Options = {});
  ~TKPipeChannel();
  TKPipeChannel(const TKPipeChannel&) = delete;
  TKPipeChannel& operator=(const TKPipeChannel&) = delete;

  int64_t PipeID() const { return FPipeID; }

  // Sets up a Web API server as a channel does: the session time-out of its users
  // (minutes; 20 when not positive), the log-in scheme, the methods open without a
  // session.
  static void SetupWebApiServer(TKWebApiServer& Server, int32_t SessionTimeOutMinutes);

  // Web API host only (nullptr otherwise).
  THttpServer* WebApiHttpServer() const { return FWebApiHttpServer.get(); }
  TKWebApiServer* WebApiServer() const { return FWebApiServer.get(); }
  TRestModel* WebApiServerModel() const { return FWebApiServerModel.get(); }
  // Provider-side pipe client only (nullptr otherwise).
  TKPipeProvider* PipeClient() const { return FPipeClient.get(); }

 private:
  void Free();
  int64_t FPipeID;
  std::unique_ptr<THttpServer> FWebApiHttpServer;
  std::unique_ptr<TKWebApiServer> FWebApiServer;
  std::unique_ptr<TRestModel> FWebApiServerModel;
  std::unique_ptr<TKPipeProvider> FPipeClient;
};

class TKPipeLine {
 public:
  // Builds and starts every enabled channel. Raises what a channel raises, after freeing
  // what was built.
  explicit TKPipeLine(const TKPipeLineOptions& Options);
  ~TKPipeLine();
  TKPipeLine(const TKPipeLine&) = delete;
  TKPipeLine& operator=(const TKPipeLine&) = delete;

  const std::vector<std::unique_ptr<TKPipeChannel>>& Pipes() const { return FPipes; }

 private:
  void Free();
  std::vector<std::unique_ptr<TKPipeChannel>> FPipes;
};

}  // namespace kweb
