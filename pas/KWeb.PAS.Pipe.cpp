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
Json Send(TKPipeTable& Table, const Op& O, const std::string& PINN, const V&... Values) {
  Json Message = O.Message(Values...);
  return O.File ? Table.ProviderFileQuery(PINN, Message) : Table.ProviderQuery(PINN, Message);
}

TKPipeServer* ServerOf(const TKPASConnectionPtr& C) {
  auto* P = dynamic_cast<TKPipeConnection*>(C.get());
  return P ? P->PipeServer() : nullptr;
}

int64_t MsSince(std::chrono::steady_clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T).count();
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
  } catch (const std::exception& E) {
    Result = ErrorEnvelope(408, Fmt(MsgProviderTimeout, PINN));
    LogFmt(TLogLevel::Error, "PIPE-сервер Query Timeout= %", MsSince(Started));
    LogFmt(TLogLevel::Error, "PIPE-сервер: provider call failed: %", E.what());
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
  } catch (const std::exception& E) {
    Result = ErrorEnvelope(408, Fmt(MsgProviderTimeout, PINN));
    LogFmt(TLogLevel::Error, "PIPE-сервер: File Transfer Timeout= %", MsSince(Started));
    LogFmt(TLogLevel::Error, "PIPE-сервер: provider file call failed: %", E.what());
  }
  return Result;
}

// ---- status, security

Json TKPipeStatus::GetInfo(const TKUserSessionInfo& S) { return Send(*this, StatusOps::GetInfo, S.PINN, S); }

Json TKPipeSecurity::GetUserInfo(const TKUserSessionInfo& S) { return Send(*this, SecurityOps::GetUserInfo, S.PINN, S); }
Json TKPipeSecurity::PostUserInfo(const TKUserSessionInfo& S) { return Send(*this, SecurityOps::PostUserInfo, S.PINN, S); }
Json TKPipeSecurity::AddUserInfo(const TKUserSessionInfo& S) { return Send(*this, SecurityOps::AddUserInfo, S.PINN, S); }
Json TKPipeSecurity::Login(const std::string& L, const std::string& P, const std::string& PINN) {
  return Send(*this, SecurityOps::Login, PINN, L, P, PINN);
}
Json TKPipeSecurity::Logout(const TKUserSessionInfo& S) { return Send(*this, SecurityOps::Logout, S.PINN, S); }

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

Json TKPipeProduct::Count(const TKUserSessionInfo& S) { return Send(*this, ProductOps::Count, S.PINN, S); }
Json TKPipeProduct::GetID(const TKUserSessionInfo& S) { return Send(*this, ProductOps::GetID, S.PINN, S); }
Json TKPipeProduct::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ProductOps::GetInfo, S.PINN, From, Limit, S);
}

Json TKPipeClient::Count(const TKUserSessionInfo& S) { return Send(*this, ClientOps::Count, S.PINN, S); }
Json TKPipeClient::GetID(const TKUserSessionInfo& S) { return Send(*this, ClientOps::GetID, S.PINN, S); }
Json TKPipeClient::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ClientOps::GetInfo, S.PINN, From, Limit, S);
}
Json TKPipeClient::GetInfoByID(int32_t ID, const TKUserSessionInfo& S) { return Send(*this, ClientOps::GetInfoByID, S.PINN, ID, S); }
Json TKPipeClient::GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ClientOps::GetInfoByINN, S.PINN, INN, From, Limit, S);
}
Json TKPipeClient::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ClientOps::GetInfoByName, S.PINN, Name, From, Limit, S);
}
Json TKPipeClient::GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ClientOps::GetInfoByGroup, S.PINN, GroupID, From, Limit, S);
}
Json TKPipeClient::CountGroups(const TKUserSessionInfo& S) { return Send(*this, ClientOps::CountGroups, S.PINN, S); }
Json TKPipeClient::GetGroups(const TKUserSessionInfo& S) { return Send(*this, ClientOps::GetGroups, S.PINN, S); }

Json TKPipeContact::Count(int32_t ClientID, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::Count, S.PINN, ClientID, S);
}
Json TKPipeContact::GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::GetInfoByID, S.PINN, ClientID, From, Limit, S);
}
Json TKPipeContact::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::GetInfoByName, S.PINN, Name, From, Limit, S);
}
Json TKPipeContact::GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::GetInfoByPhone, S.PINN, Phone, From, Limit, S);
}
Json TKPipeContact::GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::GetInfoByEmail, S.PINN, Email, From, Limit, S);
}
Json TKPipeContact::GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From,
                                          int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::GetInfoByNameAndPhone, S.PINN, Name, Phone, From, Limit, S);
}
Json TKPipeContact::GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::GetNameByPhone, S.PINN, Phone, From, Limit, S);
}
Json TKPipeContact::GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, ContactOps::GetNameAndClientByPhone, S.PINN, Phone, From, Limit, S);
}

// ---- restaurant front

Json TKPipeDinova::Halls(const TKUserSessionInfo& S) { return Send(*this, DinovaOps::Halls, S.PINN, S); }
Json TKPipeDinova::Tables(int32_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::Tables, S.PINN, Id, S); }
Json TKPipeDinova::TableInfo(int32_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::TableInfo, S.PINN, Id, S); }
Json TKPipeDinova::Menu(const TKUserSessionInfo& S) { return Send(*this, DinovaOps::Menu, S.PINN, S); }
Json TKPipeDinova::Groups(int32_t Id, int32_t Filter, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::Groups, S.PINN, Id, Filter, S);
}
Json TKPipeDinova::GroupInfo(int32_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::GroupInfo, S.PINN, Id, S); }
Json TKPipeDinova::GroupImage(int32_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::GroupImage, S.PINN, Id, S); }
Json TKPipeDinova::Foods(int32_t Id, int32_t Filter, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::Foods, S.PINN, Id, Filter, S);
}
Json TKPipeDinova::FoodInfo(int32_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::FoodInfo, S.PINN, Id, S); }
Json TKPipeDinova::FoodList(const std::string& Search, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::FoodList, S.PINN, Search, S);
}
Json TKPipeDinova::FoodImage(int32_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::FoodImage, S.PINN, Id, S); }
Json TKPipeDinova::FoodMods(int32_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::FoodMods, S.PINN, Id, S); }
Json TKPipeDinova::OrderGetHeadId(const TKUserSessionInfo& S) { return Send(*this, DinovaOps::OrderGetHeadId, S.PINN, S); }
Json TKPipeDinova::OrderById(int64_t Id, const TKUserSessionInfo& S) { return Send(*this, DinovaOps::OrderById, S.PINN, Id, S); }
Json TKPipeDinova::OrdersByTableId(int32_t TableId, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::OrdersByTableId, S.PINN, TableId, S);
}
Json TKPipeDinova::OrdersByUserId(const TKUserSessionInfo& S) { return Send(*this, DinovaOps::OrdersByUserId, S.PINN, S); }
Json TKPipeDinova::SaveOrder(const Json& AOrderInfo, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::SaveOrder, S.PINN, AOrderInfo, S);
}
Json TKPipeDinova::PrintForm(int64_t ADocId, const std::string& AFormat, const std::string& AType, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::PrintForm, S.PINN, ADocId, AFormat, AType, S);
}
Json TKPipeDinova::Smeni(int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::Smeni, S.PINN, From, Limit, S);
}
Json TKPipeDinova::RevenueReport(int32_t TypeID, int32_t SmenaID, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::RevenueReport, S.PINN, TypeID, SmenaID, S);
}
Json TKPipeDinova::DashboardReport(int32_t TypeID, TDateTime Time, const TKUserSessionInfo& S) {
  return Send(*this, DinovaOps::DashboardReport, S.PINN, TypeID, Time, S);
}

}  // namespace kweb
