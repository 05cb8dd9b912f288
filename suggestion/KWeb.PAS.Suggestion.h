#pragma once
// Address, bank and company suggestions from the outside DaData service, with the
// client-location cache of the history file.
#include <memory>
#include <string>

#include "model/KWeb.PAS.Intf.h"

namespace kweb {

class TOrmServer;
struct THttpClientAnswer;

// Where the outside services are and how long an exchange with them may take. The
// defaults are the real public services; tests put loopback fakes in their place.
struct TKSuggestionEndpoints {
  // Base of the suggestions service (and of its address detection by IP).
  std::string SuggestBaseUrl = "https://suggestions.dadata.ru";
  // A plain-HTTP service that answers a GET of its root with the caller's public IP.
  std::string MyIpUrl = "http://api.ipify.org/";
  // Extra certificate authority to trust (tests); empty: the system's alone.
  std::string CaFile;
  // Bounds of every outside exchange: connecting, and the whole exchange.
  int ConnectTimeoutMs = 5000;
  int TotalTimeoutMs = 10000;
};

class TKSuggestion : public ISuggestion {
 public:
  // The history file the program block opened (nullptr: no location cache) and the
  // real services.
  explicit TKSuggestion(std::shared_ptr<TOrmServer> HistoryClient);
  // HistoryClient: the ORM server on a history file (nullptr: no location cache).
  TKSuggestion(std::shared_ptr<TOrmServer> HistoryClient, TKSuggestionEndpoints Endpoints);
  ~TKSuggestion() override;
  TKSuggestion(const TKSuggestion&) = delete;
  TKSuggestion& operator=(const TKSuggestion&) = delete;

  Json GetOrganizationInfo(const std::string& SearchString, const std::string* Parameters,
                           const std::string& RemoteIP) override;
  Json GetBankInfo(const std::string& SearchString, const std::string* Parameters,
                   const std::string& RemoteIP) override;
  Json GetAddressInfo(const std::string& SearchString, const std::string* Parameters,
                      const std::string& RemoteIP) override;

  // What sets the three operations apart (path, log texts, answer forms); the unit's
  // own tables fill it.
  struct TOperation;

 private:
  Json Suggest(const TOperation& Op, const std::string& SearchString, const std::string* Parameters,
               const std::string& RemoteIP);
  Json SuggestUnguarded(const TOperation& Op, const std::string& SearchString, const std::string* Parameters,
                        const std::string& RemoteIP);
  THttpClientAnswer Exchange(const std::string& Method, const std::string& Url, const std::string& Headers,
                             const std::string& Body) const;

  // The location cache and the server's own outside address.
  std::string GetExternalIP();
  Json LookupLocation(const std::string& ClientIP, const std::string& PID);
  void DetectLocation(const std::string& ClientIP, const std::string& PID);
  void SaveLocationInfo(const std::string& ClientIP, const std::string& PID, const std::string& Answer);

  std::shared_ptr<TOrmServer> FHistoryClient;
  TKSuggestionEndpoints FEndpoints;
};

// The default suggestions on History (the history file; nullptr: no location cache).
std::shared_ptr<ISuggestion> CreateSuggestion(std::shared_ptr<TOrmServer> History);

}  // namespace kweb
