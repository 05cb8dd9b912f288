#include "tests/common/TestCommon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kweb::test {

std::string SourceDir() { return KWEB_SOURCE_DIR; }
std::string BinaryDir() { return KWEB_BINARY_DIR; }
std::string ServerExe() { return KWEB_EXE; }

TTempDir::TTempDir() {
  std::string Tmpl = (std::filesystem::temp_directory_path() / "kwebtest-XXXXXX").string();
  std::vector<char> Buf(Tmpl.begin(), Tmpl.end());
  Buf.push_back('\0');
  if (!mkdtemp(Buf.data())) throw std::runtime_error("mkdtemp failed");
  FPath = Buf.data();
  // Firebird's server process must be able to write database files here.
  std::filesystem::permissions(FPath, std::filesystem::perms::all);
}

TTempDir::~TTempDir() {
  if (std::getenv("KWEB_KEEP_TMP")) return;
  std::error_code Ec;
  std::filesystem::remove_all(FPath, Ec);
}

// Every address: a port the kernel hands out so is in use on none of them, a connection
// from 127.0.0.x waiting out TIME_WAIT included, which would keep the servers under test
// (they listen on every address) from listening on it.
uint16_t FreePort() {
  int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_ANY);
  A.sin_port = 0;
  if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(S);
    throw std::runtime_error("bind failed");
  }
  socklen_t L = sizeof A;
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  uint16_t Port = ntohs(A.sin_port);
  ::close(S);
  return Port;
}

std::string ReadFile(const std::string& FileName) {
  std::ifstream F(FileName, std::ios::binary);
  std::ostringstream S;
  S << F.rdbuf();
  return S.str();
}

void WriteFile(const std::string& FileName, const std::string& Data) {
  std::ofstream F(FileName, std::ios::binary | std::ios::trunc);
  F << Data;
}

bool WaitFor(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (true) {
    if (Condition()) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return Condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

const TFirebirdFixture& Firebird() {
  static TFirebirdFixture F;
  return F;
}

int RunCommand(const std::string& Command, std::string* Output) {
  std::string Full = Command + " 2>&1";
  FILE* P = ::popen(Full.c_str(), "r");
  if (!P) return -1;
  std::array<char, 4096> Buf;
  std::string Out;
  size_t N;
  while ((N = fread(Buf.data(), 1, Buf.size(), P)) > 0) Out.append(Buf.data(), N);
  int Rc = ::pclose(P);
  if (Output) *Output = Out;
  return WIFEXITED(Rc) ? WEXITSTATUS(Rc) : -1;
}

TPortHolder::TPortHolder(uint16_t Port) {
  FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_ANY);
  A.sin_port = htons(Port);
  Ok = ::bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && ::listen(FSocket, 4) == 0;
}

TPortHolder::~TPortHolder() { ::close(FSocket); }

std::string Unhex(const std::string& Hex) {
  std::string R;
  for (size_t I = 0; I + 1 < Hex.size(); I += 2) R += char(std::stoi(Hex.substr(I, 2), nullptr, 16));
  return R;
}

const std::string SaladsPng = Unhex(
    "89504E470D0A1A0A0000000D49484452000000080000000808020000004B6D29DC000000194944415478DA63B05960F3E1C3"
    "074C9201AB28906418943A00D7987D01BF336CDA0000000049454E44AE426082");

}  // namespace kweb::test
