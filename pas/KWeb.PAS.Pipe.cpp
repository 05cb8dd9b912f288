#include "pas/KWeb.PAS.Pipe.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "pas/KWeb.PAS.PipeConn.h"
#include "platform/Format.h"
#include "platform/Log.h"

namespace kweb {

namespace {

// A query message under construction: "Method" first, the arguments in catalogue order,
// "SessionInfo" (the session record's JSON text as a string) last.
struct TMsg {
  Json J = Json::object();
  explicit TMsg(const char* Method) { J["Method"] = Method; }
  TMsg& Add(const char* Name, Json V) {
    J[Name] = std::move(V);
    return *this;
  }
  Json With(const S_& S) {
    J["SessionInfo"] = JsonDump(S.ToJson());
    return Json(JsonDump(J));
  }
  Json Bare() { return Json(JsonDump(J)); }
};

TKPipeServer* ServerOf(const TKPASConnectionPtr& C) {
  auto* P = dynamic_cast<TKPipeConnection*>(C.get());
  return P ? P->PipeServer() : nullptr;
}

int64_t MsSince(std::chrono::steady_clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T).count();
}

}  // namespace

std::string PipeDateTimeText(TDateTime V) {
  if (V == 0) return {};
  TDateTimeParts P = DateTimeUnpack(V);
  double Days = std::trunc(V);
  bool HasDate = Days != 0;
  bool HasTime = P.Hour != 0 || P.Minute != 0 || P.Second != 0;
  char D[16], T[16];
  std::snprintf(D, sizeof(D), "%04d-%02d-%02d", P.Year, P.Month, P.Day);
  std::snprintf(T, sizeof(T), "T%02d:%02d:%02d", P.Hour, P.Minute, P.Second);
  if (!HasTime) return D;
  if (!HasDate) return T;
  return std::string(D) + T;
}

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

Json TKPipeStatus::GetInfo(const S_& S) { return ProviderQuery(S.PINN, TMsg("GetInfo").With(S)); }

Json TKPipeSecurity::GetUserInfo(const S_& S) { return ProviderQuery(S.PINN, TMsg("GetUserInfo").With(S)); }
Json TKPipeSecurity::PostUserInfo(const S_& S) { return ProviderQuery(S.PINN, TMsg("PostUserInfo").With(S)); }
Json TKPipeSecurity::AddUserInfo(const S_& S) { return ProviderQuery(S.PINN, TMsg("AddUserInfo").With(S)); }
Json TKPipeSecurity::Login(const std::string& L, const std::string& P, const std::string& PINN) {
  return ProviderQuery(PINN, TMsg("Login").Add("Login", L).Add("Password", P).Bare());
}
Json TKPipeSecurity::Logout(const S_& S) { return ProviderQuery(S.PINN, TMsg("Logout").With(S)); }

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
  return ProviderQuery(PINN, TMsg("GetDemoUsers").Add("PINN", PINN).Bare());
}

Json TKPipeProviders::GetCompany(const TKPASUserInfo&) { return Json{{"Status", 405}, {"Result", MsgMethodNotSupported}}; }
Json TKPipeProviders::PostCompany(const TKPASCompanyInfo&) {
  return Json{{"Status", 405}, {"Result", MsgMethodNotSupported}};
}
Json TKPipeProviders::PutCompany(const TKPASCompanyInfo&, const TKPASUserInfo&) {
  return Json{{"Status", 405}, {"Result", MsgMethodNotSupported}};
}

// ---- products, clients, contacts

Json TKPipeProduct::Count(const S_& S) { return ProviderQuery(S.PINN, TMsg("Count").With(S)); }
Json TKPipeProduct::GetID(const S_& S) { return ProviderQuery(S.PINN, TMsg("GetID").With(S)); }
Json TKPipeProduct::GetInfo(int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GetInfo").Add("From", From).Add("Limit", Limit).With(S));
}

Json TKPipeClient::Count(const S_& S) { return ProviderQuery(S.PINN, TMsg("Count").With(S)); }
Json TKPipeClient::GetID(const S_& S) { return ProviderQuery(S.PINN, TMsg("GetID").With(S)); }
Json TKPipeClient::GetInfo(int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GetInfo").Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeClient::GetInfoByID(int32_t ID, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GetInfoByID").Add("ID", ID).With(S));
}
Json TKPipeClient::GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GetInfoByINN").Add("INN", INN).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeClient::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GetInfoByName").Add("Name", Name).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeClient::GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN,
                       TMsg("GetInfoByGroup").Add("GroupID", GroupID).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeClient::CountGroups(const S_& S) { return ProviderQuery(S.PINN, TMsg("CountGroups").With(S)); }
Json TKPipeClient::GetGroups(const S_& S) { return ProviderQuery(S.PINN, TMsg("GetGroups").With(S)); }

Json TKPipeContact::Count(int32_t ClientID, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("Count").Add("ClientID", ClientID).With(S));
}
Json TKPipeContact::GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN,
                       TMsg("GetInfoByID").Add("ClientID", ClientID).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeContact::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GetInfoByName").Add("Name", Name).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeContact::GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN,
                       TMsg("GetInfoByPhone").Add("Phone", Phone).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeContact::GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN,
                       TMsg("GetInfoByEmail").Add("Email", Email).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeContact::GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From,
                                          int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GetInfoByNameAndPhone")
                                   .Add("Name", Name)
                                   .Add("Phone", Phone)
                                   .Add("From", From)
                                   .Add("Limit", Limit)
                                   .With(S));
}
Json TKPipeContact::GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN,
                       TMsg("GetNameByPhone").Add("Phone", Phone).Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeContact::GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(
      S.PINN, TMsg("GetNameAndClientByPhone").Add("Phone", Phone).Add("From", From).Add("Limit", Limit).With(S));
}

// ---- restaurant front

Json TKPipeDinova::Halls(const S_& S) { return ProviderQuery(S.PINN, TMsg("Halls").With(S)); }
Json TKPipeDinova::Tables(int32_t Id, const S_& S) { return ProviderQuery(S.PINN, TMsg("Tables").Add("Id", Id).With(S)); }
Json TKPipeDinova::TableInfo(int32_t Id, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("TableInfo").Add("Id", Id).With(S));
}
Json TKPipeDinova::Menu(const S_& S) { return ProviderQuery(S.PINN, TMsg("Menu").With(S)); }
Json TKPipeDinova::Groups(int32_t Id, int32_t Filter, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("Groups").Add("Id", Id).Add("Filter", Filter).With(S));
}
Json TKPipeDinova::GroupInfo(int32_t Id, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("GroupInfo").Add("Id", Id).With(S));
}
Json TKPipeDinova::GroupImage(int32_t Id, const S_& S) {
  return ProviderFileQuery(S.PINN, TMsg("GroupImage").Add("Id", Id).With(S));
}
Json TKPipeDinova::Foods(int32_t Id, int32_t Filter, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("Foods").Add("Id", Id).Add("Filter", Filter).With(S));
}
Json TKPipeDinova::FoodInfo(int32_t Id, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("FoodInfo").Add("Id", Id).With(S));
}
Json TKPipeDinova::FoodList(const std::string& Search, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("FoodList").Add("Search", Search).With(S));
}
Json TKPipeDinova::FoodImage(int32_t Id, const S_& S) {
  return ProviderFileQuery(S.PINN, TMsg("FoodImage").Add("Id", Id).With(S));
}
Json TKPipeDinova::FoodMods(int32_t Id, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("FoodMods").Add("Id", Id).With(S));
}
Json TKPipeDinova::OrderGetHeadId(const S_& S) { return ProviderQuery(S.PINN, TMsg("OrderGetHeadId").With(S)); }
Json TKPipeDinova::OrderById(int64_t Id, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("Order").Add("Id", Id).With(S));
}
Json TKPipeDinova::OrdersByTableId(int32_t TableId, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("Order").Add("TableId", TableId).With(S));
}
Json TKPipeDinova::OrdersByUserId(const S_& S) { return ProviderQuery(S.PINN, TMsg("Orders").With(S)); }
Json TKPipeDinova::SaveOrder(const Json& AOrderInfo, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("Order").Add("OrderInfo", AOrderInfo).With(S));
}
Json TKPipeDinova::PrintForm(int64_t ADocId, const std::string& AFormat, const std::string& AType, const S_& S) {
  return ProviderFileQuery(S.PINN,
                           TMsg("PrintForm").Add("Id", ADocId).Add("Format", AFormat).Add("FormType", AType).With(S));
}
Json TKPipeDinova::Smeni(int32_t From, int32_t Limit, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("Smeni").Add("From", From).Add("Limit", Limit).With(S));
}
Json TKPipeDinova::RevenueReport(int32_t TypeID, int32_t SmenaID, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("RevenueReport").Add("Id", TypeID).Add("SmenaID", SmenaID).With(S));
}
Json TKPipeDinova::DashboardReport(int32_t TypeID, TDateTime Time, const S_& S) {
  return ProviderQuery(S.PINN, TMsg("DashboardReport").Add("Id", TypeID).Add("OnTime", PipeDateTimeText(Time)).With(S));
}

}  // namespace kweb
