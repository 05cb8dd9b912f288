#include "platform/report/Render.h"

#include <pango/pangocairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <strings.h>

#include "platform/report/Barcode.h"
#include "platform/report/Picture.h"

namespace kweb {

std::string ReportFontFamily(const std::string& Name) {
  static const char* const Map[][2] = {
      {"Calibri", "Carlito"},
      {"Cambria", "Caladea"},
      {"Arial", "Liberation Sans"},
      {"Helvetica", "Liberation Sans"},
      {"Times New Roman", "Liberation Serif"},
      {"Times", "Liberation Serif"},
      {"Courier New", "Liberation Mono"},
      {"Courier", "Liberation Mono"},
  };
  for (const auto& M : Map)
    if (strcasecmp(M[0], Name.c_str()) == 0) return M[1];
  return Name;
}

namespace {


// Layouts are measured and drawn with the same font options, so a memo stretched by the
// layout holds its text in every export: no hinting of metrics, which would make glyph
// advances depend on the surface.
void SetFontOptions(PangoContext* Ctx) {
  cairo_font_options_t* Opt = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(Opt, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(Opt, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(Opt, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(Ctx, Opt);
  cairo_font_options_destroy(Opt);
}

using TLayoutPtr = TGObjectPtr<PangoLayout>;

// A pango layout of the memo's text in its width: font, alignment, wrapping, spacing.
TLayoutPtr MakeLayout(PangoContext* Ctx, const TReportObject& M, const std::string& Text) {
  TLayoutPtr Owned(pango_layout_new(Ctx));
  PangoLayout* L = Owned.get();
  PangoFontDescription* Fd = pango_font_description_new();
  pango_font_description_set_family(Fd, ReportFontFamily(M.Font.Name).c_str());
  pango_font_description_set_absolute_size(Fd, std::max(1.0, M.Font.SizePx) * PANGO_SCALE);
  pango_font_description_set_weight(Fd, M.Font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(Fd, M.Font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(L, Fd);
  pango_font_description_free(Fd);
  if (M.Font.Underline || M.Font.StrikeOut) {
    PangoAttrList* A = pango_attr_list_new();
    if (M.Font.Underline) pango_attr_list_insert(A, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (M.Font.StrikeOut) pango_attr_list_insert(A, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(L, A);
    pango_attr_list_unref(A);
  }
  pango_layout_set_text(L, Text.data(), static_cast<int>(Text.size()));
  double Width = std::max(1.0, M.Width - 2 * M.GapX);
  if (M.WordWrap) {
    pango_layout_set_width(L, static_cast<int>(Width * PANGO_SCALE));
    pango_layout_set_wrap(L, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_spacing(L, static_cast<int>(M.LineSpacing * PANGO_SCALE));
  PangoAlignment Align = M.HAlign == TReportHAlign::Right    ? PANGO_ALIGN_RIGHT
                         : M.HAlign == TReportHAlign::Center ? PANGO_ALIGN_CENTER
                                                             : PANGO_ALIGN_LEFT;
  pango_layout_set_alignment(L, Align);
  if (M.HAlign == TReportHAlign::Block) pango_layout_set_justify(L, TRUE);
  return Owned;
}

void SetRgb(cairo_t* Cr, uint32_t C) {
  cairo_set_source_rgb(Cr, ((C >> 16) & 0xFF) / 255.0, ((C >> 8) & 0xFF) / 255.0, (C & 0xFF) / 255.0);
}

void SetLineStyle(cairo_t* Cr, const TReportFrame& F) {
  cairo_set_line_width(Cr, F.Width);
  double W = std::max(1.0, F.Width);
  switch (F.Style) {
    case TReportLineStyle::Dash: {
      double D[] = {6 * W, 3 * W};
      cairo_set_dash(Cr, D, 2, 0);
      break;
    }
    case TReportLineStyle::Dot: {
      double D[] = {W, 2 * W};
      cairo_set_dash(Cr, D, 2, 0);
      break;
    }
    case TReportLineStyle::DashDot: {
      double D[] = {6 * W, 2 * W, W, 2 * W};
      cairo_set_dash(Cr, D, 4, 0);
      break;
    }
    case TReportLineStyle::DashDotDot: {
      double D[] = {6 * W, 2 * W, W, 2 * W, W, 2 * W};
      cairo_set_dash(Cr, D, 6, 0);
      break;
    }
    default:
      cairo_set_dash(Cr, nullptr, 0, 0);
  }
  SetRgb(Cr, F.Color);
}

void StrokeLine(cairo_t* Cr, const TReportFrame& F, double X1, double Y1, double X2, double Y2) {
  SetLineStyle(Cr, F);
  if (F.Style == TReportLineStyle::Double) {
    // Two thin lines, one frame width apart.
    double Dx = X2 - X1, Dy = Y2 - Y1, Len = std::hypot(Dx, Dy);
    if (Len <= 0) return;
    double Nx = -Dy / Len * F.Width, Ny = Dx / Len * F.Width;
    cairo_set_line_width(Cr, std::max(0.5, F.Width / 2));
    for (int S : {-1, 1}) {
      cairo_move_to(Cr, X1 + S * Nx, Y1 + S * Ny);
      cairo_line_to(Cr, X2 + S * Nx, Y2 + S * Ny);
    }
    cairo_stroke(Cr);
    return;
  }
  cairo_move_to(Cr, X1, Y1);
  cairo_line_to(Cr, X2, Y2);
  cairo_stroke(Cr);
}

void DrawFrame(cairo_t* Cr, const TReportObject& O) {
  const TReportFrame& F = O.Frame;
  double L = O.Left, T = O.Top, R = O.Left + O.Width, B = O.Top + O.Height;
  if (F.Top) StrokeLine(Cr, F, L, T, R, T);
  if (F.Bottom) StrokeLine(Cr, F, L, B, R, B);
  if (F.Left) StrokeLine(Cr, F, L, T, L, B);
  if (F.Right) StrokeLine(Cr, F, R, T, R, B);
}

// The object's background over its whole box, when it has one.
void FillBox(cairo_t* Cr, const TReportObject& O) {
  if (!O.Fill) return;
  SetRgb(Cr, *O.Fill);
  cairo_rectangle(Cr, O.Left, O.Top, O.Width, O.Height);
  cairo_fill(Cr);
}

void DrawMemo(cairo_t* Cr, const TReportObject& M) {
  FillBox(Cr, M);
  if (!M.Text.empty()) {
    cairo_save(Cr);
    cairo_rectangle(Cr, M.Left, M.Top, M.Width, M.Height);
    cairo_clip(Cr);
    TGObjectPtr<PangoContext> Ctx(pango_cairo_create_context(Cr));
    SetFontOptions(Ctx.get());
    TLayoutPtr L = MakeLayout(Ctx.get(), M, M.Text);
    PangoRectangle Ink, Logical;
    pango_layout_get_pixel_extents(L.get(), &Ink, &Logical);
    double Inner = M.Height - 2 * M.GapY;
    double Y = M.Top + M.GapY;
    if (M.VAlign == TReportVAlign::Bottom)
      Y += Inner - Logical.height;
    else if (M.VAlign == TReportVAlign::Center)
      Y += (Inner - Logical.height) / 2;
    double X = M.Left + M.GapX;
    if (!M.WordWrap) {
      // Without a layout width pango aligns within the widest line: place that block.
      double Avail = M.Width - 2 * M.GapX;
      if (M.HAlign == TReportHAlign::Right)
        X += Avail - Logical.width;
      else if (M.HAlign == TReportHAlign::Center)
        X += (Avail - Logical.width) / 2;
      X -= Logical.x;
    }
    SetRgb(Cr, M.Font.Color);
    cairo_move_to(Cr, X, Y);
    pango_cairo_show_layout(Cr, L.get());
    cairo_restore(Cr);
  }
  DrawFrame(Cr, M);
}

void ShapePath(cairo_t* Cr, const TReportObject& S) {
  double L = S.Left, T = S.Top, W = S.Width, H = S.Height;
  switch (S.Shape) {
    case TReportShapeKind::Rectangle:
      cairo_rectangle(Cr, L, T, W, H);
      break;
    case TReportShapeKind::RoundRectangle: {
      double R = std::min({S.Curve * 4, W / 2, H / 2});
      cairo_new_sub_path(Cr);
      cairo_arc(Cr, L + W - R, T + R, R, -M_PI / 2, 0);
      cairo_arc(Cr, L + W - R, T + H - R, R, 0, M_PI / 2);
      cairo_arc(Cr, L + R, T + H - R, R, M_PI / 2, M_PI);
      cairo_arc(Cr, L + R, T + R, R, M_PI, 3 * M_PI / 2);
      cairo_close_path(Cr);
      break;
    }
    case TReportShapeKind::Ellipse:
      if (W > 0 && H > 0) {
        cairo_save(Cr);
        cairo_translate(Cr, L + W / 2, T + H / 2);
        cairo_scale(Cr, W / 2, H / 2);
        cairo_arc(Cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(Cr);
      }
      break;
    case TReportShapeKind::Triangle:
      cairo_move_to(Cr, L + W / 2, T);
      cairo_line_to(Cr, L + W, T + H);
      cairo_line_to(Cr, L, T + H);
      cairo_close_path(Cr);
      break;
    case TReportShapeKind::Diamond:
      cairo_move_to(Cr, L + W / 2, T);
      cairo_line_to(Cr, L + W, T + H / 2);
      cairo_line_to(Cr, L + W / 2, T + H);
      cairo_line_to(Cr, L, T + H / 2);
      cairo_close_path(Cr);
      break;
    case TReportShapeKind::Diagonal1:
      cairo_move_to(Cr, L, T + H);
      cairo_line_to(Cr, L + W, T);
      break;
    case TReportShapeKind::Diagonal2:
      cairo_move_to(Cr, L, T);
      cairo_line_to(Cr, L + W, T + H);
      break;
  }
}

void DrawShape(cairo_t* Cr, const TReportObject& S) {
  bool Closed = S.Shape != TReportShapeKind::Diagonal1 && S.Shape != TReportShapeKind::Diagonal2;
  if (S.Fill && Closed) {
    ShapePath(Cr, S);
    SetRgb(Cr, *S.Fill);
    cairo_fill(Cr);
  }
  ShapePath(Cr, S);
  SetLineStyle(Cr, S.Frame);
  cairo_stroke(Cr);
}

void DrawPicture(cairo_t* Cr, const TReportObject& P) {
  FillBox(Cr, P);
  if (P.Picture) {
    TSurfacePtr S = ReportPictureSurface(*P.Picture);
    if (S) {
      TReportPicturePlace At =
          ReportPicturePlace(P, cairo_image_surface_get_width(S.get()), cairo_image_surface_get_height(S.get()));
      cairo_save(Cr);
      cairo_rectangle(Cr, P.Left, P.Top, P.Width, P.Height);
      cairo_clip(Cr);
      cairo_translate(Cr, P.Left + At.X, P.Top + At.Y);
      cairo_scale(Cr, At.Sx, At.Sy);
      cairo_set_source_surface(Cr, S.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(Cr), CAIRO_FILTER_GOOD);
      cairo_paint(Cr);
      cairo_restore(Cr);
    }
  }
  DrawFrame(Cr, P);
}

PangoContext* MeasureContext() {
  // One per thread: pango contexts and font maps are not shared between threads.
  thread_local struct TCtx {
    TSurfacePtr Surface{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)};
    TCairoPtr Cr{cairo_create(Surface.get())};
    TGObjectPtr<PangoContext> Ctx{pango_cairo_create_context(Cr.get())};
    TCtx() { SetFontOptions(Ctx.get()); }
  } C;
  return C.Ctx.get();
}

}  // namespace

double ReportTextHeight(const TReportObject& Memo, const std::string& Text) {
  if (Text.empty()) return 2 * Memo.GapY;
  TLayoutPtr L = MakeLayout(MeasureContext(), Memo, Text);
  PangoRectangle Ink, Logical;
  pango_layout_get_pixel_extents(L.get(), &Ink, &Logical);
  return Logical.height + 2 * Memo.GapY;
}

TReportTextLines ReportTextLines(const TReportObject& Memo, const std::string& Text) {
  TReportTextLines Out;
  if (Text.empty()) return Out;
  TLayoutPtr L = MakeLayout(MeasureContext(), Memo, Text);
  PangoLayoutIter* It = pango_layout_get_iter(L.get());
  do {
    PangoRectangle Logical;
    pango_layout_iter_get_line_extents(It, nullptr, &Logical);
    Out.Start.push_back(static_cast<size_t>(pango_layout_iter_get_line_readonly(It)->start_index));
    Out.Top.push_back(static_cast<double>(Logical.y) / PANGO_SCALE);
    Out.Bottom.push_back(static_cast<double>(Logical.y + Logical.height) / PANGO_SCALE);
  } while (pango_layout_iter_next_line(It));
  pango_layout_iter_free(It);
  return Out;
}

// Rounded as pango rounds a layout's logical extents to pixels: a text of its own starts
// at 0, so its height is its bottom rounded up.
double ReportLinesHeight(const TReportObject& Memo, const TReportTextLines& Lines, size_t First, size_t End) {
  if (First >= End || End > Lines.Count()) return 2 * Memo.GapY;
  return std::ceil(Lines.Bottom[End - 1] - Lines.Top[First]) + 2 * Memo.GapY;
}

void ReportDrawPage(cairo_t* Cr, const TPreparedPage& Page) {
  cairo_set_line_cap(Cr, CAIRO_LINE_CAP_SQUARE);
  for (const auto& O : Page.Objects) {
    cairo_save(Cr);
    switch (O.Kind) {
      case TReportObject::TKind::Memo:
        DrawMemo(Cr, O);
        break;
      case TReportObject::TKind::Line:
        StrokeLine(Cr, O.Frame, O.Left, O.Top, O.Left + O.Width, O.Top + O.Height);
        break;
      case TReportObject::TKind::Shape:
        DrawShape(Cr, O);
        break;
      case TReportObject::TKind::Picture:
        DrawPicture(Cr, O);
        break;
      case TReportObject::TKind::Barcode:
        FillBox(Cr, O);
        ReportDrawBarcode(Cr, O);
        DrawFrame(Cr, O);
        break;
    }
    cairo_restore(Cr);
  }
}

}  // namespace kweb
