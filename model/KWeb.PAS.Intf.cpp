#include "model/KWeb.PAS.Intf.h"

#include "model/KWeb.Model.Fields.h"

namespace kweb {

namespace {

using fields::Field;

constexpr auto UserInfoFields = std::make_tuple(
    Field("UID", &TKPASUserInfo::UID), Field("UName", &TKPASUserInfo::UName),
    Field("LogonName", &TKPASUserInfo::LogonName), Field("LogonPassword", &TKPASUserInfo::LogonPassword),
    Field("GroupName", &TKPASUserInfo::GroupName), Field("Phone", &TKPASUserInfo::Phone),
    Field("Email", &TKPASUserInfo::Email));

constexpr auto SessionInfoFields = std::make_tuple(
    Field("UserID", &TKUserSessionInfo::UserID), Field("RemoteSessionID", &TKUserSessionInfo::RemoteSessionID),
    Field("UserName", &TKUserSessionInfo::UserName), Field("PINN", &TKUserSessionInfo::PINN),
    Field("RemoteSessionIDHexa8", &TKUserSessionInfo::RemoteSessionIDHexa8),
    Field("SessionCreated", &TKUserSessionInfo::SessionCreated), Field("LastQuery", &TKUserSessionInfo::LastQuery),
    Field("UserInfo", &TKUserSessionInfo::UserInfo));

constexpr auto CompanyInfoFields = std::make_tuple(
    Field("ID", &TKPASCompanyInfo::ID), Field("Name", &TKPASCompanyInfo::Name),
    Field("FullName", &TKPASCompanyInfo::FullName), Field("INN", &TKPASCompanyInfo::INN),
    Field("KPP", &TKPASCompanyInfo::KPP), Field("PINN", &TKPASCompanyInfo::PINN));

}  // namespace

Json TKPASUserInfo::ToJson() const { return fields::ToJson(*this, UserInfoFields); }
TKPASUserInfo TKPASUserInfo::FromJson(const Json& J) { return fields::FromJson<TKPASUserInfo>(J, UserInfoFields); }

Json TKUserSessionInfo::ToJson() const { return fields::ToJson(*this, SessionInfoFields); }
TKUserSessionInfo TKUserSessionInfo::FromJson(const Json& J) {
  return fields::FromJson<TKUserSessionInfo>(J, SessionInfoFields);
}

Json TKPASCompanyInfo::ToJson() const { return fields::ToJson(*this, CompanyInfoFields); }
TKPASCompanyInfo TKPASCompanyInfo::FromJson(const Json& J) {
  return fields::FromJson<TKPASCompanyInfo>(J, CompanyInfoFields);
}

}  // namespace kweb
