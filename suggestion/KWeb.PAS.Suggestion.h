#pragma once
// Address, bank and company suggestions.
#include <memory>

#include "model/KWeb.PAS.Intf.h"

namespace kweb {

// Until the outside service is wired, every request answers what a failed outside
// call answers: the empty text.
class TKSuggestion : public ISuggestion {
 public:
  Json GetOrganizationInfo(const std::string& SearchString, const std::string* Parameters,
                           const std::string& RemoteIP) override;
  Json GetBankInfo(const std::string& SearchString, const std::string* Parameters,
                   const std::string& RemoteIP) override;
  Json GetAddressInfo(const std::string& SearchString, const std::string* Parameters,
                      const std::string& RemoteIP) override;
};

std::shared_ptr<ISuggestion> CreateSuggestion();

}  // namespace kweb
