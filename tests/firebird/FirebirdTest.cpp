// The Firebird layer against the real server: attachments, column kinds, errors,
// transactions and the statement cache.
#include <gtest/gtest.h>

#include "platform/Firebird.h"
#include "tests/common/TestCommon.h"
#include "tests/sql/ProviderDb.h"

namespace kweb {
namespace {

using test::TProviderDb;
using test::TTempDir;

TEST(FbText, Utf8StaysWin1251IsConverted) {
  struct TCase {
    std::string In, Out;
  } Cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Привет", "Привет"},                                   // valid UTF-8 stays
      {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},                 // WIN1251 bytes
      {"\xA8\xB8 \xB9 \x88 \x96", "Ёё № € –"},                // the upper half's odd places
      {"\xC0\xC1", "АБ"},                                     // overlong-looking pair is not UTF-8
      {"\xED\xA0\x80", "н\xC2\xA0Ђ"},                        // a UTF-16 surrogate is not UTF-8
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(FbTextToUtf8(C.In), C.Out) << C.In;
    EXPECT_TRUE(IsValidUtf8(FbTextToUtf8(C.In)));
  }
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xD0"));              // cut short
  EXPECT_TRUE(IsValidUtf8("\xF0\x9F\x98\x80"));   // an emoji
}

TEST(FbText, ConnectionStringAlwaysNamesAHost) {
  EXPECT_EQ(FbConnectionString("127.0.0.1", 3050, "/db/a.fdb"), "127.0.0.1/3050:/db/a.fdb");
  EXPECT_EQ(FbConnectionString("db.local", 0, "alias"), "db.local:alias");
  // No host would open the file inside this process: it goes over TCP to localhost.
  EXPECT_EQ(FbConnectionString("", 0, "/db/a.fdb"), "localhost:/db/a.fdb");
}

class FirebirdDb : public ::testing::Test {
 protected:
  TTempDir Dir;
  TProviderDb Db{Dir};
};

TEST_F(FirebirdDb, ColumnsCarryTheirKindsAndValues) {
  TFbAttachment A(Db.AttachParams());
  TFbTransaction T(A, TFbAccess::ReadOnly);
  TFbCursor C = T.Open("SELECT * FROM SPU_API_TEST_KINDS(1, null)");
  const auto& Cols = C.Columns();
  ASSERT_EQ(Cols.size(), 26u);
  auto Col = [&](const char* Name) -> size_t {
    int I = C.ColumnIndex(Name);
    EXPECT_GE(I, 0) << Name;
    return size_t(I);
  };
  EXPECT_EQ(Cols[Col("i_small")].Type, TFbColumnType::SmallInt);  // names match in any case
  EXPECT_EQ(Cols[Col("N_MONEY")].Type, TFbColumnType::BigInt);
  EXPECT_EQ(Cols[Col("N_MONEY")].Scale, -4);
  EXPECT_EQ(Cols[Col("N_SMALL")].Type, TFbColumnType::Integer);
  EXPECT_EQ(Cols[Col("N_SMALL")].Scale, -2);
  EXPECT_EQ(Cols[Col("S_NONE")].CharSet, FbCharSetNone);
  EXPECT_EQ(Cols[Col("S_VARCHAR")].CharSet, FbCharSetUtf8);
  EXPECT_TRUE(Cols[Col("B_TEXT")].IsTextBlob());
  EXPECT_TRUE(Cols[Col("B_BIN")].IsBinaryBlob());
  EXPECT_EQ(Cols[Col("L_TRUE")].Type, TFbColumnType::Boolean);
  EXPECT_EQ(C.ColumnIndex("NO_SUCH"), -1);

  ASSERT_TRUE(C.Next());
  EXPECT_EQ(C.AsInt64(Col("I_SMALL")), -5);
  EXPECT_EQ(C.AsInt64(Col("I_BIG")), 9007199254740993LL);
  EXPECT_EQ(C.AsInt64(Col("N_MONEY")), 125000);
  EXPECT_DOUBLE_EQ(C.AsDouble(Col("N_MONEY")), 12.5);
  EXPECT_DOUBLE_EQ(C.AsDouble(Col("F_DOUBLE")), 0.1);
  EXPECT_FLOAT_EQ(float(C.AsDouble(Col("F_FLOAT"))), 1.5f);
  EXPECT_EQ(C.AsString(Col("S_CHAR")), "abc");  // CHAR padding dropped
  EXPECT_EQ(C.RawText(Col("S_CHAR")).size(), 40u);  // CHAR(10) in UTF8: 4 bytes a character
  EXPECT_EQ(C.AsString(Col("S_VARCHAR")), "Привет, \"мир\" \\ \nёЁ");
  EXPECT_EQ(C.RawText(Col("S_NONE")), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(C.AsString(Col("S_NONE")), "Привет");
  TFbDate D = C.AsDate(Col("D_DATE"));
  EXPECT_EQ(D.Year * 10000 + D.Month * 100 + D.Day, 20230305);
  TFbTime Tm = C.AsTime(Col("T_TIME"));
  EXPECT_EQ(Tm.Hour * 10000 + Tm.Minute * 100 + Tm.Second, 90507);
  TFbTimestamp Ts = C.AsTimestamp(Col("TS_NOON"));
  EXPECT_EQ(Ts.Date.Day, 5);
  EXPECT_EQ(Ts.Time.Hour, 12);
  EXPECT_EQ(C.AsTimestamp(Col("TS_ZERO")).RawDate, 15018);  // 1899-12-30
  EXPECT_EQ(C.AsTimestamp(Col("TS_ZERO")).RawTime, 0u);
  EXPECT_EQ(C.ReadBlob(Col("B_BIN")), "abc");
  EXPECT_EQ(C.ReadBlob(Col("B_EMPTY")), "");
  EXPECT_FALSE(C.IsNull(Col("B_EMPTY")));
  EXPECT_EQ(C.ReadBlob(Col("B_TEXT")), "Текст в блобе: щи да каша");
  EXPECT_TRUE(C.AsBoolean(Col("L_TRUE")));
  EXPECT_FALSE(C.AsBoolean(Col("L_FALSE")));
  EXPECT_TRUE(C.IsNull(Col("X_NULL")));
  EXPECT_THROW(C.AsInt64(Col("S_CHAR")), EFbError);
  EXPECT_FALSE(C.Next());
}

TEST_F(FirebirdDb, ProcedureRefusalComesAsCrLfLines) {
  TFbAttachment A(Db.AttachParams());
  TFbTransaction T(A, TFbAccess::ReadOnly);
  try {
    TFbCursor C = T.Open("SELECT * FROM SPU_API_DINOVA_ORDERS(1, '7,999')");
    while (C.Next()) {
    }
    FAIL() << "no failure";
  } catch (const EFbError& E) {
    std::string M = E.what();
    EXPECT_EQ(M.substr(0, M.find("\r\nAt procedure")), "exception 1\r\nE_API\r\n404;Заказ не найден") << M;
    EXPECT_FALSE(E.IsConnectionLost());
  }
  // The refusal ends the statement, not the attachment or the transaction.
  TFbCursor C = T.Open("SELECT COUNT(*) FROM ORDERS");
  ASSERT_TRUE(C.Next());
  EXPECT_EQ(C.AsInt64(0), 4);
}

TEST_F(FirebirdDb, FailureAfterARowSurfacesOnFetch) {
  TFbAttachment A(Db.AttachParams());
  TFbTransaction T(A, TFbAccess::ReadOnly);
  TFbCursor C = T.Open("SELECT * FROM SPU_API_TEST_RAISE(1, '409;Стол занят')");
  EXPECT_THROW(
      {
        while (C.Next()) {
        }
      },
      EFbError);
}

TEST_F(FirebirdDb, CommitKeepsRollbackDrops) {
  TFbAttachment A(Db.AttachParams());
  {
    TFbTransaction T(A, TFbAccess::ReadWrite);
    T.Open("INSERT INTO HALLS (ID, NAME, SORT) VALUES (10, 'Терраса', 9)");
    T.Commit();
  }
  {
    TFbTransaction T(A, TFbAccess::ReadWrite);
    T.Open("INSERT INTO HALLS (ID, NAME, SORT) VALUES (11, 'Подвал', 10)");
    // Destroyed without a commit: rolled back.
  }
  {
    TFbTransaction T(A, TFbAccess::ReadOnly);
    EXPECT_THROW(T.Open("INSERT INTO HALLS (ID, NAME, SORT) VALUES (12, 'x', 11)"), EFbError);
  }
  TFbAttachment B(Db.AttachParams());
  TFbTransaction T(B, TFbAccess::ReadOnly);
  TFbCursor C = T.Open("SELECT NAME FROM HALLS WHERE ID >= 10 ORDER BY ID");
  std::vector<std::string> Names;
  while (C.Next()) Names.push_back(C.AsString(0));
  EXPECT_EQ(Names, std::vector<std::string>{"Терраса"});
}

TEST_F(FirebirdDb, NonSelectStatementsRunAtOnce) {
  TFbAttachment A(Db.AttachParams());
  TFbTransaction T(A, TFbAccess::ReadWrite);
  TFbCursor C = T.Open("UPDATE HALLS SET SORT = SORT + 1 WHERE ID = 1 RETURNING SORT");
  ASSERT_TRUE(C.Next());
  EXPECT_EQ(C.AsInt64(0), 2);
  EXPECT_FALSE(C.Next());
  TFbCursor D = T.Open("DELETE FROM FOOD_MODS WHERE FOOD_ID = 9");
  EXPECT_FALSE(D.Next());
}

TEST_F(FirebirdDb, StatementsArePreparedOncePerAttachment) {
  TFbAttachment A(Db.AttachParams());
  TFbTransaction T(A, TFbAccess::ReadOnly);
  for (int K = 0; K < 3; ++K) {
    TFbCursor C = T.Open("SELECT NAME FROM HALLS WHERE ID = 1");
    ASSERT_TRUE(C.Next());
    EXPECT_EQ(C.AsString(0), "Основной зал");
  }
  EXPECT_EQ(A.CachedStatements(), 1u);
  for (size_t K = 0; K < TFbAttachment::StatementCacheSize + 10; ++K) {
    TFbCursor C = T.Open("SELECT " + std::to_string(K) + " FROM RDB$DATABASE");
    ASSERT_TRUE(C.Next());
    EXPECT_EQ(C.AsInt64(0), int64_t(K));
  }
  EXPECT_EQ(A.CachedStatements(), TFbAttachment::StatementCacheSize);
}

TEST_F(FirebirdDb, OpeningAnotherCursorClosesTheFirst) {
  TFbAttachment A(Db.AttachParams());
  TFbTransaction T(A, TFbAccess::ReadOnly);
  TFbCursor First = T.Open("SELECT ID FROM HALLS ORDER BY ID");
  ASSERT_TRUE(First.Next());
  TFbCursor Second = T.Open("SELECT ID FROM MENUS ORDER BY ID");
  EXPECT_FALSE(First.Next());
  ASSERT_TRUE(Second.Next());
  EXPECT_EQ(Second.AsInt64(0), 1);
  T.Commit();
}

TEST_F(FirebirdDb, WrongPasswordAndWrongPortFail) {
  TFbAttachParams P = Db.AttachParams();
  P.Password = "not-the-password";
  try {
    TFbAttachment A(P);
    FAIL() << "attached with a wrong password";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsLoginFailure()) << E.what();
  }
  P = Db.AttachParams();
  P.Port = test::FreePort();
  try {
    TFbAttachment A(P);
    FAIL() << "attached to a closed port";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsConnectionLost()) << E.what();
    EXPECT_NE(std::string(E.what()).find("\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kweb
