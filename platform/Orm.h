#pragma once
// A small object-relational layer on SQLite. A model is a list of table descriptors;
// each table has the column "ID" (auto-incremented integer primary key) followed by
// one column per field in declaration order. Text columns carry the model's collation
// ("SYSTEMNOCASE" or "WIN32NOCASE", both registered on every connection, both folding
// ASCII, Latin-1 and Cyrillic letters). Rows travel as JSON objects: "ID" first, then
// the fields by name. Every statement of one server is serialised by the server.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/OrmCollation.h"

struct sqlite3;

namespace kweb {

enum class TOrmFieldType {
  Text,        // TEXT with the model's collation; JSON string
  Integer,     // INTEGER; JSON number
  Boolean,     // INTEGER 0/1; JSON true/false
  Enum,        // INTEGER ordinal; JSON number
  Reference,   // INTEGER row ID of another table; JSON number
  TimeLog,     // INTEGER time-log value; JSON number
  CreateTime,  // like TimeLog, stamped (UTC now) by Add
  ModTime,     // like TimeLog, stamped (UTC now) by Add and Update
};

class TOrmServer;

struct TOrmField {
  std::string Name;
  TOrmFieldType Type = TOrmFieldType::Text;
};

struct TOrmTable {
  std::string Name;  // table name: the record class name without "TSQL"
  std::vector<TOrmField> Fields;
  // Called after the missing tables are created, inside the same transaction: with an
  // empty FieldName for each table just created (in model order), with the field's name
  // for each column added to an existing table.
  std::function<void(TOrmServer& Server, const std::string& FieldName)> Initialize;
};

struct TOrmModel {
  std::string Root = "root";
  std::string Collation = "SYSTEMNOCASE";
  std::vector<TOrmTable> Tables;
  const TOrmTable* Find(const std::string& TableName) const;
};

// A value bound to a "?" of a WHERE clause.
using TOrmBind = Json;

class EOrmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Statements that SQLite refuses or fails (a bad clause, a constraint, a lock held
// beyond the bounded busy wait) raise EOrmError with SQLite's message.
class TOrmServer {
 public:
  // Opens (or creates, readable by its owner alone) FileName with 4096-byte pages and a
  // cache of 10000 pages, then creates in one transaction every missing table and column
  // and runs the hooks. Raises EOrmError naming the file when it cannot be opened or
  // created, or is not a database.
  TOrmServer(std::string FileName, TOrmModel Model);
  ~TOrmServer();
  TOrmServer(const TOrmServer&) = delete;
  TOrmServer& operator=(const TOrmServer&) = delete;

  const std::string& FileName() const { return FFileName; }
  const TOrmModel& Model() const { return FModel; }

  // One row by ID, nullopt when there is none.
  std::optional<Json> Retrieve(const std::string& Table, int64_t ID);
  // Rows matching Where ("" for all), e.g. "Pipe=?" with {1}; ordered by ID unless
  // Where orders them itself ("Name=? ORDER BY Name", or only "ORDER BY Name").
  // Every "?" takes one of Binds, in turn; a count that does not match raises.
  std::vector<Json> List(const std::string& Table, const std::string& Where = "",
                         const std::vector<TOrmBind>& Binds = {});
  // Adds a row from the fields present in Row (others take their defaults: "", 0,
  // false); "ID" when present and positive is used as the row ID. Answers the new ID.
  int64_t Add(const std::string& Table, const Json& Row);
  // Writes the fields present in Row to the row ID; false when there is no such row.
  bool Update(const std::string& Table, int64_t ID, const Json& Row);
  bool Delete(const std::string& Table, int64_t ID);
  int64_t Count(const std::string& Table, const std::string& Where = "", const std::vector<TOrmBind>& Binds = {});
  // Runs SQL without results (tests, tools); several statements take the binds in turn.
  void Execute(const std::string& Sql, const std::vector<TOrmBind>& Binds = {});

 private:
  void CreateMissingTables();
  std::string FFileName;
  TOrmModel FModel;
  struct TCloseDb {
    void operator()(sqlite3* Db) const;
  };
  std::unique_ptr<sqlite3, TCloseDb> FDb;
  std::recursive_mutex FLock;
};

// Registers "SYSTEMNOCASE" and "WIN32NOCASE" on a connection opened elsewhere
// (the configuration window's own connection, tools).
void OrmRegisterCollations(sqlite3* Db);

}  // namespace kweb
