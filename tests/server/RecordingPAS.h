#pragma once
// A provider facade that writes down every contract call as one line of text
// ("Clients.GetInfoByINN(7701,2,5)") with the session record it was given, and answers
// what the test says (by default {"Status":200,"Result":<the call's line>}).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pas/KWeb.PAS.Classes.h"

namespace kweb::test {

class TRecordingPAS : public IPAS, public std::enable_shared_from_this<TRecordingPAS> {
 public:
  struct TCall {
    std::string Text;
    TKUserSessionInfo Session;
  };
  // The answer to a call line; empty: ResultEnvelope(line). Security.Login's default is
  // the user array a log-in needs.
  std::function<Json(const std::string& Call)> OnCall;
  // The provider connection the facade reports (nullptr: none).
  TKPASConnectionPtr Conn;

  // Called by the contract objects.
  Json Record(std::string Text, const TKUserSessionInfo& Session);

  std::vector<TCall> Calls();
  void Clear();

  TKPASConnectionPtr Connection() override { return Conn; }
  std::shared_ptr<IDinova> Dinova() override;
  std::shared_ptr<IProduct> Products() override;
  std::shared_ptr<IClient> Clients() override;
  std::shared_ptr<IContact> Contacts() override;
  std::shared_ptr<ISuggestion> Suggestions() override;
  std::shared_ptr<IPASSecurity> Security() override;
  std::shared_ptr<IPASProviders> Providers() override;
  std::shared_ptr<IPASStatus> Status() override;

 private:
  std::mutex FMutex;
  std::vector<TCall> FCalls;
};

}  // namespace kweb::test
