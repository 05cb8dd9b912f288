#include "model/KWeb.Model.WebApi.h"

#include "platform/JsonValue.h"
#include "platform/Paths.h"

namespace kweb {

namespace {

// Every level of the description tree starts with the fields of TSQLClassAPI.
std::vector<TOrmField> ClassAPIFields(std::vector<TOrmField> Own) {
  std::vector<TOrmField> F{{"Name", TOrmFieldType::Text}, {"Description", TOrmFieldType::Text}};
  F.insert(F.end(), Own.begin(), Own.end());
  return F;
}

}  // namespace

const TOrmTable& TSQLClassAPI::Table() {
  static const TOrmTable T{"ClassAPI", ClassAPIFields({}), nullptr};
  return T;
}

const TOrmTable& TSQLObjectAPI::Table() {
  static const TOrmTable T{"ObjectAPI", ClassAPIFields({{"ClassAPI", TOrmFieldType::Reference}}), nullptr};
  return T;
}

const TOrmTable& TSQLMethodAPI::Table() {
  static const TOrmTable T{"MethodAPI",
                           ClassAPIFields({{"ObjectAPI", TOrmFieldType::Reference},
                                           {"Detailed", TOrmFieldType::Text},
                                           {"HttpMethod", TOrmFieldType::Text}}),
                           nullptr};
  return T;
}

const TOrmTable& TSQLMethodParams::Table() {
  static const TOrmTable T{"MethodParams",
                           ClassAPIFields({{"MethodAPI", TOrmFieldType::Reference},
                                           {"OrderNum", TOrmFieldType::Integer},
                                           {"IsRequired", TOrmFieldType::Boolean},
                                           {"ValueType", TOrmFieldType::Text},
                                           {"Value", TOrmFieldType::Text}}),
                           nullptr};
  return T;
}

const TOrmTable& TSQLWebApiHistory::Table() {
  static const TOrmTable T{"WebApiHistory",
                           {{"CreatedTime", TOrmFieldType::CreateTime},
                            {"LastModified", TOrmFieldType::ModTime},
                            {"IP", TOrmFieldType::Text},
                            {"PID", TOrmFieldType::Text},
                            {"Count", TOrmFieldType::Integer},
                            {"ErrorCount", TOrmFieldType::Integer},
                            {"Country", TOrmFieldType::Text},
                            {"Region", TOrmFieldType::Text},
                            {"City", TOrmFieldType::Text},
                            {"RegionID", TOrmFieldType::Text},
                            {"CityID", TOrmFieldType::Text}},
                           nullptr};
  return T;
}

Json TSQLWebApiHistory::ToRow() const {
  return Json{{"ID", ID},
              {"CreatedTime", CreatedTime},
              {"LastModified", LastModified},
              {"IP", IP},
              {"PID", PID},
              {"Count", Count},
              {"ErrorCount", ErrorCount},
              {"Country", Country},
              {"Region", Region},
              {"City", City},
              {"RegionID", RegionID},
              {"CityID", CityID}};
}

TSQLWebApiHistory TSQLWebApiHistory::FromRow(const Json& Row) {
  TSQLWebApiHistory H;
  H.ID = MemberInt(Row, "ID");
  H.CreatedTime = MemberInt(Row, "CreatedTime");
  H.LastModified = MemberInt(Row, "LastModified");
  H.IP = MemberText(Row, "IP");
  H.PID = MemberText(Row, "PID");
  H.Count = int32_t(MemberInt(Row, "Count"));
  H.ErrorCount = int32_t(MemberInt(Row, "ErrorCount"));
  H.Country = MemberText(Row, "Country");
  H.Region = MemberText(Row, "Region");
  H.City = MemberText(Row, "City");
  H.RegionID = MemberText(Row, "RegionID");
  H.CityID = MemberText(Row, "CityID");
  return H;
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
