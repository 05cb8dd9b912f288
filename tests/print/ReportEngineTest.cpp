// The report engine over in-memory datasets: reading templates, laying pages out and
// the three exports, checked with the tools a reader of the bill would use.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "platform/Log.h"
#include "platform/report/Export.h"
#include "platform/report/Picture.h"
#include "platform/report/Render.h"
#include "platform/report/Report.h"
#include "tests/common/TestCommon.h"
#include "tests/print/PrintTestUtil.h"

namespace kweb {
namespace {

using test::PlainSpaces;

std::string BillTemplate() { return test::ReadFile(test::SourceDir() + "/tests/print/templates/bill.fr3"); }

TDateTime At(int Y, int M, int D, int H, int N) { return DateTimePack({Y, M, D, H, N, 0}); }

struct TLine {
  std::string Name;
  double Qty, Price;
  std::string Unit = "порц";
  std::string Point = "Горячий цех";
};

// Datasets named and aliased as the print module names them.
void SetBillData(TReport& R, const std::vector<TLine>& Lines, const std::string& Table = "Стол 7") {
  auto Head = std::make_shared<TReportDataset>("Пользовательская шапка", "frxUserHeader");
  Head->SetAlias("FULL_NAME", "Ресторан->Наименование ресторана");
  Head->SetAlias("TELEPHONE", "Ресторан->Телефон");
  Head->SetAlias("PREFIX", "Префикс");
  Head->SetAlias("DOC_NUM", "Номер");
  Head->SetAlias("NAIMENOVANIE", "Стол");
  Head->SetAlias("VREMYA_OTKRITIYA", "Время открытия");
  Head->SetAlias("OBSHAYA_SKIDKA", "Скидка");
  Head->SetAlias("GOSTI", "Количество гостей");
  Head->SetFields(
      {"FULL_NAME", "TELEPHONE", "PREFIX", "DOC_NUM", "NAIMENOVANIE", "VREMYA_OTKRITIYA", "OBSHAYA_SKIDKA", "GOSTI"});
  Head->AddRow({TReportValue::FromText("Кафе «Динова»"), TReportValue::FromText("+7 (495) 123-45-67"),
                TReportValue::FromText("А-"), TReportValue::FromInt(1042), TReportValue::FromText(Table),
                TReportValue::FromDateTime(At(2024, 3, 5, 12, 30)), TReportValue::FromFloat(50),
                TReportValue::FromInt(3)});
  auto Rows = std::make_shared<TReportDataset>("Блюда", "frxTable0");
  Rows->SetAlias("NAME", "Блюдо->Наименование");
  Rows->SetAlias("KOLICHESTVO", "Количество");
  Rows->SetAlias("NAME1", "Ед.изм.->Ед. изм. имя");
  Rows->SetAlias("CENA", "Цена");
  Rows->SetAlias("SUMMA", "Сумма");
  Rows->SetAlias("TOCHKA_NAME", "Наименование точки приготовления");
  Rows->SetFields({"NAME", "KOLICHESTVO", "NAME1", "CENA", "SUMMA", "TOCHKA_NAME"});
  for (const auto& L : Lines)
    Rows->AddRow({TReportValue::FromText(L.Name), TReportValue::FromFloat(L.Qty), TReportValue::FromText(L.Unit),
                  TReportValue::FromFloat(L.Price), TReportValue::FromFloat(L.Qty * L.Price),
                  TReportValue::FromText(L.Point)});
  R.SetDataset(Head);
  R.SetDataset(Rows);
}

const std::vector<TLine> Lines3 = {
    {"Борщ украинский", 2, 350},
    {"Пельмени домашние со сметаной и зеленью, большая порция на двоих", 1, 520.5},
    {"Морс клюквенный", 3, 1200},
};

void ShowOnly(TReport& R, const std::string& Page) {
  for (size_t I = 1; I < R.Pages().size(); ++I) R.Pages()[I].Visible = R.Pages()[I].Name == Page;
}

std::string Export(TReportExport& E, const TReport& R) {
  std::string Out;
  EXPECT_EQ(E.Export(R, Out), "");
  return Out;
}

class ReportEngine : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  TReport R;
  void LoadBill(const std::vector<TLine>& Lines = Lines3) {
    ASSERT_EQ(R.LoadFromBytes(BillTemplate()), "");
    SetBillData(R, Lines);
    R.SetVariable("TOTAL", TReportValue::FromFloat(3020.5));
    R.SetVariable("WAITER", TReportValue::FromText("Анна Петрова"));
  }
};

TEST_F(ReportEngine, ReadsTheTemplatesPagesBandsAndObjects) {
  LoadBill();
  ASSERT_EQ(R.Pages().size(), 3u);
  EXPECT_TRUE(R.Pages()[0].DataPage);
  EXPECT_EQ(R.Pages()[1].Name, "PrecheckPage");
  EXPECT_EQ(R.Pages()[2].Name, "KitchenPage");
  EXPECT_DOUBLE_EQ(R.Pages()[1].PaperWidth, 80);
  EXPECT_TRUE(R.Pages()[1].EndlessHeight);
  EXPECT_EQ(R.Name(), "Счёт-предчек");
  const auto& Bands = R.Pages()[1].Bands;
  ASSERT_EQ(Bands.size(), 6u);
  auto Master = std::find_if(Bands.begin(), Bands.end(), [](const TReportBand& B) { return B.Name == "MasterData1"; });
  ASSERT_NE(Master, Bands.end());
  EXPECT_EQ(Master->DataSetName, "Блюда");
  EXPECT_TRUE(Master->Stretched);
  const auto& Title = Bands[0].Objects;
  ASSERT_GE(Title.size(), 2u);
  EXPECT_EQ(Title[0].Kind, TReportObject::TKind::Picture);
  ASSERT_TRUE(Title[0].Picture);
  EXPECT_EQ(Title[0].Picture->substr(1, 3), "PNG");  // the class-name prefix is gone
  EXPECT_EQ(Title[1].Text, "[Пользовательская шапка.\"Ресторан->Наименование ресторана\"]");
  EXPECT_TRUE(Title[1].Font.Bold);
  EXPECT_DOUBLE_EQ(Title[1].Font.SizePx, 16);
  EXPECT_EQ(R.TemplateVariables().count("TOTAL"), 1u);
}

TEST_F(ReportEngine, PdfIsVersion17WithAuthorEmbeddedFontsAndTheBillsTexts) {
  LoadBill();
  ShowOnly(R, "PrecheckPage");
  ASSERT_EQ(R.PrepareReport(), "");
  ASSERT_EQ(R.PreparedPages().size(), 1u);
  TReportPDFExport Pdf;
  Pdf.Author = "KORVEX-IT";
  std::string Bytes = Export(Pdf, R);
  ASSERT_FALSE(Bytes.empty());
  auto Info = test::PdfInfo(Bytes, Dir.Path());
  EXPECT_EQ(Info.Version, "1.7");
  EXPECT_EQ(Info.Author, "KORVEX-IT");
  EXPECT_EQ(Info.Pages, 1);
  auto Fonts = test::PdfFonts(Bytes, Dir.Path());
  ASSERT_FALSE(Fonts.empty());
  for (const auto& F : Fonts) EXPECT_TRUE(F.Embedded) << F.Name;

  std::string Text = test::PdfText(Bytes, Dir.Path());
  for (const char* Want : {"Кафе «Динова»",
                           "Тел.: +7 (495) 123-45-67",
                           "СЧЁТ № А-1042",
                           "Стол: Стол 7",
                           "Гостей: 3",
                           "Официант: Анна Петрова",
                           "Открыт: 05.03.2024 12:30",
                           "Борщ украинский",
                           "700,00",
                           "350,00",
                           "Пельмени",
                           "большая порция",
                           "520,50",
                           "Морс клюквенный",
                           "3 600,00",
                           "1 200,00",
                           "ИТОГО:",
                           "4 820,50",
                           "Скидка: 50,00",
                           "К ОПЛАТЕ: 3 020,50",
                           "Стр. 1 из 1"})
    EXPECT_NE(Text.find(Want), std::string::npos) << Want << "\n" << Text;
  EXPECT_EQ(Text.find("НА КУХНЮ"), std::string::npos);
}

TEST_F(ReportEngine, WrappedTextStretchesItsRowAndPushesTheNextOneDown) {
  LoadBill();
  ShowOnly(R, "PrecheckPage");
  ASSERT_EQ(R.PrepareReport(), "");
  const auto& Objects = R.PreparedPages().at(0).Objects;
  auto Find = [&](const std::string& Prefix) {
    auto It = std::find_if(Objects.begin(), Objects.end(),
                           [&](const TReportObject& O) { return O.Name == "LName" && O.Text.rfind(Prefix, 0) == 0; });
    EXPECT_NE(It, Objects.end()) << Prefix;
    return It == Objects.end() ? TReportObject() : *It;
  };
  TReportObject Borsch = Find("Борщ"), Long = Find("Пельмени"), Mors = Find("Морс");
  EXPECT_DOUBLE_EQ(Borsch.Height, 18);
  EXPECT_GT(Long.Height, 40);  // three lines at least in 120 px
  EXPECT_DOUBLE_EQ(Long.Top, Borsch.Top + 18);
  EXPECT_GE(Mors.Top, Long.Top + Long.Height - 0.01);
  // The endless page ends below its last band.
  const auto& Page = R.PreparedPages()[0];
  for (const auto& O : Page.Objects) EXPECT_LE(O.Top + O.Height, Page.Height) << O.Name;
}

TEST_F(ReportEngine, HtmlIsOneSelfContainedPage) {
  LoadBill();
  ShowOnly(R, "PrecheckPage");
  ASSERT_EQ(R.PrepareReport(), "");
  TReportHTMLExport Html;
  std::string Page = PlainSpaces(Export(Html, R));
  EXPECT_EQ(Page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01", 0), 0u);
  EXPECT_NE(Page.find("<style type=\"text/css\">"), std::string::npos);
  EXPECT_NE(Page.find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_NE(Page.find("position:absolute"), std::string::npos);
  EXPECT_NE(Page.find("<a name=\"Page1\">"), std::string::npos);
  std::string Rest = Page.substr(Page.find('\n'));  // past the doctype, which names its DTD
  for (const char* Outside : {"http:", "https:", "<link", "<script", "src=\"file", "url("})
    EXPECT_EQ(Rest.find(Outside), std::string::npos) << Outside;
  for (const char* Want :
       {"Кафе «Динова»", "Стол: Стол 7", "Борщ украинский", "350,00", "4 820,50", "К ОПЛАТЕ: 3 020,50"})
    EXPECT_NE(Page.find(Want), std::string::npos) << Want;
  EXPECT_EQ(Page.find("</html>"), Page.rfind("</html>"));
}

TEST_F(ReportEngine, JpegIsOneImagePerShownPageAt96Dpi) {
  LoadBill();
  ASSERT_EQ(R.PrepareReport(), "");  // both pages shown
  ASSERT_EQ(R.PreparedPages().size(), 2u);
  TReportJPEGExport Jpeg;
  std::string Bytes = Export(Jpeg, R);
  bool Complete = false;
  auto Images = test::SplitJpegs(Bytes, Complete);
  EXPECT_TRUE(Complete);
  ASSERT_EQ(Images.size(), 2u);
  for (size_t I = 0; I < Images.size(); ++I) {
    EXPECT_TRUE(Images[I].Decoded);
    EXPECT_EQ(Images[I].DensityUnits, 1);
    EXPECT_EQ(Images[I].XDensity, 96);
    EXPECT_EQ(Images[I].YDensity, 96);
    EXPECT_EQ(Images[I].Width, 302);  // 80 mm at 96 dpi
    EXPECT_EQ(Images[I].Height, std::lround(R.PreparedPages()[I].Height));
  }
  test::WriteFile(Dir.File("bill.jpg"), Images[0].Bytes);
}

TEST_F(ReportEngine, NoShownPageAndEmptyDataExportNoBytes) {
  LoadBill();
  ShowOnly(R, "NoSuchPage");
  ASSERT_EQ(R.PrepareReport(), "");
  EXPECT_TRUE(R.PreparedPages().empty());
  TReportPDFExport Pdf;
  TReportHTMLExport Html;
  TReportJPEGExport Jpeg;
  EXPECT_EQ(Export(Pdf, R), "");
  EXPECT_EQ(Export(Html, R), "");
  EXPECT_EQ(Export(Jpeg, R), "");

  // An order without lines: a report that must not print when empty prepares nothing,
  // one that may prints its header.
  LoadBill({});
  ShowOnly(R, "PrecheckPage");
  R.PrintIfEmpty = false;
  ASSERT_EQ(R.PrepareReport(), "");
  EXPECT_TRUE(R.PreparedPages().empty());
  R.PrintIfEmpty = true;
  ASSERT_EQ(R.PrepareReport(), "");
  EXPECT_EQ(R.PreparedPages().size(), 1u);
}

// A fixed-height page: rows run over several pages with the page header and footer on
// each, every row exactly once and in order.
TEST_F(ReportEngine, RowsBreakAcrossPagesWithHeaderAndFooterOnEach) {
  const char* Xml = R"(<?xml version="1.0" encoding="utf-8"?>
<TfrxReport>
  <TfrxDataPage Name="Data"/>
  <TfrxReportPage Name="List" PaperWidth="100" PaperHeight="60" LeftMargin="5" RightMargin="5" TopMargin="5" BottomMargin="5">
    <TfrxPageHeader Name="PH" Height="20" Top="10" Width="340">
      <TfrxMemoView Name="Head" Left="0" Top="0" Width="340" Height="18" Text="Список"/>
    </TfrxPageHeader>
    <TfrxMasterData Name="MD" Height="20" Top="40" Width="340" DataSetName="Блюда">
      <TfrxMemoView Name="Row" Left="0" Top="0" Width="340" Height="18" Text="Строка [Line#]: [Блюда.&quot;Блюдо-&gt;Наименование&quot;]"/>
    </TfrxMasterData>
    <TfrxPageFooter Name="PF" Height="20" Top="100" Width="340">
      <TfrxMemoView Name="Foot" Left="0" Top="0" Width="340" Height="18" Text="Стр. [Page#] из [TotalPages#]"/>
    </TfrxPageFooter>
  </TfrxReportPage>
</TfrxReport>)";
  ASSERT_EQ(R.LoadFromBytes(Xml), "");
  std::vector<TLine> Many;
  for (int I = 1; I <= 20; ++I) Many.push_back({"Блюдо " + std::to_string(I), 1, 10});
  SetBillData(R, Many);
  ASSERT_EQ(R.PrepareReport(), "");
  const auto& Pages = R.PreparedPages();
  // 60 mm = 226.8 px; 37.8 px of margins, 20 header, 20 footer: 7 rows of 20 px a page.
  ASSERT_EQ(Pages.size(), 3u);
  std::vector<std::string> Rows;
  for (size_t P = 0; P < Pages.size(); ++P) {
    int Heads = 0;
    std::string Foot;
    for (const auto& O : Pages[P].Objects) {
      if (O.Name == "Head") ++Heads;
      if (O.Name == "Foot") {
        Foot = O.Text;
        EXPECT_LE(O.Top + O.Height, Pages[P].Height - 5 * ReportPxPerMm + 0.01);
      }
      if (O.Name == "Row") {
        Rows.push_back(O.Text);
        EXPECT_LE(O.Top + 20, Pages[P].Height - 5 * ReportPxPerMm - 20 + 0.01) << O.Text;
      }
    }
    EXPECT_EQ(Heads, 1);
    EXPECT_EQ(Foot, "Стр. " + std::to_string(P + 1) + " из 3");
  }
  ASSERT_EQ(Rows.size(), 20u);
  for (size_t I = 0; I < Rows.size(); ++I)
    EXPECT_EQ(Rows[I], "Строка " + std::to_string(I + 1) + ": Блюдо " + std::to_string(I + 1));
}

std::string Gzip(const std::string& In) {
  z_stream Z{};
  deflateInit2(&Z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string Out(deflateBound(&Z, In.size()) + 32, '\0');
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
  Z.avail_in = static_cast<uInt>(In.size());
  Z.next_out = reinterpret_cast<Bytef*>(Out.data());
  Z.avail_out = static_cast<uInt>(Out.size());
  deflate(&Z, Z_FINISH);
  Out.resize(Z.total_out);
  deflateEnd(&Z);
  return Out;
}

TEST_F(ReportEngine, GzipCompressedTemplateReadsLikeThePlainOne) {
  std::string Packed = Gzip(BillTemplate());
  ASSERT_EQ(R.LoadFromBytes(Packed), "");
  ASSERT_EQ(R.Pages().size(), 3u);
  EXPECT_EQ(R.Pages()[1].Bands.size(), 6u);
  EXPECT_NE(R.LoadFromBytes(Packed.substr(0, Packed.size() / 2)), "");
  EXPECT_TRUE(R.Pages().empty());
}

TEST_F(ReportEngine, TemplatesThatAreNoReportFailWithAMessage) {
  struct TCase {
    std::string Bytes;
    std::string Part;
  } Cases[] = {
      {"", "empty"},
      {"this is not a report", "cannot be read"},
      {"<?xml version=\"1.0\"?><TfrxReport><TfrxReportPage Name=\"P\">", "cannot be read"},
      {"<?xml version=\"1.0\"?><html><body/></html>", "not a report"},
      {std::string("\x1f\x8b\x08\x00garbage", 12), "compressed template"},
  };
  for (const auto& C : Cases) {
    std::string Err = R.LoadFromBytes(C.Bytes);
    EXPECT_NE(Err.find(C.Part), std::string::npos) << C.Part << " -> " << Err;
    EXPECT_TRUE(R.Pages().empty());
  }
}

// Parts the engine does not know are left out with one log line each; the rest of the
// report is drawn.
TEST_F(ReportEngine, UnknownPartsAreSkippedWithOneLogLine) {
  test::TTempDir LogDir;
  std::string LogFile = LogDir.File("report.log");
  LogOpen({LogFile});
  const char* Xml = R"(<?xml version="1.0" encoding="utf-8"?>
<TfrxReport>
  <TfrxDialogPage Name="Ask"/>
  <TfrxDataPage Name="Data"/>
  <TfrxReportPage Name="P" PaperWidth="80" PaperHeight="100">
    <TfrxReportTitle Name="T" Height="60" Top="10" Width="200">
      <TfrxChartView Name="Chart" Left="0" Top="0" Width="100" Height="30"/>
      <TfrxMemoView Name="M" Left="0" Top="30" Width="200" Height="20" Text="Видно [Unknown] и [Блюда.&quot;Нет такого&quot;] и [FOO(1)]"/>
    </TfrxReportTitle>
    <TfrxOverlay Name="Overlay1" Height="20" Top="80" Width="200"/>
    <TfrxMemoView Name="Loose" Left="0" Top="0" Width="10" Height="10"/>
  </TfrxReportPage>
</TfrxReport>)";
  ASSERT_EQ(R.LoadFromBytes(Xml), "");
  SetBillData(R, Lines3);
  ASSERT_EQ(R.PrepareReport(), "");
  ASSERT_EQ(R.PrepareReport(), "");
  ASSERT_EQ(R.PreparedPages().size(), 1u);
  const auto& Objects = R.PreparedPages()[0].Objects;
  ASSERT_EQ(Objects.size(), 1u);
  EXPECT_EQ(Objects[0].Text, "Видно  и  и ");
  LogFlush();
  LogClose();
  std::string Log = test::ReadFile(LogFile);
  auto Count = [&](const std::string& S) {
    size_t N = 0;
    for (size_t P = Log.find(S); P != std::string::npos; P = Log.find(S, P + 1)) ++N;
    return N;
  };
  EXPECT_EQ(Count("TfrxChartView"), 1u) << Log;
  EXPECT_EQ(Count("TfrxOverlay"), 1u) << Log;
  EXPECT_EQ(Count("TfrxDialogPage"), 1u) << Log;
  EXPECT_EQ(Count("\"Loose\""), 1u) << Log;
  EXPECT_EQ(Count("unknown name Unknown"), 2u) << Log;  // once per prepared report
  EXPECT_EQ(Count("unknown column Блюда.\"Нет такого\""), 2u) << Log;
  EXPECT_EQ(Count("unknown function FOO"), 2u) << Log;
}

// A template whose data runs away stops with a message instead of eating the memory.
TEST_F(ReportEngine, RunawayReportStopsWithAMessage) {
  for (const char* Endless : {"False", "True"}) {
    std::string Xml = std::string(R"(<?xml version="1.0"?>
<TfrxReport><TfrxDataPage Name="D"/>
  <TfrxReportPage Name="P" PaperWidth="80" PaperHeight="100" EndlessHeight=")") +
                      Endless + R"(">
    <TfrxMasterData Name="MD" Height="10" Top="10" Width="200" RowCount="100000000">
      <TfrxMemoView Name="A" Left="0" Top="0" Width="100" Height="10" Text="[Line#]"/>
      <TfrxMemoView Name="B" Left="100" Top="0" Width="100" Height="10" Text="x"/>
    </TfrxMasterData>
  </TfrxReportPage>
</TfrxReport>)";
    ASSERT_EQ(R.LoadFromBytes(Xml), "");
    EXPECT_NE(R.PrepareReport().find("too large"), std::string::npos) << Endless;
    EXPECT_TRUE(R.PreparedPages().empty());
  }
  // A picture whose header claims a huge size is not decoded.
  ASSERT_EQ(R.LoadFromBytes(BillTemplate()), "");
  std::string Logo = *R.Pages()[1].Bands[0].Objects[0].Picture;
  TSurfacePtr S = ReportPictureSurface(Logo);
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(S.get()), 40);
  Logo[16] = Logo[20] = 0x7F;  // width and height in the IHDR chunk
  EXPECT_EQ(ReportPictureSurface(Logo), nullptr);
}

}  // namespace
}  // namespace kweb
