// The local databases of the real binary in a temporary folder: created readable by
// their owner alone whatever the umask, and a file that is not a database named on stderr
// and in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/app/AppTestKit.h"

using namespace kweb::test;

namespace {

unsigned ModeOf(const std::string& FileName) {
  struct stat St{};
  if (::stat(FileName.c_str(), &St) != 0) return 0;
  return unsigned(St.st_mode & 07777);
}

// Sets the process umask for one scope (children inherit it).
class TUmask {
 public:
  explicit TUmask(mode_t Mask) : FOld(::umask(Mask)) {}
  ~TUmask() { ::umask(FOld); }

 private:
  mode_t FOld;
};

}  // namespace

TEST(LocalFiles, NewDatabasesAreOwnerOnlyWhateverTheUmask) {
  // 0: SQLite alone would make them 0644 (world-readable passwords); 0277: the owner
  // could not even write them.
  for (mode_t Mask : {mode_t(0), mode_t(0022), mode_t(0277)}) {
    TAppFolder App;
    {
      TUmask U(Mask);
      ASSERT_EQ(App.Run({}, nullptr, "\n"), 0) << App.Output();
    }
    for (const char* Name : {"kwebserver_settings.db3", "kwebserver_api.db3", "kwebserver_history.db3"})
      EXPECT_EQ(ModeOf(App.File(Name)), 0600u) << Name << " under umask " << std::oct << Mask;
    // The next start opens and writes them as before.
    ASSERT_EQ(App.Run({}, nullptr, "\n"), 0) << App.Output();
  }
}

TEST(LocalFiles, AFileThatIsNotADatabaseIsNamedOnStderrAndInTheLog) {
  TAppFolder App;
  WriteFile(App.SettingsFile(), std::string(8192, 'x'));
  std::string Out;
  EXPECT_EQ(App.Run({"-c"}, &Out, "\n"), 1);
  EXPECT_NE(Out.find(App.SettingsFile()), std::string::npos) << Out;
  EXPECT_NE(Out.find("file is not a database"), std::string::npos) << Out;
  const std::string Log = App.LogText();
  EXPECT_NE(Log.find(App.SettingsFile()), std::string::npos) << Log;
  EXPECT_NE(Log.find("file is not a database"), std::string::npos) << Log;
  // Left as it was for the operator to look at.
  EXPECT_EQ(ReadFile(App.SettingsFile()), std::string(8192, 'x'));
}
