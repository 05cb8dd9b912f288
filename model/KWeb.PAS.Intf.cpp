#include "model/KWeb.PAS.Intf.h"

namespace kweb {

namespace {

std::string Text(const Json& J, const char* Name) {
  const Json* V = JsonFind(J, Name);
  if (!V || V->is_null()) return {};
  return JsonToText(*V);
}

int64_t Int(const Json& J, const char* Name) {
  const Json* V = JsonFind(J, Name);
  return V ? JsonToInt(*V) : 0;
}

uint32_t UInt32(const Json& J, const char* Name) {
  const Json* V = JsonFind(J, Name);
  if (!V) return 0;
  if (V->is_number_unsigned()) return uint32_t(V->get<uint64_t>());
  return uint32_t(JsonToInt(*V));
}

}  // namespace

Json TKPASUserInfo::ToJson() const {
  Json J = Json::object();
  J["UID"] = UID;
  J["UName"] = UName;
  J["LogonName"] = LogonName;
  J["LogonPassword"] = LogonPassword;
  J["GroupName"] = GroupName;
  J["Phone"] = Phone;
  J["Email"] = Email;
  return J;
}

TKPASUserInfo TKPASUserInfo::FromJson(const Json& J) {
  TKPASUserInfo R;
  R.UID = int32_t(Int(J, "UID"));
  R.UName = Text(J, "UName");
  R.LogonName = Text(J, "LogonName");
  R.LogonPassword = Text(J, "LogonPassword");
  R.GroupName = Text(J, "GroupName");
  R.Phone = Text(J, "Phone");
  R.Email = Text(J, "Email");
  return R;
}

Json TKUserSessionInfo::ToJson() const {
  Json J = Json::object();
  J["UserID"] = UserID;
  J["RemoteSessionID"] = RemoteSessionID;
  J["UserName"] = UserName;
  J["PINN"] = PINN;
  J["RemoteSessionIDHexa8"] = RemoteSessionIDHexa8;
  J["SessionCreated"] = SessionCreated;
  J["LastQuery"] = LastQuery;
  J["UserInfo"] = UserInfo.ToJson();
  return J;
}

TKUserSessionInfo TKUserSessionInfo::FromJson(const Json& J) {
  TKUserSessionInfo R;
  R.UserID = Int(J, "UserID");
  R.RemoteSessionID = UInt32(J, "RemoteSessionID");
  R.UserName = Text(J, "UserName");
  R.PINN = Text(J, "PINN");
  R.RemoteSessionIDHexa8 = Text(J, "RemoteSessionIDHexa8");
  R.SessionCreated = Int(J, "SessionCreated");
  R.LastQuery = Int(J, "LastQuery");
  if (const Json* U = JsonFind(J, "UserInfo"); U && U->is_object()) R.UserInfo = TKPASUserInfo::FromJson(*U);
  return R;
}

Json TKPASCompanyInfo::ToJson() const {
  Json J = Json::object();
  J["ID"] = ID;
  J["Name"] = Name;
  J["FullName"] = FullName;
  J["INN"] = INN;
  J["KPP"] = KPP;
  J["PINN"] = PINN;
  return J;
}

TKPASCompanyInfo TKPASCompanyInfo::FromJson(const Json& J) {
  TKPASCompanyInfo R;
  R.ID = int32_t(Int(J, "ID"));
  R.Name = Text(J, "Name");
  R.FullName = Text(J, "FullName");
  R.INN = Text(J, "INN");
  R.KPP = Text(J, "KPP");
  R.PINN = Text(J, "PINN");
  return R;
}

}  // namespace kweb
