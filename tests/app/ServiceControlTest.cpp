// The systemd layer on its own: unit text for awkward executable paths, and the bound on
// every systemctl run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/Service.h"

using namespace kweb;
using namespace std::chrono_literals;

TEST(ServiceUnit, ExecStartQuotesWhatSystemdWouldReadOtherwise) {
  struct TCase {
    std::string Exe;
    std::string ExecStart;
  };
  const std::vector<TCase> Cases{
      {"/opt/kweb/kwebserver", "ExecStart=/opt/kweb/kwebserver -r\n"},
      {"/opt/Korvex Web/kwebserver", "ExecStart=\"/opt/Korvex Web/kwebserver\" -r\n"},
      // "%" is a specifier and "$" a variable to systemd.
      {"/opt/100%/k$x", "ExecStart=/opt/100%%/k$$x -r\n"},
      {"/opt/a\"b\\c", "ExecStart=\"/opt/a\\\"b\\\\c\" -r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Exe);
    std::string Text = ServiceUnitText({"KWebServer_x64", "Korvex Web Server x64", "line one\nline two", C.Exe, {"-r"}});
    EXPECT_NE(Text.find("\n" + C.ExecStart), std::string::npos) << Text;
    // A line break in a text cannot start a new key or section.
    EXPECT_EQ(Text.rfind("# line one line two\n[Unit]\n", 0), 0u) << Text;
  }
}

TEST(ServiceUnit, RunProgramIsBoundedAndReportsExitCodes) {
  std::string Out;
  EXPECT_EQ(RunProgram("sh", {"-c", "echo out; echo err >&2; exit 3"}, &Out, 30s), 3);
  EXPECT_EQ(Out, "out\nerr\n");
  // A program that hangs is killed at the bound, even one that keeps its output open.
  EXPECT_EQ(RunProgram("sh", {"-c", "sleep 60"}, &Out, 300ms), -1);
  EXPECT_EQ(RunProgram("no-such-program-kweb", {}, &Out, 30s), -1);
}

TEST(ServiceUnit, RunProgramGivesTheChildTheDefaultSignalHandling) {
  // The server blocks SIGTERM in every thread; a child it runs must not inherit that.
  sigset_t Set, Old;
  sigemptyset(&Set);
  sigaddset(&Set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Set, &Old);
  std::string Out;
  int Rc = RunProgram("sh", {"-c", "kill -TERM $$; sleep 5; exit 0"}, &Out, 30s);
  pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  EXPECT_EQ(Rc, -1) << "the child ignored SIGTERM: " << Out;
}
