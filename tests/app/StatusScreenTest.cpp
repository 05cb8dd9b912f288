// The status screen of the real binary: the service's state in the screen's own texts,
// and /install, /uninstall, /start, /stop carried out through systemctl (a recording
// stand-in on PATH) with the unit file in a temporary unit folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/AppTestKit.h"

using namespace kweb::test;

namespace {

const std::string NotInstalled =
    "KWebServer_x64: служба не установлена. Для установки службы запустите:\r\nkwebserver /install\n";

const std::string ScreenTail =
    "\r\nДругие параметры командной строки:\n"
    "kwebserver /c[onsole] : запуск web сервера в консольном режиме\r\n"
    "kwebserver /g[ui] : запуск GUI для настройки web сервера\n"
    "\r\nPress any key to exit ...\n";

// The systemctl verbs called, in order, without options ("enable KWebServer_x64.service").
std::vector<std::string> Verbs(const TAppFolder& App) {
  std::vector<std::string> Out;
  for (const auto& Call : App.SystemctlCalls()) {
    std::string Line;
    size_t Pos = 0;
    while (Pos < Call.size()) {
      size_t End = Call.find(' ', Pos);
      if (End == std::string::npos) End = Call.size();
      std::string Word = Call.substr(Pos, End - Pos);
      if (Word.rfind("--", 0) != 0 && !Word.empty()) Line += (Line.empty() ? "" : " ") + Word;
      Pos = End + 1;
    }
    Out.push_back(Line);
  }
  return Out;
}

std::vector<std::string> WithoutShow(const std::vector<std::string>& Verbs) {
  std::vector<std::string> Out;
  for (const auto& V : Verbs)
    if (V.rfind("show ", 0) != 0) Out.push_back(V);
  return Out;
}

}  // namespace

TEST(StatusScreen, WithoutArgumentsReportsAMissingServiceAndWaitsForALine) {
  TAppFolder App;
  std::string Out;
  EXPECT_EQ(App.Run({}, &Out, "\n"), 0);
  EXPECT_EQ(Out, NotInstalled + ScreenTail);
  // Opened and created the databases beside itself, as every mode does.
  EXPECT_TRUE(std::filesystem::exists(App.SettingsFile()));
  // Only the state was read: nothing installed, nothing started.
  EXPECT_EQ(Verbs(App), (std::vector<std::string>{"show KWebServer_x64.service"}));
}

TEST(StatusScreen, ReportsEveryStateOfTheUnit) {
  struct TCase {
    const char* Show;  // nullptr: `systemctl show` fails
    bool UnitFile;
    std::string Line;
  };
  const std::vector<TCase> Cases{
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nStatusText=\n", false, NotInstalled},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nStatusText=\n", true,
       "KWebServer_x64: служба остановлена. Для запуска службы запустите:\r\nkwebserver /start\n"},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nStatusText=PipeLine not started\n", true,
       "KWebServer_x64: служба остановлена. Для запуска службы запустите:\r\nkwebserver /start\n"},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\nStatusText=\n", true,
       "KWebServer_x64: служба запускается. Ожидайте ...\n"},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nStatusText=Running\n", true,
       "KWebServer_x64: служба останавливается.  Ожидайте ...\n"},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nStatusText=Running\n", true,
       "KWebServer_x64: служба запущена. Для остановки службы запустите:\r\nkwebserver /stop\n"},
      {"LoadState=loaded\nActiveState=reloading\nSubState=reload\nStatusText=Resuming\n", true,
       "KWebServer_x64: служба возобновляется ...\n"},
      {"LoadState=loaded\nActiveState=reloading\nSubState=reload\nStatusText=Pausing\n", true,
       "KWebServer_x64: служба приостанавливается ...\n"},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nStatusText=Paused\n", true,
       "KWebServer_x64: служба приостановлена.\n"},
      {"LoadState=loaded\nActiveState=maintenance\nSubState=dead\nStatusText=\n", true,
       "KWebServer_x64: ошибка службы при получении состояния.\n"},
      // The manager cannot be asked: a unit file says it is installed, none says it is not.
      {nullptr, true, "KWebServer_x64: ошибка службы при получении состояния.\n"},
      {nullptr, false, NotInstalled},
  };
  TAppFolder App;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Show ? C.Show : "<show fails>");
    if (C.Show) App.SetShow(C.Show);
    else App.SetShowFails();
    std::string Unit = App.UnitFolder() + "/KWebServer_x64.service";
    if (C.UnitFile) WriteFile(Unit, "[Unit]\n");
    else std::filesystem::remove(Unit);
    std::string Out;
    EXPECT_EQ(App.Run({"/unitdir=" + App.UnitFolder()}, &Out), 0);
    EXPECT_EQ(Out, C.Line + ScreenTail);
  }
}

TEST(StatusScreen, InstallWritesTheUnitAndStartsItWhenAsked) {
  TAppFolder App;
  App.SetShow("LoadState=loaded\nActiveState=active\nSubState=running\nStatusText=Running\n");
  std::string Out;
  // Commands are compared without regard to case; the unit folder keeps its case.
  ASSERT_EQ(App.Run({"/INSTALL", "/unitdir=" + App.UnitFolder(), "/Start"}, &Out), 0) << Out;
  EXPECT_EQ(Out, "KWebServer_x64: служба запущена. Для остановки службы запустите:\r\nkwebserver /stop\n" +
                     ScreenTail);

  std::string Unit = ReadFile(App.UnitFolder() + "/KWebServer_x64.service");
  EXPECT_EQ(Unit,
            "# WEB-сервер взаимодействия с учетной системой\n"
            "[Unit]\n"
            "Description=Korvex Web Server x64\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=" + App.Exe() + " -r\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(Verbs(App), (std::vector<std::string>{"daemon-reload", "enable KWebServer_x64.service",
                                                  "start KWebServer_x64.service", "show KWebServer_x64.service"}));
}

TEST(StatusScreen, UninstallStopsDisablesAndRemovesTheUnit) {
  TAppFolder App;
  ASSERT_EQ(App.Run({"/install", "/unitdir=" + App.UnitFolder()}), 0);
  std::string Unit = App.UnitFolder() + "/KWebServer_x64.service";
  ASSERT_TRUE(std::filesystem::exists(Unit));
  std::filesystem::remove(App.CallsFile());

  std::string Out;
  EXPECT_EQ(App.Run({"/uninstall", "/unitdir=" + App.UnitFolder()}, &Out), 0) << Out;
  EXPECT_FALSE(std::filesystem::exists(Unit));
  EXPECT_EQ(WithoutShow(Verbs(App)), (std::vector<std::string>{"stop KWebServer_x64.service",
                                                               "disable KWebServer_x64.service", "daemon-reload"}));
  EXPECT_EQ(Out, NotInstalled + ScreenTail);
}

TEST(StatusScreen, AFailedActionIsLoggedAndEndsNonZeroAfterTheReport) {
  struct TCase {
    std::vector<std::string> Args;
    const char* FailVerb;
    std::string Reported;  // in the log line and on stderr
  };
  const std::vector<TCase> Cases{
      {{"/stop"}, "stop", "/stop: systemctl --no-ask-password stop KWebServer_x64.service exited with 1"},
      {{"/start"}, "start", "/start: systemctl --no-ask-password start KWebServer_x64.service exited with 1"},
      {{"/install"}, "enable", "/install: systemctl --no-ask-password enable KWebServer_x64.service exited with 1"},
      // Nothing to uninstall: no systemctl call at all.
      {{"/uninstall"}, "", "/uninstall: the service is not installed"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args[0]);
    TAppFolder App;
    App.SetShow("LoadState=loaded\nActiveState=inactive\nSubState=dead\nStatusText=\n");
    if (*C.FailVerb) App.SetFailVerb(C.FailVerb);
    auto Args = C.Args;
    Args.push_back("/unitdir=" + App.UnitFolder());
    std::string Out;
    EXPECT_EQ(App.Run(Args, &Out), 2);
    // The report is still written, after the failure's own line.
    EXPECT_NE(Out.find("KWebServer_x64 " + C.Reported), std::string::npos) << Out;
    EXPECT_NE(Out.find("KWebServer_x64: служба остановлена. Для запуска службы запустите:\r\nkwebserver /start\n" +
                       ScreenTail),
              std::string::npos)
        << Out;
    EXPECT_NE(App.LogText().find("==== KWebServer_x64 " + C.Reported), std::string::npos) << App.LogText();
    // The manager's two lines of output stay on the failure's one log line.
    if (*C.FailVerb) {
      EXPECT_NE(App.LogText().find(C.Reported + ": Failed to " + C.FailVerb +
                                   ": refused by the stand-in; See the journal for details.\n"),
                std::string::npos)
          << App.LogText();
    }
    // A failed install leaves no unit file behind.
    EXPECT_FALSE(std::filesystem::exists(App.UnitFolder() + "/KWebServer_x64.service"));
  }
}

TEST(StatusScreen, AFailedInstallPutsBackWhatItFound) {
  TAppFolder App;
  const std::string Unit = App.UnitFolder() + "/KWebServer_x64.service";
  std::filesystem::create_directories(App.UnitFolder());
  WriteFile(Unit, "[Unit]\nDescription=earlier\n");
  App.SetFailVerb("daemon-reload");
  EXPECT_EQ(App.Run({"/install", "/unitdir=" + App.UnitFolder()}), 2);
  EXPECT_EQ(ReadFile(Unit), "[Unit]\nDescription=earlier\n");
  EXPECT_FALSE(std::filesystem::exists(Unit + ".tmp"));
}

TEST(StatusScreen, UninstallGoesPastAStopOfAUnitThatIsNotRunning) {
  struct TCase {
    const char* Show;  // what the manager says of the unit after the failed stop
    int Code;
    bool UnitStays;
  };
  const TCase Cases[] = {
      // A unit file the manager never loaded, as an interrupted install leaves it.
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nStatusText=\n", 0, false},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nStatusText=\n", 0, false},
      // Still running: it stays installed, and the failure is reported.
      {"LoadState=loaded\nActiveState=active\nSubState=running\nStatusText=Running\n", 2, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Show);
    TAppFolder App;
    ASSERT_EQ(App.Run({"/install", "/unitdir=" + App.UnitFolder()}), 0);
    const std::string Unit = App.UnitFolder() + "/KWebServer_x64.service";
    App.SetShow(C.Show);
    App.SetFailVerb("stop");
    std::string Out;
    EXPECT_EQ(App.Run({"/uninstall", "/unitdir=" + App.UnitFolder()}, &Out), C.Code) << Out;
    EXPECT_EQ(std::filesystem::exists(Unit), C.UnitStays);
    if (!C.UnitStays) {
      EXPECT_EQ(WithoutShow(Verbs(App)).back(), "daemon-reload");
    }
  }
}

TEST(StatusScreen, TheWindowExitsWith3WhenItsDisplayCannotBeReached) {
  // The child inherits these; they are put back afterwards.
  struct TSaved {
    const char* Name;
    std::optional<std::string> Value;
  } Saved[] = {{"DISPLAY", {}}, {"WAYLAND_DISPLAY", {}}, {"QT_QPA_PLATFORM", {}}};
  for (auto& S : Saved)
    if (const char* V = std::getenv(S.Name)) S.Value = V;
  struct TCase {
    const char* Display;
    const char* Platform;
    const char* Said;
  };
  const TCase Cases[] = {
      // No display named at all.
      {nullptr, nullptr, "none of DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set"},
      // No X server has this number.
      {":4093", nullptr, "cannot connect to the X display \":4093\""},
      // Qt's own failure to start its platform.
      {":4093", "no-such-platform", "no Qt platform plugin could be initialized"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Said);
    if (C.Display) ::setenv("DISPLAY", C.Display, 1);
    else ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (C.Platform) ::setenv("QT_QPA_PLATFORM", C.Platform, 1);
    else ::unsetenv("QT_QPA_PLATFORM");
    TAppFolder App;
    std::string Out;
    EXPECT_EQ(App.Run({"-g"}, &Out), 3) << Out;
    EXPECT_NE(Out.find("the configuration window needs a display: "), std::string::npos) << Out;
    EXPECT_NE(Out.find(C.Said), std::string::npos) << Out;
    EXPECT_NE(App.LogText().find("the configuration window needs a display: "), std::string::npos) << App.LogText();
    EXPECT_NE(App.LogText().find(C.Said), std::string::npos) << App.LogText();
  }
  for (auto& S : Saved) {
    if (S.Value) ::setenv(S.Name, S.Value->c_str(), 1);
    else ::unsetenv(S.Name);
  }
}

TEST(StatusScreen, AnyOtherFirstArgumentIsTheStatusScreenAndTheWindowNeedsADisplay) {
  TAppFolder App;
  std::string Out;
  EXPECT_EQ(App.Run({"/nothing", "-c"}, &Out), 0);
  EXPECT_EQ(Out, NotInstalled + ScreenTail);

  // With a display the window would open and wait for its operator.
  for (const char* Var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* V = std::getenv(Var); V && *V) GTEST_SKIP() << Var << " is set";
  for (const char* Gui : {"-g", "-GUI", "/g", "/gui"}) {
    SCOPED_TRACE(Gui);
    EXPECT_EQ(App.Run({Gui}, &Out), 3);
    EXPECT_NE(Out.find("configuration window needs a display"), std::string::npos) << Out;
  }
}
