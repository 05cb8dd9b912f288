#include "platform/HttpClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

namespace kweb {

namespace {

// libcurl's global set-up is not thread-safe: run it once, before the first handle.
void GlobalInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TExchange {
  std::string Body;
  std::vector<std::string> HeaderLines;
  const std::string* CaFile = nullptr;
  bool CaFailed = false;
};

size_t OnBody(char* Data, size_t Size, size_t Count, void* User) {
  auto* X = static_cast<TExchange*>(User);
  X->Body.append(Data, Size * Count);
  return Size * Count;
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

// Adds the caller's certificate authority to the store that already holds the system's,
// instead of replacing it.
CURLcode OnSslContext(CURL*, void* SslContext, void* User) {
  auto* X = static_cast<TExchange*>(User);
  X509_STORE* Store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(SslContext));
  if (!Store || X509_STORE_load_locations(Store, X->CaFile->c_str(), nullptr) != 1) {
    X->CaFailed = true;
    return CURLE_SSL_CACERT_BADFILE;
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
  void operator()(CURL* H) const { curl_easy_cleanup(H); }
};
struct TListDeleter {
  void operator()(curl_slist* L) const { curl_slist_free_all(L); }
};

}  // namespace

THttpClientAnswer HttpClientRequest(const THttpClientRequest& Request) {
  GlobalInit();
  THttpClientAnswer Answer;
  std::unique_ptr<CURL, TEasyDeleter> Easy(curl_easy_init());
  if (!Easy) {
    Answer.Error = "HTTP client could not be created";
    return Answer;
  }
  CURL* H = Easy.get();
  TExchange X;
  X.CaFile = &Request.CaFile;
  char ErrorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(H, CURLOPT_ERRORBUFFER, ErrorBuffer);
  curl_easy_setopt(H, CURLOPT_URL, Request.Url.c_str());
  // Worker threads call this: no signals for time-outs or name look-ups.
  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(H, CURLOPT_PROTOCOLS_STR, "http,https");
  // The URL goes as given: no squashing of "." and ".." segments.
  curl_easy_setopt(H, CURLOPT_PATH_AS_IS, 1L);
  // Settings come from the caller only, never from proxy variables of the environment.
  curl_easy_setopt(H, CURLOPT_PROXY, "");
  // Its own connection, closed after the answer: nothing is reused by a later call.
  curl_easy_setopt(H, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(H, CURLOPT_FRESH_CONNECT, 1L);

  // Bounds: the connect phase has its own limit, and the whole exchange may take no
  // longer than connecting, sending and receiving together.
  long Connect = std::max(1, Request.ConnectTimeoutMs);
  long Total = Connect + std::max(1, Request.SendTimeoutMs) + std::max(1, Request.ReceiveTimeoutMs);
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, Connect);
  curl_easy_setopt(H, CURLOPT_TIMEOUT_MS, Total);

  if (Request.IgnoreTlsErrors) {
    curl_easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!Request.CaFile.empty()) {
      curl_easy_setopt(H, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
      curl_easy_setopt(H, CURLOPT_SSL_CTX_DATA, &X);
    }
  }

  std::vector<std::string> Lines = SplitHeaderLines(Request.Headers);
  bool IsPost = Request.Method == "POST";
  // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
  if (IsPost && !HasHeader(Lines, "Expect")) Lines.push_back("Expect:");
  std::unique_ptr<curl_slist, TListDeleter> List;
  for (const auto& L : Lines) {
    curl_slist* Next = curl_slist_append(List.get(), L.c_str());
    if (!Next) {
      Answer.Error = "HTTP client could not build the header block";
      return Answer;
    }
    List.release();
    List.reset(Next);
  }
  if (List) curl_easy_setopt(H, CURLOPT_HTTPHEADER, List.get());

  if (IsPost) {
    curl_easy_setopt(H, CURLOPT_POST, 1L);
    curl_easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
    curl_easy_setopt(H, CURLOPT_POSTFIELDS, Request.Body.data());
  } else if (Request.Method != "GET") {
    curl_easy_setopt(H, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
    if (!Request.Body.empty()) {
      curl_easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
      curl_easy_setopt(H, CURLOPT_POSTFIELDS, Request.Body.data());
    }
  }

  curl_easy_setopt(H, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(H, CURLOPT_WRITEDATA, &X);
  curl_easy_setopt(H, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(H, CURLOPT_HEADERDATA, &X);

  CURLcode Rc = curl_easy_perform(H);
  if (Rc != CURLE_OK) {
    // A cut or late answer is no answer: nothing of it is handed on.
    Answer.Error = ErrorBuffer[0] ? std::string(ErrorBuffer) : std::string(curl_easy_strerror(Rc));
    if (X.CaFailed) Answer.Error = "cannot load certificate authority file " + Request.CaFile + ": " + Answer.Error;
    return Answer;
  }
  long Status = 0;
  curl_easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Status);
  Answer.Status = static_cast<int>(Status);
  Answer.Body = std::move(X.Body);
  for (size_t I = 0; I < X.HeaderLines.size(); ++I) {
    if (I) Answer.Headers += "\r\n";
    Answer.Headers += X.HeaderLines[I];
  }
  if (Answer.Status == 0) Answer.Error = "no HTTP answer";
  return Answer;
}

}  // namespace kweb
