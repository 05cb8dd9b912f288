#pragma once
// The pipe kind's table objects: each contract operation becomes a pipe query message,
// sent to the registered provider's callback under the routing PINN; the provider's
// answer comes back unchanged. The providers contract is answered from the registry.
#include <cstdint>
#include <string>

#include "model/KWeb.PAS.Ops.h"
#include "pas/KWeb.PAS.Classes.h"

namespace kweb {

class TKPipeTable : public TKPASTable {
 public:
  using TKPASTable::TKPASTable;
  Json ProviderQuery(const std::string& PINN, const Json& Query) override;
  Json ProviderFileQuery(const std::string& PINN, const Json& Query) override;

 protected:
  // The callback operation of this table's class.
  virtual Json CallProvider(IPipeClient& Callback, const std::string& Message) = 0;
  virtual bool IsDinova() const { return false; }
};

class TKPipeStatus : public TKPipeTable, public IPASStatus {
 public:
  using TKPipeTable::TKPipeTable;
  Json GetInfo(const TKUserSessionInfo& SessionInfo) override;

 protected:
  Json CallProvider(IPipeClient& Callback, const std::string& Message) override { return Callback.Status(Message); }
};

class TKPipeSecurity : public TKPipeTable, public IPASSecurity {
 public:
  using TKPipeTable::TKPipeTable;
  Json GetUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json PostUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json AddUserInfo(const TKUserSessionInfo& SessionInfo) override;
  Json Login(const std::string& Login, const std::string& Password, const std::string& PINN) override;
  Json Logout(const TKUserSessionInfo& SessionInfo) override;

 protected:
  Json CallProvider(IPipeClient& Callback, const std::string& Message) override { return Callback.Security(Message); }
};

class TKPipeProviders : public TKPipeTable, public IPASProviders {
 public:
  using TKPipeTable::TKPipeTable;
  Json Count() override;
  Json GetInfo(const std::string& PINN) override;
  Json GetDemoInfo(const std::string& PINN) override;
  Json GetDemoUsers(const std::string& PINN) override;
  Json GetCompany(const TKPASUserInfo& UserInfo) override;
  Json PostCompany(const TKPASCompanyInfo& CompanyInfo) override;
  Json PutCompany(const TKPASCompanyInfo& CompanyInfo, const TKPASUserInfo& UserInfo) override;

 protected:
  Json CallProvider(IPipeClient& Callback, const std::string& Message) override { return Callback.Providers(Message); }

 private:
  Json Rows(const std::string& PINN, bool Demo);
};

class TKPipeProduct : public TKPipeTable, public IProduct {
 public:
  using TKPipeTable::TKPipeTable;
  Json Count(const TKUserSessionInfo& SessionInfo) override;
  Json GetID(const TKUserSessionInfo& SessionInfo) override;
  Json GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;

 protected:
  Json CallProvider(IPipeClient& Callback, const std::string& Message) override { return Callback.Products(Message); }
};

class TKPipeClient : public TKPipeTable, public IClient {
 public:
  using TKPipeTable::TKPipeTable;
  Json Count(const TKUserSessionInfo& SessionInfo) override;
  Json GetID(const TKUserSessionInfo& SessionInfo) override;
  Json GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByID(int32_t ID, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                     const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json CountGroups(const TKUserSessionInfo& SessionInfo) override;
  Json GetGroups(const TKUserSessionInfo& SessionInfo) override;

 protected:
  Json CallProvider(IPipeClient& Callback, const std::string& Message) override { return Callback.Clients(Message); }
};

class TKPipeContact : public TKPipeTable, public IContact {
 public:
  using TKPipeTable::TKPipeTable;
  Json Count(int32_t ClientID, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                     const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                      const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit,
                      const TKUserSessionInfo& SessionInfo) override;
  Json GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From, int32_t Limit,
                             const TKUserSessionInfo& SessionInfo) override;
  Json GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                      const TKUserSessionInfo& SessionInfo) override;
  Json GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                               const TKUserSessionInfo& SessionInfo) override;

 protected:
  Json CallProvider(IPipeClient& Callback, const std::string& Message) override { return Callback.Contacts(Message); }
};

class TKPipeDinova : public TKPipeTable, public IDinova {
 public:
  using TKPipeTable::TKPipeTable;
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

 protected:
  Json CallProvider(IPipeClient& Callback, const std::string& Message) override { return Callback.Dinova(Message); }
  bool IsDinova() const override { return true; }
};

}  // namespace kweb
