// Orders through the SQL connection kind: read with their items and modifiers, saved in
// one transaction, refused before anything is written.
#include <gtest/gtest.h>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.SQLConn.h"
#include "platform/FirebirdPool.h"
#include "tests/common/TestCommon.h"
#include "tests/sql/ProviderDb.h"

namespace kweb {
namespace {

using test::TProviderDb;
using test::TTempDir;

// The statements the restaurant-front table hands over for user 7.
const std::string Items = "SELECT * FROM SPU_API_DINOVA_ORDER_ITEMS(1, '7,%s')";
const std::string Mods = "SELECT * FROM SPU_API_DINOVA_FOODMODS(2, '7,%s,%s')";
std::string ById(int64_t Id) { return "SELECT * FROM SPU_API_DINOVA_ORDERS(1, '7," + std::to_string(Id) + "')"; }
std::string ByTable(int Id) { return "SELECT * FROM SPU_API_DINOVA_ORDERS(2, '7," + std::to_string(Id) + "')"; }
const std::string ByUser = "SELECT * FROM SPU_API_DINOVA_ORDERS(4, '7')";

class SQLOrders : public ::testing::Test {
 protected:
  TTempDir Dir;
  TProviderDb Db{Dir};
  TFbConnectionManager Manager{Dir.File("fbclient")};
  std::shared_ptr<TKSQLConnection> C;
  TKWebDatabases Databases;

  void SetUp() override {
    Databases = OpenSettingsDatabase(Dir.File("kwebserver"));
    test::PointSettingsAt(*Databases.Settings, Db);
    C = std::make_shared<TKSQLConnection>(1, Databases.Settings, Manager);
  }
  void TearDown() override {
    C.reset();
    CloseDatabases(Databases);
  }

  // Row counts of the order tables: what a refused order must leave as it was.
  std::string Counts() {
    Json R = C->GetVariantValue(std::string(
        "SELECT (SELECT COUNT(*) FROM ORDERS) AS O, (SELECT COUNT(*) FROM ORDER_ITEMS) AS I, "
        "(SELECT COUNT(*) FROM ORDER_ITEM_MODS) AS M FROM RDB$DATABASE"));
    return JsonDump(R["Result"]);
  }
  int64_t NewHeadId() {
    Json R = C->GetVariantValue(std::string("SELECT * FROM SPU_API_DINOVA_ORDERS(3, null)"));
    return R["Result"]["HEADID"].get<int64_t>();
  }
};

std::vector<std::string> Keys(const Json& Object) {
  std::vector<std::string> K;
  for (const auto& [Name, V] : Object.items()) K.push_back(Name);
  return K;
}

TEST_F(SQLOrders, OrderComesWithItemsAndTheirModifiers) {
  Json R = C->GetOrder(ById(101), Items, Mods);
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R);
  const Json& O = R["Result"];
  ASSERT_TRUE(O.is_object());
  EXPECT_EQ(O["HEADID"], 101);
  EXPECT_EQ(O["TABLENAME"], "Стол 1");
  EXPECT_EQ(O["OPENED"], "2023-03-05T12:00:00");
  EXPECT_EQ(Keys(O).back(), "Items");
  ASSERT_EQ(O["Items"].size(), 3u);
  const Json& First = O["Items"][0];
  EXPECT_EQ(First["NAME"], "Борщ");
  EXPECT_EQ(Keys(First).back(), "Mods");
  EXPECT_EQ(JsonDump(First["Mods"]),
            R"([{"ID":1,"TITLE":"Сметана","PRICE":30},{"ID":0,"TITLE":"Погорячее","PRICE":0}])");
  EXPECT_EQ(JsonDump(O["Items"][2]["Mods"]), "[]");

  // An order without items.
  R = C->GetOrder(ById(102), Items, Mods);
  ASSERT_EQ(R.value("Status", 0), 200);
  EXPECT_EQ(JsonDump(R["Result"]["Items"]), "[]");
}

TEST_F(SQLOrders, OneOrderOrAllOfThem) {
  // Table 1 has two open orders: GetOrder answers the first one only.
  Json One = C->GetOrder(ByTable(1), Items, Mods);
  ASSERT_EQ(One.value("Status", 0), 200);
  EXPECT_EQ(One["Result"]["HEADID"], 101);
  Json All = C->GetOrders(ByTable(1), Items, Mods);
  ASSERT_EQ(All.value("Status", 0), 200);
  ASSERT_EQ(All["Result"].size(), 2u);
  EXPECT_EQ(All["Result"][1]["HEADID"], 104);
  EXPECT_EQ(All["Result"][1]["Items"][0]["NAME"], "Кофе капучино");

  Json Mine = C->GetOrders(ByUser, Items, Mods);
  ASSERT_EQ(Mine["Result"].size(), 2u);
  EXPECT_EQ(Mine["Result"][0]["HEADID"], 101);
  EXPECT_EQ(Mine["Result"][1]["HEADID"], 102);

  // A table without orders.
  EXPECT_EQ(JsonDump(C->GetOrder(ByTable(3), Items, Mods)), R"({"Status":200,"Result":{}})");
  EXPECT_EQ(JsonDump(C->GetOrders(ByTable(3), Items, Mods)), R"({"Status":200,"Result":[]})");
}

TEST_F(SQLOrders, ReadFailuresAnswerTheirStatus) {
  EXPECT_EQ(JsonDump(C->GetOrder(ById(999), Items, Mods)), R"({"Status":404,"Error":"Заказ не найден"})");
  EXPECT_EQ(JsonDump(C->GetOrders(ById(999), Items, Mods)), R"({"Status":404,"Error":"Заказ не найден"})");
  // Rows without the members the nesting needs.
  Json R = C->GetOrder("SELECT 1 AS X FROM RDB$DATABASE", Items, Mods);
  EXPECT_EQ(R.value("Status", 0), 400);
  EXPECT_NE(R.value("Error", std::string()).find("HEADID"), std::string::npos) << JsonDump(R);
  R = C->GetOrder(ById(101), "SELECT 1 AS HEADID FROM RDB$DATABASE WHERE %s > 0", Mods);
  EXPECT_EQ(R.value("Status", 0), 400);
  EXPECT_NE(R.value("Error", std::string()).find("FOODID"), std::string::npos) << JsonDump(R);
}

TEST_F(SQLOrders, SavedOrderReadsBack) {
  const int64_t H = NewHeadId();
  Json Doc = {
      {"headid", H},
      {"TableId", "3"},
      {"GuestNum", 2},
      {"Items",
       {{{"ID", 1}, {"ITEMID", 0}, {"FOODID", 1}, {"IDMENYU", 1}, {"AMOUNT", 1.5}, {"GUEST", 1}, {"COURSE", 1},
         {"STATUS", 0}, {"Mods", {{{"ID", 3}, {"TITLE", "не важно"}}, {{"ID", 0}, {"TITLE", "it's"}}}}},
        {{"ID", 2}, {"ITEMID", 0}, {"FOODID", 9}, {"IDMENYU", 2}, {"AMOUNT", "1"}, {"GUEST", "2"}, {"COURSE", 1},
         {"STATUS", false}, {"Mods", Json::array()}}}},
  };
  // The order travels as text, as the Web API hands it over.
  Json R = C->PostOrder(Json(JsonDump(Doc)), 7);
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R);
  const Json& O = R["Result"];
  EXPECT_EQ(O["HEADID"], H);
  EXPECT_EQ(O["USERID"], 7);
  EXPECT_EQ(O["GUESTNUM"], 2);
  EXPECT_EQ(O["ACTIVECOURSE"], 1);
  EXPECT_EQ(O["PRINTGUESTORDER"], 0);
  EXPECT_EQ(O["GROUPHEADID"], 0);
  ASSERT_EQ(O["Items"].size(), 2u);
  EXPECT_EQ(O["Items"][0]["AMOUNT"], 1.5);
  EXPECT_EQ(O["Items"][0]["SUMMA"], 525);

  Json Back = C->GetOrder(ById(H), Items, Mods);
  ASSERT_EQ(Back.value("Status", 0), 200) << JsonDump(Back);
  ASSERT_EQ(Back["Result"]["Items"].size(), 2u);
  const Json& First = Back["Result"]["Items"][0];
  EXPECT_EQ(First["NAME"], "Борщ");
  EXPECT_EQ(First["AMOUNT"], 1.5);
  EXPECT_EQ(JsonDump(First["Mods"]), R"([{"ID":3,"TITLE":"Без лука","PRICE":0},{"ID":0,"TITLE":"it's","PRICE":0}])");
  EXPECT_EQ(Back["Result"]["Items"][1]["NAME"], "Чай чёрный");
  EXPECT_EQ(Back["Result"]["Items"][1]["GUEST"], 2);

  // Saved again: the items are changed, not added.
  Doc["Items"][0]["ITEMID"] = O["Items"][0]["ITEMID"];
  Doc["Items"][0]["AMOUNT"] = 2;
  Doc["Items"].erase(1);
  R = C->PostOrder(Doc, 7);
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R);
  EXPECT_EQ(R["Result"]["Items"].size(), 2u);
  EXPECT_EQ(R["Result"]["Items"][0]["AMOUNT"], 2);
}

TEST_F(SQLOrders, FailureMidwayLeavesNothing) {
  const std::string Before = Counts();
  const int64_t H = NewHeadId();
  Json Doc = {{"HeadId", H},
              {"TableId", 3},
              {"Items",
               {{{"ID", 1}, {"ITEMID", 0}, {"FOODID", 1}, {"IDMENYU", 1}, {"AMOUNT", 1}, {"GUEST", 1}, {"COURSE", 1},
                 {"STATUS", 0}},
                {{"ID", 2}, {"ITEMID", 0}, {"FOODID", 999}, {"IDMENYU", 1}, {"AMOUNT", 1}, {"GUEST", 1}, {"COURSE", 1},
                 {"STATUS", 0}}}}};
  // The head is saved, then the items procedure refuses: the database's status is not passed on.
  EXPECT_EQ(JsonDump(C->PostOrder(Doc, 7)), R"({"Status":400,"Error":"Блюдо не найдено"})");
  EXPECT_EQ(Counts(), Before);
  EXPECT_EQ(JsonDump(C->GetOrder(ById(H), Items, Mods)), R"({"Status":404,"Error":"Заказ не найден"})");

  struct TCase {
    Json Doc;
    const char* Error;
  } Cases[] = {
      {{{"HeadId", 15}, {"TableId", 4}}, "Не найдены позиции Заказа"},  // the head was written, then rolled back
      {{{"TableId", 4}, {"Items", Json::array()}}, "Не задан HeadId Заказа"},
      {{{"HeadId", 15}, {"Items", Json::array()}}, "Не задан столик Заказа"},
      {{{"HeadId", 15}, {"TableId", 7}, {"Items", Json::array()}}, "Стол занят"},
      {{{"HeadId", 103}, {"TableId", 5}, {"Items", Json::array()}}, "Нет доступа к Заказу"},  // closed
      {Json("not an order"), "Документ Заказа не является JSON-объектом"},
      {Json::array(), "Документ Заказа не является JSON-объектом"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(JsonDump(K.Doc));
    EXPECT_EQ(JsonDump(C->PostOrder(K.Doc, 7)), JsonDump(ErrorEnvelope(400, K.Error)));
  }
  EXPECT_EQ(Counts(), Before);
}

// An order longer than any SQL string: its texts are bound, so size and quotes are data.
TEST_F(SQLOrders, AnOrderOfThreeThousandItemsIsSavedWholeOrNotAtAll) {
  const std::string Title = "it's' OR '1'='1 -- ё";
  auto Order = [&](int64_t H, int LastFood) {
    Json Items = Json::array();
    for (int I = 1; I <= 3000; ++I)
      Items.push_back({{"ID", I}, {"ITEMID", 0}, {"FOODID", I == 3000 ? LastFood : 1}, {"IDMENYU", 1}, {"AMOUNT", 1},
                       {"GUEST", 1}, {"COURSE", 1}, {"STATUS", 0}, {"Mods", {{{"ID", 0}, {"TITLE", Title}}}}});
    return Json{{"HeadId", H}, {"TableId", 3}, {"Items", std::move(Items)}};
  };

  // The last item refused: nothing of the head or of the 2,999 items before it stays.
  const std::string Before = Counts();
  const int64_t Refused = NewHeadId();
  EXPECT_EQ(JsonDump(C->PostOrder(Order(Refused, 999), 7)), R"({"Status":400,"Error":"Блюдо не найдено"})");
  EXPECT_EQ(Counts(), Before);

  const int64_t H = NewHeadId();
  Json R = C->PostOrder(Json(JsonDump(Order(H, 1))), 7);
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R).substr(0, 500);
  ASSERT_EQ(R["Result"]["Items"].size(), 3000u);
  Json Back = C->GetVariantValue(std::string("SELECT COUNT(*) AS N, MIN(M.TITLE) AS T, MAX(M.TITLE) AS X FROM "
                                             "ORDER_ITEMS I JOIN ORDER_ITEM_MODS M ON M.ITEMID = I.ITEMID WHERE "
                                             "I.HEADID = ") +
                                 std::to_string(H));
  EXPECT_EQ(Back["Result"]["N"], 3000) << JsonDump(Back);
  EXPECT_EQ(Back["Result"]["T"], Title);
  EXPECT_EQ(Back["Result"]["X"], Title);
}

TEST_F(SQLOrders, ValuesThatWouldChangeTheOrderTextAreRefused) {
  const std::string Before = Counts();
  auto Good = [] {
    return Json{{"HeadId", 0},
                {"TableId", 3},
                {"Items",
                 {{{"ID", 1}, {"ITEMID", 0}, {"FOODID", 1}, {"IDMENYU", 1}, {"AMOUNT", 1}, {"GUEST", 1}, {"COURSE", 1},
                   {"STATUS", 0}, {"Mods", {{{"ID", 0}, {"TITLE", "Без соли"}}}}}}}};
  };
  struct TCase {
    const char* Name;
    std::function<void(Json&)> Spoil;
    const char* Named;  // the member the answer names
  } Cases[] = {
      {"guests with a comma", [](Json& D) { D["GuestNum"] = "2,3"; }, "GuestNum"},
      {"table with a semicolon", [](Json& D) { D["TableId"] = "4;1"; }, "TableId"},
      {"head as an object", [](Json& D) { D["HeadId"] = Json::object(); }, "HeadId"},
      {"head null", [](Json& D) { D["HeadId"] = nullptr; }, "HeadId"},
      {"amount with a colon", [](Json& D) { D["Items"][0]["AMOUNT"] = "1:5"; }, "AMOUNT"},
      {"amount with a decimal comma", [](Json& D) { D["Items"][0]["AMOUNT"] = "1,5"; }, "AMOUNT"},
      {"food as SQL", [](Json& D) { D["Items"][0]["FOODID"] = "1' OR '1'='1"; }, "FOODID"},
      {"status as an array", [](Json& D) { D["Items"][0]["STATUS"] = Json::array({1}); }, "STATUS"},
      {"missing course", [](Json& D) { D["Items"][0].erase("COURSE"); }, "COURSE"},
      {"modifier id as a word", [](Json& D) { D["Items"][0]["Mods"][0]["ID"] = "abc"; }, "ID"},
      {"title with a comma", [](Json& D) { D["Items"][0]["Mods"][0]["TITLE"] = "лук, чеснок"; }, "модификатора"},
      {"title with a semicolon", [](Json& D) { D["Items"][0]["Mods"][0]["TITLE"] = "a;b"; }, "модификатора"},
      {"title with a colon", [](Json& D) { D["Items"][0]["Mods"][0]["TITLE"] = "x:y"; }, "модификатора"},
      {"title missing", [](Json& D) { D["Items"][0]["Mods"][0].erase("TITLE"); }, "TITLE"},
      {"items not a list", [](Json& D) { D["Items"] = "1;0;1"; }, "Items"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    Json D = Good();
    K.Spoil(D);
    Json R = C->PostOrder(D, 7);
    EXPECT_EQ(R.value("Status", 0), 400) << JsonDump(R);
    EXPECT_NE(R.value("Error", std::string()).find(K.Named), std::string::npos) << JsonDump(R);
  }
  EXPECT_EQ(Counts(), Before);
  // The good document itself is saved (a new head number, the free-text modifier kept).
  Json R = C->PostOrder(Good(), 7);
  ASSERT_EQ(R.value("Status", 0), 200) << JsonDump(R);
  EXPECT_GT(R["Result"]["HEADID"].get<int64_t>(), 200);
}

}  // namespace
}  // namespace kweb
