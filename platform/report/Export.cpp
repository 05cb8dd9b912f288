#include "platform/report/Export.h"

#include <cairo-pdf.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/report/Picture.h"
#include "platform/report/Render.h"

namespace kweb {

namespace {

constexpr double PtPerPx = 72.0 / 96.0;

cairo_status_t AppendToString(void* Closure, const unsigned char* Data, unsigned int Length) {
  static_cast<std::string*>(Closure)->append(reinterpret_cast<const char*>(Data), Length);
  return CAIRO_STATUS_SUCCESS;
}

std::string Px(double V) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%.2f", V);
  std::string S = Buf;
  while (!S.empty() && S.back() == '0') S.pop_back();
  if (!S.empty() && S.back() == '.') S.pop_back();
  if (S == "-0") S = "0";
  return S + "px";
}

std::string Rgb(uint32_t C) {
  char Buf[8];
  std::snprintf(Buf, sizeof Buf, "#%06x", C & 0xFFFFFF);
  return Buf;
}

std::string Escape(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  for (char C : S) {
    switch (C) {
      case '&':
        R += "&amp;";
        break;
      case '<':
        R += "&lt;";
        break;
      case '>':
        R += "&gt;";
        break;
      case '"':
        R += "&quot;";
        break;
      case '\'':
        R += "&#39;";
        break;
      case '\n':
        R += "<br>";
        break;
      case '\r':
        break;
      default:
        R += C;
    }
  }
  return R;
}

std::string BorderStyle(TReportLineStyle S) {
  switch (S) {
    case TReportLineStyle::Dash:
    case TReportLineStyle::DashDot:
    case TReportLineStyle::DashDotDot:
      return "dashed";
    case TReportLineStyle::Dot:
      return "dotted";
    case TReportLineStyle::Double:
      return "double";
    default:
      return "solid";
  }
}

std::string Border(const TReportFrame& F) { return Px(F.Width) + " " + BorderStyle(F.Style) + " " + Rgb(F.Color); }

std::string SurfaceAsPng(cairo_surface_t* S) {
  std::string Png;
  if (cairo_surface_write_to_png_stream(S, AppendToString, &Png) != CAIRO_STATUS_SUCCESS) Png.clear();
  return Png;
}

// A picture as PNG bytes: PNG as it is, anything else the engine draws re-encoded.
std::string PictureAsPng(const std::string& Bytes) {
  if (ReportPictureKind(Bytes) == "png") return Bytes;
  TSurfacePtr S = ReportPictureSurface(Bytes);
  return S ? SurfaceAsPng(S.get()) : std::string();
}

// A font name inside a CSS string: anything but letters, digits, blanks, "-" and "_" is
// written as a CSS escape, so a template's name cannot end the string, the rule or the
// style element.
std::string CssString(std::string_view S) {
  std::string R = "'";
  for (char Ch : S) {
    unsigned char C = static_cast<unsigned char>(Ch);
    if (std::isalnum(C) || C == ' ' || C == '-' || C == '_' || C >= 0x80) {
      R += Ch;
    } else {
      char Buf[8];
      std::snprintf(Buf, sizeof Buf, "\\%x ", C);
      R += Buf;
    }
  }
  return R + "'";
}

// The template's font first (a reader who has it sees it), then what this system draws.
std::string FontFamilyCss(const std::string& Name) {
  std::string Css = CssString(Name);
  std::string Drawn = ReportFontFamily(Name);
  if (Drawn != Name) Css += "," + CssString(Drawn);
  return Css;
}

// Slices of a page no taller than Max, each at least half of that but the last: a cut
// falls between objects where it can.
std::vector<double> SliceTops(const TPreparedPage& P, double Max) {
  std::vector<double> Tops{0};
  if (P.Height <= Max) return Tops;
  std::vector<std::pair<double, double>> Spans;
  for (const auto& O : P.Objects)
    if (O.Height > 0) Spans.emplace_back(O.Top, O.Top + O.Height);
  std::sort(Spans.begin(), Spans.end());
  std::vector<std::pair<double, double>> Merged;
  for (const auto& S : Spans) {
    if (!Merged.empty() && S.first < Merged.back().second)
      Merged.back().second = std::max(Merged.back().second, S.second);
    else
      Merged.push_back(S);
  }
  double Start = 0;
  while (P.Height - Start > Max) {
    double Cut = Start + Max;
    auto It = std::upper_bound(Merged.begin(), Merged.end(), std::make_pair(Cut, 1e300));
    if (It != Merged.begin()) {
      --It;
      // Back to the top of what the cut would split, unless that makes the slice short.
      if (It->first < Cut && Cut < It->second && It->first > Start + Max / 2) Cut = It->first;
    }
    Tops.push_back(Cut);
    Start = Cut;
  }
  return Tops;
}

}  // namespace

// ---- PDF ----------------------------------------------------------------------------

namespace {
// PDF viewers refuse pages beyond 14 400 points on a side; a taller page (a long roll
// receipt) goes out as several pages.
constexpr double PdfMaxPt = 14400;
// A bill is a page or two; a template whose pages run to thousands stops here.
constexpr size_t PdfMaxPages = 2000;
}  // namespace

std::string TReportPDFExport::Export(const TReport& Report, std::string& Out) {
  const auto& Pages = Report.PreparedPages();
  if (Pages.empty()) return {};
  struct TSheet {
    const TPreparedPage* Page;
    double Top, Height;  // page pixels
  };
  std::vector<TSheet> Sheets;
  for (const auto& P : Pages) {
    if (P.Width * PtPerPx > PdfMaxPt || P.Width <= 0 || P.Height <= 0)
      return "PDF export failed: a page of " + std::to_string(std::lround(P.Width * PtPerPx)) + " x " +
             std::to_string(std::lround(P.Height * PtPerPx)) + " pt is beyond the PDF limit of 14400 pt a side";
    // Counted before the page is cut: a page of absurd height must not be walked.
    double Need = std::ceil(P.Height * PtPerPx / PdfMaxPt);
    if (!std::isfinite(Need) || Sheets.size() + Need > PdfMaxPages)
      return "PDF export failed: more than " + std::to_string(PdfMaxPages) + " pages";
    std::vector<double> Tops = SliceTops(P, PdfMaxPt / PtPerPx);
    if (Sheets.size() + Tops.size() > PdfMaxPages)
      return "PDF export failed: more than " + std::to_string(PdfMaxPages) + " pages";
    for (size_t I = 0; I < Tops.size(); ++I)
      Sheets.push_back({&P, Tops[I], (I + 1 < Tops.size() ? Tops[I + 1] : P.Height) - Tops[I]});
  }
  std::string Pdf;
  TSurfacePtr S(cairo_pdf_surface_create_for_stream(AppendToString, &Pdf, Sheets[0].Page->Width * PtPerPx,
                                                    Sheets[0].Height * PtPerPx));
  // 1.5 is the newest level cairo writes; nothing it writes changed in 1.6 or 1.7, so the
  // file is marked 1.7 below.
  cairo_pdf_surface_restrict_to_version(S.get(), CAIRO_PDF_VERSION_1_5);
  if (!Author.empty()) cairo_pdf_surface_set_metadata(S.get(), CAIRO_PDF_METADATA_AUTHOR, Author.c_str());
  std::string T = Title.empty() ? Report.Name() : Title;
  if (!T.empty()) cairo_pdf_surface_set_metadata(S.get(), CAIRO_PDF_METADATA_TITLE, T.c_str());
  cairo_status_t St;
  {
    TCairoPtr Cr(cairo_create(S.get()));
    for (const auto& Sh : Sheets) {
      cairo_pdf_surface_set_size(S.get(), Sh.Page->Width * PtPerPx, Sh.Height * PtPerPx);
      cairo_save(Cr.get());
      cairo_scale(Cr.get(), PtPerPx, PtPerPx);
      cairo_rectangle(Cr.get(), 0, 0, Sh.Page->Width, Sh.Height);
      cairo_clip(Cr.get());
      cairo_translate(Cr.get(), 0, -Sh.Top);
      ReportDrawPage(Cr.get(), *Sh.Page);
      cairo_restore(Cr.get());
      cairo_show_page(Cr.get());
    }
    St = cairo_status(Cr.get());
  }
  cairo_surface_finish(S.get());
  if (St == CAIRO_STATUS_SUCCESS) St = cairo_surface_status(S.get());
  if (St != CAIRO_STATUS_SUCCESS) return std::string("PDF export failed: ") + cairo_status_to_string(St);
  // The header line has the same length for either version, so no offset moves.
  if (Pdf.compare(0, 8, "%PDF-1.5") == 0) Pdf[7] = '7';
  Out += Pdf;
  return {};
}

// ---- JPEG ---------------------------------------------------------------------------

namespace {
// Limits checked before a pixel is allocated: the width of an image, the pixels of one
// image (a taller page is cut into several images, one after another) and the pixels of
// the whole export.
constexpr int64_t JpegMaxWidth = 10000;
constexpr int64_t JpegMaxSlicePixels = 16 * 1024 * 1024;
constexpr int64_t JpegMaxHeight = 32000;  // cairo draws at most 32 767 pixels a side
constexpr int64_t JpegMaxTotalPixels = 64 * 1024 * 1024;
}  // namespace

std::string TReportJPEGExport::Export(const TReport& Report, std::string& Out) {
  const auto& Pages = Report.PreparedPages();
  if (Pages.empty()) return {};
  double Scale = Resolution / 96.0;
  struct TImage {
    const TPreparedPage* Page;
    double Top;  // page pixels
    int W, H;    // image pixels
  };
  std::vector<TImage> Images;
  int64_t Total = 0;
  for (const auto& P : Pages) {
    // Checked as doubles first: a template's page size may be beyond any integer.
    const double Wd = P.Width * Scale, Hd = P.Height * Scale;
    if (!std::isfinite(Wd) || Wd > double(JpegMaxWidth))
      return "JPEG export failed: a page " + std::to_string(std::isfinite(Wd) ? std::llround(Wd) : 0) +
             " pixels wide is beyond the image limit of " + std::to_string(JpegMaxWidth);
    const int64_t W = std::max<int64_t>(1, std::llround(Wd));
    if (!std::isfinite(Hd) || Hd * double(W) > double(JpegMaxTotalPixels - Total))
      return "JPEG export failed: the pages hold more than " + std::to_string(JpegMaxTotalPixels) + " pixels";
    const int64_t Hh = std::max<int64_t>(1, std::llround(Hd));
    Total += W * Hh;
    if (Total > JpegMaxTotalPixels)
      return "JPEG export failed: the pages hold more than " + std::to_string(JpegMaxTotalPixels) + " pixels";
    int64_t SliceH = std::min(JpegMaxHeight, JpegMaxSlicePixels / W);
    for (const double Top : SliceTops(P, SliceH / Scale)) Images.push_back({&P, Top, static_cast<int>(W), 0});
    // Each image ends where the next one starts.
    for (size_t I = Images.size(); I-- > 0 && Images[I].Page == &P;) {
      double End = (I + 1 < Images.size() && Images[I + 1].Page == &P) ? Images[I + 1].Top : P.Height;
      Images[I].H = std::max(1, static_cast<int>(std::lround((End - Images[I].Top) * Scale)));
    }
  }
  TTjHandle H(tjInitCompress());
  if (!H) return "JPEG export failed: cannot start the encoder";
  std::string All;
  for (const auto& Im : Images) {
    TSurfacePtr S(cairo_image_surface_create(CAIRO_FORMAT_RGB24, Im.W, Im.H));
    {
      TCairoPtr Cr(cairo_create(S.get()));
      cairo_set_source_rgb(Cr.get(), 1, 1, 1);
      cairo_paint(Cr.get());
      cairo_scale(Cr.get(), Scale, Scale);
      cairo_translate(Cr.get(), 0, -Im.Top);
      ReportDrawPage(Cr.get(), *Im.Page);
    }
    cairo_surface_flush(S.get());
    if (cairo_surface_status(S.get()) != CAIRO_STATUS_SUCCESS)
      return std::string("JPEG export failed: ") + cairo_status_to_string(cairo_surface_status(S.get()));
    unsigned char* Raw = nullptr;
    unsigned long Size = 0;
    int Rc = tjCompress2(H.get(), cairo_image_surface_get_data(S.get()), Im.W, cairo_image_surface_get_stride(S.get()),
                         Im.H, TJPF_BGRX, &Raw, &Size, TJSAMP_444, Quality, 0);
    TTjBuffer Jpeg(Raw);
    if (Rc != 0) return std::string("JPEG export failed: ") + tjGetErrorStr2(H.get());
    std::string Img(reinterpret_cast<char*>(Jpeg.get()), Size);
    // The encoder writes a JFIF header without a resolution: state dots per inch.
    if (Img.size() > 18 && static_cast<unsigned char>(Img[2]) == 0xFF && static_cast<unsigned char>(Img[3]) == 0xE0 &&
        std::memcmp(Img.data() + 6, "JFIF\0", 5) == 0) {
      Img[13] = 1;
      Img[14] = static_cast<char>((Resolution >> 8) & 0xFF);
      Img[15] = static_cast<char>(Resolution & 0xFF);
      Img[16] = Img[14];
      Img[17] = Img[15];
    }
    All += Img;
  }
  Out += All;
  return {};
}

// ---- HTML ---------------------------------------------------------------------------

namespace {

// One HTML page of absolutely placed blocks; text styles shared as classes.
class THtmlWriter {
 public:
  std::string Body;

  void Object(const TReportObject& O) {
    using K = TReportObject::TKind;
    switch (O.Kind) {
      case K::Memo: return Memo(O);
      case K::Line: return Line(O);
      case K::Shape: return Shape(O);
      case K::Picture: return Picture(O);
      case K::Barcode: return Barcode(O);
    }
  }

  std::string StyleSheet() const {
    std::vector<std::pair<size_t, std::string>> Sorted;
    for (const auto& [Css, Index] : FClasses) Sorted.emplace_back(Index, Css);
    std::sort(Sorted.begin(), Sorted.end());
    std::string R;
    for (const auto& [Index, Css] : Sorted) R += ".s" + std::to_string(Index) + "{" + Css + "}\n";
    return R;
  }

 private:
  std::map<std::string, size_t> FClasses;  // style -> class number
  std::set<std::string> FSkipped;

  void SkipOnce(const std::string& What) {
    if (FSkipped.insert(What).second) LogFmt(TLogLevel::Warning, "Report HTML export: % not supported, skipped", What);
  }

  static std::string Pos(const TReportObject& O) { return "left:" + Px(O.Left) + ";top:" + Px(O.Top) + ";"; }

  static std::string Frame(const TReportFrame& F) {
    std::string Css;
    if (F.Left) Css += "border-left:" + Border(F) + ";";
    if (F.Right) Css += "border-right:" + Border(F) + ";";
    if (F.Top) Css += "border-top:" + Border(F) + ";";
    if (F.Bottom) Css += "border-bottom:" + Border(F) + ";";
    return Css;
  }

  static std::string Fill(const TReportObject& O) {
    return O.Fill ? "background-color:" + Rgb(*O.Fill) + ";" : std::string();
  }

  std::string ClassOf(const TReportObject& M) {
    std::string Css = "font-family:" + FontFamilyCss(M.Font.Name) + ";font-size:" + Px(M.Font.SizePx) + ";";
    Css += std::string("font-weight:") + (M.Font.Bold ? "bold" : "normal") + ";";
    Css += std::string("font-style:") + (M.Font.Italic ? "italic" : "normal") + ";";
    if (M.Font.Underline || M.Font.StrikeOut)
      Css += std::string("text-decoration:") + (M.Font.Underline ? "underline " : "") +
             (M.Font.StrikeOut ? "line-through" : "") + ";";
    Css += "color:" + Rgb(M.Font.Color) + ";";
    Css += std::string("text-align:") +
           (M.HAlign == TReportHAlign::Right    ? "right"
            : M.HAlign == TReportHAlign::Center ? "center"
            : M.HAlign == TReportHAlign::Block  ? "justify"
                                                : "left") +
           ";";
    Css += std::string("white-space:") + (M.WordWrap ? "pre-wrap" : "pre") + ";";
    Css += "line-height:" + Px(M.Font.SizePx * 1.15 + M.LineSpacing) + ";";
    auto It = FClasses.emplace(Css, FClasses.size()).first;
    return "s" + std::to_string(It->second);
  }

  void Memo(const TReportObject& O) {
    std::string Style = Pos(O) + "width:" + Px(std::max(0.0, O.Width - 2 * O.GapX)) + ";";
    double PadTop = O.GapY;
    if (O.VAlign != TReportVAlign::Top && !O.Text.empty()) {
      double Need = ReportTextHeight(O, O.Text) - 2 * O.GapY;
      double Inner = O.Height - 2 * O.GapY;
      PadTop += O.VAlign == TReportVAlign::Bottom ? Inner - Need : (Inner - Need) / 2;
      PadTop = std::max(0.0, PadTop);
    }
    Style += "height:" + Px(std::max(0.0, O.Height - PadTop - O.GapY)) + ";";
    Style += "padding:" + Px(PadTop) + " " + Px(O.GapX) + " " + Px(O.GapY) + " " + Px(O.GapX) + ";";
    Style += Fill(O) + Frame(O.Frame);
    Body += "<div class=\"o " + ClassOf(O) + "\" style=\"" + Style + "\">" + Escape(O.Text) + "</div>\n";
  }

  void Line(const TReportObject& O) {
    const TReportFrame& F = O.Frame;
    if (std::fabs(O.Height) < 0.01) {
      double X = std::min(O.Left, O.Left + O.Width);
      Body += "<div class=\"o\" style=\"left:" + Px(X) + ";top:" + Px(O.Top - F.Width / 2) +
              ";width:" + Px(std::fabs(O.Width)) + ";height:0;border-top:" + Border(F) + "\"></div>\n";
    } else if (std::fabs(O.Width) < 0.01) {
      double Y = std::min(O.Top, O.Top + O.Height);
      Body += "<div class=\"o\" style=\"left:" + Px(O.Left - F.Width / 2) + ";top:" + Px(Y) +
              ";width:0;height:" + Px(std::fabs(O.Height)) + ";border-left:" + Border(F) + "\"></div>\n";
    } else {
      SkipOnce("diagonal line");
    }
  }

  void Shape(const TReportObject& O) {
    std::string Style = Pos(O) + "width:" + Px(std::max(0.0, O.Width - 2 * O.Frame.Width)) +
                        ";height:" + Px(std::max(0.0, O.Height - 2 * O.Frame.Width)) +
                        ";border:" + Border(O.Frame) + ";" + Fill(O);
    if (O.Shape == TReportShapeKind::Ellipse)
      Style += "border-radius:50%;";
    else if (O.Shape == TReportShapeKind::RoundRectangle)
      Style += "border-radius:" + Px(O.Curve * 4) + ";";
    else if (O.Shape != TReportShapeKind::Rectangle)
      SkipOnce("shape other than a rectangle or an ellipse (drawn as a rectangle)");
    Body += "<div class=\"o\" style=\"" + Style + "\"></div>\n";
  }

  // A box of the object's size holding an image at (X, Y) of W x H pixels.
  void ImageBox(const TReportObject& O, const std::string& Png, double X, double Y, double W, double H) {
    Body += "<div class=\"o\" style=\"" + Pos(O) + "width:" + Px(O.Width) + ";height:" + Px(O.Height) + ";" +
            Fill(O) + "\">";
    if (!Png.empty())
      Body += "<img style=\"position:absolute;left:" + Px(X) + ";top:" + Px(Y) + ";width:" + Px(W) +
              ";height:" + Px(H) + "\" alt=\"\" src=\"data:image/png;base64," + Base64Encode(Png) + "\">";
    Body += "</div>\n";
    // The frame lies over the picture, on the box's edges, as the printout draws it.
    if (O.Frame.Any())
      Body += "<div class=\"o\" style=\"" + Pos(O) + "width:" + Px(O.Width) + ";height:" + Px(O.Height) +
              ";box-sizing:border-box;" + Frame(O.Frame) + "\"></div>\n";
  }

  void Picture(const TReportObject& O) {
    std::string Png = O.Picture ? PictureAsPng(*O.Picture) : std::string();
    TSurfacePtr S = Png.empty() ? nullptr : ReportPictureSurface(Png);
    double Iw = S ? cairo_image_surface_get_width(S.get()) : 0, Ih = S ? cairo_image_surface_get_height(S.get()) : 0;
    TReportPicturePlace At = ReportPicturePlace(O, Iw, Ih);
    ImageBox(O, S ? Png : std::string(), At.X, At.Y, Iw * At.Sx, Ih * At.Sy);
  }

  // A barcode as a PNG of four image pixels to a page pixel (fewer for a large one), so
  // that a module is whole pixels and the page scans from the screen.
  void Barcode(const TReportObject& O) {
    constexpr double MaxPixels = 4.0 * 1024 * 1024;
    double Area = std::max(1.0, O.Width * O.Height);
    double Scale = std::max(1.0, std::min(4.0, std::floor(std::sqrt(MaxPixels / Area))));
    const double Wd = std::ceil(O.Width * Scale), Hd = std::ceil(O.Height * Scale);
    const bool Fits = Wd > 0 && Hd > 0 && Wd * Hd <= MaxPixels * 4;  // false for NaN too
    const int W = Fits ? static_cast<int>(Wd) : 0, H = Fits ? static_cast<int>(Hd) : 0;
    std::string Png;
    if (Fits) {
      TSurfacePtr S(cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H));
      {
        TCairoPtr Cr(cairo_create(S.get()));
        cairo_set_source_rgb(Cr.get(), 1, 1, 1);
        cairo_paint(Cr.get());
        cairo_scale(Cr.get(), Scale, Scale);
        cairo_translate(Cr.get(), -O.Left, -O.Top);
        TReportObject Plain = O;
        Plain.Frame = {};  // drawn by the page
        TPreparedPage One;
        One.Objects.push_back(std::move(Plain));
        ReportDrawPage(Cr.get(), One);
      }
      cairo_surface_flush(S.get());
      if (cairo_surface_status(S.get()) == CAIRO_STATUS_SUCCESS) Png = SurfaceAsPng(S.get());
    }
    ImageBox(O, Png, 0, 0, O.Width, O.Height);
  }
};

}  // namespace

std::string TReportHTMLExport::Export(const TReport& Report, std::string& Out) {
  const auto& Pages = Report.PreparedPages();
  if (Pages.empty()) return {};
  THtmlWriter W;
  for (size_t N = 0; N < Pages.size(); ++N) {
    const auto& P = Pages[N];
    W.Body += "<a name=\"Page" + std::to_string(N + 1) + "\"></a>\n";
    W.Body += "<div class=\"page\" style=\"width:" + Px(P.Width) + ";height:" + Px(P.Height) + "\">\n";
    for (const auto& O : P.Objects) W.Object(O);
    W.Body += "</div>\n";
  }
  std::string Html =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">\n"
      "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n<title>" +
      Escape(Report.Name()) +
      "</title>\n<style type=\"text/css\">\n"
      "body{margin:0;background-color:#ffffff}\n"
      ".page{position:relative;overflow:hidden;background-color:#ffffff;margin:0 0 8px 0}\n"
      ".o{position:absolute;overflow:hidden;margin:0}\n" +
      W.StyleSheet() + "</style>\n</head>\n<body>\n" + W.Body + "</body>\n</html>\n";
  Out += Html;
  return {};
}

}  // namespace kweb
