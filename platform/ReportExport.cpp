/*
 * Turns a report's prepared pages into three outputs: a multi-page PDF and a run of JPEG images,
 * both drawn through cairo with ReportDrawPage, and an HTML page of absolutely positioned boxes
 * built as text. Each Export either appends to Out and returns an empty string, or returns an
 * error message and leaves Out as it was; a report with no pages succeeds and appends nothing.
 * Page geometry is in 96-dpi pixels and is scaled to PDF points or to the JPEG resolution. The
 * HTML path shares text styles through generated CSS classes and embeds pictures as base64 PNG.
 */
#include "platform/ReportExport.h"

#include <cairo-pdf.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/ReportRender.h"

namespace kweb {

namespace {

// Pixels at 96 per inch to points at 72 per inch, a factor of 0.75, so a 794 px wide page becomes
// 595.5 pt.
constexpr double PtPerPx = 72.0 / 96.0;

// cairo write callback: Closure must point at a std::string, and each chunk is appended so the
// whole stream ends up there; it always reports success.
cairo_status_t AppendToString(void* Closure, const unsigned char* Data, unsigned int Length) {
  static_cast<std::string*>(Closure)->append(reinterpret_cast<const char*>(Data), Length);
  return CAIRO_STATUS_SUCCESS;
}

// At most two decimals with trailing zeros trimmed: 12.50 gives "12.5px", 3.00 gives "3px", and
// -0.001 prints as "-0.00", trims to "-0" and is turned into "0px".
std::string Px(double V) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%.2f", V);
  std::string S = Buf;
  while (!S.empty() && S.back() == '0') S.pop_back();
  if (!S.empty() && S.back() == '.') S.pop_back();
  if (S == "-0") S = "0";
  return S + "px";
}

// Only the low 24 bits are kept, as six lowercase hex digits, so 0xFF336699 gives "#336699".
std::string Rgb(uint32_t C) {
  char Buf[8];
  std::snprintf(Buf, sizeof Buf, "#%06x", C & 0xFFFFFF);
  return Buf;
}

// Newlines become line breaks and carriage returns are dropped, so a CRLF pair yields one break;
// single quotes pass through unchanged.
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

// Every dash variant collapses to "dashed", and any style not listed falls back to "solid".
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

// One CSS border shorthand, for example "1px solid #000000".
std::string Border(const TReportFrame& F) { return Px(F.Width) + " " + BorderStyle(F.Style) + " " + Rgb(F.Color); }

// A picture as PNG bytes: PNG as it is, anything cairo can draw re-encoded.
std::string PictureAsPng(const std::string& Bytes) {
  if (ReportPictureKind(Bytes) == "png") return Bytes;
  cairo_surface_t* S = ReportPictureSurface(Bytes);
  if (!S) return {};
  std::string Png;
  if (cairo_surface_write_to_png_stream(S, AppendToString, &Png) != CAIRO_STATUS_SUCCESS) Png.clear();
  cairo_surface_destroy(S);
  return Png;
}

}  // namespace

// ---- PDF ----------------------------------------------------------------------------

std::string TReportPDFExport::Export(const TReport& Report, std::string& Out) {
  const auto& Pages = Report.PreparedPages();
  if (Pages.empty()) return {};
  std::string Pdf;
  // The first page sets the initial size; the loop sets each page's size again before drawing it.
  cairo_surface_t* S =
      cairo_pdf_surface_create_for_stream(AppendToString, &Pdf, Pages[0].Width * PtPerPx, Pages[0].Height * PtPerPx);
  // 1.5 is the newest level cairo writes; nothing it writes changed in 1.6 or 1.7, so the
  // file is marked 1.7 below.
  cairo_pdf_surface_restrict_to_version(S, CAIRO_PDF_VERSION_1_5);
  if (!Author.empty()) cairo_pdf_surface_set_metadata(S, CAIRO_PDF_METADATA_AUTHOR, Author.c_str());
  // The title falls back to the report name; metadata is written only when non-empty.
  std::string T = Title.empty() ? Report.Name() : Title;
  if (!T.empty()) cairo_pdf_surface_set_metadata(S, CAIRO_PDF_METADATA_TITLE, T.c_str());
  cairo_t* Cr = cairo_create(S);
  for (const auto& P : Pages) {
    cairo_pdf_surface_set_size(S, P.Width * PtPerPx, P.Height * PtPerPx);
    // Save and restore keep the scale from compounding, because cairo_show_page does not reset the
    // transform; without them page two would be drawn at 0.75 × 0.75.
    cairo_save(Cr);
    cairo_scale(Cr, PtPerPx, PtPerPx);
    ReportDrawPage(Cr, P);
    cairo_restore(Cr);
    cairo_show_page(Cr);
  }
  // The context status is read before the context is destroyed; the surface status is checked
  // after finish, which flushes the rest of the PDF into Pdf and can fail itself.
  cairo_status_t St = cairo_status(Cr);
  cairo_destroy(Cr);
  cairo_surface_finish(S);
  if (St == CAIRO_STATUS_SUCCESS) St = cairo_surface_status(S);
  cairo_surface_destroy(S);
  if (St != CAIRO_STATUS_SUCCESS) return std::string("PDF export failed: ") + cairo_status_to_string(St);
  // The header line has the same length for either version, so no offset moves.
  if (Pdf.compare(0, 8, "%PDF-1.5") == 0) Pdf[7] = '7';
  // Out grows only after every check has passed.
  Out += Pdf;
  return {};
}

// ---- JPEG ---------------------------------------------------------------------------

std::string TReportJPEGExport::Export(const TReport& Report, std::string& Out) {
  const auto& Pages = Report.PreparedPages();
  if (Pages.empty()) return {};
  // Resolution 150 gives 1.5625, so a 794 × 1123 px page becomes 1241 × 1755 pixels after
  // rounding.
  double Scale = Resolution / 96.0;
  tjhandle H = tjInitCompress();
  if (!H) return "JPEG export failed: cannot start the encoder";
  std::string All;
  std::string Error;
  for (const auto& P : Pages) {
    // At least one pixel on each side, so a zero-sized page still yields a valid surface.
    int W = std::max(1, static_cast<int>(std::lround(P.Width * Scale)));
    int Hh = std::max(1, static_cast<int>(std::lround(P.Height * Scale)));
    cairo_surface_t* S = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, Hh);
    cairo_t* Cr = cairo_create(S);
    // RGB24 has no alpha and starts black, so the page is painted white before drawing.
    cairo_set_source_rgb(Cr, 1, 1, 1);
    cairo_paint(Cr);
    cairo_scale(Cr, Scale, Scale);
    ReportDrawPage(Cr, P);
    cairo_destroy(Cr);
    // Flushed so that the pixel data read directly below is complete.
    cairo_surface_flush(S);
    if (cairo_surface_status(S) != CAIRO_STATUS_SUCCESS) {
      Error = std::string("JPEG export failed: ") + cairo_status_to_string(cairo_surface_status(S));
      cairo_surface_destroy(S);
      break;
    }
    unsigned char* Jpeg = nullptr;
    unsigned long Size = 0;
    // On a little-endian host cairo's RGB24 pixel bytes run B, G, R, unused, matching TJPF_BGRX;
    // cairo's stride is passed because rows may be padded; 4:4:4 keeps full colour resolution.
    int Rc = tjCompress2(H, cairo_image_surface_get_data(S), W, cairo_image_surface_get_stride(S), Hh, TJPF_BGRX, &Jpeg,
                         &Size, TJSAMP_444, Quality, 0);
    cairo_surface_destroy(S);
    if (Rc != 0) {
      Error = std::string("JPEG export failed: ") + tjGetErrorStr2(H);
      tjFree(Jpeg);
      break;
    }
    std::string Img(reinterpret_cast<char*>(Jpeg), Size);
    tjFree(Jpeg);
    // The encoder writes a JFIF header without a resolution: state dots per inch.
    if (Img.size() > 18 && static_cast<unsigned char>(Img[2]) == 0xFF && static_cast<unsigned char>(Img[3]) == 0xE0 &&
        std::memcmp(Img.data() + 6, "JFIF\0", 5) == 0) {
      // JFIF APP0 layout: marker at bytes 2–3, length at 4–5, identifier at 6–10, version at
      // 11–12, units at 13 (1 means dots per inch), then big-endian X density at 14–15 and Y
      // density at 16–17; 300 dpi writes 0x01, 0x2C to each.
      Img[13] = 1;
      Img[14] = static_cast<char>((Resolution >> 8) & 0xFF);
      Img[15] = static_cast<char>(Resolution & 0xFF);
      Img[16] = Img[14];
      Img[17] = Img[15];
    }
    // Pages are joined as back-to-back JPEG streams with no separator.
    All += Img;
  }
  // The encoder is released after success and after either error break; on error nothing is
  // appended, not even pages that encoded.
  tjDestroy(H);
  if (!Error.empty()) return Error;
  Out += All;
  return {};
}

// ---- HTML ---------------------------------------------------------------------------

std::string TReportHTMLExport::Export(const TReport& Report, std::string& Out) {
  const auto& Pages = Report.PreparedPages();
  if (Pages.empty()) return {};
  // Keyed by the full CSS text, so objects with identical text styles share one class; names run
  // s0, s1, … in order of first use.
  std::map<std::string, std::string> Classes;  // style -> class name
  auto ClassOf = [&](const TReportObject& M) {
    std::string Css = "font-family:'" + M.Font.Name + "';font-size:" + Px(M.Font.SizePx) + ";";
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
    // Font size times 1.15 plus extra spacing: a 16px font with spacing 2 gives 20.4px.
    Css += "line-height:" + Px(M.Font.SizePx * 1.15 + M.LineSpacing) + ";";
    auto It = Classes.find(Css);
    if (It != Classes.end()) return It->second;
    // The number is the map size before insertion, so names are dense and unique.
    std::string Name = "s" + std::to_string(Classes.size());
    Classes.emplace(Css, Name);
    return Name;
  };

  std::set<std::string> Skipped;
  // Each unsupported feature is logged once per export call, however often it occurs.
  auto SkipOnce = [&](const std::string& What) {
    if (Skipped.insert(What).second) LogFmt(TLogLevel::Warning, "Report HTML export: % not supported, skipped", What);
  };

  std::string Body;
  for (size_t N = 0; N < Pages.size(); ++N) {
    const auto& P = Pages[N];
    // 1-based anchors, Page1, Page2, …, one per page.
    Body += "<a name=\"Page" + std::to_string(N + 1) + "\"></a>\n";
    Body += "<div class=\"page\" style=\"width:" + Px(P.Width) + ";height:" + Px(P.Height) + "\">\n";
    for (const auto& O : P.Objects) {
      std::string Pos = "left:" + Px(O.Left) + ";top:" + Px(O.Top) + ";";
      switch (O.Kind) {
        case TReportObject::TKind::Memo: {
          // Horizontal gaps become padding, so they are taken out of the width.
          std::string Style = Pos + "width:" + Px(std::max(0.0, O.Width - 2 * O.GapX)) + ";";
          double PadTop = O.GapY;
          if (O.VAlign != TReportVAlign::Top && !O.Text.empty()) {
            // Height 40, GapY 2 and text height 20 give Need 16 and Inner 36; centred, PadTop is 2
            // + 10 = 12, at the bottom 2 + 20 = 22; overflowing text clamps to 0.
            double Need = ReportTextHeight(O, O.Text) - 2 * O.GapY;
            double Inner = O.Height - 2 * O.GapY;
            PadTop += O.VAlign == TReportVAlign::Bottom ? Inner - Need : (Inner - Need) / 2;
            PadTop = std::max(0.0, PadTop);
          }
          // The height shrinks by the top padding added above, so the box stays O.Height tall.
          Style += "height:" + Px(std::max(0.0, O.Height - PadTop - O.GapY)) + ";";
          Style += "padding:" + Px(PadTop) + " " + Px(O.GapX) + " " + Px(O.GapY) + " " + Px(O.GapX) + ";";
          if (O.Fill) Style += "background-color:" + Rgb(*O.Fill) + ";";
          const TReportFrame& F = O.Frame;
          if (F.Left) Style += "border-left:" + Border(F) + ";";
          if (F.Right) Style += "border-right:" + Border(F) + ";";
          if (F.Top) Style += "border-top:" + Border(F) + ";";
          if (F.Bottom) Style += "border-bottom:" + Border(F) + ";";
          Body += "<div class=\"o " + ClassOf(O) + "\" style=\"" + Style + "\">" + Escape(O.Text) + "</div>\n";
          break;
        }
        case TReportObject::TKind::Line: {
          const TReportFrame& F = O.Frame;
          // A flat line becomes a zero-height box with a top border, raised by half the pen width
          // to centre the stroke; a negative width is handled by min and fabs, so Left 100 and
          // Width -50 start at 50 and run 50 wide.
          if (std::fabs(O.Height) < 0.01) {
            double X = std::min(O.Left, O.Left + O.Width);
            Body += "<div class=\"o\" style=\"left:" + Px(X) + ";top:" + Px(O.Top - F.Width / 2) +
                    ";width:" + Px(std::fabs(O.Width)) + ";height:0;border-top:" + Border(F) + "\"></div>\n";
          } else if (std::fabs(O.Width) < 0.01) {
            double Y = std::min(O.Top, O.Top + O.Height);
            Body += "<div class=\"o\" style=\"left:" + Px(O.Left - F.Width / 2) + ";top:" + Px(Y) +
                    ";width:0;height:" + Px(std::fabs(O.Height)) + ";border-left:" + Border(F) + "\"></div>\n";
          } else {
            // Lines that are neither horizontal nor vertical produce no output.
            SkipOnce("diagonal line");
          }
          break;
        }
        case TReportObject::TKind::Shape: {
          // The border is drawn outside the content box, so twice the border width is taken off to
          // keep the outer size; a round rectangle's radius is Curve times 4.
          std::string Style = Pos + "width:" + Px(std::max(0.0, O.Width - 2 * O.Frame.Width)) +
                              ";height:" + Px(std::max(0.0, O.Height - 2 * O.Frame.Width)) +
                              ";border:" + Border(O.Frame) + ";";
          if (O.Fill) Style += "background-color:" + Rgb(*O.Fill) + ";";
          if (O.Shape == TReportShapeKind::Ellipse)
            Style += "border-radius:50%;";
          else if (O.Shape == TReportShapeKind::RoundRectangle)
            Style += "border-radius:" + Px(O.Curve * 4) + ";";
          else if (O.Shape != TReportShapeKind::Rectangle)
            SkipOnce("shape other than a rectangle or an ellipse (drawn as a rectangle)");
          Body += "<div class=\"o\" style=\"" + Style + "\"></div>\n";
          break;
        }
        case TReportObject::TKind::Picture: {
          // A missing or undrawable picture leaves an empty box with only its fill.
          std::string Png = O.Picture ? PictureAsPng(*O.Picture) : std::string();
          std::string Style = Pos + "width:" + Px(O.Width) + ";height:" + Px(O.Height) + ";";
          if (O.Fill) Style += "background-color:" + Rgb(*O.Fill) + ";";
          Body += "<div class=\"o\" style=\"" + Style + "\">";
          if (!Png.empty()) {
            // The PNG is decoded once more only to learn its pixel size.
            cairo_surface_t* S = ReportPictureSurface(Png);
            double Iw = S ? cairo_image_surface_get_width(S) : 0, Ih = S ? cairo_image_surface_get_height(S) : 0;
            if (S) cairo_surface_destroy(S);
            double Sx = 1, Sy = 1;
            // A 200 × 100 box with a 400 × 100 image gives Sx 0.5 and Sy 1; keeping the aspect
            // ratio makes both 0.5, so the image is 200 × 50 and centred at Y = 25.
            if (O.Stretched && Iw > 0 && Ih > 0) {
              Sx = O.Width / Iw;
              Sy = O.Height / Ih;
              if (O.KeepAspectRatio) Sx = Sy = std::min(Sx, Sy);
            }
            double X = 0, Y = 0;
            // Unstretched, uncentred images sit at the top-left at natural size and are clipped by
            // the box's overflow:hidden.
            if (O.Center || (O.Stretched && O.KeepAspectRatio)) {
              X = (O.Width - Iw * Sx) / 2;
              Y = (O.Height - Ih * Sy) / 2;
            }
            Body += "<img style=\"position:absolute;left:" + Px(X) + ";top:" + Px(Y) + "\" width=\"" +
                    std::to_string(std::lround(Iw * Sx)) + "\" height=\"" + std::to_string(std::lround(Ih * Sy)) +
                    "\" alt=\"\" src=\"data:image/png;base64," + Base64Encode(Png) + "\">";
          }
          Body += "</div>\n";
          break;
        }
      }
    }
    Body += "</div>\n";
  }

  // The base rules set up absolute positioning: pages are relative containers and every object box
  // is placed inside one.
  std::string Html =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">\n"
      "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n<title>" +
      Escape(Report.Name()) +
      "</title>\n<style type=\"text/css\">\n"
      "body{margin:0;background-color:#ffffff}\n"
      ".page{position:relative;overflow:hidden;background-color:#ffffff;margin:0 0 8px 0}\n"
      ".o{position:absolute;overflow:hidden;margin:0}\n";
  // The map orders classes by CSS text, so they are re-sorted by the number after "s" to emit them
  // in first-use order; numeric comparison puts s10 after s9.
  std::vector<std::pair<std::string, std::string>> Sorted;
  for (const auto& [Css, Name] : Classes) Sorted.emplace_back(Name, Css);
  std::sort(Sorted.begin(), Sorted.end(),
            [](const auto& A, const auto& B) { return std::stoi(A.first.substr(1)) < std::stoi(B.first.substr(1)); });
  for (const auto& [Name, Css] : Sorted) Html += "." + Name + "{" + Css + "}\n";
  Html += "</style>\n</head>\n<body>\n" + Body + "</body>\n</html>\n";
  // HTML export never reports an error; unsupported parts are only logged.
  Out += Html;
  return {};
}

}  // namespace kweb
