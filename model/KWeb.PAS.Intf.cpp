#include "model/KWeb.PAS.Intf.h"

#include "platform/JsonValue.h"

namespace kweb {

namespace {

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
  R.UID = int32_t(MemberInt(J, "UID"));
  R.UName = MemberText(J, "UName");
  R.LogonName = MemberText(J, "LogonName");
  R.LogonPassword = MemberText(J, "LogonPassword");
  R.GroupName = MemberText(J, "GroupName");
  R.Phone = MemberText(J, "Phone");
  R.Email = MemberText(J, "Email");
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
  R.UserID = MemberInt(J, "UserID");
  R.RemoteSessionID = UInt32(J, "RemoteSessionID");
  R.UserName = MemberText(J, "UserName");
  R.PINN = MemberText(J, "PINN");
  R.RemoteSessionIDHexa8 = MemberText(J, "RemoteSessionIDHexa8");
  R.SessionCreated = MemberInt(J, "SessionCreated");
  R.LastQuery = MemberInt(J, "LastQuery");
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
  R.ID = int32_t(MemberInt(J, "ID"));
  R.Name = MemberText(J, "Name");
  R.FullName = MemberText(J, "FullName");
  R.INN = MemberText(J, "INN");
  R.KPP = MemberText(J, "KPP");
  R.PINN = MemberText(J, "PINN");
  return R;
}

}  // namespace kweb
