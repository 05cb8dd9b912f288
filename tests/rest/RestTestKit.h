#pragma once
// This side of a REST channel in a test: a pipe of a settings file whose provider
// settings row is of the REST kind and points at another instance on loopback.
#include <cstdint>
#include <string>

#include "model/KWeb.Model.Pipe.h"
#include "platform/Orm.h"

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

}  // namespace kweb::test
