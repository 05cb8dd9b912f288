#pragma once
// This side of a REST channel in a test: a pipe of a settings file whose provider
// settings row is of the REST kind and points at another instance on loopback.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "platform/Orm.h"
#include "tests/common/TestCommon.h"

namespace kweb::test {

// Adds to Settings an enabled pipe with a provider settings row of the REST kind:
// "http://127.0.0.1:<Port>/<URI>", logging in with Login and Password; answers the pipe ID.
inline int64_t AddRestPipe(TOrmServer& Settings, uint16_t Port, const std::string& URI, const std::string& Login,
                           const std::string& Password, const std::string& Name = "REST провайдер") {
  TSQLPipe P;
  P.Name = "Канал REST";
  P.Enabled = true;
  const int64_t ID = Settings.Add(TSQLPipe::Table().Name, P.ToRow());
  TSQLPASettings S;
  S.Name = Name;
  S.Pipe = ID;
  S.Connection = dbRestConnection;
  S.Address = "127.0.0.1";
  S.Port = std::to_string(Port);
  S.URI = URI;
  S.Login = Login;
  S.Password = Password;
  Json Row = S.ToRow();
  Row.erase("ID");
  Settings.Add(TSQLPASettings::Table().Name, Row);
  return ID;
}

// A fake peer's server listening on 127.0.0.1:Port for the life of the object; the
// constructor returns once it serves (or after 10 s: check Running()).
class TServing {
 public:
  TServing(httplib::Server& Server, uint16_t Port) : FServer(Server) {
    FThread = std::thread([this, Port] { FServer.listen("127.0.0.1", Port); });
    WaitFor([&] { return FServer.is_running(); }, std::chrono::seconds(10));
  }
  ~TServing() {
    FServer.stop();
    FThread.join();
  }
  TServing(const TServing&) = delete;
  TServing& operator=(const TServing&) = delete;
  bool Running() const { return FServer.is_running(); }

 private:
  httplib::Server& FServer;
  std::thread FThread;
};

}  // namespace kweb::test
