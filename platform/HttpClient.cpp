#include "platform/HttpClient.h"

#include "platform/Paths.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace kweb {

namespace {

// libcurl is loaded on the first request, not linked: its many libraries (Kerberos,
// LDAP, SSH, GnuTLS for RTMP, ...) then stay out of every process that never makes one.
// With them all loaded at start the leak checker of sanitized builds fails on the
// thread-local storage of later loaded modules (the service mode's pause and resume).
struct TCurlApi {
  CURLcode (*GlobalInit)(long);
  CURL* (*EasyInit)();
  CURLcode (*EasySetOpt)(CURL*, CURLoption, ...);
  CURLcode (*EasyPerform)(CURL*);
  CURLcode (*EasyGetInfo)(CURL*, CURLINFO, ...);
  void (*EasyCleanup)(CURL*);
  const char* (*EasyStrError)(CURLcode);
  curl_slist* (*SListAppend)(curl_slist*, const char*);
  void (*SListFreeAll)(curl_slist*);
};

template <class F>
bool Bind(void* Lib, const char* Name, F& Fn) {
  Fn = reinterpret_cast<F>(::dlsym(Lib, Name));
  return Fn != nullptr;
}

// The library, loaded and set up once (its global set-up is not thread-safe); nullptr
// with the reason in Error when it cannot be had.
const TCurlApi* CurlApi(std::string& Error) {
  static std::once_flag Once;
  static TCurlApi Api;
  static bool Ready = false;
  static std::string Failure;
  std::call_once(Once, [] {
    // Kept loaded for the life of the process.
    void* Lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!Lib) {
      const char* E = ::dlerror();
      Failure = std::string("HTTP client library not loaded: ") + (E ? E : "libcurl.so.4");
      return;
    }
    bool Ok = Bind(Lib, "curl_global_init", Api.GlobalInit) && Bind(Lib, "curl_easy_init", Api.EasyInit) &&
              Bind(Lib, "curl_easy_setopt", Api.EasySetOpt) && Bind(Lib, "curl_easy_perform", Api.EasyPerform) &&
              Bind(Lib, "curl_easy_getinfo", Api.EasyGetInfo) && Bind(Lib, "curl_easy_cleanup", Api.EasyCleanup) &&
              Bind(Lib, "curl_easy_strerror", Api.EasyStrError) &&
              Bind(Lib, "curl_slist_append", Api.SListAppend) && Bind(Lib, "curl_slist_free_all", Api.SListFreeAll);
    if (!Ok) {
      Failure = "HTTP client library libcurl.so.4 lacks a function it needs";
      return;
    }
    if (Api.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      Failure = "HTTP client library could not be set up";
      return;
    }
    Ready = true;
  });
  if (!Ready) Error = Failure;
  return Ready ? &Api : nullptr;
}

using TClock = std::chrono::steady_clock;

struct TExchange {
  const TCurlApi* Api = nullptr;
  CURL* Handle = nullptr;
  std::string Body;
  size_t MaxBody = 0;
  bool TooLarge = false;
  std::vector<std::string> HeaderLines;
  std::vector<std::string> CaFiles;
  std::string CaFailed;  // the file that could not be loaded
  // Progress once connected: when a byte last moved, and how many had moved then.
  std::chrono::milliseconds SendIdle{0}, ReceiveIdle{0};
  bool Connected = false;
  TClock::time_point LastMove;
  curl_off_t LastDown = 0, LastUp = 0;
  std::string Stalled;  // why the exchange was given up for want of progress
};

size_t OnBody(char* Data, size_t Size, size_t Count, void* User) {
  auto* X = static_cast<TExchange*>(User);
  const size_t N = Size * Count;
  if (N > X->MaxBody - X->Body.size()) {
    X->TooLarge = true;
    return 0;  // libcurl ends the exchange with a write error
  }
  X->Body.append(Data, N);
  return N;
}

// The send and receive bounds: once the connection stands, the request may stall for
// SendIdle and the answer for ReceiveIdle. libcurl calls this at least about once a
// second, also while nothing moves.
int OnProgress(void* User, curl_off_t, curl_off_t DownNow, curl_off_t UpTotal, curl_off_t UpNow) {
  auto* X = static_cast<TExchange*>(User);
  const TClock::time_point Now = TClock::now();
  if (!X->Connected) {
    curl_off_t Ready = 0;  // microseconds until the request could start; 0 while connecting
    if (X->Api->EasyGetInfo(X->Handle, CURLINFO_PRETRANSFER_TIME_T, &Ready) != CURLE_OK || Ready <= 0) return 0;
    X->Connected = true;
    X->LastMove = Now;
    X->LastDown = DownNow;
    X->LastUp = UpNow;
    return 0;
  }
  if (DownNow != X->LastDown || UpNow != X->LastUp) {
    X->LastMove = Now;
    X->LastDown = DownNow;
    X->LastUp = UpNow;
    return 0;
  }
  const bool Sending = UpTotal > 0 && UpNow < UpTotal;
  const auto Bound = Sending ? X->SendIdle : X->ReceiveIdle;
  if (Now - X->LastMove <= Bound) return 0;
  X->Stalled = std::string(Sending ? "Send" : "Receive") + " timed out: nothing moved for " +
               std::to_string(Bound.count()) + " ms";
  return 1;
}

size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
  auto* X = static_cast<TExchange*>(User);
  std::string Line(Data, Size * Count);
  while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n')) Line.pop_back();
  // A status line opens a new header block (an interim 100 answer, a proxy's answer):
  // only the block of the final answer is kept.
  if (Line.rfind("HTTP/", 0) == 0) {
    X->HeaderLines.clear();
  } else if (!Line.empty()) {
    X->HeaderLines.push_back(std::move(Line));
  }
  return Size * Count;
}

// Adds the extra certificate authorities to the store that already holds the system's,
// instead of replacing it.
CURLcode OnSslContext(CURL*, void* SslContext, void* User) {
  auto* X = static_cast<TExchange*>(User);
  X509_STORE* Store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(SslContext));
  for (const std::string& File : X->CaFiles) {
    if (!Store || X509_STORE_load_locations(Store, File.c_str(), nullptr) != 1) {
      X->CaFailed = File;
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

std::vector<std::string> SplitHeaderLines(const std::string& Block) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start <= Block.size()) {
    size_t End = Block.find("\r\n", Start);
    if (End == std::string::npos) End = Block.size();
    std::string Line = Block.substr(Start, End - Start);
    if (!Line.empty()) Lines.push_back(std::move(Line));
    Start = End + 2;
  }
  return Lines;
}

bool HasHeader(const std::vector<std::string>& Lines, const std::string& Name) {
  for (const auto& L : Lines) {
    if (L.size() < Name.size() + 1 || L[Name.size()] != ':') continue;
    if (std::equal(Name.begin(), Name.end(), L.begin(),
                   [](char A, char B) { return std::tolower((unsigned char)A) == std::tolower((unsigned char)B); }))
      return true;
  }
  return false;
}

struct TEasyDeleter {
  const TCurlApi* Api;
  void operator()(CURL* H) const { Api->EasyCleanup(H); }
};
struct TListDeleter {
  const TCurlApi* Api;
  void operator()(curl_slist* L) const { Api->SListFreeAll(L); }
};

// Sets options on one handle and keeps the first refusal: every option must take, since
// a refused one (an older library, a bad value) would leave a bound or a protection out,
// and the request is then not sent at all.
struct TOptionSetter {
  const TCurlApi* Api;
  CURL* Handle;
  std::string Failed;
  template <class V>
  void operator()(CURLoption Option, V Value) {
    CURLcode C = Api->EasySetOpt(Handle, Option, Value);
    if (C != CURLE_OK && Failed.empty())
      Failed = "HTTP client option " + std::to_string(int(Option)) + " refused: " + Api->EasyStrError(C);
  }
};

void SetTarget(TOptionSetter& Set, const THttpClientRequest& Request, char* ErrorBuffer) {
  Set(CURLOPT_ERRORBUFFER, ErrorBuffer);
  Set(CURLOPT_URL, Request.Url.c_str());
  // Worker threads call this: no signals for time-outs or name look-ups.
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_PROTOCOLS_STR, "http,https");
  // The URL goes as given: no squashing of "." and ".." segments.
  Set(CURLOPT_PATH_AS_IS, 1L);
  // Settings come from the caller only, never from proxy variables of the environment.
  Set(CURLOPT_PROXY, "");
  // Its own connection, closed after the answer: nothing is reused by a later call.
  Set(CURLOPT_FORBID_REUSE, 1L);
  Set(CURLOPT_FRESH_CONNECT, 1L);
}

// The connect phase has its own limit; sending and receiving are bounded by progress
// (OnProgress); and the whole exchange may take no longer than connecting, sending and
// receiving together.
void SetBounds(TOptionSetter& Set, const THttpClientRequest& Request, TExchange& X) {
  long Connect = std::max(1, Request.ConnectTimeoutMs);
  long Send = std::max(1, Request.SendTimeoutMs), Receive = std::max(1, Request.ReceiveTimeoutMs);
  Set(CURLOPT_CONNECTTIMEOUT_MS, Connect);
  Set(CURLOPT_TIMEOUT_MS, Connect + Send + Receive);
  X.SendIdle = std::chrono::milliseconds(Send);
  X.ReceiveIdle = std::chrono::milliseconds(Receive);
  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  Set(CURLOPT_XFERINFODATA, &X);
  // An announced length past the bound is refused before any of the body is read.
  Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Request.MaxBodyBytes));
}

void SetTrust(TOptionSetter& Set, const THttpClientRequest& Request, TExchange& X) {
  if (Request.IgnoreTlsErrors) {
    Set(CURLOPT_SSL_VERIFYPEER, 0L);
    Set(CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  Set(CURLOPT_SSL_VERIFYPEER, 1L);
  Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::string Extra = ExtraCaFile(Request.TrustFolder); !Extra.empty()) X.CaFiles.push_back(std::move(Extra));
  if (!Request.CaFile.empty()) X.CaFiles.push_back(Request.CaFile);
  if (!X.CaFiles.empty()) {
    Set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    Set(CURLOPT_SSL_CTX_DATA, &X);
  }
}

using TSList = std::unique_ptr<curl_slist, TListDeleter>;

// The caller's header lines as libcurl's list; false when the list could not be built.
bool BuildHeaderList(const TCurlApi* Api, const THttpClientRequest& Request, TSList& List) {
  std::vector<std::string> Lines = SplitHeaderLines(Request.Headers);
  // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
  if (Request.Method == "POST" && !HasHeader(Lines, "Expect")) Lines.push_back("Expect:");
  for (const auto& L : Lines) {
    curl_slist* Next = Api->SListAppend(List.get(), L.c_str());
    if (!Next) return false;
    List.release();
    List.reset(Next);
  }
  return true;
}

void SetMethodAndBody(TOptionSetter& Set, const THttpClientRequest& Request) {
  if (Request.Method == "POST") {
    Set(CURLOPT_POST, 1L);
  } else if (Request.Method != "GET") {
    Set(CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
    if (Request.Body.empty()) return;
  } else {
    return;
  }
  Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
  Set(CURLOPT_POSTFIELDS, Request.Body.data());
}

// Why a performed exchange failed. A cut or late answer is no answer: nothing of it is
// handed on.
void FailedExchange(THttpClientAnswer& Answer, const TCurlApi* Api, CURLcode Rc, const char* ErrorBuffer,
                    const TExchange& X, size_t MaxBodyBytes) {
  Answer.Error = ErrorBuffer[0] ? std::string(ErrorBuffer) : std::string(Api->EasyStrError(Rc));
  if (!X.CaFailed.empty()) Answer.Error = "cannot load certificate authority file " + X.CaFailed + ": " + Answer.Error;
  if (!X.Stalled.empty()) Answer.Error = X.Stalled;
  if (X.TooLarge || Rc == CURLE_FILESIZE_EXCEEDED) {
    Answer.TooLarge = true;
    Answer.Error = "answer larger than " + std::to_string(MaxBodyBytes) + " bytes";
  }
}

void ReceivedExchange(THttpClientAnswer& Answer, const TCurlApi* Api, CURL* H, TExchange& X) {
  long Status = 0;
  Api->EasyGetInfo(H, CURLINFO_RESPONSE_CODE, &Status);
  Answer.Status = static_cast<int>(Status);
  Answer.Body = std::move(X.Body);
  for (size_t I = 0; I < X.HeaderLines.size(); ++I) {
    if (I) Answer.Headers += "\r\n";
    Answer.Headers += X.HeaderLines[I];
  }
  if (Answer.Status == 0) Answer.Error = "no HTTP answer";
}

}  // namespace

THttpClientAnswer HttpClientRequest(const THttpClientRequest& Request) {
  THttpClientAnswer Answer;
  const TCurlApi* Api = CurlApi(Answer.Error);
  if (!Api) return Answer;
  std::unique_ptr<CURL, TEasyDeleter> Easy(Api->EasyInit(), TEasyDeleter{Api});
  if (!Easy) {
    Answer.Error = "HTTP client could not be created";
    return Answer;
  }
  CURL* H = Easy.get();
  TExchange X;
  X.Api = Api;
  X.Handle = H;
  X.MaxBody = Request.MaxBodyBytes;
  char ErrorBuffer[CURL_ERROR_SIZE] = {0};

  TOptionSetter Set{Api, H, {}};
  SetTarget(Set, Request, ErrorBuffer);
  SetBounds(Set, Request, X);
  SetTrust(Set, Request, X);
  TSList List(nullptr, TListDeleter{Api});
  if (!BuildHeaderList(Api, Request, List)) {
    Answer.Error = "HTTP client could not build the header block";
    return Answer;
  }
  if (List) Set(CURLOPT_HTTPHEADER, List.get());
  SetMethodAndBody(Set, Request);
  Set(CURLOPT_WRITEFUNCTION, OnBody);
  Set(CURLOPT_WRITEDATA, &X);
  Set(CURLOPT_HEADERFUNCTION, OnHeader);
  Set(CURLOPT_HEADERDATA, &X);
  if (!Set.Failed.empty()) {
    Answer.Error = Set.Failed;
    return Answer;
  }

  CURLcode Rc = Api->EasyPerform(H);
  if (Rc != CURLE_OK)
    FailedExchange(Answer, Api, Rc, ErrorBuffer, X, Request.MaxBodyBytes);
  else
    ReceivedExchange(Answer, Api, H, X);
  return Answer;
}

}  // namespace kweb
