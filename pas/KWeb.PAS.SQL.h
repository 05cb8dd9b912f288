#pragma once
// The table objects of the SQL connection kind: each contract operation selects from one
// stored procedure of the provider's database through the SQL connection and answers
// through one of the connection base's normalizers.
//
// Argument values reach the procedures as one text, joined by commas, bound to the
// statement's parameter (SQLBind): the text is never part of the statement, so no quote
// or length of it can change the statement. A comma inside a text cannot be told from
// the separator; the operations that write refuse such texts (400) instead of letting the
// procedure store values in the wrong fields. The order and bill statements, which hold
// numbers only, are filled as texts (SQLSFormat).
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pas/KWeb.PAS.h"
#include "platform/Format.h"
#include "platform/Text.h"

namespace kweb {

// The text of one value bound to a statement (texts as they are).
inline std::string SQLValue(const std::string& Value) { return Value; }
inline std::string SQLValue(const char* Value) { return Value ? Value : ""; }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::string SQLValue(T Value) {
  return std::to_string(Value);
}
template <class T>
requires std::is_enum_v<T> std::string SQLValue(T Value) {
  return std::to_string(static_cast<std::underlying_type_t<T>>(Value));
}

// The text of one statement argument written into the statement (texts through SQLText).
inline std::string SQLArg(const std::string& Value) { return SQLText(Value); }
inline std::string SQLArg(std::string_view Value) { return SQLText(Value); }
inline std::string SQLArg(const char* Value) { return SQLText(Value ? std::string_view(Value) : std::string_view()); }
template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) std::string SQLArg(T Value) { return SQLValue(Value); }

// "%" template filled with statement arguments.
template <class... A>
std::string SQLFmt(std::string_view Template, const A&... Args) {
  return FmtList(Template, std::vector<std::string>{SQLArg(Args)...});
}
// printf-like template ("%d", "%s", "%%") filled with statement arguments.
template <class... A>
std::string SQLSFormat(std::string_view Template, const A&... Args) {
  return SFormatList(Template, std::vector<std::string>{SQLArg(Args)...});
}

// A statement from a "%" template whose values are bound, never written into its text:
// each single-quoted literal of the template that holds "%" places becomes one "?" bound
// to the literal's text with its places filled (texts as they are, integers in decimal);
// a "%" outside literals takes an integer, written in decimal. So the procedure receives
// exactly the text the literal would have carried.
TKSQLStatement SQLBindList(std::string_view Template, const std::vector<std::string>& Args);
template <class... A>
TKSQLStatement SQLBind(std::string_view Template, const A&... Args) {
  return SQLBindList(Template, std::vector<std::string>{SQLValue(Args)...});
}

// The 400 answer when one of the named texts holds the argument separator ","; nothing
// when all are clean. Texts: pairs of field name and value.
std::optional<Json> RefuseSeparator(const std::vector<std::pair<const char*, const std::string*>>& Texts);

class TKSQLProduct : public TKPASTable, public IProduct {
 public:
  using TKPASTable::TKPASTable;
  Json Count(const TKUserSessionInfo& SessionInfo) override;
  Json GetID(const TKUserSessionInfo& SessionInfo) override;
  Json GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
};

class TKSQLClient : public TKPASTable, public IClient {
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

class TKSQLContact : public TKPASTable, public IContact {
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

class TKSQLSecurity : public TKPASTable, public IPASSecurity {
 public:
  using TKPASTable::TKPASTable;
  Json GetUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json PostUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json AddUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json Login(const std::string& Login, const std::string& Password, const std::string& PINN) override;
  Json Logout(const TKUserSessionInfo& SessionInfo) override;
};

class TKSQLProviders : public TKPASTable, public IPASProviders {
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

class TKSQLStatus : public TKPASTable, public IPASStatus {
 public:
  using TKPASTable::TKPASTable;
  Json GetInfo(const TKUserSessionInfo& SessionInfo) override;
};

class TKSQLDinova : public TKPASTable, public IDinova {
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

// Fills the table creators of the SQL kind.
void AddSQLTables(TKPASKind& Kind);

}  // namespace kweb
