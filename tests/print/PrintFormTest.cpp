// Bills of the provider test database (tests/sql/provider.sql with the templates of
// tests/print/templates) through the print module, on the real Firebird server.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.SQL.h"
#include "pas/KWeb.PAS.SQLConn.h"
#include "platform/Firebird.h"
#include "platform/FirebirdPool.h"
#include "platform/Log.h"
#include "print/KWeb.Print.Report.h"
#include "tests/common/TestCommon.h"
#include "tests/print/PrintTestUtil.h"
#include "tests/sql/ProviderDb.h"

namespace kweb {
namespace {

using test::PlainSpaces;

constexpr const char* TemplateQuery =
    "select first 1 PARAMS as FORM from u_settings where (UID = 'PUBLIC') and (OBJECT = 'REST_FRONT') and "
    "(SUB_OBJECT = 'SCHET')";

class PrintForm : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  test::TProviderDb Db{Dir, {test::PrintTemplatesSql()}};
  TFbConnectionManager Manager{Dir.Path()};
  std::string LogFile = Dir.File("print.log");

  void SetUp() override {
    Manager.Define(Db.Definition("Провайдер"));
    LogOpen({LogFile});
  }
  void TearDown() override { LogClose(); }

  // The four statements of an order's bill, as the restaurant-front table builds them.
  Json Bill(int64_t DocId, const std::string& Format, const std::string& FormType, std::string DefName = "Провайдер") {
    std::string Id = std::to_string(DocId);
    return ReportDataModule().GetPrintForm(Manager, DefName, TemplateQuery,
                                           "select * from SPU_ZAKAZ_KASSIOWNERS(" + Id + ")",
                                           "select * from SPU_ZAKAZ_ORDERARTICLESGROUPE(" + Id + ")",
                                           "select * from SPU_API_DINOVA_ORDER_VARS(" + Id + ")", Format, FormType);
  }
  static RawByteString Bytes(const Json& Answer) {
    const Json* R = JsonFind(Answer, "Result");
    return R && JsonIsBytes(*R) ? JsonBytes(*R) : RawByteString("<no bytes>");
  }
  std::string Text(const Json& Answer) { return test::PdfText(Bytes(Answer), Dir.Path()); }

  // Transactions of the database's user attachments, this probe's own left out.
  int OpenTransactions() {
    TFbAttachment A(Db.AttachParams());
    TFbTransaction T(A, TFbAccess::ReadOnly);
    TFbCursor C = T.Open(
        "select count(*) from MON$TRANSACTIONS T join MON$ATTACHMENTS A on A.MON$ATTACHMENT_ID = T.MON$ATTACHMENT_ID "
        "where A.MON$SYSTEM_FLAG = 0 and A.MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
    EXPECT_TRUE(C.Next());
    return static_cast<int>(C.AsInt64(0));
  }
  void Exec(const std::string& Sql) { Db.Isql(Sql + ";\nCOMMIT;"); }
  std::string ReadLog() {
    LogFlush();
    return test::ReadFile(LogFile);
  }
};

void ExpectAll(const std::string& Text, std::initializer_list<const char*> Want) {
  for (const char* W : Want) EXPECT_NE(Text.find(W), std::string::npos) << W << "\n" << Text;
}

const std::initializer_list<const char*> Bill101 = {"ООО «Берёзка»",
                                                    "Тел.: +7 (495) 100-00-00",
                                                    "СЧЁТ № А1501",
                                                    "Стол: Стол 1",
                                                    "Гостей: 2",
                                                    "Официант: Иванова Мария",
                                                    "Открыт: 05.03.2023 12:00",
                                                    "Борщ",
                                                    "350,00",
                                                    "700,00",
                                                    "Морс клюквенный",
                                                    "150,00",
                                                    "300,00",
                                                    "Пельмени со",
                                                    "450,00",
                                                    "ИТОГО:",
                                                    "1 450,00",
                                                    "К ОПЛАТЕ: 1 450,00"};

TEST_F(PrintForm, PdfBillOfAnOrder) {
  Json A = Bill(101, "PDF", "precheck");
  ASSERT_EQ(A["Status"], 200) << JsonDump(A);
  RawByteString Pdf = Bytes(A);
  auto Info = test::PdfInfo(Pdf, Dir.Path());
  EXPECT_EQ(Info.Version, "1.7");
  EXPECT_EQ(Info.Author, "KORVEX-IT");
  EXPECT_EQ(Info.Pages, 1);
  auto Fonts = test::PdfFonts(Pdf, Dir.Path());
  ASSERT_FALSE(Fonts.empty());
  for (const auto& F : Fonts) EXPECT_TRUE(F.Embedded) << F.Name;
  std::string T = Text(A);
  ExpectAll(T, Bill101);
  EXPECT_EQ(T.find("НА КУХНЮ"), std::string::npos);
  // The lines come in the procedure's order.
  EXPECT_LT(T.find("Борщ"), T.find("Морс клюквенный"));
  EXPECT_LT(T.find("Морс клюквенный"), T.find("Пельмени со"));
  EXPECT_EQ(OpenTransactions(), 0);
  test::WriteFile(Dir.File("bill101.pdf"), Pdf);
}

TEST_F(PrintForm, HtmlAndJpegOfTheSameBill) {
  Json H = Bill(101, "Html", "precheck");
  ASSERT_EQ(H["Status"], 200) << JsonDump(H);
  std::string Page = PlainSpaces(Bytes(H));
  EXPECT_EQ(Page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01", 0), 0u);
  ExpectAll(Page, Bill101);
  EXPECT_NE(Page.find("data:image/png;base64,"), std::string::npos);
  std::string Rest = Page.substr(Page.find('\n'));
  for (const char* Outside : {"http:", "https:", "<link", "<script"})
    EXPECT_EQ(Rest.find(Outside), std::string::npos) << Outside;
  EXPECT_EQ(Page.find("НА КУХНЮ"), std::string::npos);

  // "page" is in both page names: one image for each shown page.
  struct TCase {
    const char* FormType;
    size_t Images;
  } Cases[] = {{"precheck", 1}, {"kitchen", 1}, {"page", 2}};
  for (const auto& C : Cases) {
    Json J = Bill(101, "jpg", C.FormType);
    ASSERT_EQ(J["Status"], 200) << JsonDump(J);
    bool Complete = false;
    auto Images = test::SplitJpegs(Bytes(J), Complete);
    EXPECT_TRUE(Complete) << C.FormType;
    ASSERT_EQ(Images.size(), C.Images) << C.FormType;
    for (const auto& I : Images) {
      EXPECT_TRUE(I.Decoded);
      EXPECT_EQ(I.DensityUnits, 1);
      EXPECT_EQ(I.XDensity, 96);
      EXPECT_EQ(I.YDensity, 96);
      EXPECT_EQ(I.Width, 302);  // 80 mm paper
      EXPECT_GT(I.Height, 100);
    }
    if (std::string(C.FormType) == "precheck") test::WriteFile(Dir.File("bill101.jpg"), Images[0].Bytes);
  }
  EXPECT_EQ(OpenTransactions(), 0);
}

// A page is shown when its lowered name holds the form type as given.
TEST_F(PrintForm, FormTypeSelectsThePages) {
  struct TCase {
    const char* FormType;
    bool Precheck, Kitchen;
  } Cases[] = {{"precheck", true, false},  {"kitchen", false, true}, {"page", true, true},
               {"Precheck", false, false}, {"", false, false},       {"счёт", false, false}};
  for (const auto& C : Cases) {
    Json A = Bill(101, "PDF", C.FormType);
    ASSERT_EQ(A["Status"], 200) << C.FormType << JsonDump(A);
    RawByteString Pdf = Bytes(A);
    if (!C.Precheck && !C.Kitchen) {
      EXPECT_TRUE(Pdf.empty()) << C.FormType;
    } else {
      std::string T = test::PdfText(Pdf, Dir.Path());
      EXPECT_EQ(T.find("СЧЁТ № А1501") != std::string::npos, C.Precheck) << C.FormType;
      EXPECT_EQ(T.find("НА КУХНЮ") != std::string::npos, C.Kitchen) << C.FormType;
      EXPECT_EQ(test::PdfInfo(Pdf, Dir.Path()).Pages, int(C.Precheck) + int(C.Kitchen)) << C.FormType;
    }
    EXPECT_EQ(OpenTransactions(), 0) << C.FormType;
  }
  std::string Log = ReadLog();
  EXPECT_NE(Log.find("===== frxOrderForm.Pages[1]=PrecheckPage (True)"), std::string::npos) << Log;
  EXPECT_NE(Log.find("===== frxOrderForm.Pages[2]=KitchenPage (False)"), std::string::npos) << Log;
  EXPECT_NE(Log.find("===== frxOrderForm.Pages[2]=KitchenPage (True)"), std::string::npos) << Log;
}

TEST_F(PrintForm, FormatIsPdfHtmlOrJpgInAnyCase) {
  for (const char* F : {"pdf", "PDF", "Html", "HTML", "jpg", "Jpg"}) {
    Json A = Bill(101, F, "precheck");
    EXPECT_EQ(A["Status"], 200) << F;
    EXPECT_FALSE(Bytes(A).empty()) << F;
  }
  for (const char* F : {"JPEG", "TXT", "", "PNG"}) {
    Json A = Bill(101, F, "precheck");
    EXPECT_EQ(JsonDump(A), "{\"Status\":400,\"Error\":\"Не верно задан формат Счета-предчека\"}") << F;
  }
  EXPECT_EQ(OpenTransactions(), 0);
}

// The variables come from the first row of the variables statement, each with its line.
TEST_F(PrintForm, VariablesOfTheFirstRowWithTheirLogLines) {
  ASSERT_EQ(Bill(101, "PDF", "precheck")["Status"], 200);
  std::string Log = ReadLog();
  for (const char* Line :
       {"===== frxOrderForm.Variables['TOTAL']=1450f", "===== frxOrderForm.Variables['WAITER']='Иванова Мария'",
        "===== frxOrderForm.Variables['TABLE_NAME']='Стол 1'", "===== frxOrderForm.Variables['ORDER_NUM']='А1501'",
        "===== frxOrderForm.Variables['GUESTS']=True",
        "===== frxOrderForm.Variables['PRINTED']=var(9)_05.03.2023 12:00:00",
        "===== 1 ReportConnection.Transaction Commit"})
    EXPECT_NE(Log.find(Line), std::string::npos) << Line << "\n" << Log;
  EXPECT_LT(Log.find("Variables['TOTAL']"), Log.find("Variables['WAITER']"));
  EXPECT_EQ(Log.find("Transaction Rollback"), std::string::npos) << Log;
}

TEST_F(PrintForm, NoTemplateAnswersEmptyBytesAndOpensNothingElse) {
  {
    // The probe sees a transaction that is left open.
    TFbAttachment A(Db.AttachParams());
    TFbTransaction T(A, TFbAccess::ReadOnly);
    T.Open("select 1 from RDB$DATABASE").Next();
    EXPECT_EQ(OpenTransactions(), 1);
  }
  for (const char* Sql : {"update U_SETTINGS set PARAMS = null where ID = 1", "delete from U_SETTINGS where ID = 1"}) {
    Exec(Sql);
    Json A = Bill(101, "PDF", "precheck");
    EXPECT_EQ(A["Status"], 200) << Sql;
    EXPECT_TRUE(Bytes(A).empty()) << Sql;
    EXPECT_EQ(OpenTransactions(), 0) << Sql;
  }
  std::string Log = ReadLog();
  EXPECT_EQ(Log.find("Variables["), std::string::npos) << Log;
  EXPECT_EQ(Log.find("Pages["), std::string::npos) << Log;
}

TEST_F(PrintForm, OrderWithoutLinesPrintsNothing) {
  Json A = Bill(102, "PDF", "precheck");
  EXPECT_EQ(A["Status"], 200) << JsonDump(A);
  EXPECT_TRUE(Bytes(A).empty());
  EXPECT_EQ(OpenTransactions(), 0);
}

// Every failure is a 400 with its message, and leaves no transaction open.
TEST_F(PrintForm, FailuresAnswer400WithTheirMessage) {
  auto Expect400 = [&](const Json& A, const std::string& Part, const std::string& What) {
    EXPECT_EQ(A["Status"], 400) << What << JsonDump(A);
    const Json* E = JsonFind(A, "Error");
    ASSERT_NE(E, nullptr) << What;
    EXPECT_NE(E->get<std::string>().find(Part), std::string::npos) << What << ": " << JsonDump(A);
    EXPECT_EQ(OpenTransactions(), 0) << What;
  };
  Exec("update U_SETTINGS set PARAMS = 'это не шаблон' where ID = 1");
  Expect400(Bill(101, "PDF", "precheck"), "Report template cannot be read", "unreadable template");

  Exec("update U_SETTINGS set PARAMS = '<?xml version=\"1.0\"?><report/>' where ID = 1");
  Expect400(Bill(101, "HTML", "precheck"), "not a report", "foreign XML");

  Db.RunScript(test::PrintTemplatesSql());  // the good template again

  Json A = ReportDataModule().GetPrintForm(Manager, "Провайдер", "select first 1 PARAMS as TEMPLATE from u_settings",
                                           "select * from SPU_ZAKAZ_KASSIOWNERS(101)",
                                           "select * from SPU_ZAKAZ_ORDERARTICLESGROUPE(101)",
                                           "select * from SPU_API_DINOVA_ORDER_VARS(101)", "PDF", "precheck");
  Expect400(A, "FORM", "no FORM column");

  A = ReportDataModule().GetPrintForm(Manager, "Провайдер", TemplateQuery, "select * from SPU_NO_SUCH_PROC(101)",
                                      "select * from SPU_ZAKAZ_ORDERARTICLESGROUPE(101)",
                                      "select * from SPU_API_DINOVA_ORDER_VARS(101)", "PDF", "precheck");
  Expect400(A, "SPU_NO_SUCH_PROC", "failing header statement");

  A = ReportDataModule().GetPrintForm(Manager, "Провайдер", TemplateQuery, "select * from SPU_ZAKAZ_KASSIOWNERS(101)",
                                      "select * from SPU_ZAKAZ_ORDERARTICLESGROUPE(101)",
                                      "select * from SPU_API_TEST_RAISE(2, '404;Заказ не найден')", "PDF", "precheck");
  Expect400(A, "Заказ не найден", "procedure that raises");

  Expect400(Bill(101, "PDF", "precheck", "Нет такого"), "Нет такого", "unknown connection definition");

  // After all that the next bill is whole.
  Json Good = Bill(101, "PDF", "precheck");
  ASSERT_EQ(Good["Status"], 200);
  ExpectAll(Text(Good), Bill101);
  EXPECT_EQ(OpenTransactions(), 0);
}

// Eight bills asked at once are made one after the other, each with its own data.
TEST_F(PrintForm, EightBillsAtOnceComeOutOneAfterAnother) {
  struct TOrder {
    int64_t Id;
    std::vector<std::string> Want, NotWant;
  };
  const TOrder Orders[] = {
      {101, {"Стол: Стол 1", "Официант: Иванова Мария", "Борщ", "К ОПЛАТЕ: 1 450,00"}, {"Оливье", "Кофе капучино"}},
      {103,
       {"Стол: Веранда 1", "Официант: Петров Сергей", "Оливье", "1,5", "Бефстроганов с", "Чай чёрный", "1 030,00",
        "Скидка: 98,50"},
       {"Борщ", "Кофе капучино"}},
      {104, {"Стол: Стол 1", "Официант: Петров Сергей", "Кофе капучино", "К ОПЛАТЕ: 180,00"}, {"Борщ", "Оливье"}},
  };
  std::vector<Json> Answers(8);
  std::vector<std::thread> Threads;
  for (size_t I = 0; I < Answers.size(); ++I)
    Threads.emplace_back([&, I] { Answers[I] = Bill(Orders[I % 3].Id, "PDF", "precheck"); });
  for (auto& T : Threads) T.join();
  for (size_t I = 0; I < Answers.size(); ++I) {
    const TOrder& O = Orders[I % 3];
    ASSERT_EQ(Answers[I]["Status"], 200) << JsonDump(Answers[I]);
    std::string T = Text(Answers[I]);
    for (const auto& W : O.Want) EXPECT_NE(T.find(W), std::string::npos) << O.Id << ": " << W << "\n" << T;
    for (const auto& W : O.NotWant) EXPECT_EQ(T.find(W), std::string::npos) << O.Id << ": " << W << "\n" << T;
    EXPECT_EQ(test::PdfInfo(Bytes(Answers[I]), Dir.Path()).Pages, 1);
  }
  EXPECT_EQ(OpenTransactions(), 0);

  // The bill lines of the log come in whole blocks: a thread's first line follows the
  // commit of the bill before it.
  std::istringstream In(ReadLog());
  std::string Line, Thread;
  int Blocks = 0;
  bool Closed = true;
  while (std::getline(In, Line)) {
    size_t P = Line.find("=====");
    if (P == std::string::npos) continue;
    std::istringstream Words(Line);
    std::string Date, Time, Tid;
    Words >> Date >> Time >> Tid;
    if (Closed) {
      Thread = Tid;
      Closed = false;
      ++Blocks;
    }
    EXPECT_EQ(Tid, Thread) << Line;
    if (Line.find("Transaction Commit") != std::string::npos) Closed = true;
  }
  EXPECT_EQ(Blocks, 8);
}

// The restaurant front's bill through the SQL connection of a provider settings row: the
// table builds the four statements, the connection hands them to the print module.
TEST_F(PrintForm, RestaurantFrontBillThroughTheSqlConnection) {
  TKWebDatabases Databases = OpenSettingsDatabase(Dir.File("kwebserver"));
  test::PointSettingsAt(*Databases.Settings, Db, 1, "Берёзка");
  {
    auto Conn = std::make_shared<TKSQLConnection>(1, Databases.Settings, Manager);
    TKSQLDinova Dinova(Conn);
    TKUserSessionInfo S;
    Json A = Dinova.PrintForm(101, "PDF", "precheck", S);
    ASSERT_EQ(A["Status"], 200) << JsonDump(A);
    EXPECT_EQ(test::PdfInfo(Bytes(A), Dir.Path()).Version, "1.7");
    ExpectAll(Text(A), Bill101);
    EXPECT_EQ(JsonDump(Dinova.PrintForm(101, "JPEG", "precheck", S)),
              "{\"Status\":400,\"Error\":\"Не верно задан формат Счета-предчека\"}");
    Json J = Dinova.PrintForm(104, "JPG", "precheck", S);
    ASSERT_EQ(J["Status"], 200) << JsonDump(J);
    bool Complete = false;
    EXPECT_EQ(test::SplitJpegs(Bytes(J), Complete).size(), 1u);
    EXPECT_TRUE(Complete);
  }
  EXPECT_EQ(OpenTransactions(), 0);
  CloseDatabases(Databases);
}

}  // namespace
}  // namespace kweb
