#include "platform/ReportRender.h"

#include <pango/pangocairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <strings.h>

#include "platform/ReportBarcode.h"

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

struct TPngReader {
  const std::string* Bytes;
  size_t Pos;
};

cairo_status_t ReadPng(void* Closure, unsigned char* Data, unsigned int Length) {
  auto* R = static_cast<TPngReader*>(Closure);
  if (R->Pos + Length > R->Bytes->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(Data, R->Bytes->data() + R->Pos, Length);
  R->Pos += Length;
  return CAIRO_STATUS_SUCCESS;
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

std::string ReportPictureKind(const std::string& B) {
  if (B.size() >= 8 && std::memcmp(B.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
  if (B.size() >= 3 && static_cast<unsigned char>(B[0]) == 0xFF && static_cast<unsigned char>(B[1]) == 0xD8 &&
      static_cast<unsigned char>(B[2]) == 0xFF)
    return "jpeg";
  if (B.size() >= 26 && B[0] == 'B' && B[1] == 'M') return "bmp";
  return {};
}

namespace {
// Pictures of a bill are logos and stamps; anything far larger is refused before it is
// decoded, so a bad template cannot make the process allocate gigabytes.
bool SizeAllowed(int64_t W, int64_t H) { return W > 0 && H > 0 && W <= 8192 && H <= 8192 && W * H <= 32 * 1024 * 1024; }

uint32_t Le32(const std::string& B, size_t At) {
  return uint32_t(uint8_t(B[At])) | (uint32_t(uint8_t(B[At + 1])) << 8) | (uint32_t(uint8_t(B[At + 2])) << 16) |
         (uint32_t(uint8_t(B[At + 3])) << 24);
}
uint16_t Le16(const std::string& B, size_t At) { return uint16_t(uint8_t(B[At]) | (uint8_t(B[At + 1]) << 8)); }

// One channel of a 16- or 32-bit pixel under its bit mask, scaled to 0..255.
unsigned MaskChannel(uint32_t Px, uint32_t Mask) {
  if (!Mask) return 0;
  int Shift = __builtin_ctz(Mask);
  uint32_t Max = Mask >> Shift;
  return static_cast<unsigned>(uint64_t((Px & Mask) >> Shift) * 255 / Max);
}

// Where a bitmap's pixels are and how they are coded, read from its headers.
struct TBmpLayout {
  int64_t W = 0, H = 0;
  bool TopDown = false;
  unsigned Bits = 0, Compression = 0;
  uint32_t Masks[3] = {0, 0, 0};
  size_t PaletteAt = 0, PaletteEntry = 4, PaletteSize = 0;
  size_t DataAt = 0, Stride = 0;
};

// Windows bitmaps as the designer stores them: uncompressed 1, 4, 8 (palette), 16, 24
// and 32 bits, bit fields, or run-length coded 8 and 4 bits (RLE8, RLE4); rows bottom-up
// unless the height is negative. False for any other kind, a size out of bounds, or a
// palette or pixels past the end of B.
bool BmpLayout(const std::string& B, TBmpLayout& L) {
  if (B.size() < 26) return false;
  uint32_t DataAt = Le32(B, 10), HeaderSize = Le32(B, 14);
  unsigned Colours = 0;
  L.PaletteAt = 14 + HeaderSize;
  if (HeaderSize == 12) {  // the old core header
    L.W = Le16(B, 18);
    L.H = static_cast<int16_t>(Le16(B, 20));
    L.Bits = Le16(B, 24);
    L.PaletteEntry = 3;
  } else if (HeaderSize >= 40 && B.size() >= 54) {
    L.W = static_cast<int32_t>(Le32(B, 18));
    L.H = static_cast<int32_t>(Le32(B, 22));
    L.Bits = Le16(B, 28);
    L.Compression = Le32(B, 30);
    Colours = Le32(B, 46);
  } else {
    return false;
  }
  L.TopDown = L.H < 0;
  if (L.TopDown) L.H = -L.H;
  if (!SizeAllowed(L.W, L.H)) return false;
  if (L.Compression == 3) {  // bit fields: after the 40-byte header, or inside a larger one
    if (B.size() < 66 || (L.Bits != 16 && L.Bits != 32)) return false;
    for (int I = 0; I < 3; ++I) L.Masks[I] = Le32(B, 54 + 4 * I);
    if (HeaderSize == 40) L.PaletteAt += 12;
  } else if (L.Compression == 1 || L.Compression == 2) {
    if (L.Bits != (L.Compression == 1 ? 8u : 4u) || L.TopDown) return false;
  } else if (L.Compression != 0) {
    return false;
  } else if (L.Bits == 16) {
    L.Masks[0] = 0x7C00, L.Masks[1] = 0x03E0, L.Masks[2] = 0x001F;
  }
  if (L.Bits != 1 && L.Bits != 4 && L.Bits != 8 && L.Bits != 16 && L.Bits != 24 && L.Bits != 32) return false;
  if (L.Bits <= 8) {
    L.PaletteSize = Colours ? Colours : (1u << L.Bits);
    if (L.PaletteSize > 256 || L.PaletteAt + L.PaletteSize * L.PaletteEntry > B.size()) return false;
  }
  L.Stride = ((static_cast<size_t>(L.W) * L.Bits + 31) / 32) * 4;
  if (DataAt > B.size()) return false;
  if (L.Compression != 1 && L.Compression != 2 && (B.size() - DataAt) / L.Stride < static_cast<size_t>(L.H))
    return false;
  L.DataAt = DataAt;
  return true;
}

// The RGB of pixel X of a bitmap row.
uint32_t BmpPixel(const std::string& B, const TBmpLayout& L, const unsigned char* Row, int64_t X) {
  auto Palette = [&](size_t I) -> uint32_t {
    if (I >= L.PaletteSize) return 0;
    size_t At = L.PaletteAt + I * L.PaletteEntry;
    return (uint32_t(uint8_t(B[At + 2])) << 16) | (uint32_t(uint8_t(B[At + 1])) << 8) | uint8_t(B[At]);
  };
  switch (L.Bits) {
    case 1:
      return Palette((Row[X / 8] >> (7 - X % 8)) & 1);
    case 4:
      return Palette((Row[X / 2] >> (X % 2 ? 0 : 4)) & 0xF);
    case 8:
      return Palette(Row[X]);
    case 16: {
      uint32_t Px = Row[2 * X] | (Row[2 * X + 1] << 8);
      return (MaskChannel(Px, L.Masks[0]) << 16) | (MaskChannel(Px, L.Masks[1]) << 8) | MaskChannel(Px, L.Masks[2]);
    }
    case 24:
      return (uint32_t(Row[3 * X + 2]) << 16) | (uint32_t(Row[3 * X + 1]) << 8) | Row[3 * X];
    default: {
      const unsigned char* P = Row + 4 * X;
      uint32_t Px = P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t(P[3]) << 24);
      if (L.Compression != 3) return Px & 0xFFFFFF;
      return (MaskChannel(Px, L.Masks[0]) << 16) | (MaskChannel(Px, L.Masks[1]) << 8) | MaskChannel(Px, L.Masks[2]);
    }
  }
}

// The palette indices of a run-length coded bitmap, one byte a pixel, rows bottom-up as
// stored: runs of one index (RLE4: of two alternating ones), literal runs, ends of line,
// jumps. Pixels a jump passes over keep index 0; runs past the right edge are cut there.
// The walk stops at the end of the bitmap, past its last row or at the end of the data.
std::vector<unsigned char> BmpRleIndices(const std::string& B, const TBmpLayout& L) {
  const size_t W = static_cast<size_t>(L.W), H = static_cast<size_t>(L.H);
  std::vector<unsigned char> Px(W * H, 0);
  const bool Four = L.Compression == 2;
  size_t X = 0, Y = 0, At = L.DataAt;
  auto Put = [&](unsigned V) {
    if (X < W && Y < H) Px[Y * W + X] = static_cast<unsigned char>(V);
    ++X;
  };
  while (At + 1 < B.size() && Y < H) {
    unsigned N = static_cast<unsigned char>(B[At]), V = static_cast<unsigned char>(B[At + 1]);
    At += 2;
    if (N > 0) {  // a run
      for (unsigned I = 0; I < N && X < W; ++I) Put(Four ? (I % 2 ? V & 0xF : V >> 4) : V);
      continue;
    }
    if (V == 0) {  // end of line
      X = 0;
      ++Y;
    } else if (V == 1) {  // end of bitmap
      break;
    } else if (V == 2) {  // jump right and up
      if (At + 1 >= B.size()) break;
      X += static_cast<unsigned char>(B[At]);
      Y += static_cast<unsigned char>(B[At + 1]);
      At += 2;
    } else {  // V pixels as they are, padded to a whole word
      size_t Bytes = Four ? (V + 1) / 2 : V;
      if (At + Bytes > B.size()) break;
      for (unsigned I = 0; I < V; ++I) {
        unsigned char C = static_cast<unsigned char>(B[At + (Four ? I / 2 : I)]);
        Put(Four ? (I % 2 ? C & 0xF : C >> 4) : C);
      }
      At += Bytes + (Bytes % 2);
    }
  }
  return Px;
}

TSurfacePtr BmpSurface(const std::string& B) {
  TBmpLayout L;
  if (!BmpLayout(B, L)) return nullptr;
  const auto* Data = reinterpret_cast<const unsigned char*>(B.data()) + L.DataAt;
  std::vector<unsigned char> Decoded;
  if (L.Compression == 1 || L.Compression == 2) {
    // Decoded to one index a pixel, then read as an uncompressed 8-bit bitmap.
    Decoded = BmpRleIndices(B, L);
    Data = Decoded.data();
    L.Bits = 8;
    L.Compression = 0;
    L.Stride = static_cast<size_t>(L.W);
  }
  TSurfacePtr S(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(L.W), static_cast<int>(L.H)));
  if (cairo_surface_status(S.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(S.get());
  unsigned char* Dst = cairo_image_surface_get_data(S.get());
  int DstStride = cairo_image_surface_get_stride(S.get());
  for (int64_t Y = 0; Y < L.H; ++Y) {
    const unsigned char* Row = Data + L.Stride * static_cast<size_t>(L.TopDown ? Y : L.H - 1 - Y);
    auto* Out = reinterpret_cast<uint32_t*>(Dst + DstStride * Y);
    for (int64_t X = 0; X < L.W; ++X) Out[X] = BmpPixel(B, L, Row, X);
  }
  cairo_surface_mark_dirty(S.get());
  return S;
}
}  // namespace

std::string ReportPictureFault(const std::string& Bytes) {
  if (ReportPictureKind(Bytes) != "bmp") return {};
  TBmpLayout L;
  if (BmpLayout(Bytes, L)) return {};
  if (Bytes.size() >= 54 && Le32(Bytes, 14) >= 40) {
    static const char* const Names[] = {"none", "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields"};
    uint32_t C = Le32(Bytes, 30);
    std::string Name = C < std::size(Names) ? Names[C] : "unknown";
    if (C != 0 && C != 3) return "BMP compression " + std::to_string(C) + " (" + Name + ") is not drawn";
  }
  return "BMP headers are damaged or claim a size beyond a bill's pictures";
}

TReportPicturePlace ReportPicturePlace(const TReportObject& P, double Iw, double Ih) {
  TReportPicturePlace At;
  if (P.Stretched && Iw > 0 && Ih > 0) {
    At.Sx = P.Width / Iw;
    At.Sy = P.Height / Ih;
    if (P.KeepAspectRatio) At.Sx = At.Sy = std::min(At.Sx, At.Sy);
  }
  if (P.Center || (P.Stretched && P.KeepAspectRatio)) {
    At.X = (P.Width - Iw * At.Sx) / 2;
    At.Y = (P.Height - Ih * At.Sy) / 2;
  }
  return At;
}

TSurfacePtr ReportPictureSurface(const std::string& Bytes) {
  std::string Kind = ReportPictureKind(Bytes);
  if (Kind == "png") {
    if (Bytes.size() < 24 || Bytes.compare(12, 4, "IHDR") != 0) return nullptr;
    auto Be32 = [&](size_t At) {
      return (int64_t(uint8_t(Bytes[At])) << 24) | (int64_t(uint8_t(Bytes[At + 1])) << 16) |
             (int64_t(uint8_t(Bytes[At + 2])) << 8) | int64_t(uint8_t(Bytes[At + 3]));
    };
    if (!SizeAllowed(Be32(16), Be32(20))) return nullptr;
    TPngReader R{&Bytes, 0};
    TSurfacePtr S(cairo_image_surface_create_from_png_stream(ReadPng, &R));
    if (cairo_surface_status(S.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return S;
  }
  if (Kind == "jpeg") {
    TTjHandle H(tjInitDecompress());
    if (!H) return nullptr;
    int W = 0, Hh = 0, Sub = 0, Cs = 0;
    auto* Src = reinterpret_cast<const unsigned char*>(Bytes.data());
    if (tjDecompressHeader3(H.get(), Src, static_cast<unsigned long>(Bytes.size()), &W, &Hh, &Sub, &Cs) != 0 ||
        !SizeAllowed(W, Hh))
      return nullptr;
    TSurfacePtr S(cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, Hh));
    if (cairo_surface_status(S.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(S.get());
    // cairo's RGB24 is a native-endian 32-bit word: B, G, R, X in memory here.
    if (tjDecompress2(H.get(), Src, static_cast<unsigned long>(Bytes.size()), cairo_image_surface_get_data(S.get()),
                      W, cairo_image_surface_get_stride(S.get()), Hh, TJPF_BGRX, 0) != 0)
      return nullptr;
    cairo_surface_mark_dirty(S.get());
    return S;
  }
  if (Kind == "bmp") return BmpSurface(Bytes);
  return nullptr;
}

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

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps what it parsed and matched for the life of the process and drops some
// of it on the way out; that is not ours to free. Only sanitizer builds carry this hook.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
