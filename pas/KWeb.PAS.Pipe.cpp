#include "pas/KWeb.PAS.Pipe.h"

#include <chrono>

#include "model/KWeb.PAS.Ops.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Format.h"
#include "platform/Log.h"

namespace kweb {

namespace {

// Sends the message of an operation row under the routing PINN: rows answered with raw
// bytes go to the file callback.
template <class Op, class... V>
Json Send(TKPipeTable& Table, const Op& Row, const std::string& PINN, const V&... Values) {
  Json Message = Row.Message(Values...);
  return Row.File ? Table.ProviderFileQuery(PINN, Message) : Table.ProviderQuery(PINN, Message);
}

TKPipeServer* ServerOf(const TKPASConnectionPtr& Connection) {
  auto* P = dynamic_cast<TKPipeConnection*>(Connection.get());
  return P ? P->PipeServer() : nullptr;
}

int64_t MsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
}

// The answer to a call that failed: 503 when it was refused before it was sent (the
// provider has its share of waiting requests), else 408 after the time-out line Timeout.
Json FailedCall(const std::string& PINN, const char* Timeout, std::chrono::steady_clock::time_point Started) {
  try {
    throw;
  } catch (const EPipeProviderBusy&) {
    LogFmt(TLogLevel::Error, "PIPE-сервер: provider {%} has % requests waiting, request refused", PINN,
           PipeCallersPerProvider);
    return ErrorEnvelope(503, Fmt(MsgProviderBusy, PINN));
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Error, Timeout, MsSince(Started));
    LogFmt(TLogLevel::Error, "PIPE-сервер: provider call failed: %", E.what());
  }
  return ErrorEnvelope(408, Fmt(MsgProviderTimeout, PINN));
}

}  // namespace

Json TKPipeTable::ProviderQuery(const std::string& PINN, const Json& Query) {
  Json Result = ErrorEnvelope(401, Fmt(MsgProviderNotRegistered, PINN));
  TKPipeServer* Server = ServerOf(FConnection);
  std::shared_ptr<IPipeClient> Callback = Server ? Server->GetProviderInterface(PINN) : nullptr;
  auto Started = std::chrono::steady_clock::now();
  if (!Callback) return Result;
  try {
    Result = CallProvider(*Callback, Query.is_string() ? Query.get<std::string>() : JsonDump(Query));
  } catch (const std::exception&) {
    Result = FailedCall(PINN, "PIPE-сервер Query Timeout= %", Started);
  }
  return Result;
}

Json TKPipeTable::ProviderFileQuery(const std::string& PINN, const Json& Query) {
  Json Result = ErrorEnvelope(401, Fmt(MsgProviderNotRegistered, PINN));
  TKPipeServer* Server = ServerOf(FConnection);
  std::shared_ptr<IPipeClient> Callback = Server ? Server->GetProviderInterface(PINN) : nullptr;
  auto Started = std::chrono::steady_clock::now();
  if (!Callback || !IsDinova()) return Result;
  try {
    RawByteString Bytes = Callback->DinovaFile(Query.is_string() ? Query.get<std::string>() : JsonDump(Query));
    Result = Json{{"Status", 200}, {"Result", Bytes.empty() ? Json() : JsonFromBytes(Bytes)}};
  } catch (const std::exception&) {
    Result = FailedCall(PINN, "PIPE-сервер: File Transfer Timeout= %", Started);
  }
  return Result;
}

// ---- status, security

Json TKPipeStatus::GetInfo(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, StatusOps::GetInfo, SessionInfo.PINN, SessionInfo);
}

Json TKPipeSecurity::GetUserInfo(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, SecurityOps::GetUserInfo, SessionInfo.PINN, SessionInfo);
}
Json TKPipeSecurity::PostUserInfo(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, SecurityOps::PostUserInfo, SessionInfo.PINN, SessionInfo);
}
Json TKPipeSecurity::AddUserInfo(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, SecurityOps::AddUserInfo, SessionInfo.PINN, SessionInfo);
}
Json TKPipeSecurity::Login(const std::string& Login, const std::string& Password, const std::string& PINN) {
  return Send(*this, SecurityOps::Login, PINN, Login, Password, PINN);
}
Json TKPipeSecurity::Logout(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, SecurityOps::Logout, SessionInfo.PINN, SessionInfo);
}

// ---- providers (the registry)

Json TKPipeProviders::Count() {
  Log(TLogLevel::Debug, "====  PIPE-сервер: Получен запрос Providers.Count()");
  TKPipeServer* Server = ServerOf(FConnection);
  return ResultEnvelope(Json(Server ? Server->ProvidersCount() : int64_t(0)));
}

Json TKPipeProviders::Rows(const std::string& PINN, bool Demo) {
  TKPipeServer* Server = ServerOf(FConnection);
  Json Rows = Json::array();
  if (Server)
    for (const auto& R : Server->ProviderRows()) {
      if (PINN.empty() ? R.IsDemo != Demo : R.PINN != PINN) continue;
      Rows.push_back(Json{{"RowID", R.RowID}, {"PINN", R.PINN}, {"INN", R.INN}, {"KPP", R.KPP}, {"Name", R.Name},
                          {"FullName", R.FullName}, {"WebVersion", R.WebVersion}, {"IsDemo", R.IsDemo}});
    }
  return ResultEnvelope(Rows.empty() ? Json() : Rows);
}

Json TKPipeProviders::GetInfo(const std::string& PINN) {
  LogFmt(TLogLevel::Debug, "====  PIPE-сервер: Получен запрос Providers.GetInfo(%)", PINN);
  return Rows(PINN, false);
}

Json TKPipeProviders::GetDemoInfo(const std::string& PINN) {
  LogFmt(TLogLevel::Debug, "====  PIPE-сервер: Получен запрос Providers.GetDemoInfo(%)", PINN);
  return Rows(PINN, true);
}

Json TKPipeProviders::GetDemoUsers(const std::string& PINN) {
  LogFmt(TLogLevel::Debug, "====  PIPE-сервер: Получен запрос Providers.GetDemoUsers(%)", PINN);
  if (PINN.empty()) return ErrorEnvelope(400, "Не задан уникальный идентификатор провайдера учета!");
  return Send(*this, ProvidersOps::GetDemoUsers, PINN, PINN);
}

Json TKPipeProviders::GetCompany(const TKPASUserInfo&) { return Json{{"Status", 405}, {"Result", MsgMethodNotSupported}}; }
Json TKPipeProviders::PostCompany(const TKPASCompanyInfo&) {
  return Json{{"Status", 405}, {"Result", MsgMethodNotSupported}};
}
Json TKPipeProviders::PutCompany(const TKPASCompanyInfo&, const TKPASUserInfo&) {
  return Json{{"Status", 405}, {"Result", MsgMethodNotSupported}};
}

// ---- products, clients, contacts

Json TKPipeProduct::Count(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ProductOps::Count, SessionInfo.PINN, SessionInfo);
}
Json TKPipeProduct::GetID(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ProductOps::GetID, SessionInfo.PINN, SessionInfo);
}
Json TKPipeProduct::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ProductOps::GetInfo, SessionInfo.PINN, From, Limit, SessionInfo);
}

Json TKPipeClient::Count(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::Count, SessionInfo.PINN, SessionInfo);
}
Json TKPipeClient::GetID(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::GetID, SessionInfo.PINN, SessionInfo);
}
Json TKPipeClient::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::GetInfo, SessionInfo.PINN, From, Limit, SessionInfo);
}
Json TKPipeClient::GetInfoByID(int32_t ID, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::GetInfoByID, SessionInfo.PINN, ID, SessionInfo);
}
Json TKPipeClient::GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit,
                                const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::GetInfoByINN, SessionInfo.PINN, INN, From, Limit, SessionInfo);
}
Json TKPipeClient::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                                 const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::GetInfoByName, SessionInfo.PINN, Name, From, Limit, SessionInfo);
}
Json TKPipeClient::GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::GetInfoByGroup, SessionInfo.PINN, GroupID, From, Limit, SessionInfo);
}
Json TKPipeClient::CountGroups(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::CountGroups, SessionInfo.PINN, SessionInfo);
}
Json TKPipeClient::GetGroups(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ClientOps::GetGroups, SessionInfo.PINN, SessionInfo);
}

Json TKPipeContact::Count(int32_t ClientID, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::Count, SessionInfo.PINN, ClientID, SessionInfo);
}
Json TKPipeContact::GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::GetInfoByID, SessionInfo.PINN, ClientID, From, Limit, SessionInfo);
}
Json TKPipeContact::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                                  const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::GetInfoByName, SessionInfo.PINN, Name, From, Limit, SessionInfo);
}
Json TKPipeContact::GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                   const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::GetInfoByPhone, SessionInfo.PINN, Phone, From, Limit, SessionInfo);
}
Json TKPipeContact::GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit,
                                   const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::GetInfoByEmail, SessionInfo.PINN, Email, From, Limit, SessionInfo);
}
Json TKPipeContact::GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From,
                                          int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::GetInfoByNameAndPhone, SessionInfo.PINN, Name, Phone, From, Limit, SessionInfo);
}
Json TKPipeContact::GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                   const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::GetNameByPhone, SessionInfo.PINN, Phone, From, Limit, SessionInfo);
}
Json TKPipeContact::GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                            const TKUserSessionInfo& SessionInfo) {
  return Send(*this, ContactOps::GetNameAndClientByPhone, SessionInfo.PINN, Phone, From, Limit, SessionInfo);
}

// ---- restaurant front

Json TKPipeDinova::Halls(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::Halls, SessionInfo.PINN, SessionInfo);
}
Json TKPipeDinova::Tables(int32_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::Tables, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::TableInfo(int32_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::TableInfo, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::Menu(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::Menu, SessionInfo.PINN, SessionInfo);
}
Json TKPipeDinova::Groups(int32_t Id, int32_t Filter, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::Groups, SessionInfo.PINN, Id, Filter, SessionInfo);
}
Json TKPipeDinova::GroupInfo(int32_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::GroupInfo, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::GroupImage(int32_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::GroupImage, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::Foods(int32_t Id, int32_t Filter, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::Foods, SessionInfo.PINN, Id, Filter, SessionInfo);
}
Json TKPipeDinova::FoodInfo(int32_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::FoodInfo, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::FoodList(const std::string& Search, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::FoodList, SessionInfo.PINN, Search, SessionInfo);
}
Json TKPipeDinova::FoodImage(int32_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::FoodImage, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::FoodMods(int32_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::FoodMods, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::OrderGetHeadId(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::OrderGetHeadId, SessionInfo.PINN, SessionInfo);
}
Json TKPipeDinova::OrderById(int64_t Id, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::OrderById, SessionInfo.PINN, Id, SessionInfo);
}
Json TKPipeDinova::OrdersByTableId(int32_t TableId, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::OrdersByTableId, SessionInfo.PINN, TableId, SessionInfo);
}
Json TKPipeDinova::OrdersByUserId(const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::OrdersByUserId, SessionInfo.PINN, SessionInfo);
}
Json TKPipeDinova::SaveOrder(const Json& AOrderInfo, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::SaveOrder, SessionInfo.PINN, AOrderInfo, SessionInfo);
}
Json TKPipeDinova::PrintForm(int64_t ADocId, const std::string& AFormat, const std::string& AType,
                             const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::PrintForm, SessionInfo.PINN, ADocId, AFormat, AType, SessionInfo);
}
Json TKPipeDinova::Smeni(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::Smeni, SessionInfo.PINN, From, Limit, SessionInfo);
}
Json TKPipeDinova::RevenueReport(int32_t TypeID, int32_t SmenaID, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::RevenueReport, SessionInfo.PINN, TypeID, SmenaID, SessionInfo);
}
Json TKPipeDinova::DashboardReport(int32_t TypeID, TDateTime Time, const TKUserSessionInfo& SessionInfo) {
  return Send(*this, DinovaOps::DashboardReport, SessionInfo.PINN, TypeID, Time, SessionInfo);
}

}  // namespace kweb
