#include "tests/sql/ProviderDb.h"

#include <stdexcept>

#include "model/KWeb.Model.Pipe.h"

namespace kweb::test {

std::string ProviderScript() { return SourceDir() + "/tests/sql/provider.sql"; }

namespace {

std::string Quoted(const std::string& S) {
  std::string R;
  for (char C : S) {
    if (C == '\'') R += '\'';
    R += C;
  }
  return R;
}

std::string Target(const std::string& Path) {
  const auto& F = Firebird();
  return F.Host + "/" + std::to_string(F.Port) + ":" + Path;
}

// Runs an isql session from a script file written into Folder; the password stays out
// of the command line.
std::string RunIsql(const std::string& Folder, const std::string& Script) {
  static int Counter = 0;
  std::string File = Folder + "/isql-" + std::to_string(++Counter) + ".sql";
  WriteFile(File, Script);
  std::string Out;
  int Rc = RunCommand("timeout 60 isql-fb -q -b -i '" + File + "'", &Out);
  if (Rc != 0 || Out.find("Statement failed") != std::string::npos)
    throw std::runtime_error("isql-fb failed (" + std::to_string(Rc) + "): " + Out);
  return Out;
}

std::string Login() {
  const auto& F = Firebird();
  return " USER '" + Quoted(F.User) + "' PASSWORD '" + Quoted(F.Password) + "'";
}

}  // namespace

TProviderDb::TProviderDb(const TTempDir& Dir, std::vector<std::string> ExtraScripts)
    : FFolder(Dir.Path()), FPath(Dir.File("provider.fdb")) {
  std::string S = "SET NAMES UTF8;\nCREATE DATABASE '" + Quoted(Target(FPath)) + "'" + Login() +
                  " DEFAULT CHARACTER SET UTF8;\nINPUT '" + Quoted(ProviderScript()) + "';\n";
  for (const auto& E : ExtraScripts) S += "INPUT '" + Quoted(E) + "';\n";
  RunIsql(FFolder, S);
}

TFbAttachParams TProviderDb::AttachParams() const {
  const auto& F = Firebird();
  TFbAttachParams P;
  P.Server = F.Host;
  P.Port = F.Port;
  P.Database = FPath;
  P.UserName = F.User;
  P.Password = F.Password;
  return P;
}

TFbConnectionDef TProviderDb::Definition(const std::string& Name) const {
  const auto& F = Firebird();
  TFbConnectionDef D;
  D.Name = Name;
  D.Server = F.Host;
  D.Port = F.Port;
  D.Database = FPath;
  D.UserName = F.User;
  D.Password = F.Password;
  D.PoolWaitTimeoutMs = 2000;
  D.ConnectTimeoutSec = 5;
  return D;
}

std::string TProviderDb::Isql(const std::string& Sql) const {
  return RunIsql(FFolder, "SET NAMES UTF8;\nCONNECT '" + Quoted(Target(FPath)) + "'" + Login() + ";\n" + Sql + "\n");
}

void TProviderDb::RunScript(const std::string& ScriptFile) const { Isql("INPUT '" + Quoted(ScriptFile) + "';"); }

void PointSettingsAt(TOrmServer& Settings, const TProviderDb& Db, int64_t PipeID, const std::string& Name) {
  auto Rows = Settings.List("PASettings", "Pipe=?", {PipeID});
  if (Rows.empty()) throw std::runtime_error("no provider settings row for pipe " + std::to_string(PipeID));
  const auto& F = Firebird();
  Json Row = Json::object();
  Row["Address"] = F.Host;
  Row["Port"] = std::to_string(F.Port);
  Row["FileName"] = Db.Path();
  Row["Login"] = F.User;
  Row["Password"] = F.Password;
  Row["Connection"] = int(dbSQLConnection);
  if (!Name.empty()) Row["Name"] = Name;
  Settings.Update("PASettings", Rows.front()["ID"].get<int64_t>(), Row);
}

}  // namespace kweb::test
