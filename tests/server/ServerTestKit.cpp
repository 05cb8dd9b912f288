#include "tests/server/ServerTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/Log.h"

namespace kweb::test {

namespace {

class TStubProduct : public IProduct {
 public:
  Json Count(const TKUserSessionInfo&) override { return ResultEnvelope(1); }
  Json GetID(const TKUserSessionInfo&) override { return ResultEnvelope(1); }
  Json GetInfo(int32_t, int32_t, const TKUserSessionInfo&) override { return ResultEnvelope(1); }
};

class TStubSecurity : public IPASSecurity {
 public:
  explicit TStubSecurity(std::shared_ptr<TStubPAS> Owner) : FOwner(std::move(Owner)) {}
  Json GetUserInfo(const TKUserSessionInfo&) override { return ErrorEnvelope(405, MsgMethodNotSupported); }
  Json PostUserInfo(const TKUserSessionInfo&) override { return ErrorEnvelope(405, MsgMethodNotSupported); }
  Json AddUserInfo(const TKUserSessionInfo&) override { return ErrorEnvelope(405, MsgMethodNotSupported); }
  Json Logout(const TKUserSessionInfo&) override { return ErrorEnvelope(405, MsgMethodNotSupported); }
  Json Login(const std::string& L, const std::string& P, const std::string& PINN) override {
    {
      std::lock_guard<std::mutex> Lock(FOwner->Mutex);
      FOwner->Logins.push_back({L, P, PINN});
    }
    return FOwner->OnLogin(L, P, PINN);
  }

 private:
  std::shared_ptr<TStubPAS> FOwner;
};

class TStubStatus : public IPASStatus {
 public:
  explicit TStubStatus(std::shared_ptr<TStubPAS> Owner) : FOwner(std::move(Owner)) {}
  Json GetInfo(const TKUserSessionInfo& S) override {
    {
      std::lock_guard<std::mutex> Lock(FOwner->Mutex);
      FOwner->StatusCalls.push_back(S);
    }
    return FOwner->OnStatus(S);
  }

 private:
  std::shared_ptr<TStubPAS> FOwner;
};

}  // namespace

std::shared_ptr<IProduct> TStubPAS::Products() {
  return WithProducts ? std::make_shared<TStubProduct>() : nullptr;
}

std::shared_ptr<IPASSecurity> TStubPAS::Security() {
  return OnLogin ? std::make_shared<TStubSecurity>(shared_from_this()) : nullptr;
}

std::shared_ptr<IPASStatus> TStubPAS::Status() {
  return OnStatus ? std::make_shared<TStubStatus>(shared_from_this()) : nullptr;
}

TServerFixture::TServerFixture() {
  TLogSettings L;
  L.FileName = FTmp.File("kwebserver.log");
  LogOpen(L);
  FDatabases = OpenSettingsDatabase(FTmp.File("kwebserver"));
  for (const Json& Row : FDatabases.Settings->List(TSQLPipe::Table().Name))
    FDatabases.Settings->Update(TSQLPipe::Table().Name, Row["ID"].get<int64_t>(), Json{{"Enabled", false}});
}

TServerFixture::~TServerFixture() {
  CloseDatabases(FDatabases);
  LogClose();
}

int64_t TServerFixture::AddPipe(const std::string& Name, const TWebRow* Web, bool WithPAS, TPASConnection Kind) {
  TSQLPipe P;
  P.Name = Name;
  P.Enabled = true;
  const int64_t ID = FDatabases.Settings->Add(TSQLPipe::Table().Name, P.ToRow());
  if (Web) {
    TSQLWebSettings W;
    W.Name = Web->Name;
    W.Pipe = ID;
    W.Connection = Web->Connection;
    W.SSL = Web->SSL;
    W.Address = "localhost";
    W.Port = Web->Port;
    W.SessionTimeOut = Web->SessionTimeOut;
    W.URI = Web->URI;
    W.User = Web->User;
    W.Password = Web->Password;
    Json Row = W.ToRow();
    Row.erase("ID");
    FDatabases.Settings->Add(TSQLWebSettings::Table().Name, Row);
  }
  if (WithPAS) {
    TSQLPASettings S;
    S.Name = "Provider";
    S.Pipe = ID;
    S.Connection = Kind;
    Json Row = S.ToRow();
    Row.erase("ID");
    FDatabases.Settings->Add(TSQLPASettings::Table().Name, Row);
  }
  return ID;
}

std::string TServerFixture::LogText() {
  LogFlush();
  return ReadFile(FTmp.File("kwebserver.log"));
}

size_t TServerFixture::LogCount(const std::string& Line) {
  std::string T = LogText();
  size_t N = 0;
  for (size_t P = T.find(Line); P != std::string::npos; P = T.find(Line, P + Line.size())) ++N;
  return N;
}

THttpResponse Call(TRestServer& Server, const std::string& Url, const std::string& RemoteIP, const std::string& Method,
                   const std::string& Body, THttpHeaders Headers) {
  THttpRequest Req;
  Req.Method = Method;
  Req.Url = Url;
  Req.Body = Body;
  Req.RemoteIP = RemoteIP;
  Req.Headers = std::move(Headers);
  THttpResponse Res;
  Server.Request(Req, Res);
  return Res;
}

Json BodyJson(const std::string& Body) {
  std::optional<Json> J = JsonParse(Body);
  EXPECT_TRUE(J.has_value()) << Body;
  return J ? *J : Json();
}

Json BodyJson(const THttpResponse& R) { return BodyJson(R.Body); }

namespace {

using TDeadline = std::chrono::steady_clock::time_point;

// Waits for data until Deadline and reads it: what recv answers (0 when the peer
// closed), or -1 when the time is up.
ssize_t RecvBefore(int S, TDeadline Deadline, std::string& Out) {
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
  if (Left.count() <= 0) return -1;
  pollfd P{S, POLLIN, 0};
  if (::poll(&P, 1, int(Left.count())) <= 0) return -1;
  char Buf[4096];
  ssize_t N = ::recv(S, Buf, sizeof Buf, 0);
  if (N > 0) Out.append(Buf, size_t(N));
  return N < 0 ? 0 : N;
}

TDeadline After(int TimeoutMs) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs); }

}  // namespace

std::string RawExchange(uint16_t Port, const std::string& Data, int TimeoutMs, bool* Closed) {
  if (Closed) *Closed = false;
  int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(S);
    return {};
  }
  size_t Sent = 0;
  while (Sent < Data.size()) {
    ssize_t N = ::send(S, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL);
    if (N <= 0) break;  // the server may close early on an oversized request
    Sent += size_t(N);
  }
  std::string Out;
  const TDeadline Deadline = After(TimeoutMs);
  for (;;) {
    ssize_t N = RecvBefore(S, Deadline, Out);
    if (N < 0) break;
    if (N == 0) {
      if (Closed) *Closed = true;
      break;
    }
  }
  ::close(S);
  return Out;
}

TRawConnection::TRawConnection(uint16_t Port, const std::string& SourceIP) {
  FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Src{};
  Src.sin_family = AF_INET;
  ::inet_pton(AF_INET, SourceIP.c_str(), &Src.sin_addr);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  if (::bind(FSocket, reinterpret_cast<sockaddr*>(&Src), sizeof Src) != 0 ||
      ::connect(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(FSocket);
    FSocket = -1;
  }
}

TRawConnection::~TRawConnection() {
  if (FSocket >= 0) ::close(FSocket);
}

bool TRawConnection::Send(const std::string& Data) {
  size_t Sent = 0;
  while (FSocket >= 0 && Sent < Data.size()) {
    ssize_t N = ::send(FSocket, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL);
    if (N <= 0) return false;
    Sent += size_t(N);
  }
  return FSocket >= 0;
}

namespace {

// The length of the first whole answer in Data; 0 when it is not all there yet.
size_t WholeAnswer(const std::string& Data) {
  size_t End = Data.find("\r\n\r\n");
  if (End == std::string::npos) return 0;
  End += 4;
  size_t Len = 0;
  std::string Head = Data.substr(0, End);
  for (auto& C : Head) C = char(std::tolower(static_cast<unsigned char>(C)));
  if (auto P = Head.find("\r\ncontent-length:"); P != std::string::npos) Len = std::stoul(Head.substr(P + 17));
  return Data.size() >= End + Len ? End + Len : 0;
}

}  // namespace

std::string TRawConnection::ReadAnswer(int TimeoutMs) {
  const TDeadline Deadline = After(TimeoutMs);
  while (FSocket >= 0) {
    if (size_t N = WholeAnswer(FPending)) {
      std::string A = FPending.substr(0, N);
      FPending.erase(0, N);
      return A;
    }
    if (RecvBefore(FSocket, Deadline, FPending) <= 0) break;
  }
  std::string A;
  A.swap(FPending);
  return A;
}

bool TRawConnection::WaitClosed(int TimeoutMs) {
  const TDeadline Deadline = After(TimeoutMs);
  std::string Dropped;
  while (FSocket >= 0) {
    ssize_t N = RecvBefore(FSocket, Deadline, Dropped);
    if (N < 0) return false;
    if (N == 0) return true;
    Dropped.clear();
  }
  return true;
}

std::string RawGet(uint16_t Port, const std::string& Path, const std::string& SourceIP) {
  TRawConnection C(Port, SourceIP);
  if (!C.Send("GET " + Path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return {};
  return C.ReadAnswer();
}

}  // namespace kweb::test
