#pragma once
// The table objects of the REST connection kind: each contract operation is one call of
// the Web API of another instance of this server, through the REST connection, with the
// session signature that instance gave at the user's log-in; its answer goes through one
// of the connection base's normalizers.
//
// Paths begin with the operation's service and Web name from the operation table
// (model/KWeb.PAS.Ops.h), the names the other instance routes by; the rest is a "%"
// template of the operation's arguments. Integers are written in decimal; texts are percent-encoded
// (RestText) so that a text holding "&", "?", "#", "/" or "+" cannot change the request
// the other instance sees. The other instance URL-decodes its method path before it
// splits it into segments, so a path-segment text holding "/" is sent as the query
// input of the same name instead (the other instance reads that input when the path
// has no segment).
#include <string>
#include <type_traits>
#include <vector>

#include "pas/KWeb.PAS.h"
#include "pas/KWeb.PAS.RestConn.h"
#include "platform/Format.h"

namespace kweb {

// The text of one path argument.
inline std::string RestArg(const std::string& Value) { return RestText(Value); }
inline std::string RestArg(const char* Value) { return RestText(Value ? std::string_view(Value) : std::string_view()); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::string RestArg(T Value) {
  return std::to_string(Value);
}

// "%" template filled with path arguments.
template <class... A>
std::string RestPath(std::string_view Template, const A&... Args) {
  return FmtList(Template, std::vector<std::string>{RestArg(Args)...});
}

// The "ontime" text of a date-time: empty for 0, the date alone at midnight, "T" and the
// time alone without a date, else date "T" time; no fractions of a second.
std::string RestDateTimeText(TDateTime Value);

class TKRestProduct : public TKPASTable, public IProduct {
 public:
  using TKPASTable::TKPASTable;
  Json Count(const TKUserSessionInfo& SessionInfo) override;
  Json GetID(const TKUserSessionInfo& SessionInfo) override;
  Json GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
};

class TKRestClient : public TKPASTable, public IClient {
 public:
  using TKPASTable::TKPASTable;
  Json Count(const TKUserSessionInfo& SessionInfo) override;
  Json GetID(const TKUserSessionInfo& SessionInfo) override;
  Json GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByID(int32_t ID, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json CountGroups(const TKUserSessionInfo& SessionInfo) override;
  Json GetGroups(const TKUserSessionInfo& SessionInfo) override;
};

class TKRestContact : public TKPASTable, public IContact {
 public:
  using TKPASTable::TKPASTable;
  Json Count(int32_t ClientID, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From, int32_t Limit,
                             const TKUserSessionInfo& SessionInfo) override;
  Json GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                               const TKUserSessionInfo& SessionInfo) override;
};

class TKRestSecurity : public TKPASTable, public IPASSecurity {
 public:
  using TKPASTable::TKPASTable;
  Json GetUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json PostUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json AddUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json Login(const std::string& Login, const std::string& Password, const std::string& PINN) override;
  Json Logout(const TKUserSessionInfo& SessionInfo) override;
};

class TKRestProviders : public TKPASTable, public IPASProviders {
 public:
  using TKPASTable::TKPASTable;
  Json Count() override;
  Json GetInfo(const std::string& PINN) override;
  Json GetDemoInfo(const std::string& PINN) override;
  Json GetDemoUsers(const std::string& PINN) override;
  Json GetCompany(const TKPASUserInfo& UserInfo) override;
  Json PostCompany(const TKPASCompanyInfo& CompanyInfo) override;
  Json PutCompany(const TKPASCompanyInfo& CompanyInfo, const TKPASUserInfo& UserInfo) override;
};

class TKRestStatus : public TKPASTable, public IPASStatus {
 public:
  using TKPASTable::TKPASTable;
  Json GetInfo(const TKUserSessionInfo& SessionInfo) override;
};

class TKRestDinova : public TKPASTable, public IDinova {
 public:
  using TKPASTable::TKPASTable;
  Json Halls(const TKUserSessionInfo& SessionInfo) override;
  Json Tables(int32_t AHallId, const TKUserSessionInfo& SessionInfo) override;
  Json TableInfo(int32_t ATableId, const TKUserSessionInfo& SessionInfo) override;
  Json Menu(const TKUserSessionInfo& SessionInfo) override;
  Json Groups(int32_t AMenuId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) override;
  Json GroupInfo(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) override;
  Json GroupImage(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) override;
  Json Foods(int32_t AGroupId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) override;
  Json FoodInfo(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) override;
  Json FoodList(const std::string& ASearch, const TKUserSessionInfo& SessionInfo) override;
  Json FoodImage(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) override;
  Json FoodMods(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) override;
  Json OrderGetHeadId(const TKUserSessionInfo& SessionInfo) override;
  Json OrderById(int64_t AOrderId, const TKUserSessionInfo& SessionInfo) override;
  Json OrdersByTableId(int32_t ATableId, const TKUserSessionInfo& SessionInfo) override;
  Json OrdersByUserId(const TKUserSessionInfo& SessionInfo) override;
  Json SaveOrder(const Json& AOrderInfo, const TKUserSessionInfo& SessionInfo) override;
  Json PrintForm(int64_t ADocId, const std::string& AFormat, const std::string& APrintedFormType,
                 const TKUserSessionInfo& SessionInfo) override;
  Json Smeni(int32_t AFrom, int32_t ALimit, const TKUserSessionInfo& SessionInfo) override;
  Json RevenueReport(int32_t ATypeID, int32_t ASmenaID, const TKUserSessionInfo& SessionInfo) override;
  Json DashboardReport(int32_t ATypeID, TDateTime ATime, const TKUserSessionInfo& SessionInfo) override;
};

// Fills the table creators of the REST kind.
void AddRestTables(TKPASKind& Kind);

}  // namespace kweb
