#pragma once
// The records that cross the provider contracts and the contracts themselves. Every
// operation of a provider contract answers a result envelope (see pas/KWeb.PAS.Classes.h)
// and never raises for an expected failure. Contracts are handed around as shared_ptr.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Json.h"
#include "platform/Time.h"

namespace kweb {

// A user of the provider's accounting system.
struct TKPASUserInfo {
  int32_t UID = 0;
  std::string UName;
  std::string LogonName;
  std::string LogonPassword;
  std::string GroupName;
  std::string Phone;
  std::string Email;

  Json ToJson() const;
  static TKPASUserInfo FromJson(const Json& J);
  bool operator==(const TKPASUserInfo&) const = default;
};

// The session of the caller, handed to every session-bound contract operation.
struct TKUserSessionInfo {
  int64_t UserID = 0;             // 0: no session; -1: the channel's supervisor pair
  uint32_t RemoteSessionID = 0;   // session number the provider side gave at log-in
  std::string UserName;
  std::string PINN;
  std::string RemoteSessionIDHexa8;
  TTimeLog SessionCreated = 0;
  TTimeLog LastQuery = 0;
  TKPASUserInfo UserInfo;

  Json ToJson() const;
  static TKUserSessionInfo FromJson(const Json& J);
  bool operator==(const TKUserSessionInfo&) const = default;
};

// A provider company.
struct TKPASCompanyInfo {
  int32_t ID = 0;
  std::string Name;
  std::string FullName;
  std::string INN;
  std::string KPP;
  std::string PINN;

  Json ToJson() const;
  static TKPASCompanyInfo FromJson(const Json& J);
  bool operator==(const TKPASCompanyInfo&) const = default;
};

// Restaurant front.
class IDinova {
 public:
  virtual ~IDinova() = default;
  virtual Json Halls(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json Tables(int32_t AHallId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json TableInfo(int32_t ATableId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json Menu(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json Groups(int32_t AMenuId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GroupInfo(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GroupImage(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json Foods(int32_t AGroupId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json FoodInfo(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json FoodList(const std::string& ASearch, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json FoodImage(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json FoodMods(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json OrderGetHeadId(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json OrderById(int64_t AOrderId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json OrdersByTableId(int32_t ATableId, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json OrdersByUserId(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json SaveOrder(const Json& AOrderInfo, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json PrintForm(int64_t ADocId, const std::string& AFormat, const std::string& APrintedFormType,
                         const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json Smeni(int32_t AFrom, int32_t ALimit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json RevenueReport(int32_t ATypeID, int32_t ASmenaID, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json DashboardReport(int32_t ATypeID, TDateTime ATime, const TKUserSessionInfo& SessionInfo) = 0;
};

class IProduct {
 public:
  virtual ~IProduct() = default;
  virtual Json Count(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetID(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
};

class IClient {
 public:
  virtual ~IClient() = default;
  virtual Json Count(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetID(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByID(int32_t ID, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json CountGroups(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetGroups(const TKUserSessionInfo& SessionInfo) = 0;
};

class IContact {
 public:
  virtual ~IContact() = default;
  virtual Json Count(int32_t ClientID, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From, int32_t Limit,
                                     const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                       const TKUserSessionInfo& SessionInfo) = 0;
};

// Suggestions answer a JSON value without an envelope.
class ISuggestion {
 public:
  virtual ~ISuggestion() = default;
  // Parameters: the raw query text of the request (nullptr when absent); RemoteIP empty
  // when the service is to find out the caller's address itself.
  virtual Json GetOrganizationInfo(const std::string& SearchString, const std::string* Parameters,
                                   const std::string& RemoteIP) = 0;
  virtual Json GetBankInfo(const std::string& SearchString, const std::string* Parameters,
                           const std::string& RemoteIP) = 0;
  virtual Json GetAddressInfo(const std::string& SearchString, const std::string* Parameters,
                              const std::string& RemoteIP) = 0;
};

class IPASSecurity {
 public:
  virtual ~IPASSecurity() = default;
  virtual Json GetUserInfo(const TKUserSessionInfo& SessionInfo) = 0;
  // The user to store comes from SessionInfo.UserInfo.
  virtual Json PostUserInfo(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json AddUserInfo(const TKUserSessionInfo& SessionInfo) = 0;
  virtual Json Login(const std::string& Login, const std::string& Password, const std::string& PINN) = 0;
  virtual Json Logout(const TKUserSessionInfo& SessionInfo) = 0;
};

class IPASStatus {
 public:
  virtual ~IPASStatus() = default;
  // Result: {"ConnectionInfo": ..., "ProviderInfo": ...}.
  virtual Json GetInfo(const TKUserSessionInfo& SessionInfo) = 0;
};

class IPASProviders {
 public:
  virtual ~IPASProviders() = default;
  virtual Json Count() = 0;
  virtual Json GetInfo(const std::string& PINN) = 0;
  virtual Json GetDemoInfo(const std::string& PINN) = 0;
  virtual Json GetDemoUsers(const std::string& PINN) = 0;
  virtual Json GetCompany(const TKPASUserInfo& UserInfo) = 0;
  virtual Json PostCompany(const TKPASCompanyInfo& CompanyInfo) = 0;
  virtual Json PutCompany(const TKPASCompanyInfo& CompanyInfo, const TKPASUserInfo& UserInfo) = 0;
};

// The callback a provider-side installation registers on the pipe. Each operation takes
// a pipe query message and answers an envelope; DinovaFile answers raw bytes.
class IPipeClient {
 public:
  virtual ~IPipeClient() = default;
  virtual Json Status(const std::string& QueryText) = 0;
  virtual Json Security(const std::string& QueryText) = 0;
  virtual Json Providers(const std::string& QueryText) = 0;
  virtual Json Dinova(const std::string& QueryText) = 0;
  virtual RawByteString DinovaFile(const std::string& QueryText) = 0;
  virtual Json Products(const std::string& QueryText) = 0;
  virtual Json Clients(const std::string& QueryText) = 0;
  virtual Json Contacts(const std::string& QueryText) = 0;
};

// The service a central installation publishes on its pipe.
class IPipeServer {
 public:
  virtual ~IPipeServer() = default;
  virtual void CallbackReleased(const std::shared_ptr<IPipeClient>& Callback, const std::string& InterfaceName) = 0;
  virtual Json RegisterProvider(const Json& ProviderInfo, const std::shared_ptr<IPipeClient>& Callback) = 0;
  virtual std::string CheckPipeConnection(const std::string& EchoMessage) = 0;
};

// Identities of the contracts (kept for the pipe protocol's interface names).
inline constexpr const char* IID_IDinova = "{ACC1B53A-70CB-4BC6-98FA-371CE4682FF6}";
inline constexpr const char* IID_IProduct = "{3D96E4F6-6B57-4D97-8192-2DBAA00A6642}";
inline constexpr const char* IID_IClient = "{94501A42-7B08-47C0-BD09-98190121A01D}";
inline constexpr const char* IID_IContact = "{7CC79AC2-EBD3-48F5-A903-2AF6A3094B3A}";
inline constexpr const char* IID_ISuggestion = "{5112A86A-06F3-41A7-8F78-2AD370B74937}";
inline constexpr const char* IID_IPASSecurity = "{38D22076-B713-4435-8981-90AB8DAE3382}";
inline constexpr const char* IID_IPASStatus = "{D4E979FD-A64A-434C-AE9A-B0A38753BA0F}";
inline constexpr const char* IID_IPASProviders = "{E1CDEEE2-20D4-4EDB-82A0-301A50D5D3BD}";
inline constexpr const char* IID_IPipeClient = "{81DD84EE-7B5A-40DD-B1DE-A61267ECE323}";
inline constexpr const char* IID_IPipeServer = "{5D060584-D2C0-4116-963D-B6BFA9112E96}";

}  // namespace kweb
