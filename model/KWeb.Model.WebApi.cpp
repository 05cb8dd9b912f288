#include "model/KWeb.Model.WebApi.h"

#include "model/KWeb.Model.Fields.h"
#include "platform/JsonValue.h"
#include "platform/Paths.h"

namespace kweb {

namespace {

using fields::Field;

// Every level of the description tree starts with the members of TSQLClassAPI.
constexpr auto ClassAPIFields =
    std::make_tuple(Field("Name", &TSQLClassAPI::Name), Field("Description", &TSQLClassAPI::Description));

template <class... F>
std::vector<TOrmField> ClassAPIColumns(F... Own) {
  return fields::Columns(std::tuple_cat(ClassAPIFields, std::make_tuple(Own...)));
}

constexpr auto HistoryFields = std::make_tuple(
    Field("CreatedTime", &TSQLWebApiHistory::CreatedTime, TOrmFieldType::CreateTime),
    Field("LastModified", &TSQLWebApiHistory::LastModified, TOrmFieldType::ModTime),
    Field("IP", &TSQLWebApiHistory::IP), Field("PID", &TSQLWebApiHistory::PID),
    Field("Count", &TSQLWebApiHistory::Count), Field("ErrorCount", &TSQLWebApiHistory::ErrorCount),
    Field("Country", &TSQLWebApiHistory::Country), Field("Region", &TSQLWebApiHistory::Region),
    Field("City", &TSQLWebApiHistory::City), Field("RegionID", &TSQLWebApiHistory::RegionID),
    Field("CityID", &TSQLWebApiHistory::CityID));

}  // namespace

const TOrmTable& TSQLClassAPI::Table() {
  static const TOrmTable T{"ClassAPI", ClassAPIColumns(), nullptr};
  return T;
}

const TOrmTable& TSQLObjectAPI::Table() {
  static const TOrmTable T{"ObjectAPI",
                           ClassAPIColumns(Field("ClassAPI", &TSQLObjectAPI::ClassAPI, TOrmFieldType::Reference)),
                           nullptr};
  return T;
}

const TOrmTable& TSQLMethodAPI::Table() {
  static const TOrmTable T{"MethodAPI",
                           ClassAPIColumns(Field("ObjectAPI", &TSQLMethodAPI::ObjectAPI, TOrmFieldType::Reference),
                                           Field("Detailed", &TSQLMethodAPI::Detailed),
                                           Field("HttpMethod", &TSQLMethodAPI::HttpMethod)),
                           nullptr};
  return T;
}

const TOrmTable& TSQLMethodParams::Table() {
  static const TOrmTable T{"MethodParams",
                           ClassAPIColumns(Field("MethodAPI", &TSQLMethodParams::MethodAPI, TOrmFieldType::Reference),
                                           Field("OrderNum", &TSQLMethodParams::OrderNum),
                                           Field("IsRequired", &TSQLMethodParams::IsRequired),
                                           Field("ValueType", &TSQLMethodParams::ValueType),
                                           Field("Value", &TSQLMethodParams::Value)),
                           nullptr};
  return T;
}

const TOrmTable& TSQLWebApiHistory::Table() {
  static const TOrmTable T{"WebApiHistory", fields::Columns(HistoryFields), nullptr};
  return T;
}

Json TSQLWebApiHistory::ToRow() const { return fields::ToRow(*this, HistoryFields); }
TSQLWebApiHistory TSQLWebApiHistory::FromRow(const Json& Row) {
  return fields::FromRow<TSQLWebApiHistory>(Row, HistoryFields);
}

TOrmModel CreateWebApiModel() {
  TOrmModel M;
  M.Root = "root";
  M.Collation = "WIN32NOCASE";
  M.Tables = {TSQLClassAPI::Table(), TSQLObjectAPI::Table(), TSQLMethodAPI::Table(), TSQLMethodParams::Table()};
  return M;
}

TOrmModel CreateHistoryModel() {
  TOrmModel M;
  M.Root = "root";
  M.Collation = "SYSTEMNOCASE";
  M.Tables = {TSQLWebApiHistory::Table()};
  return M;
}

TKWebDatabases OpenDatabases(const std::string& ExeFileName) {
  TKWebDatabases D = OpenSettingsDatabase(ExeFileName);
  const std::string ApiFile = ChangeFileSuffix(ExeFileName, "_api.db3");
  D.WebApi = std::make_shared<TOrmServer>(ApiFile, CreateWebApiModel());
  D.WebApiProps = std::make_shared<TSQLDBConnectionProperties>(TSQLDBConnectionProperties{ApiFile});
  D.History = std::make_shared<TOrmServer>(ChangeFileSuffix(ExeFileName, "_history.db3"), CreateHistoryModel());
  return D;
}

}  // namespace kweb
