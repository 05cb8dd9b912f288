// The object-relational layer on real SQLite files: schema creation and evolution in one
// transaction with its hooks, rows as JSON, bound values, the case-insensitive
// collations, and one server shared by threads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/Orm.h"
#include "platform/Time.h"
#include "tests/common/TestCommon.h"

using namespace kweb;

namespace {

// A second, plain connection on the file, as a tool would open it.
class TRawDb {
 public:
  explicit TRawDb(const std::string& FileName, bool Collations = true) {
    if (sqlite3_open_v2(FileName.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + FileName);
    if (Collations) OrmRegisterCollations(FDb);
  }
  ~TRawDb() { sqlite3_close_v2(FDb); }
  sqlite3* Get() const { return FDb; }
  // First column of every row, as text; Error receives the message of a failure.
  std::vector<std::string> Column(const std::string& Sql, std::string* Error = nullptr) const {
    std::vector<std::string> R;
    sqlite3_stmt* St = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &St, nullptr) != SQLITE_OK) {
      if (Error) *Error = sqlite3_errmsg(FDb);
      return R;
    }
    while (sqlite3_step(St) == SQLITE_ROW) {
      const auto* P = reinterpret_cast<const char*>(sqlite3_column_text(St, 0));
      R.emplace_back(P ? P : "");
    }
    sqlite3_finalize(St);
    return R;
  }

 private:
  sqlite3* FDb = nullptr;
};

struct THookLog {
  std::vector<std::string> Calls;  // "Table:Field"
};

TOrmModel TestModel(THookLog* Log, std::string Collation = "SYSTEMNOCASE", bool WithExtra = false) {
  TOrmModel M;
  M.Collation = Collation;
  TOrmTable A{"Alpha", {{"Name", TOrmFieldType::Text}, {"Flag", TOrmFieldType::Boolean}}, nullptr};
  if (WithExtra) {
    A.Fields.push_back({"Extra", TOrmFieldType::Integer});
    A.Fields.push_back({"Note", TOrmFieldType::Text});
  }
  TOrmTable B{"Beta",
              {{"Name", TOrmFieldType::Text},
               {"Alpha", TOrmFieldType::Reference},
               {"Kind", TOrmFieldType::Enum},
               {"Created", TOrmFieldType::CreateTime},
               {"Modified", TOrmFieldType::ModTime},
               {"Stamp", TOrmFieldType::TimeLog}},
              nullptr};
  if (Log) {
    A.Initialize = [Log](TOrmServer& S, const std::string& F) {
      Log->Calls.push_back("Alpha:" + F);
      // Hooks call back into the server inside the creating transaction.
      if (F.empty()) S.Add("Alpha", Json{{"Name", "first"}, {"Flag", true}});
    };
    B.Initialize = [Log](TOrmServer& S, const std::string& F) {
      Log->Calls.push_back("Beta:" + F + ":" + std::to_string(S.Count("Alpha")));
    };
  }
  M.Tables = {A, B};
  return M;
}

std::vector<std::string> Tables(const std::string& FileName) {
  return TRawDb(FileName, false).Column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

}  // namespace

TEST(OrmSchema, CreatesTablesRunsHooksInOrderAndReopenAddsNothing) {
  test::TTempDir Dir;
  const auto File = Dir.File("a.db3");
  THookLog Log;
  {
    TOrmServer S(File, TestModel(&Log));
    EXPECT_EQ(Log.Calls, (std::vector<std::string>{"Alpha:", "Beta::1"}));
    EXPECT_EQ(S.Count("Alpha"), 1);
  }
  EXPECT_EQ(Tables(File), (std::vector<std::string>{"Alpha", "Beta"}));
  TRawDb Raw(File);
  EXPECT_EQ(Raw.Column("PRAGMA page_size"), std::vector<std::string>{"4096"});
  auto Sql = Raw.Column("SELECT sql FROM sqlite_master WHERE name='Beta'");
  ASSERT_EQ(Sql.size(), 1u);
  EXPECT_EQ(Sql[0],
            "CREATE TABLE \"Beta\"(ID INTEGER PRIMARY KEY AUTOINCREMENT, \"Name\" TEXT COLLATE SYSTEMNOCASE, "
            "\"Alpha\" INTEGER, \"Kind\" INTEGER, \"Created\" INTEGER, \"Modified\" INTEGER, \"Stamp\" INTEGER)");

  Log.Calls.clear();
  {
    TOrmServer S(File, TestModel(&Log));
    EXPECT_TRUE(Log.Calls.empty());
    EXPECT_EQ(S.Count("Alpha"), 1);
  }
}

TEST(OrmSchema, AddedColumnRunsHookWithItsNameAndKeepsRows) {
  test::TTempDir Dir;
  const auto File = Dir.File("a.db3");
  {
    TOrmServer S(File, TestModel(nullptr));
    S.Add("Alpha", Json{{"Name", "kept"}, {"Flag", true}});
  }
  THookLog Log;
  TOrmServer S(File, TestModel(&Log, "SYSTEMNOCASE", true));
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"Alpha:Extra", "Alpha:Note"}));
  auto Rows = S.List("Alpha");
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(JsonDump(Rows[0]), R"({"ID":1,"Name":"kept","Flag":true,"Extra":0,"Note":""})");
  const auto Id = S.Add("Alpha", Json{{"Name", "new"}, {"Extra", 7}, {"Note", "n"}});
  EXPECT_EQ(JsonDump(*S.Retrieve("Alpha", Id)), R"({"ID":2,"Name":"new","Flag":false,"Extra":7,"Note":"n"})");
}

TEST(OrmSchema, FailingHookLeavesNothingBehind) {
  test::TTempDir Dir;
  const auto File = Dir.File("a.db3");
  auto M = TestModel(nullptr);
  M.Tables[0].Initialize = [](TOrmServer& S, const std::string&) { S.Add("Alpha", Json{{"Name", "x"}}); };
  M.Tables[1].Initialize = [](TOrmServer&, const std::string&) { throw std::runtime_error("hook failed"); };
  EXPECT_THROW((TOrmServer(File, M)), std::runtime_error);
  EXPECT_TRUE(Tables(File).empty());

  // The same for a column added to an existing table: the table keeps its old shape.
  {
    TOrmServer S(File, TestModel(nullptr));
    S.Add("Alpha", Json{{"Name", "kept"}});
  }
  auto Wider = TestModel(nullptr, "SYSTEMNOCASE", true);
  Wider.Tables[0].Initialize = [](TOrmServer&, const std::string& F) {
    if (F == "Note") throw std::runtime_error("hook failed");
  };
  EXPECT_THROW((TOrmServer(File, Wider)), std::runtime_error);
  TRawDb Raw(File);
  EXPECT_EQ(Raw.Column("SELECT name FROM pragma_table_info('Alpha')"),
            (std::vector<std::string>{"ID", "Name", "Flag"}));
  EXPECT_EQ(Raw.Column("SELECT Name FROM Alpha"), std::vector<std::string>{"kept"});
}

TEST(OrmSchema, FileThatCannotBeCreatedRaises) {
  test::TTempDir Dir;
  EXPECT_THROW((TOrmServer(Dir.File("missing/folder/a.db3"), TestModel(nullptr))), EOrmError);
  test::WriteFile(Dir.File("junk.db3"), std::string(8192, 'x'));
  EXPECT_THROW((TOrmServer(Dir.File("junk.db3"), TestModel(nullptr))), EOrmError);
}

// A new file holds secrets (passwords): only its owner reads it, whatever the umask, and
// so do the journal and WAL files SQLite makes beside it.
TEST(OrmSchema, NewFileAndItsJournalsAreOwnerOnly) {
  auto ModeOf = [](const std::string& FileName) {
    struct stat St{};
    return ::stat(FileName.c_str(), &St) == 0 ? unsigned(St.st_mode & 07777) : 0u;
  };
  test::TTempDir Dir;
  const std::string File = Dir.File("a.db3");
  const mode_t Old = ::umask(0);
  {
    TOrmServer S(File, TestModel(nullptr));
    EXPECT_EQ(ModeOf(File), 0600u);
    S.Execute("BEGIN IMMEDIATE; INSERT INTO Alpha(Name) VALUES('x');");
    EXPECT_EQ(ModeOf(File + "-journal"), 0600u);
    S.Execute("COMMIT; PRAGMA journal_mode=WAL;");
    S.Add("Alpha", Json{{"Name", "y"}});
    EXPECT_EQ(ModeOf(File + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(File + "-shm"), 0600u);
  }
  ::umask(Old);
  EXPECT_EQ(ModeOf(File), 0600u);
  EXPECT_EQ(TOrmServer(File, TestModel(nullptr)).Count("Alpha"), 2);
}

TEST(OrmRows, AddRetrieveUpdateDeleteAndStamps) {
  test::TTempDir Dir;
  TOrmServer S(Dir.File("a.db3"), TestModel(nullptr));
  const TTimeLog Before = TimeLogNowUTC();
  const auto Id = S.Add("Beta", Json{{"Name", "b"}, {"Alpha", 5}, {"Kind", 2}, {"Stamp", 123}, {"Created", 1}});
  EXPECT_EQ(Id, 1);
  auto Row = *S.Retrieve("Beta", Id);
  EXPECT_EQ(Row.begin().key(), "ID");
  EXPECT_EQ(Row["Name"], "b");
  EXPECT_EQ(Row["Alpha"], 5);
  EXPECT_EQ(Row["Kind"], 2);
  EXPECT_EQ(Row["Stamp"], 123);
  // Stamps are the server's, whatever the caller sent.
  EXPECT_GE(TimeLogToUnix(Row["Created"].get<int64_t>()), TimeLogToUnix(Before));
  EXPECT_EQ(Row["Modified"], Row["Created"]);

  // An update stamps ModTime only, and writes only the fields it is given.
  S.Execute("UPDATE Beta SET Modified=0, Created=0 WHERE ID=?", {Id});
  EXPECT_TRUE(S.Update("Beta", Id, Json{{"kind", 3}}));
  Row = *S.Retrieve("Beta", Id);
  EXPECT_EQ(Row["Kind"], 3);
  EXPECT_EQ(Row["Name"], "b");
  EXPECT_EQ(Row["Created"], 0);
  EXPECT_GE(TimeLogToUnix(Row["Modified"].get<int64_t>()), TimeLogToUnix(Before));

  // An explicit ID is kept; missing rows are answers, not failures.
  EXPECT_EQ(S.Add("Beta", Json{{"ID", 40}, {"Name", "forty"}}), 40);
  EXPECT_EQ(S.Add("Beta", Json{{"Name", "next"}}), 41);
  EXPECT_FALSE(S.Retrieve("Beta", 2).has_value());
  EXPECT_FALSE(S.Update("Beta", 2, Json{{"Name", "x"}}));
  EXPECT_FALSE(S.Update("Alpha", 9, Json::object()));
  EXPECT_TRUE(S.Delete("Beta", 40));
  EXPECT_FALSE(S.Delete("Beta", 40));
  EXPECT_EQ(S.Count("Beta"), 2);
  EXPECT_EQ(S.Count("Beta", "Kind=?", {3}), 1);

  // Booleans are JSON booleans both ways; other JSON kinds are stored by their value.
  const auto A = S.Add("Alpha", Json{{"Name", 12}, {"Flag", 1}});
  EXPECT_EQ(JsonDump(*S.Retrieve("Alpha", A)), R"({"ID":1,"Name":"12","Flag":true})");
}

TEST(OrmRows, BoundValuesAreStoredVerbatimNeverSpliced) {
  test::TTempDir Dir;
  TOrmServer S(Dir.File("a.db3"), TestModel(nullptr));
  const std::vector<std::string> Texts = {"O'Brien ? \"x\"; DROP TABLE Alpha; --", "?", "'", "", "Name", "%"};
  for (const auto& T : Texts) {
    const auto Id = S.Add("Alpha", Json{{"Name", T}});
    EXPECT_EQ((*S.Retrieve("Alpha", Id))["Name"], T);
    auto Found = S.List("Alpha", "Name=?", {T});
    ASSERT_EQ(Found.size(), 1u) << T;
    EXPECT_EQ(Found[0]["ID"], Id);
  }
  // Every JSON kind binds to its own SQL value.
  const auto Id = S.Add("Beta", Json{{"Name", "n"}, {"Kind", 2}});
  EXPECT_EQ(S.Count("Beta", "Kind=? AND Name=?", {2, "N"}), 1);
  EXPECT_EQ(S.Count("Beta", "Kind=?", {2.0}), 1);
  EXPECT_EQ(S.Count("Beta", "Kind=?", {true}), 0);
  EXPECT_EQ(S.Count("Beta", "Kind-1=?", {true}), 1);
  EXPECT_EQ(S.Count("Beta", "? IS NULL", {nullptr}), 1);
  EXPECT_EQ(S.Count("Beta", "ID=?", {Id}), 1);
  EXPECT_EQ(Tables(Dir.File("a.db3")).size(), 2u);
}

TEST(OrmRows, FaultsRaiseWithTheDatabaseMessage) {
  test::TTempDir Dir;
  TOrmServer S(Dir.File("a.db3"), TestModel(nullptr));
  try {
    S.List("Alpha", "NoSuch=?", {1});
    FAIL() << "no error";
  } catch (const EOrmError& E) {
    EXPECT_NE(std::string(E.what()).find("no such column: NoSuch"), std::string::npos) << E.what();
  }
  EXPECT_THROW(S.List("Alpha", "Name=? AND Flag=?", {"x"}), EOrmError);
  EXPECT_THROW(S.Count("Alpha", "Name=?", {"x", 2}), EOrmError);
  EXPECT_THROW(S.Execute("SELECT ?", {}), EOrmError);
  EXPECT_THROW(S.List("NoTable"), EOrmError);
  S.Add("Alpha", Json{{"ID", 3}});
  EXPECT_THROW(S.Add("Alpha", Json{{"ID", 3}}), EOrmError);
  // Several statements each take their own values in turn.
  S.Execute("INSERT INTO Alpha(Name) VALUES(?); INSERT INTO Alpha(Name) VALUES(?);", {"p", "q"});
  EXPECT_EQ(S.Count("Alpha", "Name IN (?,?)", {"P", "Q"}), 2);
}

TEST(OrmRows, OneServerIsSharedByThreads) {
  test::TTempDir Dir;
  TOrmServer S(Dir.File("a.db3"), TestModel(nullptr));
  std::atomic<int> Errors{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 50; ++I) {
        try {
          const std::string Number = std::to_string(T);
          std::string Name = "t", Upper = "T";
          Name += Number;
          Upper += Number;
          const auto Id = S.Add("Alpha", Json{{"Name", Name}});
          if (!S.Update("Alpha", Id, Json{{"Flag", true}})) ++Errors;
          if (S.Count("Alpha", "Name=?", {Upper}) < 1) ++Errors;
        } catch (...) {
          ++Errors;
        }
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Errors, 0);
  EXPECT_EQ(S.Count("Alpha", "Flag=?", {true}), 200);
}

// ---- collations ----------------------------------------------------------------------

TEST(OrmCollation, FoldsAsciiLatin1AndCyrillic) {
  struct TCase {
    std::string A, B;
    int Expected;
  };
  const std::vector<TCase> Cases = {
      {"ПРИВЕТ", "привет", 0},
      {"Ёлка", "ёлка", 0},
      {"ЂЉЊЋЌЍЎЏ", "ђљњћќѝўџ", 0},
      {"ÄÖÜÀÉÞ", "äöüàéþ", 0},
      {"Hello World", "hELLO wORLD", 0},
      {"Mixed ÄЯz", "mixed äяZ", 0},
      {"×", "÷", -1},       // U+00D7 is no letter: "×" and "÷" stay apart
      {"ß", "SS", 1},       // no expansion: one code point against two
      {"ÿ", "Ÿ", -1},       // outside the folded ranges: plain code points
      {"a", "B", -1},
      {"Z", "a", 1},        // folded first, so "Z" comes after "a"
      {"я", "Ё", -1},       // Ё folds to U+0451, after я (U+044F)
      {"abc", "ABCD", -1},  // a prefix sorts first
      {"", "", 0},
      {"", "a", -1},
      {"z", "а", -1},        // Latin before Cyrillic by code point
      {"\xC4", "\xE4", -1},  // invalid bytes stay themselves: not "Ä"/"ä"
      {"\xC4", "Ä", 1},
      {"a\xFF", "A\xFF", 0},
      {"\xE0\x80\x80", "\xE0\x80\x81", -1},  // overlong forms are bytes, compared one by one
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(OrmCompareNoCase(C.A, C.B), C.Expected) << C.A << " vs " << C.B;
    EXPECT_EQ(OrmCompareNoCase(C.B, C.A), -C.Expected) << C.B << " vs " << C.A;
  }
}

class OrmCollationSql : public testing::TestWithParam<const char*> {};

TEST_P(OrmCollationSql, WhereAndOrderByUseIt) {
  test::TTempDir Dir;
  const auto File = Dir.File("a.db3");
  TOrmServer S(File, TestModel(nullptr, GetParam()));
  for (const char* N : {"бета", "ÄRGER", "Альфа", "alpha", "ВЕГА", "Zeta", "ёж"}) S.Add("Alpha", Json{{"Name", N}});

  std::vector<std::string> Order;
  for (const auto& R : S.List("Alpha", "ORDER BY Name")) Order.push_back(R["Name"]);
  EXPECT_EQ(Order, (std::vector<std::string>{"alpha", "Zeta", "ÄRGER", "Альфа", "бета", "ВЕГА", "ёж"}));

  EXPECT_EQ(S.Count("Alpha", "Name=?", {"АЛЬФА"}), 1);
  EXPECT_EQ(S.Count("Alpha", "Name=?", {"Ärger"}), 1);
  EXPECT_EQ(S.Count("Alpha", "Name=?", {"ЁЖ"}), 1);
  EXPECT_EQ(S.Count("Alpha", "Name=?", {"ALPHA"}), 1);
  EXPECT_EQ(S.Count("Alpha", "Name>?", {"БЕТА"}), 2);

  // The collation is named in the schema: a connection without it cannot read the
  // column by it, one that registers ours can.
  std::string Error;
  TRawDb Bare(File, false);
  Bare.Column("SELECT Name FROM Alpha ORDER BY Name", &Error);
  EXPECT_NE(Error.find(std::string("no such collation sequence: ") + GetParam()), std::string::npos) << Error;
  TRawDb Tool(File);
  EXPECT_EQ(Tool.Column("SELECT Name FROM Alpha WHERE Name='вега'"), std::vector<std::string>{"ВЕГА"});

  // The sqlite3 shell compares and sorts as the program does once it loads the module.
  std::string Out;
  const std::string Sql = "SELECT Name FROM Alpha WHERE Name='вега'; "
                          "SELECT group_concat(Name, ',') FROM (SELECT Name FROM Alpha ORDER BY Name);";
  EXPECT_EQ(test::RunCommand("sqlite3 -batch -cmd '.load " KWEB_COLLATIONS_MODULE "' '" + File + "' \"" + Sql + "\" 2>&1",
                             &Out),
            0)
      << Out;
  EXPECT_EQ(Out, "ВЕГА\nalpha,Zeta,ÄRGER,Альфа,бета,ВЕГА,ёж\n");
}

INSTANTIATE_TEST_SUITE_P(Both, OrmCollationSql, testing::Values("SYSTEMNOCASE", "WIN32NOCASE"));
