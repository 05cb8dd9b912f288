#include "platform/Orm.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/Time.h"

namespace kweb {

namespace {

int CollateNoCase(void*, int L1, const void* S1, int L2, const void* S2) {
  return OrmCompareNoCase(std::string_view(static_cast<const char*>(S1), size_t(L1)),
                          std::string_view(static_cast<const char*>(S2), size_t(L2)));
}

// ---- statements -------------------------------------------------------------------

std::string Quote(const std::string& Name) {
  std::string R = "\"";
  for (char C : Name) {
    if (C == '"') R += '"';
    R += C;
  }
  return R + "\"";
}

bool IsTextType(TOrmFieldType T) { return T == TOrmFieldType::Text; }

// One prepared statement, finalised on every path.
class TStatement {
 public:
  TStatement(sqlite3* Db, std::string_view Sql, const char** Tail = nullptr) : FDb(Db) {
    if (sqlite3_prepare_v2(Db, Sql.data(), int(Sql.size()), &FStmt, Tail) != SQLITE_OK)
      throw EOrmError("cannot prepare \"" + std::string(Sql) + "\": " + sqlite3_errmsg(Db));
  }
  ~TStatement() { sqlite3_finalize(FStmt); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  sqlite3_stmt* Get() const { return FStmt; }
  int ParamCount() const { return FStmt ? sqlite3_bind_parameter_count(FStmt) : 0; }

  void Bind(int Index, const Json& V) {
    int Rc;
    if (V.is_string()) {
      const auto& S = V.get_ref<const std::string&>();
      Rc = sqlite3_bind_text64(FStmt, Index, S.data(), S.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (V.is_boolean()) {
      Rc = sqlite3_bind_int64(FStmt, Index, V.get<bool>() ? 1 : 0);
    } else if (V.is_number_integer() || V.is_number_unsigned()) {
      Rc = sqlite3_bind_int64(FStmt, Index, JsonToInt(V));
    } else if (V.is_number_float()) {
      Rc = sqlite3_bind_double(FStmt, Index, V.get<double>());
    } else if (V.is_null()) {
      Rc = sqlite3_bind_null(FStmt, Index);
    } else if (V.is_binary()) {
      const auto& B = V.get_binary();
      Rc = sqlite3_bind_blob64(FStmt, Index, B.data(), B.size(), SQLITE_TRANSIENT);
    } else {
      const std::string S = JsonDump(V);
      Rc = sqlite3_bind_text64(FStmt, Index, S.data(), S.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    Check(Rc);
  }

  // Binds[First..] to the "?" in turn; all of them must be taken unless more
  // statements follow (Exact false).
  void BindAll(const std::vector<TOrmBind>& Binds, size_t First = 0, bool Exact = true) {
    const int N = ParamCount();
    if (First + size_t(N) > Binds.size() || (Exact && First + size_t(N) != Binds.size()))
      throw EOrmError("statement expects " + std::to_string(N) + " values, " +
                      std::to_string(Binds.size() - First) + " given: " + sqlite3_sql(FStmt));
    for (int I = 0; I < N; ++I) Bind(I + 1, Binds[First + size_t(I)]);
  }

  // True while a row is there.
  bool Step() {
    const int Rc = sqlite3_step(FStmt);
    if (Rc == SQLITE_ROW) return true;
    if (Rc == SQLITE_DONE) return false;
    throw EOrmError(std::string(sqlite3_errmsg(FDb)) + ": " + sqlite3_sql(FStmt));
  }

  void Check(int Rc) {
    if (Rc != SQLITE_OK) throw EOrmError(std::string("cannot bind a value: ") + sqlite3_errmsg(FDb));
  }

 private:
  sqlite3* FDb;
  sqlite3_stmt* FStmt = nullptr;
};

void ExecPlain(sqlite3* Db, const char* Sql) {
  char* Err = nullptr;
  if (sqlite3_exec(Db, Sql, nullptr, nullptr, &Err) != SQLITE_OK) {
    std::string Msg = Err ? Err : sqlite3_errmsg(Db);
    sqlite3_free(Err);
    throw EOrmError(std::string(Sql) + ": " + Msg);
  }
}

const TOrmTable& TableOf(const TOrmModel& Model, const std::string& Name) {
  const TOrmTable* T = Model.Find(Name);
  if (!T) throw EOrmError("no table " + Name + " in the model");
  return *T;
}

std::string SelectList(const TOrmTable& T) {
  std::string S = "ID";
  for (const auto& F : T.Fields) {
    S += ',';
    S += Quote(F.Name);
  }
  return S;
}

Json ReadRow(const TOrmTable& T, sqlite3_stmt* St) {
  Json Row = Json::object();
  Row["ID"] = int64_t(sqlite3_column_int64(St, 0));
  for (size_t I = 0; I < T.Fields.size(); ++I) {
    const int Col = int(I) + 1;
    const auto& F = T.Fields[I];
    if (IsTextType(F.Type)) {
      const auto* P = reinterpret_cast<const char*>(sqlite3_column_text(St, Col));
      Row[F.Name] = P ? std::string(P, size_t(sqlite3_column_bytes(St, Col))) : std::string();
    } else if (F.Type == TOrmFieldType::Boolean) {
      Row[F.Name] = sqlite3_column_int64(St, Col) != 0;
    } else {
      Row[F.Name] = int64_t(sqlite3_column_int64(St, Col));
    }
  }
  return Row;
}

// The value of a field as stored: text for text columns, an integer for the others.
Json StoredValue(const TOrmField& F, const Json* V) {
  if (IsTextType(F.Type)) {
    if (!V || V->is_null()) return std::string();
    return V->is_string() ? *V : Json(JsonToText(*V));
  }
  if (!V) return int64_t(0);
  if (V->is_boolean()) return int64_t(V->get<bool>() ? 1 : 0);
  const int64_t I = JsonToInt(*V);
  return F.Type == TOrmFieldType::Boolean ? int64_t(I != 0) : I;
}

// " WHERE <clause>" unless the clause is empty or only orders/limits; then " ORDER BY
// ID" when the clause does not order by itself.
std::string WherePart(const std::string& Where, bool Ordered) {
  size_t B = 0;
  while (B < Where.size() && std::isspace(uint8_t(Where[B]))) ++B;
  const std::string Clause = Where.substr(B);
  const std::string Upper = UpperA(Clause);
  std::string S;
  if (!Clause.empty()) {
    const bool Bare = Upper.rfind("ORDER ", 0) == 0 || Upper.rfind("LIMIT ", 0) == 0;
    S = (Bare ? " " : " WHERE ") + Clause;
  }
  if (Ordered && Upper.find("ORDER BY") == std::string::npos && Upper.find("LIMIT ") == std::string::npos)
    S += " ORDER BY ID";
  return S;
}

// The settings file holds database passwords, the history file callers' addresses: a
// new file is readable by its owner alone, whatever the umask (SQLite would create it
// 0644 less the umask). SQLite gives its journal and WAL files the mode of the database
// file, so they follow. An existing file keeps the mode its owner gave it.
void CreateOwnerOnly(const std::string& FileName) {
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (Fd < 0) return;  // there already, or not creatable: the open below says why
  const int Rc = ::fchmod(Fd, 0600);  // a umask such as 0277 would leave it unwritable
  const int Err = errno;
  ::close(Fd);
  if (Rc != 0) {
    ::unlink(FileName.c_str());
    throw EOrmError("cannot create the database " + FileName + " owner-only: " + std::strerror(Err));
  }
}

}  // namespace

void OrmRegisterCollations(sqlite3* Db) {
  for (const char* Name : {"SYSTEMNOCASE", "WIN32NOCASE"})
    if (sqlite3_create_collation_v2(Db, Name, SQLITE_UTF8, nullptr, &CollateNoCase, nullptr) != SQLITE_OK)
      throw EOrmError(std::string("cannot register the collation ") + Name + ": " + sqlite3_errmsg(Db));
}

const TOrmTable* TOrmModel::Find(const std::string& TableName) const {
  for (const auto& T : Tables)
    if (SameTextA(T.Name, TableName)) return &T;
  return nullptr;
}

TOrmServer::TOrmServer(std::string FileName, TOrmModel Model)
    : FFileName(std::move(FileName)), FModel(std::move(Model)) {
  CreateOwnerOnly(FFileName);
  sqlite3* Opened = nullptr;
  const int Rc = sqlite3_open_v2(FFileName.c_str(), &Opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite hands out a handle even when the open fails: it is closed with the server's.
  FDb.reset(Opened);
  if (Rc != SQLITE_OK)
    throw EOrmError("cannot open the database " + FFileName + ": " +
                    (FDb.get() ? sqlite3_errmsg(FDb.get()) : sqlite3_errstr(Rc)));
  // The file is first read here: a file that is not SQLite (or is damaged) fails now,
  // and the operator must learn which of the files it is.
  try {
    // The configuration window keeps its own connection on the same file: wait for its
    // lock a bounded time, never forever.
    sqlite3_busy_timeout(FDb.get(), 5000);
    sqlite3_extended_result_codes(FDb.get(), 1);
    OrmRegisterCollations(FDb.get());
    // The page size only takes effect before the first table exists.
    ExecPlain(FDb.get(), "PRAGMA page_size=4096");
    ExecPlain(FDb.get(), "PRAGMA cache_size=10000");
    CreateMissingTables();
  } catch (const EOrmError& E) {
    throw EOrmError("cannot open the database " + FFileName + ": " + E.what());
  }
}

TOrmServer::~TOrmServer() = default;

void TOrmServer::TCloseDb::operator()(sqlite3* Db) const { sqlite3_close_v2(Db); }

void TOrmServer::CreateMissingTables() {
  std::lock_guard Guard(FLock);
  // BEGIN IMMEDIATE: a second process opening the same new file waits here rather than
  // both creating tables and adding default rows.
  ExecPlain(FDb.get(), "BEGIN IMMEDIATE");
  try {
    std::vector<const TOrmTable*> Created;
    std::vector<std::pair<const TOrmTable*, std::string>> Added;
    for (const auto& T : FModel.Tables) {
      std::vector<std::string> Columns;
      {
        TStatement St(FDb.get(), "PRAGMA table_info(" + Quote(T.Name) + ")");
        while (St.Step()) {
          const auto* P = reinterpret_cast<const char*>(sqlite3_column_text(St.Get(), 1));
          Columns.emplace_back(P ? P : "");
        }
      }
      auto ColumnDef = [&](const TOrmField& F) {
        return Quote(F.Name) + (IsTextType(F.Type) ? " TEXT COLLATE " + FModel.Collation : " INTEGER");
      };
      if (Columns.empty()) {
        std::string Sql = "CREATE TABLE " + Quote(T.Name) + "(ID INTEGER PRIMARY KEY AUTOINCREMENT";
        for (const auto& F : T.Fields) {
          Sql += ", ";
          Sql += ColumnDef(F);
        }
        Sql += ")";
        TStatement(FDb.get(), Sql).Step();
        Created.push_back(&T);
        continue;
      }
      for (const auto& F : T.Fields) {
        bool Has = false;
        for (const auto& C : Columns) Has = Has || SameTextA(C, F.Name);
        if (Has) continue;
        TStatement(FDb.get(), "ALTER TABLE " + Quote(T.Name) + " ADD COLUMN " + ColumnDef(F)).Step();
        Added.emplace_back(&T, F.Name);
      }
    }
    for (const TOrmTable* T : Created)
      if (T->Initialize) T->Initialize(*this, std::string());
    for (const auto& [T, Field] : Added)
      if (T->Initialize) T->Initialize(*this, Field);
    ExecPlain(FDb.get(), "COMMIT");
  } catch (...) {
    sqlite3_exec(FDb.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::optional<Json> TOrmServer::Retrieve(const std::string& Table, int64_t ID) {
  std::lock_guard Guard(FLock);
  const auto& T = TableOf(FModel, Table);
  TStatement St(FDb.get(), "SELECT " + SelectList(T) + " FROM " + Quote(T.Name) + " WHERE ID=?");
  St.Bind(1, ID);
  if (!St.Step()) return std::nullopt;
  return ReadRow(T, St.Get());
}

std::vector<Json> TOrmServer::List(const std::string& Table, const std::string& Where,
                                   const std::vector<TOrmBind>& Binds) {
  std::lock_guard Guard(FLock);
  const auto& T = TableOf(FModel, Table);
  TStatement St(FDb.get(), "SELECT " + SelectList(T) + " FROM " + Quote(T.Name) + WherePart(Where, true));
  St.BindAll(Binds);
  std::vector<Json> Rows;
  while (St.Step()) Rows.push_back(ReadRow(T, St.Get()));
  return Rows;
}

int64_t TOrmServer::Add(const std::string& Table, const Json& Row) {
  std::lock_guard Guard(FLock);
  const auto& T = TableOf(FModel, Table);
  const TTimeLog Now = TimeLogNowUTC();
  std::string Names, Marks;
  std::vector<TOrmBind> Values;
  if (const Json* Id = JsonFind(Row, "ID"); Id && JsonToInt(*Id) > 0) {
    Names = "ID";
    Marks = "?";
    Values.push_back(JsonToInt(*Id));
  }
  for (const auto& F : T.Fields) {
    if (!Names.empty()) Names += ',';
    Names += Quote(F.Name);
    Marks += Marks.empty() ? "?" : ",?";
    if (F.Type == TOrmFieldType::CreateTime || F.Type == TOrmFieldType::ModTime)
      Values.push_back(Now);
    else
      Values.push_back(StoredValue(F, JsonFind(Row, F.Name)));
  }
  const std::string Sql = T.Fields.empty() && Names.empty()
                              ? "INSERT INTO " + Quote(T.Name) + " DEFAULT VALUES"
                              : "INSERT INTO " + Quote(T.Name) + "(" + Names + ") VALUES(" + Marks + ")";
  TStatement St(FDb.get(), Sql);
  St.BindAll(Values);
  St.Step();
  return sqlite3_last_insert_rowid(FDb.get());
}

bool TOrmServer::Update(const std::string& Table, int64_t ID, const Json& Row) {
  std::lock_guard Guard(FLock);
  const auto& T = TableOf(FModel, Table);
  std::string Sets;
  std::vector<TOrmBind> Values;
  for (const auto& F : T.Fields) {
    const Json* V = JsonFind(Row, F.Name);
    if (F.Type == TOrmFieldType::ModTime) {
      Values.push_back(TimeLogNowUTC());
    } else if (V) {
      Values.push_back(StoredValue(F, V));
    } else {
      continue;
    }
    if (!Sets.empty()) Sets += ',';
    Sets += Quote(F.Name);
    Sets += "=?";
  }
  if (Sets.empty()) return Retrieve(T.Name, ID).has_value();
  Values.push_back(ID);
  TStatement St(FDb.get(), "UPDATE " + Quote(T.Name) + " SET " + Sets + " WHERE ID=?");
  St.BindAll(Values);
  St.Step();
  return sqlite3_changes(FDb.get()) > 0;
}

bool TOrmServer::Delete(const std::string& Table, int64_t ID) {
  std::lock_guard Guard(FLock);
  const auto& T = TableOf(FModel, Table);
  TStatement St(FDb.get(), "DELETE FROM " + Quote(T.Name) + " WHERE ID=?");
  St.Bind(1, ID);
  St.Step();
  return sqlite3_changes(FDb.get()) > 0;
}

int64_t TOrmServer::Count(const std::string& Table, const std::string& Where, const std::vector<TOrmBind>& Binds) {
  std::lock_guard Guard(FLock);
  const auto& T = TableOf(FModel, Table);
  TStatement St(FDb.get(), "SELECT COUNT(*) FROM " + Quote(T.Name) + WherePart(Where, false));
  St.BindAll(Binds);
  return St.Step() ? sqlite3_column_int64(St.Get(), 0) : 0;
}

void TOrmServer::Execute(const std::string& Sql, const std::vector<TOrmBind>& Binds) {
  std::lock_guard Guard(FLock);
  // Several statements run in turn, each taking the next values for its own "?".
  const char* Rest = Sql.c_str();
  const char* End = Rest + Sql.size();
  size_t Used = 0;
  while (Rest < End) {
    const char* Tail = nullptr;
    TStatement St(FDb.get(), std::string_view(Rest, size_t(End - Rest)), &Tail);
    Rest = Tail ? Tail : End;
    if (!St.Get()) continue;  // blanks or a comment
    St.BindAll(Binds, Used, false);
    Used += size_t(St.ParamCount());
    while (St.Step()) {
    }
  }
  if (Used != Binds.size())
    throw EOrmError("\"" + Sql + "\" takes " + std::to_string(Used) + " values, " + std::to_string(Binds.size()) +
                    " given");
}

}  // namespace kweb
