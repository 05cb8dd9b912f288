#include "tests/pipe/PipeTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace kweb::test {

int OpenUpgraded(uint16_t Port, const std::string& SourceIP) {
  int S = socket(AF_INET, SOCK_STREAM, 0);
  if (S < 0) return -1;
  timeval Tv{5, 0};
  setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof(Tv));
  setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof(Tv));
  sockaddr_in From{};
  From.sin_family = AF_INET;
  inet_pton(AF_INET, SourceIP.c_str(), &From.sin_addr);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(S, reinterpret_cast<sockaddr*>(&From), sizeof(From)) != 0 ||
      connect(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
    close(S);
    return -1;
  }
  std::string Req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (send(S, Req.data(), Req.size(), MSG_NOSIGNAL) != ssize_t(Req.size())) {
    close(S);
    return -1;
  }
  return S;
}

bool UpgradeAnswered(int S) {
  std::string In;
  char C;
  while (In.size() < 4096 && In.find("\r\n\r\n") == std::string::npos && recv(S, &C, 1, 0) == 1) In += C;
  return In.rfind("HTTP/1.1 101", 0) == 0;
}

long ProcField(pid_t Pid, const std::string& Name) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind(Name + ":", 0) == 0) return std::stol(Line.substr(Name.size() + 1));
  return -1;
}

pid_t PidOf(const std::string& Exe) {
  for (const auto& E : std::filesystem::directory_iterator("/proc")) {
    std::error_code Ec;
    auto Target = std::filesystem::read_symlink(E.path() / "exe", Ec);
    if (!Ec && Target == Exe) return pid_t(std::stol(E.path().filename().string()));
  }
  return -1;
}

TKeylessFlood::TKeylessFlood(uint16_t Port, std::vector<std::string> Sources, size_t Count)
    : FPort(Port), FSources(std::move(Sources)), FCount(Count) {
  FThread = std::thread([this] { Run(); });
}

TKeylessFlood::~TKeylessFlood() { Stop(); }

void TKeylessFlood::Stop() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

void TKeylessFlood::Run() {
  const auto End = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::vector<pollfd> Fds;
  size_t Next = 0;
  auto Open = [&] { return OpenUpgraded(FPort, FSources[Next++ % FSources.size()]); };
  while (Fds.size() < FCount && !FStop && std::chrono::steady_clock::now() < End) {
    int S = Open();
    if (S >= 0) {
      Fds.push_back({S, POLLIN, 0});
      ++FOpened;
    }
  }
  char Scratch[4096];
  while (!FStop && std::chrono::steady_clock::now() < End) {
    if (poll(Fds.data(), Fds.size(), 50) < 0) break;
    int Budget = 100;  // reopened per round, so the flood does not starve the machine
    for (auto& P : Fds) {
      if (!P.revents) continue;
      ssize_t N = recv(P.fd, Scratch, sizeof(Scratch), MSG_DONTWAIT);
      if (N > 0 || (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      close(P.fd);
      P.fd = -1;
      if (Budget-- > 0) {
        P.fd = Open();
        if (P.fd >= 0) ++FReopened;
      }
    }
    for (auto& P : Fds)
      if (P.fd < 0 && Budget-- > 0 && (P.fd = Open()) >= 0) ++FReopened;
  }
  for (auto& P : Fds)
    if (P.fd >= 0) close(P.fd);
}

}  // namespace kweb::test
