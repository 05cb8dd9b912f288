#pragma once
// What the pipe tests with real binaries share: a central installation or a provider
// installation laid out and started in a folder of its own (a process's memory and
// threads are read through PipeTestKit.h).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Orm.h"
#include "tests/app/AppTestKit.h"
#include "tests/pipe/PipeTestKit.h"
#include "tests/sql/ProviderDb.h"

namespace kweb::test {

// Lays App out as a central installation: one Web API channel on WebPort (root
// pipeapi/v1) whose provider connection is the pipe on PipePort.
inline void LayOutCentral(TAppFolder& App, uint16_t WebPort, uint16_t PipePort) {
  App.ClearChannels();
  App.AddPipe(1, "Central", true);
  App.AddWebHost(1, "Central", WebPort, false, "pipeapi/v1");
  TOrmServer S(App.SettingsFile(), CreateSettingsModel());
  S.Add("PASettings", Json{{"Name", "Pipe"}, {"Pipe", 1}, {"Connection", int(dbPipeConnection)}, {"SSL", false},
                           {"FileName", ""}, {"Address", ""}, {"Port", std::to_string(PipePort)}, {"URI", ""},
                           {"Login", ""}, {"Password", ""}});
}

// The real binary in App as a provider of a central pipe port, SQL on Db; started.
inline std::unique_ptr<TChild> StartProvider(TAppFolder& App, uint16_t PipePort, TProviderDb& Db) {
  App.ClearChannels();
  App.AddPipe(1, "Провайдер", true);
  {
    TOrmServer S(App.SettingsFile(), CreateSettingsModel());
    S.Add("WebSettings", Json{{"Name", "Pipe-канал"},
                              {"Pipe", 1},
                              {"Connection", int(webPipeConnection)},
                              {"SSL", false},
                              {"Address", "127.0.0.1"},
                              {"Port", std::to_string(PipePort)},
                              {"SessionTimeOut", 0},
                              {"URI", "pipe"},
                              {"User", ""},
                              {"Password", ""}});
  }
  App.AddSqlProvider(1, "SQL данные", uint16_t(Firebird().Port), Db.Path(), Firebird().Password);
  return App.Start({"-c"}, true);
}

}  // namespace kweb::test
