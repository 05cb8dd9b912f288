#include "suggestion/KWeb.PAS.Suggestion.h"

namespace kweb {

Json TKSuggestion::GetOrganizationInfo(const std::string&, const std::string*, const std::string&) { return ""; }
Json TKSuggestion::GetBankInfo(const std::string&, const std::string*, const std::string&) { return ""; }
Json TKSuggestion::GetAddressInfo(const std::string&, const std::string*, const std::string&) { return ""; }

std::shared_ptr<ISuggestion> CreateSuggestion() { return std::make_shared<TKSuggestion>(); }

}  // namespace kweb
