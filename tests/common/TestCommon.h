#pragma once
// Helpers shared by the tests: every test gets its own folder and its own ports, so
// CTest can run them in parallel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kweb::test {

// Source and build folders and the built executable.
std::string SourceDir();
std::string BinaryDir();
std::string ServerExe();

// A fresh folder under the system's temporary folder, removed by the destructor
// unless KWEB_KEEP_TMP is set in the environment.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

 private:
  std::string FPath;
};

// A TCP port that nothing uses now on any address (127.0.0.1 among them).
uint16_t FreePort();

std::string ReadFile(const std::string& FileName);
void WriteFile(const std::string& FileName, const std::string& Data);

// Polls Condition every 20 ms until it holds or Timeout passes; answers the last result.
bool WaitFor(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout);

// The Firebird server the tests use (started by scripts/firebird-up.sh).
struct TFirebirdFixture {
  std::string Host = "127.0.0.1";
  int Port = 3050;
  std::string User = "SYSDBA";
  std::string Password = "masterkey";
};
const TFirebirdFixture& Firebird();

// Runs a shell command, answers its exit code; Output receives stdout and stderr.
int RunCommand(const std::string& Command, std::string* Output = nullptr);

// Holds a port with a listening socket on every address, as another program would.
class TPortHolder {
 public:
  explicit TPortHolder(uint16_t Port);
  ~TPortHolder();
  TPortHolder(const TPortHolder&) = delete;
  TPortHolder& operator=(const TPortHolder&) = delete;
  bool Ok = false;

 private:
  int FSocket = -1;
};

// The bytes of a text of hexadecimal digit pairs ("89504E47" gives "\x89PNG").
std::string Unhex(const std::string& Hex);

// The picture of the group "Салаты" in the test database (an 8 x 8 PNG).
extern const std::string SaladsPng;

}  // namespace kweb::test
