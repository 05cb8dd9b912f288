#include "model/KWeb.Model.Pipe.h"

#include "model/KWeb.Model.Fields.h"
#include "platform/JsonValue.h"
#include "platform/Paths.h"

namespace kweb {

namespace {

std::string Scheme(bool SSL) { return SSL ? "https://" : "http://"; }

// Default rows go in only when the table has just been created, and the settings of a
// pipe only when pipe 1 is there to own them.
bool PipeOneExists(TOrmServer& Server) { return Server.Retrieve("Pipe", 1).has_value(); }

void InitializePipe(TOrmServer& Server, const std::string& FieldName) {
  if (!FieldName.empty() || PipeOneExists(Server)) return;
  TSQLPipe P;
  P.Name = "Pipe-канал #1";
  P.Enabled = true;
  Json Row = P.ToRow();
  Row.erase("ID");  // the database gives the next ID: 1 in a new table
  Server.Add("Pipe", Row);
}

void InitializePASettings(TOrmServer& Server, const std::string& FieldName) {
  if (!FieldName.empty() || !PipeOneExists(Server)) return;
  TSQLPASettings S;
  S.Name = "SQL СУБД";
  S.Pipe = 1;
  S.Connection = dbSQLConnection;
  S.SSL = false;
  S.FileName = "D:\\DB\\DATABASE.FDB";
  S.Address = "localhost";
  S.Port = "3064";
  S.Login = "SYSDBA";
  S.Password = "plumvidor";
  Json Row = S.ToRow();
  Row.erase("ID");
  Server.Add("PASettings", Row);
}

void InitializeWebSettings(TOrmServer& Server, const std::string& FieldName) {
  if (!FieldName.empty() || !PipeOneExists(Server)) return;
  TSQLWebSettings S;
  S.Name = "Pipe-канал";
  S.Pipe = 1;
  S.Connection = webPipeConnection;
  S.SSL = false;
  S.Address = "localhost";
  S.Port = "7200";
  S.SessionTimeOut = 20;
  S.URI = "pipeapi/v1";
  S.User = "admin";
  S.Password = "admin";
  Json Row = S.ToRow();
  Row.erase("ID");
  Server.Add("WebSettings", Row);
}

}  // namespace

const char* PASConnectionCaption(TPASConnection V) {
  switch (V) {
    case dbSQLConnection: return "SQL СУБД";
    case dbRestConnection: return "HTTP Rest API";
    case dbOleConnection: return "COM OLE-сервер";
    case dbPipeConnection: return "Pipe-канал";
  }
  return "";
}

const char* WebConnectionCaption(TWebConnection V) {
  switch (V) {
    case webPipeConnection: return "Pipe-канал";
    case webHttpConnection: return "HTTP Web API";
  }
  return "";
}

const char* PASConnectionName(TPASConnection V) {
  switch (V) {
    case dbSQLConnection: return "dbSQLConnection";
    case dbRestConnection: return "dbRestConnection";
    case dbOleConnection: return "dbOleConnection";
    case dbPipeConnection: return "dbPipeConnection";
  }
  return "";
}

const char* WebConnectionName(TWebConnection V) {
  switch (V) {
    case webPipeConnection: return "webPipeConnection";
    case webHttpConnection: return "webHttpConnection";
  }
  return "";
}

// ---- TSQLPipe ----------------------------------------------------------------------

namespace {

using fields::Field;

constexpr auto PipeFields = std::make_tuple(Field("Name", &TSQLPipe::Name), Field("Enabled", &TSQLPipe::Enabled));

constexpr auto PASettingsFields =
    std::make_tuple(Field("Name", &TSQLPASettings::Name),
                    Field("Pipe", &TSQLPASettings::Pipe, TOrmFieldType::Reference),
                    Field("Connection", &TSQLPASettings::Connection), Field("SSL", &TSQLPASettings::SSL),
                    Field("FileName", &TSQLPASettings::FileName), Field("Address", &TSQLPASettings::Address),
                    Field("Port", &TSQLPASettings::Port), Field("URI", &TSQLPASettings::URI),
                    Field("Login", &TSQLPASettings::Login), Field("Password", &TSQLPASettings::Password));

constexpr auto WebSettingsFields =
    std::make_tuple(Field("Name", &TSQLWebSettings::Name),
                    Field("Pipe", &TSQLWebSettings::Pipe, TOrmFieldType::Reference),
                    Field("Connection", &TSQLWebSettings::Connection), Field("SSL", &TSQLWebSettings::SSL),
                    Field("Address", &TSQLWebSettings::Address), Field("Port", &TSQLWebSettings::Port),
                    Field("SessionTimeOut", &TSQLWebSettings::SessionTimeOut), Field("URI", &TSQLWebSettings::URI),
                    Field("User", &TSQLWebSettings::User), Field("Password", &TSQLWebSettings::Password));

}  // namespace

const TOrmTable& TSQLPipe::Table() {
  static const TOrmTable T{"Pipe", fields::Columns(PipeFields), &InitializePipe};
  return T;
}

Json TSQLPipe::ToRow() const { return fields::ToRow(*this, PipeFields); }
TSQLPipe TSQLPipe::FromRow(const Json& Row) { return fields::FromRow<TSQLPipe>(Row, PipeFields); }

// ---- TSQLPASettings ----------------------------------------------------------------

const TOrmTable& TSQLPASettings::Table() {
  static const TOrmTable T{"PASettings", fields::Columns(PASettingsFields), &InitializePASettings};
  return T;
}

Json TSQLPASettings::ToRow() const { return fields::ToRow(*this, PASettingsFields); }
TSQLPASettings TSQLPASettings::FromRow(const Json& Row) {
  return fields::FromRow<TSQLPASettings>(Row, PASettingsFields);
}

std::string TSQLPASettings::GetURL() const {
  std::string Root = URI;
  if (!Root.empty() && Root.back() == '/') Root.pop_back();
  return Scheme(SSL) + Address + ":" + Port + "/" + Root;
}

// ---- TSQLWebSettings ---------------------------------------------------------------

const TOrmTable& TSQLWebSettings::Table() {
  static const TOrmTable T{"WebSettings", fields::Columns(WebSettingsFields), &InitializeWebSettings};
  return T;
}

Json TSQLWebSettings::ToRow() const { return fields::ToRow(*this, WebSettingsFields); }
TSQLWebSettings TSQLWebSettings::FromRow(const Json& Row) {
  return fields::FromRow<TSQLWebSettings>(Row, WebSettingsFields);
}

std::string TSQLWebSettings::GetURL() const { return Scheme(SSL) + Address + ":" + Port + "/" + URI; }

// ---- the settings file -------------------------------------------------------------

TOrmModel CreateSettingsModel() {
  TOrmModel M;
  M.Root = "root";
  M.Collation = "SYSTEMNOCASE";
  M.Tables = {TSQLPipe::Table(), TSQLPASettings::Table(), TSQLWebSettings::Table()};
  return M;
}

TKWebDatabases OpenSettingsDatabase(const std::string& ExeFileName) {
  const std::string FileName = ChangeFileSuffix(ExeFileName, "_settings.db3");
  TKWebDatabases D;
  D.Settings = std::make_shared<TOrmServer>(FileName, CreateSettingsModel());
  D.SettingsProps = std::make_shared<TSQLDBConnectionProperties>(TSQLDBConnectionProperties{FileName});
  return D;
}

void CloseDatabases(TKWebDatabases& Databases) {
  Databases.WebApi.reset();
  Databases.WebApiProps.reset();
  Databases.History.reset();
  Databases.Settings.reset();
  Databases.SettingsProps.reset();
}

std::optional<TSQLPipe> ReadPipe(TOrmServer& Settings, int64_t PipeID) {
  std::optional<Json> Row = Settings.Retrieve(TSQLPipe::Table().Name, PipeID);
  if (!Row) return std::nullopt;
  return TSQLPipe::FromRow(*Row);
}

std::vector<TSQLPipe> ReadEnabledPipes(TOrmServer& Settings) {
  std::vector<TSQLPipe> Pipes;
  for (const auto& Row : Settings.List(TSQLPipe::Table().Name, "Enabled=?", {1}))
    Pipes.push_back(TSQLPipe::FromRow(Row));
  return Pipes;
}

namespace {

// The first row of a pipe in a table of per-pipe settings.
template <class R>
std::optional<R> ReadPipeRow(TOrmServer& Settings, int64_t PipeID) {
  auto Rows = Settings.List(R::Table().Name, "Pipe=?", {PipeID});
  if (Rows.empty()) return std::nullopt;
  return R::FromRow(Rows.front());
}

}  // namespace

std::optional<TSQLPASettings> ReadPASettings(TOrmServer& Settings, int64_t PipeID) {
  return ReadPipeRow<TSQLPASettings>(Settings, PipeID);
}

std::optional<TSQLWebSettings> ReadWebSettings(TOrmServer& Settings, int64_t PipeID) {
  return ReadPipeRow<TSQLWebSettings>(Settings, PipeID);
}

}  // namespace kweb
