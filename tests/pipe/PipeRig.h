#pragma once
// What the pipe tests with real binaries share: a central installation or a provider
// installation laid out and started in a folder of its own, and a look at a process's
// memory and threads.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Orm.h"
#include "tests/app/AppTestKit.h"
#include "tests/sql/ProviderDb.h"

namespace kweb::test {

// A field of /proc/<pid>/status as a number (kB for memory); -1 when not there.
inline long ProcField(pid_t Pid, const std::string& Name) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind(Name + ":", 0) == 0) return std::stol(Line.substr(Name.size() + 1));
  return -1;
}

// The process running the executable Exe; -1 when none.
inline pid_t PidOf(const std::string& Exe) {
  for (const auto& E : std::filesystem::directory_iterator("/proc")) {
    std::error_code Ec;
    auto Target = std::filesystem::read_symlink(E.path() / "exe", Ec);
    if (!Ec && Target == Exe) return pid_t(std::stol(E.path().filename().string()));
  }
  return -1;
}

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
