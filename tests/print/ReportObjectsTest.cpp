// Objects of a bill beyond text: barcodes, bitmaps, built-in functions, scripts, fonts,
// and the limits and escaping of the exports, each over a small template of its own and
// checked with the tools a reader of the bill would use (pdftotext, pdfimages, zbarimg).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/report/Barcode.h"
#include "platform/report/Export.h"
#include "platform/report/Picture.h"
#include "platform/report/Render.h"
#include "platform/report/Report.h"
#include "tests/common/TestCommon.h"
#include "tests/print/PrintTestUtil.h"

namespace kweb {
namespace {

std::string Template(const std::string& Name) {
  return test::ReadFile(test::SourceDir() + "/tests/print/templates/objects/" + Name);
}

size_t Count(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t P = Text.find(Part); P != std::string::npos; P = Text.find(Part, P + 1)) ++N;
  return N;
}

bool Has(const std::vector<std::string>& Items, const std::string& Want) {
  return std::find(Items.begin(), Items.end(), Want) != Items.end();
}

// The log of the process, read back after the block ran.
class TLogCapture {
 public:
  TLogCapture() { LogOpen({FFile = FDir.File("report.log")}); }
  ~TLogCapture() { LogClose(); }
  std::string Text() {
    LogFlush();
    return test::ReadFile(FFile);
  }

 private:
  test::TTempDir FDir;
  std::string FFile;
};

class ReportObjects : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  TReport R;

  void Load(const std::string& Name) { ASSERT_EQ(R.LoadFromBytes(Template(Name)), ""); }
  void Prepare() {
    ASSERT_EQ(R.PrepareReport(), "");
    ASSERT_FALSE(R.PreparedPages().empty());
  }
  std::string Pdf() {
    TReportPDFExport E;
    std::string Out;
    EXPECT_EQ(E.Export(R, Out), "");
    return Out;
  }
  std::string Jpeg() {
    TReportJPEGExport E;
    std::string Out;
    EXPECT_EQ(E.Export(R, Out), "");
    return Out;
  }
  std::string Html() {
    TReportHTMLExport E;
    std::string Out;
    EXPECT_EQ(E.Export(R, Out), "");
    return Out;
  }
  // A template of codes over one set of data, and the codes a reader gets from them.
  void PrepareCodes(const std::string& Name) {
    Load(Name);
    R.SetVariable("EAN", TReportValue::FromText("460123456789"));  // the check digit is computed: 3
    R.SetVariable("ORDER", TReportValue::FromText("1042-7"));
    R.SetVariable("ID", TReportValue::FromInt(1042));
    Prepare();
  }
  static void ExpectCodes(const std::vector<std::string>& Got, const char* Where) {
    for (const char* Want : {"EAN-13:4601234567893", "CODE-128:1042-7", "QR-Code:https://example.ru/bill?id=1042"})
      EXPECT_TRUE(Has(Got, Want)) << Where << ": " << Want;
  }
  // Every PNG embedded in an HTML page, written to files.
  std::vector<std::string> HtmlPngs(const std::string& Page) {
    std::vector<std::string> Files;
    const std::string Mark = "data:image/png;base64,";
    for (size_t P = Page.find(Mark); P != std::string::npos; P = Page.find(Mark, P + 1)) {
      size_t B = P + Mark.size(), E = Page.find('"', B);
      auto Png = Base64Decode(std::string_view(Page).substr(B, E - B));
      EXPECT_TRUE(Png);
      Files.push_back(Dir.File("html" + std::to_string(Files.size()) + ".png"));
      test::WriteFile(Files.back(), Png.value_or(""));
    }
    return Files;
  }
};

// The 1D and 2D codes scan from the PDF (drawn as vectors, no picture inside), from the
// JPEG and from the HTML page; codes turned by quarter turns alike, with their digits.
TEST_F(ReportObjects, BarcodesScanFromEveryExport) {
  struct TCase {
    const char* Template;
    std::vector<const char*> Texts;  // in the PDF's text
  } Cases[] = {
      {"barcodes.fr3", {"Счёт 1042", "601234"}},  // the digits under the EAN code
      {"rotated.fr3", {"601234", "1042-7"}},      // turned by 90, 270 and 180 degrees
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Template);
    PrepareCodes(C.Template);
    std::string Bytes = Pdf();
    EXPECT_TRUE(test::PdfImages(Bytes, Dir.Path()).empty());
    std::string Text = test::PdfText(Bytes, Dir.Path());
    for (const char* T : C.Texts) EXPECT_NE(Text.find(T), std::string::npos) << T << " in " << Text;
    auto Pngs = test::PdfToPng(Bytes, Dir.Path(), 300);
    ASSERT_EQ(Pngs.size(), 1u);
    ExpectCodes(test::ScanCodes(Pngs[0]), "PDF");

    bool Complete = false;
    auto Images = test::SplitJpegs(Jpeg(), Complete);
    ASSERT_EQ(Images.size(), 1u);
    test::WriteFile(Dir.File("codes.jpg"), Images[0].Bytes);
    ExpectCodes(test::ScanCodes(Dir.File("codes.jpg")), "JPEG");

    std::vector<std::string> FromHtml;
    for (const auto& F : HtmlPngs(Html()))
      for (const auto& Code : test::ScanCodes(F)) FromHtml.push_back(Code);
    ExpectCodes(FromHtml, "HTML");
  }
}

// A band split across pages moves a code that lies across the cut to the next page whole,
// as it does a picture: each code scans once, from the second page, in PDF and JPEG.
TEST_F(ReportObjects, CodesAcrossAPageCutMoveOnWhole) {
  Load("barcode_split.fr3");
  Prepare();
  ASSERT_EQ(R.PreparedPages().size(), 2u);
  const std::vector<std::string> Want = {"QR-Code:https://example.ru/pay?bill=42", "CODE-128:1042-7"};
  auto Sorted = [](std::vector<std::string> V) {
    std::sort(V.begin(), V.end());
    return V;
  };
  auto Pngs = test::PdfToPng(Pdf(), Dir.Path(), 300);
  ASSERT_EQ(Pngs.size(), 2u);
  EXPECT_TRUE(test::ScanCodes(Pngs[0]).empty());
  EXPECT_EQ(Sorted(test::ScanCodes(Pngs[1])), Sorted(Want));

  bool Complete = false;
  auto Images = test::SplitJpegs(Jpeg(), Complete);
  ASSERT_EQ(Images.size(), 2u);
  for (size_t I = 0; I < Images.size(); ++I) {
    std::string File = Dir.File("page" + std::to_string(I + 1) + ".jpg");
    test::WriteFile(File, Images[I].Bytes);
    EXPECT_EQ(Sorted(test::ScanCodes(File)), I == 0 ? std::vector<std::string>{} : Sorted(Want)) << "image " << I + 1;
  }
}

// Data a code cannot carry is refused with a reason; the report is printed, the box of
// that code stays empty and the log says why once.
TEST_F(ReportObjects, BarcodeDataThatCannotBeEncodedIsRefused) {
  struct TCase {
    const char* Type;
    std::string Data;
  } Bad[] = {
      {"bcCodeEAN13", "12ab"},
      {"bcCodeEAN13", "4601234567890"},  // wrong check digit
      {"bcCodeNoSuchCode", "1"},
      {"bcCode128", ""},
      {"bcCodeQR", std::string(5000, 'x')},
  };
  for (const auto& C : Bad) {
    TReportObject O;
    O.Kind = TReportObject::TKind::Barcode;
    O.BarType = C.Type;
    O.Text = C.Data;
    TBarcodeSymbol S;
    EXPECT_NE(ReportBarcodeEncode(O, S), "") << C.Type << " " << C.Data.substr(0, 20);
  }
  TLogCapture Log;
  Load("barcodes.fr3");
  R.SetVariable("EAN", TReportValue::FromText("12ab"));
  R.SetVariable("ORDER", TReportValue::FromText("1"));
  R.SetVariable("ID", TReportValue::FromInt(1));
  Prepare();
  ASSERT_FALSE(Pdf().empty());
  std::string Text = Log.Text();
  EXPECT_EQ(Count(Text, "barcode Ean cannot be printed"), 1u) << Text;
}

// A small bitmap writer: Bits 1, 8, 16 (5-5-5), 24 or 32 (32: top-down rows), two
// colours left | right.
std::string Bmp(int Bits, int W, int H, uint32_t Left, uint32_t Right) {
  auto Le = [](std::string& S, uint32_t V, int N) {
    for (int I = 0; I < N; ++I) S += static_cast<char>((V >> (8 * I)) & 0xFF);
  };
  int Stride = ((W * Bits + 31) / 32) * 4;
  std::string Palette;
  if (Bits <= 8)
    for (uint32_t C : {Left, Right}) Le(Palette, C, 4);
  std::string Rows;
  for (int Y = 0; Y < H; ++Y) {
    std::string Row;
    for (int X = 0; X < W; ++X) {
      uint32_t C = X < W / 2 ? Left : Right;
      if (Bits == 16) Le(Row, ((C >> 19) & 0x1F) << 10 | ((C >> 11) & 0x1F) << 5 | ((C >> 3) & 0x1F), 2);
      if (Bits == 24) Le(Row, C, 3);
      if (Bits == 32) Le(Row, C, 4);
      if (Bits == 8) Row += static_cast<char>(X < W / 2 ? 0 : 1);
      if (Bits == 1) {
        if (X % 8 == 0) Row += '\0';
        if (X >= W / 2) Row.back() = static_cast<char>(Row.back() | (0x80 >> (X % 8)));
      }
    }
    Row.resize(Stride, '\0');
    Rows += Row;
  }
  std::string B = "BM";
  Le(B, static_cast<uint32_t>(54 + Palette.size() + Rows.size()), 4);
  Le(B, 0, 4);
  Le(B, static_cast<uint32_t>(54 + Palette.size()), 4);
  Le(B, 40, 4);
  Le(B, W, 4);
  Le(B, Bits == 32 ? static_cast<uint32_t>(-H) : H, 4);
  Le(B, 1, 2);
  Le(B, Bits, 2);
  Le(B, 0, 4);
  Le(B, static_cast<uint32_t>(Rows.size()), 4);
  Le(B, 2835, 4);
  Le(B, 2835, 4);
  Le(B, Bits <= 8 ? 2 : 0, 4);
  Le(B, 0, 4);
  return B + Palette + Rows;
}

// The same two-colour picture run-length coded: RLE8 or RLE4 (Bits 8 or 4), each row a
// run of the left colour and a literal run of the right one, the last row reached by a
// jump over the row before it (whose pixels stay the first colour).
std::string BmpRle(int Bits, int W, int H, uint32_t Left, uint32_t Right) {
  auto Le = [](std::string& S, uint32_t V, int N) {
    for (int I = 0; I < N; ++I) S += static_cast<char>((V >> (8 * I)) & 0xFF);
  };
  std::string Palette;
  for (uint32_t C : {Left, Right}) Le(Palette, C, 4);
  std::string Data;
  int Half = W / 2;
  for (int Y = 0; Y < H; ++Y) {
    if (Y == H - 2) {
      Data += std::string("\0\2\0\1", 4);  // jump one row up, to the start of the next
      continue;
    }
    Data += static_cast<char>(W - Half);
    Data += '\0';
    Data += '\0';
    Data += static_cast<char>(Half);
    std::string Literal;
    for (int X = 0; X < Half; ++X) {
      if (Bits == 8) Literal += '\1';
      else if (X % 2 == 0) Literal += '\x10';
      else Literal.back() = '\x11';
    }
    if (Literal.size() % 2) Literal += '\0';
    Data += Literal;
    Data += std::string("\0\0", 2);  // end of line
  }
  Data += std::string("\0\1", 2);
  std::string B = "BM";
  Le(B, static_cast<uint32_t>(54 + Palette.size() + Data.size()), 4);
  Le(B, 0, 4);
  Le(B, static_cast<uint32_t>(54 + Palette.size()), 4);
  for (uint32_t V : {40u, static_cast<uint32_t>(W), static_cast<uint32_t>(H)}) Le(B, V, 4);
  Le(B, 1, 2);
  Le(B, static_cast<uint32_t>(Bits), 2);
  for (uint32_t V : {Bits == 8 ? 1u : 2u, static_cast<uint32_t>(Data.size()), 2835u, 2835u, 2u, 0u}) Le(B, V, 4);
  return B + Palette + Data;
}

uint32_t PixelAt(cairo_surface_t* S, int X, int Y) {
  auto* Row = cairo_image_surface_get_data(S) + static_cast<size_t>(cairo_image_surface_get_stride(S)) * Y;
  return reinterpret_cast<uint32_t*>(Row)[X] & 0xFFFFFF;
}

TEST_F(ReportObjects, BitmapsDecodeInEveryStoredDepth) {
  for (int Bits : {1, 8, 16, 24, 32}) {
    std::string B = Bmp(Bits, 12, 5, 0xFF0000, 0x0000FF);
    EXPECT_EQ(ReportPictureKind(B), "bmp");
    TSurfacePtr S = ReportPictureSurface(B);
    ASSERT_NE(S, nullptr) << Bits;
    EXPECT_EQ(cairo_image_surface_get_width(S.get()), 12);
    EXPECT_EQ(cairo_image_surface_get_height(S.get()), 5);
    for (int Y : {0, 4}) {
      EXPECT_EQ(PixelAt(S.get(), 0, Y), 0xFF0000u) << Bits;
      EXPECT_EQ(PixelAt(S.get(), 11, Y), 0x0000FFu) << Bits;
    }
  }
  for (int Bits : {8, 4}) {
    TSurfacePtr S = ReportPictureSurface(BmpRle(Bits, 12, 5, 0xFF0000, 0x0000FF));
    ASSERT_NE(S, nullptr) << "RLE" << Bits;
    EXPECT_EQ(cairo_image_surface_get_width(S.get()), 12);
    EXPECT_EQ(cairo_image_surface_get_height(S.get()), 5);
    for (int Y : {0, 2, 4}) {  // rows are stored bottom-up: the jump skips the second from the top
      EXPECT_EQ(PixelAt(S.get(), 0, Y), 0xFF0000u) << Bits << " row " << Y;
      EXPECT_EQ(PixelAt(S.get(), 11, Y), 0x0000FFu) << Bits << " row " << Y;
    }
    EXPECT_EQ(PixelAt(S.get(), 11, 1), 0xFF0000u) << Bits;
  }
  // Cut short, run-length coded, or claiming a size beyond a bill's pictures: refused.
  std::string Good = Bmp(24, 12, 5, 0, 0);
  std::string Short = Good.substr(0, Good.size() - 10);
  std::string Rle = Good;
  Rle[30] = 1;
  std::string Huge = Good;
  Huge[18] = Huge[19] = Huge[22] = Huge[23] = 0x7F;
  for (const std::string* B : {&Short, &Rle, &Huge}) EXPECT_EQ(ReportPictureSurface(*B), nullptr);
}

// Where a picture goes in its box: the PDF and the HTML page both place it so.
TEST(ReportPicturePlace, StretchAspectAndCentreDecideOffsetAndScale) {
  struct TCase {
    const char* Name;
    bool Stretched, KeepAspectRatio, Center;
    double Iw, Ih;
    TReportPicturePlace Want;
  } Cases[] = {
      {"stretched, aspect kept: centred", true, true, false, 20, 10, {40, 0, 4, 4}},
      {"stretched to the box", true, false, false, 20, 10, {0, 0, 8, 4}},
      {"stretched and centred", true, false, true, 20, 10, {0, 0, 8, 4}},
      {"as it is, centred", false, false, true, 20, 10, {70, 15, 1, 1}},
      {"as it is, top left", false, true, false, 20, 10, {0, 0, 1, 1}},
      {"nothing to show: the centre", true, true, false, 0, 0, {80, 20, 1, 1}},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    TReportObject P;
    P.Kind = TReportObject::TKind::Picture;
    P.Width = 160;
    P.Height = 40;
    P.Stretched = K.Stretched;
    P.KeepAspectRatio = K.KeepAspectRatio;
    P.Center = K.Center;
    TReportPicturePlace At = ReportPicturePlace(P, K.Iw, K.Ih);
    EXPECT_DOUBLE_EQ(At.X, K.Want.X);
    EXPECT_DOUBLE_EQ(At.Y, K.Want.Y);
    EXPECT_DOUBLE_EQ(At.Sx, K.Want.Sx);
    EXPECT_DOUBLE_EQ(At.Sy, K.Want.Sy);
  }
}

// A bitmap stored by the designer (class name, size, file) prints in every export, with
// its frame in HTML as in PDF.
TEST_F(ReportObjects, BitmapPicturePrintsWithItsFrame) {
  Load("bmp.fr3");
  const auto& Stamp = R.Pages()[1].Bands[0].Objects[0];
  ASSERT_TRUE(Stamp.Picture);
  EXPECT_EQ(ReportPictureKind(*Stamp.Picture), "bmp");
  Prepare();

  auto Images = test::PdfImages(Pdf(), Dir.Path());
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Images[0].Width, 16);
  EXPECT_EQ(Images[0].Height, 8);

  bool Complete = false;
  auto Jpegs = test::SplitJpegs(Jpeg(), Complete);
  ASSERT_EQ(Jpegs.size(), 1u);
  EXPECT_TRUE(Jpegs[0].Decoded);

  std::string Page = Html();
  EXPECT_EQ(HtmlPngs(Page).size(), 1u);
  // The frame (2 px, green) is drawn around the picture.
  size_t Img = Page.find("data:image/png");
  ASSERT_NE(Img, std::string::npos);
  EXPECT_NE(Page.find("border-left:2px solid #008000", Img), std::string::npos);
  EXPECT_NE(Page.find("border-bottom:2px solid #008000", Img), std::string::npos);
}

TEST_F(ReportObjects, BuiltInFunctionsPrint) {
  TLogCapture Log;
  Load("functions.fr3");
  R.SetVariable("TOTAL", TReportValue::FromFloat(1234.5));
  R.SetVariable("WAITER", TReportValue::FromText(" Анна Петрова "));
  R.SetVariable("OPENED", TReportValue::FromDateTime(DateTimePack({2024, 3, 5, 9, 7, 3})));
  R.SetVariable("NOTHING", TReportValue::Null());
  Prepare();
  std::string Text = test::PdfText(Pdf(), Dir.Path());
  for (const char* Want : {"Итого: 1234,50", "К оплате: 1 234,50 ₽", "Анн. (14 букв, «ова» с 11)",
                           "АННА ПЕТРОВА / гость", "42 2,5 7 1234 1234 0,25 9",
                           "05.03.2024 09:07:03 05.03.24 09:07 1 234,5 |", "до после"})
    EXPECT_NE(Text.find(Want), std::string::npos) << Want << "\n" << Text;
  ASSERT_EQ(R.PrepareReport(), "");
  EXPECT_EQ(Count(Log.Text(), "unknown function NoSuchFunction"), 2u);  // once per prepared report
}

// Scripts are not run: one line per template names its handlers and the main block.
TEST_F(ReportObjects, ScriptHandlersAreNamedInOneLogLine) {
  TLogCapture Log;
  Load("scripts.fr3");
  Prepare();
  std::string Text = Log.Text();
  EXPECT_EQ(Count(Text, "scripts are not run"), 1u) << Text;
  for (const char* Want : {"Scripted", "OnStartReport=ScriptedOnStartReport", "Title.OnAfterPrint=TitleOnAfterPrint",
                           "Total.OnBeforePrint=TotalOnBeforePrint"})
    EXPECT_NE(Text.find(Want), std::string::npos) << Want << "\n" << Text;
  // A template whose script is the designer's empty block says nothing.
  ASSERT_EQ(R.LoadFromBytes(test::ReadFile(test::SourceDir() + "/tests/print/templates/bill.fr3")), "");
  EXPECT_EQ(Count(Log.Text(), "scripts are not run"), 1u);
}

// The designer's Windows fonts print in their metric twins.
TEST_F(ReportObjects, WindowsFontsMapToMetricCompatibleFonts) {
  Load("fonts.fr3");
  Prepare();
  std::string Fonts;
  for (const auto& F : test::PdfFonts(Pdf(), Dir.Path())) {
    EXPECT_TRUE(F.Embedded) << F.Name;
    Fonts += F.Name + " ";
  }
  for (const char* Want : {"Carlito", "Caladea", "LiberationSans", "LiberationSerif", "LiberationMono"})
    EXPECT_NE(Fonts.find(Want), std::string::npos) << Want << ": " << Fonts;
}

// Names and texts of a template reach the HTML page as text only: no element, no rule of
// its own.
TEST_F(ReportObjects, HtmlEscapesEveryTemplateString) {
  Load("hostile.fr3");
  R.SetVariable("WAITER", TReportValue::FromText("<b onclick=\"x()\">Анна</b> & 'Ко'"));
  Prepare();
  std::string Page = Html();
  EXPECT_EQ(Count(Page, "<script"), 0u) << Page;
  EXPECT_EQ(Count(Page, "</style>"), 1u) << Page;
  EXPECT_EQ(Count(Page, "</title>"), 1u) << Page;
  EXPECT_EQ(Count(Page, "<b ") + Count(Page, "<b>"), 0u) << Page;
  EXPECT_NE(Page.find("&lt;b onclick=&quot;x()&quot;&gt;Анна&lt;/b&gt; &amp; &#39;Ко&#39;"), std::string::npos);
  // Style rules: one per class, each a single font-family string list.
  std::string Css = Page.substr(Page.find("<style"), Page.find("</style>") - Page.find("<style"));
  EXPECT_EQ(Count(Css, "{"), Count(Css, "}")) << Css;
  EXPECT_EQ(Count(Css, "body{"), 1u) << Css;
  EXPECT_EQ(Count(Css, "\""), 2u) << Css;  // only the type attribute's: "text/css"
}

// A run-length coded bitmap prints; one the engine cannot decode is named in the log with
// its compression, once, and leaves its box empty.
TEST_F(ReportObjects, RunLengthBitmapPrintsAndOtherCodingsAreLogged) {
  TLogCapture Log;
  Load("bmp_rle.fr3");
  Prepare();
  auto Images = test::PdfImages(Pdf(), Dir.Path());
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Images[0].Width, 16);
  EXPECT_EQ(Images[0].Height, 8);
  std::string Text = Log.Text();
  EXPECT_EQ(Count(Text, "picture \"JpegInBitmap\" is not drawn: BMP compression 4 (JPEG)"), 1u) << Text;
  EXPECT_EQ(Count(Text, "RunLengthStamp"), 0u) << Text;
}

std::string Roll(const std::string& Attrs, int Rows) {
  std::string X = Template("roll.fr3");
  size_t P = X.find("PaperWidth=\"80\" PaperHeight=\"200\"");
  X.replace(P, std::strlen("PaperWidth=\"80\" PaperHeight=\"200\""), Attrs);
  X.replace(X.find("RowCount=\"10\""), std::strlen("RowCount=\"10\""), "RowCount=\"" + std::to_string(Rows) + "\"");
  return X;
}

// A page beyond the image limit answers a clear failure at once, before a pixel is
// allocated; a roll longer than one image goes out as several, and a PDF page never
// exceeds what viewers open.
TEST_F(ReportObjects, PageLimitsSplitOrRefuse) {
  struct TCase {
    std::string Attrs;
    std::string Jpeg, Pdf;  // expected failure texts
  } Cases[] = {
      {"PaperWidth=\"8000\" PaperHeight=\"8000\" EndlessHeight=\"False\"", "beyond the image limit", "14400 pt"},
      {"PaperWidth=\"80\" PaperHeight=\"90000000\" EndlessHeight=\"False\"", "more than", "more than"},
  };
  for (const auto& C : Cases) {
    ASSERT_EQ(R.LoadFromBytes(Roll(C.Attrs, 3)), "");
    Prepare();
    for (bool IsJpeg : {true, false}) {
      TReportJPEGExport J;
      TReportPDFExport P;
      TReportExport& E = IsJpeg ? static_cast<TReportExport&>(J) : P;
      std::string Out;
      auto Start = std::chrono::steady_clock::now();
      std::string Err = E.Export(R, Out);
      double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      EXPECT_NE(Err.find(IsJpeg ? C.Jpeg : C.Pdf), std::string::npos) << C.Attrs << " -> " << Err;
      EXPECT_TRUE(Out.empty());
      EXPECT_LT(Seconds, 2.0) << C.Attrs;
    }
  }

  // 2800 rows of 20 px: a roll of some 56 000 px, laid out as pages no taller than a PDF
  // page; and a page of 9 000 mm, cut by the exports into images and PDF pages.
  struct TLong {
    const char* Attrs;
    int Rows;
    size_t Pages;
  } Longs[] = {{"PaperWidth=\"80\" PaperHeight=\"200\"", 2800, 3},
               {"PaperWidth=\"80\" PaperHeight=\"9000\" EndlessHeight=\"False\"", 1600, 1}};
  for (const auto& L : Longs) {
    SCOPED_TRACE(L.Attrs);
    const int Rows = L.Rows;
    ASSERT_EQ(R.LoadFromBytes(Roll(L.Attrs, Rows)), "");
    Prepare();
    ASSERT_EQ(R.PreparedPages().size(), L.Pages);
    double Height = 0;
    for (const auto& Page : R.PreparedPages()) Height += Page.Height;
    ASSERT_GT(Height, Rows * 20);
    bool Complete = false;
    auto Images = test::SplitJpegs(Jpeg(), Complete);
    EXPECT_TRUE(Complete);
    ASSERT_GE(Images.size(), 2u);
    long Sum = 0;
    for (const auto& I : Images) {
      EXPECT_TRUE(I.Decoded);
      EXPECT_EQ(I.Width, 302);
      Sum += I.Height;
    }
    EXPECT_NEAR(Sum, Height, Images.size());

    std::string Bytes = Pdf();
    auto Sizes = test::PdfPageSizes(Bytes, Dir.Path());
    ASSERT_GE(Sizes.size(), 2u);
    double Total = 0;
    for (const auto& [W, H] : Sizes) {
      EXPECT_LE(H, 14400);
      Total += H;
    }
    EXPECT_NEAR(Total, Height * 0.75, Sizes.size());
    // Every row once: a cut falls between rows.
    std::string Text = test::PdfText(Bytes, Dir.Path());
    EXPECT_EQ(Count(Text, "Позиция "), static_cast<size_t>(Rows));
    for (int N : {1, 1000, Rows}) EXPECT_EQ(Count(Text, "Позиция " + std::to_string(N) + "\n"), 1u) << N;
  }
}

// A pre-check as a restaurant hands it out: dishes by course with their modifiers, the
// service charge, the amount to pay and a QR code to pay by. KWEB_PRECHECK_PNG names a
// file to keep the rendered page in, for a look (the JPEG goes beside it, name + ".jpg").
TEST_F(ReportObjects, PrecheckWithCoursesModifiersAndPaymentCode) {
  ASSERT_EQ(R.LoadFromBytes(test::ReadFile(test::SourceDir() + "/tests/print/templates/precheck.fr3")), "");
  auto Head = std::make_shared<TReportDataset>("Пользовательская шапка", "frxUserHeader");
  const char* HeadAliases[][2] = {{"FULL_NAME", "Ресторан->Наименование ресторана"},
                                  {"TELEPHONE", "Ресторан->Телефон"},
                                  {"PREFIX", "Префикс"},
                                  {"DOC_NUM", "Номер"},
                                  {"NAIMENOVANIE", "Стол"},
                                  {"VREMYA_OTKRITIYA", "Время открытия"},
                                  {"OBSHAYA_SKIDKA", "Скидка"},
                                  {"SERVICE_PERCENT", "Процент за обслуживание"},
                                  {"SERVICE_TOTAL", "Сумма за обслуживание"},
                                  {"GOSTI", "Количество гостей"}};
  std::vector<std::string> Fields;
  for (const auto& A : HeadAliases) {
    Head->SetAlias(A[0], A[1]);
    Fields.push_back(A[0]);
  }
  Head->SetFields(Fields);
  Head->AddRow({TReportValue::FromText("Кафе «Динова»"), TReportValue::FromText("+7 (495) 123-45-67"),
                TReportValue::FromText("А-"), TReportValue::FromInt(1042), TReportValue::FromText("Веранда, 7"),
                TReportValue::FromDateTime(DateTimePack({2024, 3, 5, 19, 40, 0})), TReportValue::FromFloat(150),
                TReportValue::FromInt(10), TReportValue::FromFloat(281), TReportValue::FromInt(2)});
  auto Lines = std::make_shared<TReportDataset>("Блюда", "frxTable0");
  const char* LineAliases[][2] = {{"NAME", "Блюдо->Наименование"}, {"KOLICHESTVO", "Количество"}, {"CENA", "Цена"},
                                  {"SUMMA", "Сумма"},              {"COURSE", "Номер подачи"}};
  Fields.clear();
  for (const auto& A : LineAliases) {
    Lines->SetAlias(A[0], A[1]);
    Fields.push_back(A[0]);
  }
  Lines->SetFields(Fields);
  struct TRow {
    const char* Name;
    double Qty, Price;
    int Course;
  } Rows[] = {{"Салат «Цезарь» с курицей", 1, 540, 1}, {"+ без гренок", 1, 0, 0},
              {"Борщ с пампушками", 2, 390, 1},         {"Стейк рибай, прожарка medium rare", 1, 1450, 2},
              {"+ соус перечный", 1, 0, 0},             {"+ картофель по-деревенски", 1, 0, 0},
              {"Морс клюквенный 0,5", 2, 180, 0},        {"Чизкейк Нью-Йорк", 1, 390, 3}};
  double Sum = 0;
  for (const auto& L : Rows) {
    Lines->AddRow({TReportValue::FromText(L.Name), TReportValue::FromFloat(L.Qty), TReportValue::FromFloat(L.Price),
                   TReportValue::FromFloat(L.Qty * L.Price), TReportValue::FromInt(L.Course)});
    Sum += L.Qty * L.Price;
  }
  R.SetDataset(Head);
  R.SetDataset(Lines);
  R.SetVariable("TOTAL", TReportValue::FromFloat(Sum - 150 + 281));
  R.SetVariable("WAITER", TReportValue::FromText("Анна Петрова"));
  for (size_t I = 1; I < R.Pages().size(); ++I) R.Pages()[I].Visible = R.Pages()[I].Name == "PrecheckPage";
  Prepare();

  std::string Bytes = Pdf();
  std::string Text = test::PdfText(Bytes, Dir.Path());
  for (const char* Want : {"ПРЕДЧЕК № А-1042", "Стол: Веранда, 7", "Официант: Анна Петрова", "Открыт: 05.03.2024 19:40",
                           "+ без гренок", "780,00", "1 450,00", "+ соус перечный", "Сумма заказа:", "3 520,00",
                           "Скидка: 150,00", "Обслуживание 10%: 281,00", "К ОПЛАТЕ: 3 651,00 ₽", "Оплата по QR-коду",
                           "Спасибо за визит!"})
    EXPECT_NE(Text.find(Want), std::string::npos) << Want << "\n" << Text;
  auto Pngs = test::PdfToPng(Bytes, Dir.Path(), 200);
  ASSERT_EQ(Pngs.size(), 1u);
  auto Codes = test::ScanCodes(Pngs[0]);
  EXPECT_TRUE(Has(Codes, "QR-Code:https://pay.example.ru/bill?id=1042"));
  EXPECT_TRUE(Has(Codes, "CODE-128:1042"));
  if (const char* Keep = std::getenv("KWEB_PRECHECK_PNG")) test::WriteFile(Keep, test::ReadFile(Pngs[0]));

  bool Complete = false;
  auto Images = test::SplitJpegs(Jpeg(), Complete);
  ASSERT_EQ(Images.size(), 1u);
  test::WriteFile(Dir.File("precheck.jpg"), Images[0].Bytes);
  if (const char* Keep = std::getenv("KWEB_PRECHECK_PNG")) test::WriteFile(std::string(Keep) + ".jpg", Images[0].Bytes);
  EXPECT_TRUE(Has(test::ScanCodes(Dir.File("precheck.jpg")), "QR-Code:https://pay.example.ru/bill?id=1042"));
}

}  // namespace
}  // namespace kweb
