#include "tests/server/RecordingPAS.h"

#include "platform/Format.h"
#include "platform/Time.h"

namespace kweb::test {

namespace {

using P = std::shared_ptr<TRecordingPAS>;

std::string Args() { return {}; }
template <class A, class... R>
std::string Args(const A& First, const R&... Rest) {
  std::string S = ToText(First);
  ((S += ',', S += ToText(Rest)), ...);
  return S;
}

template <class... A>
std::string Line(const char* Name, const A&... Arg) {
  return std::string(Name) + "(" + Args(Arg...) + ")";
}

const TKUserSessionInfo NoSession{};

class TDinova : public IDinova {
 public:
  explicit TDinova(P O) : O(std::move(O)) {}
  Json Halls(const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.Halls"), S); }
  Json Tables(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.Tables", A), S); }
  Json TableInfo(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.TableInfo", A), S); }
  Json Menu(const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.Menu"), S); }
  Json Groups(int32_t A, int32_t F, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.Groups", A, F), S); }
  Json GroupInfo(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.GroupInfo", A), S); }
  Json GroupImage(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.GroupImage", A), S); }
  Json Foods(int32_t A, int32_t F, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.Foods", A, F), S); }
  Json FoodInfo(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.FoodInfo", A), S); }
  Json FoodList(const std::string& A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.FoodList", A), S); }
  Json FoodImage(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.FoodImage", A), S); }
  Json FoodMods(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.FoodMods", A), S); }
  Json OrderGetHeadId(const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.OrderGetHeadId"), S); }
  Json OrderById(int64_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.OrderById", A), S); }
  Json OrdersByTableId(int32_t A, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.OrdersByTableId", A), S); }
  Json OrdersByUserId(const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.OrdersByUserId"), S); }
  Json SaveOrder(const Json& A, const TKUserSessionInfo& S) override {
    // The kind of value matters: the body travels as a text value.
    return O->Record(Line("Dinova.SaveOrder", std::string(A.type_name()), JsonDump(A)), S);
  }
  Json PrintForm(int64_t Id, const std::string& F, const std::string& T, const TKUserSessionInfo& S) override {
    return O->Record(Line("Dinova.PrintForm", Id, F, T), S);
  }
  Json Smeni(int32_t F, int32_t L, const TKUserSessionInfo& S) override { return O->Record(Line("Dinova.Smeni", F, L), S); }
  Json RevenueReport(int32_t T, int32_t Sm, const TKUserSessionInfo& S) override {
    return O->Record(Line("Dinova.RevenueReport", T, Sm), S);
  }
  Json DashboardReport(int32_t T, TDateTime Time, const TKUserSessionInfo& S) override {
    return O->Record(Line("Dinova.DashboardReport", T, DateTimeToRu(Time)), S);
  }

 private:
  P O;
};

class TProduct : public IProduct {
 public:
  explicit TProduct(P O) : O(std::move(O)) {}
  Json Count(const TKUserSessionInfo& S) override { return O->Record(Line("Products.Count"), S); }
  Json GetID(const TKUserSessionInfo& S) override { return O->Record(Line("Products.GetID"), S); }
  Json GetInfo(int32_t F, int32_t L, const TKUserSessionInfo& S) override { return O->Record(Line("Products.GetInfo", F, L), S); }

 private:
  P O;
};

class TClient : public IClient {
 public:
  explicit TClient(P O) : O(std::move(O)) {}
  Json Count(const TKUserSessionInfo& S) override { return O->Record(Line("Clients.Count"), S); }
  Json GetID(const TKUserSessionInfo& S) override { return O->Record(Line("Clients.GetID"), S); }
  Json GetInfo(int32_t F, int32_t L, const TKUserSessionInfo& S) override { return O->Record(Line("Clients.GetInfo", F, L), S); }
  Json GetInfoByID(int32_t Id, const TKUserSessionInfo& S) override { return O->Record(Line("Clients.GetInfoByID", Id), S); }
  Json GetInfoByINN(const std::string& V, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Clients.GetInfoByINN", V, F, L), S);
  }
  Json GetInfoByName(const std::string& V, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Clients.GetInfoByName", V, F, L), S);
  }
  Json GetInfoByGroup(int32_t G, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Clients.GetInfoByGroup", G, F, L), S);
  }
  Json CountGroups(const TKUserSessionInfo& S) override { return O->Record(Line("Clients.CountGroups"), S); }
  Json GetGroups(const TKUserSessionInfo& S) override { return O->Record(Line("Clients.GetGroups"), S); }

 private:
  P O;
};

class TContact : public IContact {
 public:
  explicit TContact(P O) : O(std::move(O)) {}
  Json Count(int32_t C, const TKUserSessionInfo& S) override { return O->Record(Line("Contacts.Count", C), S); }
  Json GetInfoByID(int32_t C, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Contacts.GetInfoByID", C, F, L), S);
  }
  Json GetInfoByName(const std::string& V, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Contacts.GetInfoByName", V, F, L), S);
  }
  Json GetInfoByPhone(const std::string& V, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Contacts.GetInfoByPhone", V, F, L), S);
  }
  Json GetInfoByEmail(const std::string& V, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Contacts.GetInfoByEmail", V, F, L), S);
  }
  Json GetInfoByNameAndPhone(const std::string& N, const std::string& Ph, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Contacts.GetInfoByNameAndPhone", N, Ph, F, L), S);
  }
  Json GetNameByPhone(const std::string& V, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Contacts.GetNameByPhone", V, F, L), S);
  }
  Json GetNameAndClientByPhone(const std::string& V, int32_t F, int32_t L, const TKUserSessionInfo& S) override {
    return O->Record(Line("Contacts.GetNameAndClientByPhone", V, F, L), S);
  }

 private:
  P O;
};

// Suggestions answer a bare value: the call line itself.
class TSuggestion : public ISuggestion {
 public:
  explicit TSuggestion(P O) : O(std::move(O)) {}
  Json GetOrganizationInfo(const std::string& V, const std::string* Q, const std::string& Ip) override {
    return Bare(Line("Suggestions.GetOrganizationInfo", V, Q ? *Q : "<none>", Ip));
  }
  Json GetBankInfo(const std::string& V, const std::string* Q, const std::string& Ip) override {
    return Bare(Line("Suggestions.GetBankInfo", V, Q ? *Q : "<none>", Ip));
  }
  Json GetAddressInfo(const std::string& V, const std::string* Q, const std::string& Ip) override {
    return Bare(Line("Suggestions.GetAddressInfo", V, Q ? *Q : "<none>", Ip));
  }

 private:
  Json Bare(const std::string& L) {
    Json E = O->Record(L, NoSession);
    const Json* R = JsonFind(E, "Result");
    return R ? *R : E;
  }
  P O;
};

class TSecurity : public IPASSecurity {
 public:
  explicit TSecurity(P O) : O(std::move(O)) {}
  Json GetUserInfo(const TKUserSessionInfo& S) override { return O->Record(Line("Security.GetUserInfo"), S); }
  Json PostUserInfo(const TKUserSessionInfo& S) override {
    return O->Record(Line("Security.PostUserInfo", JsonDump(S.UserInfo.ToJson())), S);
  }
  Json AddUserInfo(const TKUserSessionInfo& S) override {
    return O->Record(Line("Security.AddUserInfo", JsonDump(S.UserInfo.ToJson())), S);
  }
  Json Login(const std::string& L, const std::string& Pw, const std::string& PINN) override {
    return O->Record(Line("Security.Login", L, Pw, PINN), NoSession);
  }
  Json Logout(const TKUserSessionInfo& S) override { return O->Record(Line("Security.Logout"), S); }

 private:
  P O;
};

class TProviders : public IPASProviders {
 public:
  explicit TProviders(P O) : O(std::move(O)) {}
  Json Count() override { return O->Record(Line("Providers.Count"), NoSession); }
  Json GetInfo(const std::string& V) override { return O->Record(Line("Providers.GetInfo", V), NoSession); }
  Json GetDemoInfo(const std::string& V) override { return O->Record(Line("Providers.GetDemoInfo", V), NoSession); }
  Json GetDemoUsers(const std::string& V) override { return O->Record(Line("Providers.GetDemoUsers", V), NoSession); }
  Json GetCompany(const TKPASUserInfo& U) override {
    return O->Record(Line("Providers.GetCompany", U.LogonName, U.LogonPassword), NoSession);
  }
  Json PostCompany(const TKPASCompanyInfo& C) override {
    return O->Record(Line("Providers.PostCompany", JsonDump(C.ToJson())), NoSession);
  }
  Json PutCompany(const TKPASCompanyInfo& C, const TKPASUserInfo& U) override {
    return O->Record(Line("Providers.PutCompany", JsonDump(C.ToJson()), U.LogonName, U.LogonPassword), NoSession);
  }

 private:
  P O;
};

class TStatus : public IPASStatus {
 public:
  explicit TStatus(P O) : O(std::move(O)) {}
  Json GetInfo(const TKUserSessionInfo& S) override { return O->Record(Line("Status.GetInfo"), S); }

 private:
  P O;
};

}  // namespace

Json TRecordingPAS::Record(std::string Text, const TKUserSessionInfo& Session) {
  {
    std::lock_guard<std::mutex> Lock(FMutex);
    FCalls.push_back(TCall{Text, Session});
  }
  if (OnCall) return OnCall(Text);
  if (Text.rfind("Security.Login(", 0) == 0)
    return ResultEnvelope(Json::array({Json{{"UID", 7}, {"UNAME", "Иван"}, {"LOGONNAME", "ivan"}}}));
  if (Text.rfind("Status.", 0) == 0) return ResultEnvelope(Json::object());
  return ResultEnvelope(Text);
}

std::vector<TRecordingPAS::TCall> TRecordingPAS::Calls() {
  std::lock_guard<std::mutex> Lock(FMutex);
  return FCalls;
}

void TRecordingPAS::Clear() {
  std::lock_guard<std::mutex> Lock(FMutex);
  FCalls.clear();
}

std::shared_ptr<IDinova> TRecordingPAS::Dinova() { return std::make_shared<TDinova>(shared_from_this()); }
std::shared_ptr<IProduct> TRecordingPAS::Products() { return std::make_shared<TProduct>(shared_from_this()); }
std::shared_ptr<IClient> TRecordingPAS::Clients() { return std::make_shared<TClient>(shared_from_this()); }
std::shared_ptr<IContact> TRecordingPAS::Contacts() { return std::make_shared<TContact>(shared_from_this()); }
std::shared_ptr<ISuggestion> TRecordingPAS::Suggestions() { return std::make_shared<TSuggestion>(shared_from_this()); }
std::shared_ptr<IPASSecurity> TRecordingPAS::Security() { return std::make_shared<TSecurity>(shared_from_this()); }
std::shared_ptr<IPASProviders> TRecordingPAS::Providers() { return std::make_shared<TProviders>(shared_from_this()); }
std::shared_ptr<IPASStatus> TRecordingPAS::Status() { return std::make_shared<TStatus>(shared_from_this()); }

}  // namespace kweb::test
