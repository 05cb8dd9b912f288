// Band layout: groups, child bands, filters, aggregates over groups and pages, band and
// page options, and bands taller than the page. Each feature has a small template of its
// own in tests/print/templates/bands; the exported pages are read back with pdftotext.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/Log.h"
#include "platform/report/Export.h"
#include "platform/report/Expr.h"
#include "platform/report/Report.h"
#include "tests/common/TestCommon.h"
#include "tests/print/PrintTestUtil.h"

namespace kweb {
namespace {

struct TRow {
  int Course = 1, Guest = 1;
  std::string Name;
  int Qty = 1;
  std::string Note;
};

void SetRows(TReport& R, const std::vector<TRow>& Rows) {
  auto D = std::make_shared<TReportDataset>("Строки", "frxRows");
  D->SetFields({"COURSE", "GUEST", "NAME", "QTY", "NOTE"});
  for (const auto& Row : Rows)
    D->AddRow({TReportValue::FromInt(Row.Course), TReportValue::FromInt(Row.Guest), TReportValue::FromText(Row.Name),
               TReportValue::FromInt(Row.Qty), TReportValue::FromText(Row.Note)});
  R.SetDataset(D);
}

std::string BandTemplate(const std::string& Name) {
  return test::ReadFile(test::SourceDir() + "/tests/print/templates/bands/" + Name);
}

// "Блюдо 01" ... with quantities 1, 2, ...
std::vector<TRow> Numbered(int Count) {
  std::vector<TRow> Rows;
  for (int I = 1; I <= Count; ++I) {
    char Name[32];
    std::snprintf(Name, sizeof Name, "Блюдо %02d", I);
    Rows.push_back({1, 1, Name, I, ""});
  }
  return Rows;
}

TRow Dish(int Course, const char* Name) { return {Course, 1, Name, 1, ""}; }

// The mark of sentence I of a Story: "Ф0001" ...
std::string Mark(int I) {
  char M[16];
  std::snprintf(M, sizeof M, "Ф%04d", I);
  return M;
}

// Count sentences, each with its mark.
std::string Story(int Count) {
  std::string Text;
  for (int I = 1; I <= Count; ++I) Text += "Предложение номер " + Mark(I) + " рассказывает о блюде дня. ";
  return Text;
}

// Numbered rows, the last Second of them in the second course.
std::vector<TRow> TwoCourses(int Count, int Second) {
  std::vector<TRow> Rows = Numbered(Count);
  for (int I = Count - Second; I < Count; ++I) Rows[static_cast<size_t>(I)].Course = 2;
  return Rows;
}

const std::vector<TRow> Order = {
    {1, 1, "Суп", 2, ""},   {1, 1, "Хлеб", 1, ""}, {1, 2, "Салат", 3, ""},
    {2, 2, "Стейк", 1, ""}, {2, 2, "Рыба", 2, ""}, {2, 3, "Вино", 4, ""},
};

std::string Export(TReportExport& E, const TReport& R) {
  std::string Out;
  EXPECT_EQ(E.Export(R, Out), "");
  return Out;
}

// The text of each page of the PDF export (pdftotext ends every page with a form feed).
std::vector<std::string> PdfPages(const TReport& R, const std::string& Dir) {
  TReportPDFExport Pdf;
  std::string Text = test::PdfText(Export(Pdf, R), Dir);
  std::vector<std::string> Pages;
  size_t From = 0;
  for (size_t P = Text.find('\f'); P != std::string::npos; P = Text.find('\f', From)) {
    Pages.push_back(Text.substr(From, P - From));
    From = P + 1;
  }
  return Pages;
}

::testing::AssertionResult InOrder(const std::string& Text, const std::vector<std::string>& Lines) {
  size_t At = 0;
  for (const auto& L : Lines) {
    size_t P = Text.find(L, At);
    if (P == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << L << "\" missing or out of order in:\n" << Text;
    At = P + L.size();
  }
  return ::testing::AssertionSuccess();
}

std::vector<const TReportObject*> Named(const TPreparedPage& Page, const std::string& Name) {
  std::vector<const TReportObject*> Out;
  for (const auto& O : Page.Objects)
    if (O.Name == Name) Out.push_back(&O);
  return Out;
}

// How many objects of each name a page holds.
::testing::AssertionResult Counts(const TPreparedPage& Page, const std::vector<std::pair<std::string, size_t>>& Want) {
  for (const auto& [Name, Count] : Want)
    if (Named(Page, Name).size() != Count)
      return ::testing::AssertionFailure() << Named(Page, Name).size() << " objects " << Name << ", not " << Count;
  return ::testing::AssertionSuccess();
}

class ReportBands : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  TReport R;
  void Load(const std::string& Template, const std::vector<TRow>& Rows) {
    ASSERT_EQ(R.LoadFromBytes(BandTemplate(Template)), "");
    SetRows(R, Rows);
  }
  // The one page a template prints over the rows; nullptr (and a failure) otherwise.
  const TPreparedPage* OnePage(const std::string& Template, const std::vector<TRow>& Rows) {
    Load(Template, Rows);
    std::string Err = R.PrepareReport();
    EXPECT_EQ(Err, "");
    EXPECT_EQ(R.PreparedPages().size(), 1u);
    return Err.empty() && R.PreparedPages().size() == 1 ? &R.PreparedPages()[0] : nullptr;
  }
};

// What each template prints, page by page, read from the PDF; every page is one JPEG.
TEST_F(ReportBands, TemplatesPrintTheirTextsPageByPage) {
  struct TCase {
    const char* Template;
    std::vector<TRow> Rows;
    std::vector<std::vector<std::string>> Pages;  // texts each page shows, in this order
    std::vector<std::string> Absent;              // texts no page shows
  } Cases[] = {
      // Nested groups: a new course starts a new guest group even for the same guest.
      {"groups.fr3",
       Order,
       {{"Заказ", "Подача 1", "Гость 1", "Суп x 2", "Хлеб x 1", "Итого гостя: 3 (2 поз.)", "Гость 2", "Салат x 3",
         "Итого гостя: 3 (1 поз.)", "Итого подачи: 6", "Подача 2", "Гость 2", "Стейк x 1", "Рыба x 2",
         "Итого гостя: 3 (2 поз.)", "Гость 3", "Вино x 4", "Итого гостя: 4 (1 поз.)", "Итого подачи: 7", "Всего: 13"}},
       {}},
      // The second course does not fit below the first and goes to a page of its own whole.
      {"keep_together.fr3",
       {Dish(1, "Борщ"), Dish(1, "Щи"), Dish(1, "Уха"), Dish(2, "Плов"), Dish(2, "Гуляш"), Dish(2, "Рагу")},
       {{"Подача 1", "Борщ", "Щи", "Уха", "Конец подачи 1"}, {"Подача 2", "Плов", "Гуляш", "Рагу", "Конец подачи 2"}},
       {}},
      // Rows the filter refuses neither print nor count.
      {"filter.fr3",
       Order,
       {{"1. Суп x 2", "2. Салат x 3", "3. Рыба x 2", "4. Вино x 4", "Позиций: 4, штук: 11"}},
       {"Хлеб", "Стейк"}},
      // The page footer sums its own page's rows, the summary all of them.
      {"page_sums.fr3",
       Numbered(12),
       {{"Блюдо 01 x 1", "Блюдо 08 x 8", "Стр. 1: 36"}, {"Блюдо 09 x 9", "Блюдо 12 x 12", "Всего: 78", "Стр. 2: 42"}},
       {}},
      {"header_reprint.fr3",
       Numbered(12),
       {{"Блюдо и количество", "Блюдо 01 x 1", "Блюдо 08 x 8"}, {"Блюдо и количество", "Блюдо 09 x 9", "Блюдо 12 x 12"}},
       {}},
      // A group header counts its whole group, also where it is printed again.
      {"group_reprint.fr3",
       TwoCourses(14, 2),
       {{"Подача 1: 12 блюд", "Блюдо 01", "Блюдо 08"},
        {"Подача 1: 12 блюд", "Блюдо 09", "Блюдо 12", "Подача 2: 2 блюд", "Блюдо 13", "Блюдо 14"}},
       {}},
      {"page_footer_first_last.fr3",
       Numbered(20),
       {{"Блюдо 01", "Блюдо 08"}, {"Блюдо 09", "Блюдо 16", "Подвал страницы 2"}, {"Блюдо 17", "Блюдо 20"}},
       {"Подвал страницы 1", "Подвал страницы 3"}},
      {"new_page_groups.fr3",
       {Dish(1, "Борщ"), Dish(1, "Щи"), Dish(2, "Плов")},
       {{"Подача 1", "Борщ", "Щи"}, {"Подача 2", "Плов"}},
       {}},
      {"new_page_rows.fr3",
       {Dish(1, "Борщ"), Dish(1, "Щи"), Dish(2, "Плов")},
       {{"Карточки блюд", "Карточка: Борщ"}, {"Карточка: Щи"}, {"Карточка: Плов"}},
       {}},
      // Child bands follow their parent: the title's once, each row's after the row.
      {"child.fr3",
       {{1, 1, "Суп", 1, "горячий"}, {1, 1, "Хлеб", 1, "свежий"}},
       {{"Счёт", "под заголовком", "Блюдо Суп", "Примечание к", "горячий", "Блюдо Хлеб", "Примечание к", "свежий"}},
       {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Template);
    Load(C.Template, C.Rows);
    ASSERT_EQ(R.PrepareReport(), "");
    std::vector<std::string> Pages = PdfPages(R, Dir.Path());
    ASSERT_EQ(Pages.size(), C.Pages.size());
    for (size_t P = 0; P < Pages.size(); ++P) {
      EXPECT_TRUE(InOrder(Pages[P], C.Pages[P])) << "page " << P + 1;
      // What one page shows, no other page shows (reprinted headers aside).
      for (size_t Q = 0; Q < C.Pages.size(); ++Q) {
        for (const auto& T : C.Pages[Q]) {
          if (Q != P && std::count(C.Pages[P].begin(), C.Pages[P].end(), T) == 0) {
            EXPECT_EQ(Pages[P].find(T), std::string::npos) << T << " on page " << P + 1;
          }
        }
      }
      for (const auto& T : C.Absent) EXPECT_EQ(Pages[P].find(T), std::string::npos) << T;
    }
    TReportJPEGExport Jpeg;
    bool Complete = false;
    EXPECT_EQ(test::SplitJpegs(Export(Jpeg, R), Complete).size(), C.Pages.size());
    EXPECT_TRUE(Complete);
  }
}

// A child band stretches with its own text and pushes the next row down; its parent does not.
TEST_F(ReportBands, ChildBandStretchesOnItsOwn) {
  std::string Long = "очень длинное примечание, которое не помещается в одну строку узкой колонки";
  const TPreparedPage* Page = OnePage("child.fr3", {{1, 1, "Суп", 1, Long}, {1, 1, "Хлеб", 1, "свежий"}});
  ASSERT_TRUE(Page);
  ASSERT_TRUE(Counts(*Page, {{"RowText", 2}, {"NoteText", 2}, {"Rule", 2}}));
  auto Rows = Named(*Page, "RowText"), Notes = Named(*Page, "NoteText"), Rules = Named(*Page, "Rule");
  EXPECT_DOUBLE_EQ(Rows[0]->Height, 18);
  EXPECT_GT(Notes[0]->Height, 40);
  EXPECT_DOUBLE_EQ(Notes[0]->Top, Rows[0]->Top + 20);
  EXPECT_GE(Rules[0]->Top, Notes[0]->Top + Notes[0]->Height);
  EXPECT_GE(Rows[1]->Top, Rules[0]->Top);
  EXPECT_LT(Notes[1]->Height, Notes[0]->Height);
}

// Repeated values of a column: hidden, cleared (the frame stays) or merged into one cell
// over the run; the run ends where the value changes.
TEST_F(ReportBands, DuplicateValuesAreHiddenClearedOrMerged) {
  const TPreparedPage* Page =
      OnePage("duplicates.fr3", {Dish(1, "Борщ"), Dish(1, "Щи"), Dish(1, "Уха"), Dish(2, "Плов"), Dish(2, "Рагу")});
  ASSERT_TRUE(Page);
  auto Texts = [&](const std::string& Name) {
    std::vector<std::string> T;
    for (const auto* O : Named(*Page, Name)) T.push_back(O->Text);
    return T;
  };
  EXPECT_EQ(Texts("Shown"), (std::vector<std::string>{"П1", "П1", "П1", "П2", "П2"}));
  EXPECT_EQ(Texts("Hidden"), (std::vector<std::string>{"Х1", "Х2"}));
  EXPECT_EQ(Texts("Cleared"), (std::vector<std::string>{"О1", "", "", "О2", ""}));
  EXPECT_EQ(Texts("Merged"), (std::vector<std::string>{"С1", "С2"}));
  ASSERT_TRUE(Counts(*Page, {{"Merged", 2}, {"RowText", 5}}));
  auto Merged = Named(*Page, "Merged"), Rows = Named(*Page, "RowText");
  EXPECT_DOUBLE_EQ(Merged[0]->Top, Rows[0]->Top);
  EXPECT_DOUBLE_EQ(Merged[0]->Height, 60);
  EXPECT_DOUBLE_EQ(Merged[1]->Top, Rows[3]->Top);
  EXPECT_DOUBLE_EQ(Merged[1]->Height, 40);
  std::string Text = PdfPages(R, Dir.Path()).at(0);
  EXPECT_TRUE(InOrder(Text, {"Х1", "О1", "С1", "П1", "Борщ", "П1", "Щи", "П1", "Уха", "Х2", "О2", "С2", "П2", "Плов"}));
}

// The summary sits right above the page footer of the last page, however few rows there are.
TEST_F(ReportBands, SummaryPrintsAtTheBottomOfTheLastPage) {
  const TPreparedPage* Page = OnePage("summary_bottom.fr3", Numbered(3));
  ASSERT_TRUE(Page);
  ASSERT_TRUE(Counts(*Page, {{"Total", 1}, {"PageNo", 1}, {"RowText", 3}}));
  auto Total = Named(*Page, "Total"), Foot = Named(*Page, "PageNo"), Rows = Named(*Page, "RowText");
  EXPECT_NEAR(Total[0]->Top + 20, Foot[0]->Top, 0.01);
  EXPECT_GT(Total[0]->Top, Rows[2]->Top + 100);
  EXPECT_TRUE(InOrder(PdfPages(R, Dir.Path()).at(0), {"Блюдо 01", "Блюдо 03", "Итог внизу: 6", "Подвал"}));
}

// 400 sentences in one stretching memo: every one of them prints exactly once, over as
// many pages as it takes, and nothing runs past a page's foot. A band that may split
// starts below the title; one that may not starts on a page of its own.
TEST_F(ReportBands, BandTallerThanThePageContinuesOnTheNext) {
  for (bool AllowSplit : {true, false}) {
    SCOPED_TRACE(AllowSplit ? "split" : "no split");
    Load("split.fr3", {{1, 1, "История", 1, Story(400)}});
    for (auto& B : R.Pages()[1].Bands) B.AllowSplit = B.AllowSplit && AllowSplit;
    ASSERT_EQ(R.PrepareReport(), "");
    const auto& Prepared = R.PreparedPages();
    ASSERT_GT(Prepared.size(), 3u);
    ASSERT_LT(Prepared.size(), 40u);
    EXPECT_EQ(Named(Prepared[0], "Story").size(), AllowSplit ? 1u : 0u);
    for (const auto& Page : Prepared)
      for (const auto* O : Named(Page, "Story"))
        EXPECT_LE(O->Top + O->Height, Page.Height - (5 * ReportPxPerMm) - 20 + 0.01);

    std::vector<std::string> Pages = PdfPages(R, Dir.Path());
    ASSERT_EQ(Pages.size(), Prepared.size());
    std::string All;
    for (size_t P = 0; P < Pages.size(); ++P) {
      All += Pages[P];
      EXPECT_NE(Pages[P].find("Лист " + std::to_string(P + 1) + " из " + std::to_string(Pages.size())),
                std::string::npos);
    }
    TReportHTMLExport Html;
    std::string Page = test::PlainSpaces(Export(Html, R));
    for (int I = 1; I <= 400; ++I) {
      size_t First = All.find(Mark(I));
      ASSERT_NE(First, std::string::npos) << Mark(I);
      EXPECT_EQ(All.find(Mark(I), First + 1), std::string::npos) << Mark(I);
      EXPECT_NE(Page.find(Mark(I)), std::string::npos) << Mark(I);
    }
  }
}

// 3,200 sentences in one memo on an 80 x 200 mm page with the page total in its footer:
// the text is laid out once and cut at its lines, so the report is prepared in a second or
// two (bench/ReportBench.cpp has the figures); cutting by laying out the rest of the text
// again for every page took most of a minute. Every sentence prints once.
TEST_F(ReportBands, LongTextIsCutAtTheLinesOfOneLayout) {
  const int Sentences = 3200;
  Load("long_text.fr3", {{1, 1, "История", 1, Story(Sentences)}});
  auto Start = std::chrono::steady_clock::now();
  ASSERT_EQ(R.PrepareReport(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30));
  const auto& Prepared = R.PreparedPages();
  ASSERT_GT(Prepared.size(), 90u);
  std::vector<std::string> Pages = PdfPages(R, Dir.Path());
  ASSERT_EQ(Pages.size(), Prepared.size());
  std::string All;
  for (size_t P = 0; P < Pages.size(); ++P) {
    All += Pages[P];
    EXPECT_NE(Pages[P].find("Страница " + std::to_string(P + 1) + " из " + std::to_string(Pages.size())),
              std::string::npos)
        << P + 1;
  }
  for (int I = 1; I <= Sentences; ++I) {
    size_t First = All.find(Mark(I));
    ASSERT_NE(First, std::string::npos) << Mark(I);
    EXPECT_EQ(All.find(Mark(I), First + 1), std::string::npos) << Mark(I);
  }
}

// On roll paper a new page is a new ticket: a group or a row that starts a new page
// starts a ticket of its own, its own page in PDF and its own image in JPEG, each as
// tall as what it holds.
TEST_F(ReportBands, RollPaperStartsANewTicket) {
  struct TCase {
    const char* Template;
    std::vector<std::vector<std::string>> Pages;
  } Cases[] = {
      {"roll_tickets.fr3",
       {{"Кухонный билет 1", "Цех 1", "Борщ", "Щи", "Конец цеха 1"}, {"Кухонный билет 2", "Цех 2", "Плов", "Конец цеха 2"}}},
      {"roll_cards.fr3", {{"Карточка: Борщ"}, {"Карточка: Щи"}, {"Карточка: Плов"}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Template);
    Load(C.Template, {Dish(1, "Борщ"), Dish(1, "Щи"), Dish(2, "Плов")});
    ASSERT_EQ(R.PrepareReport(), "");
    for (const auto& P : R.PreparedPages()) EXPECT_LT(P.Height, 200 * ReportPxPerMm / 2);
    std::vector<std::string> Pages = PdfPages(R, Dir.Path());
    ASSERT_EQ(Pages.size(), C.Pages.size());
    for (size_t P = 0; P < Pages.size(); ++P) {
      EXPECT_TRUE(InOrder(Pages[P], C.Pages[P])) << "page " << P + 1;
      for (size_t Q = 0; Q < C.Pages.size(); ++Q) {
        if (Q != P) {
          EXPECT_EQ(Pages[P].find(C.Pages[Q].back()), std::string::npos) << C.Pages[Q].back();
        }
      }
    }
    TReportJPEGExport Jpeg;
    bool Complete = false;
    EXPECT_EQ(test::SplitJpegs(Export(Jpeg, R), Complete).size(), C.Pages.size());
    EXPECT_TRUE(Complete);
  }
}

// A roll longer than a PDF page holds goes on on a new page: the page total counts it,
// and each part has its page header and footer. Every row prints once.
TEST_F(ReportBands, LongRollPartsAreCountedAsPages) {
  const int Rows = 1200;  // 20 px each: some 24 000 px, beyond the 19 200 px of a PDF page
  Load("roll_footer.fr3", Numbered(Rows));
  ASSERT_EQ(R.PrepareReport(), "");
  TReportPDFExport Pdf;
  std::string Bytes = Export(Pdf, R);
  EXPECT_EQ(test::PdfInfo(Bytes, Dir.Path()).Pages, 2);
  for (const auto& [W, H] : test::PdfPageSizes(Bytes, Dir.Path())) EXPECT_LE(H, 14400);
  std::vector<std::string> Pages = PdfPages(R, Dir.Path());
  ASSERT_EQ(Pages.size(), 2u);
  std::string All;
  for (size_t P = 0; P < Pages.size(); ++P) {
    All += Pages[P];
    EXPECT_TRUE(InOrder(Pages[P], {"Лента заказов", "Блюдо", "Лента " + std::to_string(P + 1) + " из 2"})) << P + 1;
  }
  for (int I = 1; I <= Rows; ++I) {
    char Row[32];
    std::snprintf(Row, sizeof Row, "Блюдо %02d x %d\n", I, I);
    size_t First = All.find(Row);
    ASSERT_NE(First, std::string::npos) << Row;
    EXPECT_EQ(All.find(Row, First + 1), std::string::npos) << Row;
  }
  TReportJPEGExport Jpeg;
  bool Complete = false;
  EXPECT_EQ(test::SplitJpegs(Export(Jpeg, R), Complete).size(), 2u);
}

// An aggregate in a data row is computed once for its group, not once per row: ten
// thousand rows in ten groups print their group totals on every row.
TEST_F(ReportBands, AggregatesInRowsAreComputedOncePerGroup) {
  std::vector<TRow> Rows;
  for (int I = 0; I < 10000; ++I) Rows.push_back({I / 1000 + 1, 1, "Блюдо", I % 1000 == 0 ? 1001 : 1, ""});
  Load("row_totals.fr3", Rows);
  auto Start = std::chrono::steady_clock::now();
  ASSERT_EQ(R.PrepareReport(), "");
  // Computed per row, the aggregates would take minutes here.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(60));
  const auto& Pages = R.PreparedPages();
  ASSERT_GT(Pages.size(), 100u);
  auto First = Named(Pages.front(), "RowText"), Last = Named(Pages.back(), "RowText");
  ASSERT_FALSE(First.empty());
  ASSERT_FALSE(Last.empty());
  EXPECT_EQ(First.front()->Text, "Строка 1: подача 2000 из 1000 строк");
  EXPECT_EQ(Last.back()->Text, "Строка 10000: подача 2000 из 1000 строк");
}

// The expression side of it: an aggregate the host keeps a place for runs over the rows
// once; without such a place, every time.
TEST(ReportAggregates, RunOverTheRowsOncePerKeptPlace) {
  struct THost : TReportExprHost {
    std::vector<int> Qty = {2, 3, 5};
    size_t Row = 0;
    int Passes = 0;
    bool Keep = true;
    std::map<std::string, TReportValue> Kept;
    bool IsDataset(std::string_view N) const override { return N == "Строки"; }
    std::optional<TReportValue> Field(std::string_view, std::string_view) override {
      return TReportValue::FromInt(Qty[Row]);
    }
    std::optional<TReportValue> Variable(std::string_view) override { return std::nullopt; }
    bool ForEachRow(std::string_view, const std::function<void()>& Each) override {
      ++Passes;
      for (Row = 0; Row < Qty.size(); ++Row) Each();
      Row = 0;
      return true;
    }
    std::map<std::string, TReportValue>* AggregateCache(std::string_view) override { return Keep ? &Kept : nullptr; }
  } H;
  for (bool Keep : {true, false}) {
    H.Keep = Keep;
    H.Passes = 0;
    H.Kept.clear();
    std::string Err;
    for (int I = 0; I < 3; ++I) {
      EXPECT_EQ(ReportEvaluate("SUM(<Строки.\"QTY\">, Rows)", H, Err).AsText(), "10");
      EXPECT_EQ(ReportEvaluate("SUM(<Строки.\"QTY\"> * 2, Rows) + COUNT(Rows)", H, Err).AsText(), "23");
      EXPECT_EQ(Err, "");
    }
    EXPECT_EQ(H.Passes, Keep ? 3 : 9);
  }
}

// Runaway templates stop with a message, quickly: a huge row count on a band with nothing
// in it, and child bands that name each other in a loop (printed once, with a log line).
TEST_F(ReportBands, RunawayBandsStopQuickly) {
  const char* Empty = R"(<?xml version="1.0"?>
<TfrxReport><TfrxDataPage Name="D"/>
  <TfrxReportPage Name="P" PaperWidth="80" PaperHeight="100">
    <TfrxMasterData Name="MD" Height="0" Top="10" Width="200" RowCount="2000000000"/>
  </TfrxReportPage>
</TfrxReport>)";
  ASSERT_EQ(R.LoadFromBytes(Empty), "");
  auto Start = std::chrono::steady_clock::now();
  EXPECT_NE(R.PrepareReport().find("too large"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));
  EXPECT_TRUE(R.PreparedPages().empty());

  test::TTempDir LogDir;
  std::string LogFile = LogDir.File("report.log");
  LogOpen({LogFile});
  const char* Loop = R"(<?xml version="1.0"?>
<TfrxReport><TfrxDataPage Name="D"/>
  <TfrxReportPage Name="P" PaperWidth="80" PaperHeight="100">
    <TfrxReportTitle Name="T" Height="20" Top="10" Width="200" Child="A">
      <TfrxMemoView Name="M" Left="0" Top="0" Width="200" Height="20" Text="Заголовок"/>
    </TfrxReportTitle>
    <TfrxChild Name="A" Height="20" Top="40" Width="200" Child="B">
      <TfrxMemoView Name="M" Left="0" Top="0" Width="200" Height="20" Text="Первый"/>
    </TfrxChild>
    <TfrxChild Name="B" Height="20" Top="70" Width="200" Child="A">
      <TfrxMemoView Name="M" Left="0" Top="0" Width="200" Height="20" Text="Второй"/>
    </TfrxChild>
  </TfrxReportPage>
</TfrxReport>)";
  ASSERT_EQ(R.LoadFromBytes(Loop), "");
  Start = std::chrono::steady_clock::now();
  ASSERT_EQ(R.PrepareReport(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));
  ASSERT_EQ(R.PreparedPages().size(), 1u);
  std::vector<std::string> Texts;
  for (const auto& O : R.PreparedPages()[0].Objects) Texts.push_back(O.Text);
  EXPECT_EQ(Texts, (std::vector<std::string>{"Заголовок", "Первый", "Второй"}));
  LogFlush();
  LogClose();
  EXPECT_NE(test::ReadFile(LogFile).find("come back to A"), std::string::npos);
}

}  // namespace
}  // namespace kweb
