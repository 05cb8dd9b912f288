#pragma once
// A provider stand-in, a settings file in a temporary folder, a log to read back, and
// small helpers to call a server in process.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.Classes.h"
#include "pas/KWeb.PAS.h"
#include "platform/Http.h"
#include "platform/Rest.h"
#include "tests/common/TestCommon.h"

namespace kweb::test {

// The facade of a channel whose provider answers what the test says.
class TStubPAS : public IPAS, public std::enable_shared_from_this<TStubPAS> {
 public:
  using TLogin = std::function<Json(const std::string& Login, const std::string& Password, const std::string& PINN)>;
  using TStatus = std::function<Json(const TKUserSessionInfo& S)>;

  TLogin OnLogin;    // empty: no security contract
  TStatus OnStatus;  // empty: no status contract
  bool WithProducts = true;

  // What the provider was asked (guarded).
  std::mutex Mutex;
  std::vector<std::vector<std::string>> Logins;
  std::vector<TKUserSessionInfo> StatusCalls;

  TKPASConnectionPtr Connection() override { return nullptr; }
  std::shared_ptr<IDinova> Dinova() override { return nullptr; }
  std::shared_ptr<IProduct> Products() override;
  std::shared_ptr<IClient> Clients() override { return nullptr; }
  std::shared_ptr<IContact> Contacts() override { return nullptr; }
  std::shared_ptr<ISuggestion> Suggestions() override { return nullptr; }
  std::shared_ptr<IPASSecurity> Security() override;
  std::shared_ptr<IPASProviders> Providers() override { return nullptr; }
  std::shared_ptr<IPASStatus> Status() override;
};

// A settings file "<tmp>/kwebserver_settings.db3" (the default pipe disabled), a log
// file in the same folder.
class TServerFixture {
 public:
  TServerFixture();
  ~TServerFixture();
  const std::string& Folder() const { return FTmp.Path(); }
  // The open settings file, to hand to options and facades.
  const std::shared_ptr<TOrmServer>& Settings() const { return FDatabases.Settings; }
  // A facade context on the settings file (no history, the program's time-outs).
  TKPASContext Context() const {
    TKPASContext C;
    C.Settings = FDatabases.Settings;
    return C;
  }

  struct TWebRow {
    std::string Name = "Web API #1";
    TWebConnection Connection = webHttpConnection;
    bool SSL = false;
    std::string Port;
    std::string URI = "pipeapi/v1";
    int32_t SessionTimeOut = 0;
    std::string User;
    std::string Password;
  };
  // An enabled pipe with its Web settings row (when given) and a provider settings row
  // (when WithPAS); answers the pipe ID.
  int64_t AddPipe(const std::string& Name, const TWebRow* Web, bool WithPAS = true,
                  TPASConnection Kind = dbSQLConnection);

  // The log so far.
  std::string LogText();
  size_t LogCount(const std::string& Line);

 private:
  TTempDir FTmp;
  TKWebDatabases FDatabases;
};

// One request straight into a REST server.
THttpResponse Call(TRestServer& Server, const std::string& Url, const std::string& RemoteIP = "127.0.0.1",
                   const std::string& Method = "GET", const std::string& Body = {}, THttpHeaders Headers = {});

// Reads a JSON body; fails the test when it is not JSON.
Json BodyJson(const THttpResponse& R);
Json BodyJson(const std::string& Body);

// A raw exchange over TCP on 127.0.0.1: sends Data, reads until the peer closes or
// TimeoutMs passes; answers what arrived. Closed tells whether the peer closed.
std::string RawExchange(uint16_t Port, const std::string& Data, int TimeoutMs = 10000, bool* Closed = nullptr);

// One kept-alive TCP connection to 127.0.0.1:Port from a given loopback source address.
class TRawConnection {
 public:
  explicit TRawConnection(uint16_t Port, const std::string& SourceIP = "127.0.0.1");
  ~TRawConnection();
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;
  bool Connected() const { return FSocket >= 0; }
  bool Send(const std::string& Data);
  // Reads one whole answer (head and a Content-Length body) or what came until the peer
  // closed or TimeoutMs passed; empty when nothing came.
  std::string ReadAnswer(int TimeoutMs = 10000);
  // Whether the peer closed the connection within TimeoutMs (data that arrives is read
  // and dropped).
  bool WaitClosed(int TimeoutMs);

 private:
  int FSocket = -1;
  std::string FPending;
};

// A GET on a new connection from SourceIP: the whole answer.
std::string RawGet(uint16_t Port, const std::string& Path, const std::string& SourceIP = "127.0.0.1");

}  // namespace kweb::test
