// Connection definitions, their file and the pools, against the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/FirebirdPool.h"
#include "tests/common/TestCommon.h"
#include "tests/sql/ProviderDb.h"

namespace kweb {
namespace {

using namespace std::chrono_literals;
using test::TProviderDb;
using test::TTempDir;

TEST(FbDefinitions, FileHoldsOneSectionPerDefinitionAndIsReadBack) {
  TTempDir Dir;
  const std::string Folder = Dir.File("fbclient");
  {
    TFbConnectionManager M(Folder);
    TFbConnectionDef A;
    A.Name = "SQL СУБД";
    A.Server = "localhost";
    A.Port = 3064;
    A.Database = "D:\\DB\\DATABASE.FDB";
    A.UserName = "SYSDBA";
    A.Password = "plumvidor";
    M.Define(A);
    TFbConnectionDef B = A;
    B.Name = "second";
    B.Port = 0;
    B.Server = "";
    M.Define(B);
    EXPECT_THROW(M.Define(TFbConnectionDef{}), EFbError);  // no name, no definition
  }
  const std::string File = Folder + "/FiredacConn.ini";
  EXPECT_EQ(test::ReadFile(File),
            "[SQL СУБД]\nDriverID=FB\nServer=localhost\nPort=3064\nDatabase=D:\\DB\\DATABASE.FDB\n"
            "User_Name=SYSDBA\nPassword=plumvidor\nPooled=True\n\n"
            "[second]\nDriverID=FB\nServer=\nPort=0\nDatabase=D:\\DB\\DATABASE.FDB\n"
            "User_Name=SYSDBA\nPassword=plumvidor\nPooled=True\n\n");
  struct stat St {};
  ASSERT_EQ(::stat(File.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);  // it holds passwords

  TFbConnectionManager Again(Folder);
  auto D = Again.Find("SQL СУБД");
  ASSERT_TRUE(D);
  EXPECT_EQ(D->Port, 3064);
  EXPECT_EQ(D->Database, "D:\\DB\\DATABASE.FDB");
  EXPECT_EQ(D->Password, "plumvidor");
  EXPECT_TRUE(D->Pooled);
  EXPECT_FALSE(Again.Find("third"));
  EXPECT_THROW(Again.Acquire("third"), EFbError);
}

class FbPool : public ::testing::Test {
 protected:
  TTempDir Dir;
  TProviderDb Db{Dir};
  TFbConnectionManager M{Dir.File("fbclient")};

  TFbConnectionDef Def(int MaxItems = 50) {
    TFbConnectionDef D = Db.Definition("pool");
    D.PoolMaximumItems = MaxItems;
    return D;
  }
  int64_t CountHalls() {
    TFbSession S(M, "pool", TFbAccess::ReadOnly);
    TFbCursor C = S.Open("SELECT COUNT(*) FROM HALLS");
    C.Next();
    return C.AsInt64(0);
  }
};

TEST_F(FbPool, AttachmentsGoBackAndAreReused) {
  M.Define(Def());
  EXPECT_EQ(CountHalls(), 3);
  EXPECT_EQ(M.Stats("pool").Open, 1u);
  EXPECT_EQ(M.Stats("pool").Idle, 1u);
  EXPECT_TRUE(M.Active());
  {
    TFbLease L = M.Acquire("pool");
    EXPECT_TRUE(L.Reused());
    EXPECT_EQ(M.Stats("pool").Idle, 0u);
  }
  EXPECT_EQ(M.Stats("pool").Idle, 1u);
  M.SetActive(false);
  EXPECT_FALSE(M.Active());
  EXPECT_EQ(M.Stats("pool").Open, 0u);
  EXPECT_EQ(CountHalls(), 3);  // the next statement starts it again
  EXPECT_TRUE(M.Active());
}

TEST_F(FbPool, SwappedDefinitionDropsOlderAttachments) {
  M.Define(Def());
  EXPECT_EQ(CountHalls(), 3);
  TFbLease Held = M.Acquire("pool");  // in use while the definition changes
  EXPECT_TRUE(Held.Reused());

  M.Define(Def());  // the same: nothing changes
  TFbConnectionDef Changed = Def();
  Changed.ConnectTimeoutSec = 7;
  M.Define(Changed);
  EXPECT_EQ(M.Stats("pool").Idle, 0u);

  // The held attachment still works for its caller...
  {
    TFbTransaction T(Held.Attachment(), TFbAccess::ReadOnly);
    TFbCursor C = T.Open("SELECT COUNT(*) FROM MENUS");
    ASSERT_TRUE(C.Next());
    EXPECT_EQ(C.AsInt64(0), 2);
  }
  // ...and is not kept once it comes back.
  Held.Return();
  EXPECT_EQ(M.Stats("pool").Open, 0u);
  TFbLease Next = M.Acquire("pool");
  EXPECT_FALSE(Next.Reused());
  EXPECT_EQ(Next.Definition().ConnectTimeoutSec, 7);
}

TEST_F(FbPool, FullPoolAnswersAClearErrorAfterItsWait) {
  TFbConnectionDef D = Def(2);
  D.PoolWaitTimeoutMs = 300;
  M.Define(D);
  TFbLease A = M.Acquire("pool");
  TFbLease B = M.Acquire("pool");
  try {
    M.Acquire("pool");
    FAIL() << "a third attachment was lent";
  } catch (const EFbError& E) {
    EXPECT_NE(std::string(E.what()).find("No free database connection of \"pool\""), std::string::npos) << E.what();
  }
  // A waiting caller gets the attachment given back.
  D.PoolWaitTimeoutMs = 20000;
  M.Define(D);  // a new generation: A and B will be dropped on return, freeing places
  std::atomic<bool> Got{false};
  std::thread Waiter([&] {
    TFbLease C = M.Acquire("pool");
    Got = bool(C);
  });
  std::this_thread::sleep_for(50ms);
  A.Return();
  Waiter.join();
  EXPECT_TRUE(Got);
  EXPECT_EQ(M.Stats("pool").Open, 2u);  // B still lent, C idle
}

TEST_F(FbPool, IdleAttachmentsExpire) {
  TFbConnectionDef D = Def();
  D.PoolExpireTimeoutMs = 100;
  M.Define(D);
  EXPECT_EQ(CountHalls(), 3);
  EXPECT_EQ(M.Stats("pool").Idle, 1u);
  // The manager's own thread sweeps every second.
  EXPECT_TRUE(test::WaitFor([&] { return M.Stats("pool").Open == 0; }, 10s));
}

TEST_F(FbPool, DeadIdleAttachmentIsReplacedWithoutFailingTheCall) {
  M.Define(Def());
  {
    TFbSession A(M, "pool", TFbAccess::ReadOnly);
    TFbSession B(M, "pool", TFbAccess::ReadOnly);
  }
  ASSERT_EQ(M.Stats("pool").Idle, 2u);
  // The server ends every attachment of this process.
  Db.Isql("DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " + std::to_string(::getpid()) +
          " AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION;\nCOMMIT;");
  {
    TFbLease Dead = M.Acquire("pool");
    ASSERT_TRUE(Dead.Reused());
    EXPECT_THROW(TFbTransaction(Dead.Attachment(), TFbAccess::ReadOnly), EFbError);
    EXPECT_TRUE(Dead.Attachment().Broken());
  }
  EXPECT_EQ(M.Stats("pool").Open, 1u);  // the broken one is not kept
  // The other dead one is taken next: the session starts again on a new attachment.
  EXPECT_EQ(CountHalls(), 3);
  EXPECT_EQ(M.Stats("pool").Open, 1u);
  EXPECT_EQ(M.Stats("pool").Idle, 1u);
}

TEST_F(FbPool, OverdueWorkIsCancelledAndItsAttachmentDropped) {
  TFbConnectionDef D = Def();
  D.StatementTimeoutMs = 300;
  M.Define(D);
  try {
    TFbSession S(M, "pool", TFbAccess::ReadOnly);
    TFbCursor C = S.Open("SELECT COUNT(*) FROM RDB$TYPES A, RDB$TYPES B, RDB$TYPES C, RDB$TYPES D");
    C.Next();
    FAIL() << "the statement was not cancelled";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsConnectionLost()) << E.what();
  }
  EXPECT_EQ(M.Stats("pool").Open, 0u);
  D.StatementTimeoutMs = 0;
  M.Define(D);
  EXPECT_EQ(CountHalls(), 3);
}

TEST_F(FbPool, WrongPortAndWrongPasswordFailAndTheGoodDefinitionRecovers) {
  TFbConnectionDef Bad = Def();
  Bad.Port = test::FreePort();
  M.Define(Bad);
  EXPECT_THROW(CountHalls(), EFbError);
  EXPECT_EQ(M.Stats("pool").Open, 0u);  // a failed attachment holds no place
  Bad = Def();
  Bad.Password = "wrong";
  M.Define(Bad);
  EXPECT_THROW(CountHalls(), EFbError);
  M.Define(Def());
  EXPECT_EQ(CountHalls(), 3);
}

}  // namespace
}  // namespace kweb
