// The provider facade: one table object per contract whatever the race, tables that
// keep their connection alive, the OLE kind, and the lines of a failed construction.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "model/KWeb.Model.WebApi.h"
#include "pas/KWeb.PAS.Factory.h"
#include "pas/KWeb.PAS.OleConn.h"
#include "pas/KWeb.PAS.h"
#include "platform/Log.h"
#include "tests/common/TestCommon.h"

using namespace kweb;

namespace {

class TStubConnection : public TKPASConnection {
 public:
  using TKPASConnection::TKPASConnection;
  Json GetQuery(const std::string&) override { return ResultEnvelope(Json::array({{{"COUNT_ID", 3}}})); }
};

class TStubProduct : public TKPASTable, public IProduct {
 public:
  explicit TStubProduct(TKPASConnectionPtr C) : TKPASTable(std::move(C)) { ++Created; }
  Json Count(const TKUserSessionInfo&) override { return FConnection->GetIntegerValue("count", "COUNT_ID"); }
  Json GetID(const TKUserSessionInfo&) override { return Json(); }
  Json GetInfo(int32_t, int32_t, const TKUserSessionInfo&) override { return Json(); }
  static inline std::atomic<int> Created{0};
};

TKPASKind StubKind() {
  TKPASKind K;
  K.CreateConnection = [](int64_t Id, const TKPASContext&) { return std::make_shared<TStubConnection>(Id); };
  K.Products = [](TKPASConnectionPtr C) {
    // Slow first use widens the window in which threads race for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<TStubProduct>(std::move(C));
  };
  return K;
}

}  // namespace

TEST(Facade, ConcurrentFirstUseBuildsOneTableObject) {
  static const TKPASKind Kind = StubKind();
  TStubProduct::Created = 0;
  TKPAS Pas(1, ctSQLConnection, &Kind);
  std::vector<std::shared_ptr<IProduct>> Got(16);
  std::vector<std::thread> Threads;
  for (size_t I = 0; I < Got.size(); ++I) Threads.emplace_back([&, I] { Got[I] = Pas.Products(); });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(TStubProduct::Created, 1);
  std::set<IProduct*> Distinct;
  for (auto& P : Got) Distinct.insert(P.get());
  EXPECT_EQ(Distinct.size(), 1u);
  EXPECT_NE(*Distinct.begin(), nullptr);
  EXPECT_EQ(Pas.Products(), Got[0]) << "asked again, the same object";
  EXPECT_EQ(Pas.Dinova(), nullptr) << "a contract the kind lacks answers no object";
}

TEST(Facade, TableObjectKeepsItsConnectionAfterTheFacadeIsGone) {
  static const TKPASKind Kind = StubKind();
  std::shared_ptr<IProduct> Products;
  std::weak_ptr<TKPASConnection> Conn;
  {
    auto Pas = std::make_shared<TKPAS>(2, ctSQLConnection, &Kind);
    Products = Pas->Products();
    Conn = Pas->Connection();
  }
  ASSERT_FALSE(Conn.expired());
  EXPECT_EQ(JsonDump(Products->Count({})), R"({"Status":200,"Result":3})");
  Products.reset();
  EXPECT_TRUE(Conn.expired());
}

// The connection is built with what the facade was given: the settings database and the
// pipe time-outs, untouched.
TEST(Facade, ConnectionIsBuiltWithTheFacadesContext) {
  test::TTempDir Tmp;
  TKPASContext Given;
  Given.Settings = std::make_shared<TOrmServer>(Tmp.File("kweb_settings.db3"), CreateSettingsModel());
  Given.PipeAcquireTimeoutMs = 1200;
  Given.PipeAnswerTimeoutMs = 3400;
  TKPASContext Seen;
  int64_t SeenID = 0;
  TKPASKind K;
  K.CreateConnection = [&](int64_t Id, const TKPASContext& C) {
    SeenID = Id;
    Seen = C;
    return std::make_shared<TStubConnection>(Id);
  };
  TKPAS Pas(9, ctSQLConnection, &K, Given);
  EXPECT_EQ(SeenID, 9);
  EXPECT_EQ(Seen.Settings, Given.Settings);
  EXPECT_EQ(Seen.History, nullptr);
  EXPECT_EQ(Seen.PipeAcquireTimeoutMs, 1200);
  EXPECT_EQ(Seen.PipeAnswerTimeoutMs, 3400);
  // The defaults are the program's.
  const TKPASContext Default;
  EXPECT_EQ(Default.PipeAcquireTimeoutMs, PipeCallbackTimeoutMs);
  EXPECT_EQ(Default.PipeAnswerTimeoutMs, PipeCallbackTimeoutMs);
  EXPECT_EQ(PipeCallbackTimeoutMs, 10000);
}

TEST(Facade, OleKindOffersNoContractButSuggestions) {
  TSQLPASettings Row;
  Row.Pipe = 4;
  Row.Connection = dbOleConnection;
  test::TTempDir Tmp;
  auto History = std::make_shared<TOrmServer>(Tmp.File("kweb_history.db3"), CreateHistoryModel());
  TKPASContext Context;
  Context.History = History;
  auto Pas = TPASFactory(Row, Context).CreatePAS();
  ASSERT_NE(Pas, nullptr);
  EXPECT_EQ(Pas->Dinova(), nullptr);
  EXPECT_EQ(Pas->Products(), nullptr);
  EXPECT_EQ(Pas->Clients(), nullptr);
  EXPECT_EQ(Pas->Contacts(), nullptr);
  EXPECT_EQ(Pas->Security(), nullptr);
  EXPECT_EQ(Pas->Providers(), nullptr);
  EXPECT_EQ(Pas->Status(), nullptr);
  const long HoldersBefore = History.use_count();
  EXPECT_NE(Pas->Suggestions(), nullptr);
  EXPECT_EQ(Pas->Suggestions(), Pas->Suggestions());
  // The suggestions keep their location cache in the history file handed in.
  EXPECT_EQ(History.use_count(), HoldersBefore + 1);
  ASSERT_NE(std::dynamic_pointer_cast<TKOleConnection>(Pas->Connection()), nullptr);
  EXPECT_EQ(JsonDump(Pas->Connection()->GetConnectionInfo()),
            R"({"Status":200,"Result":"OLE connection not implemented now!"})");
}

TEST(Facade, UnknownConnectionValueGivesNoFacade) {
  TSQLPASettings Row;
  Row.Pipe = 1;
  Row.Connection = static_cast<TPASConnection>(7);
  EXPECT_EQ(TPASFactory(Row).CreatePAS(), nullptr);
}

TEST(Facade, FailedConstructionWritesTheDestroyLineOnly) {
  test::TTempDir Dir;
  LogOpen({Dir.File("facade.log")});
  TKPASKind Failing;
  Failing.CreateConnection = [](int64_t, const TKPASContext&) -> TKPASConnectionPtr {
    throw std::runtime_error("Pipe #5 not found");
  };
  EXPECT_THROW(TKPAS(5, ctRestConnection, &Failing), std::runtime_error);
  { TKPAS Ok(6, ctOleConnection); }
  LogClose();
  std::string Text = test::ReadFile(Dir.File("facade.log"));
  EXPECT_NE(Text.find("=== Destroy ### TKPAS #5 on ctRestConnection"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("=== Create ### TKPAS #5"), std::string::npos) << Text;
  EXPECT_NE(Text.find("=== Create ### TKPAS #6 on ctOleConnection"), std::string::npos) << Text;
  EXPECT_NE(Text.find("=== Destroy ### TKPAS #6 on ctOleConnection"), std::string::npos) << Text;
}
