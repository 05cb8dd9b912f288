#include "platform/report/Barcode.h"

#include <pango/pangocairo.h>
#include <strings.h>
#include <zint.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/report/Render.h"

namespace kweb {

namespace {

struct TZintDeleter {
  void operator()(zint_symbol* S) const { ZBarcode_Delete(S); }
};
using TZintPtr = std::unique_ptr<zint_symbol, TZintDeleter>;

// The largest data a code of a bill carries (a QR code holds at most ~3 KB).
constexpr size_t MaxBarcodeData = 4096;

struct TBarType {
  const char* Name;
  int Symbology;
  bool TwoD;
};

const TBarType BarTypes[] = {
    {"bcCodeEAN13", BARCODE_EANX, false},
    {"bcCodeEAN8", BARCODE_EANX, false},
    {"bcCodeUPC_A", BARCODE_UPCA, false},
    {"bcCodeUPC_E0", BARCODE_UPCE, false},
    {"bcCodeUPC_E1", BARCODE_UPCE, false},
    {"bcCodeUPC_Supp2", BARCODE_EANX, false},
    {"bcCodeUPC_Supp5", BARCODE_EANX, false},
    {"bcCode128", BARCODE_CODE128, false},
    {"bcCode128A", BARCODE_CODE128, false},
    {"bcCode128B", BARCODE_CODE128B, false},
    {"bcCode128C", BARCODE_CODE128, false},
    {"bcCodeEAN128", BARCODE_GS1_128, false},
    {"bcCodeEAN128A", BARCODE_GS1_128, false},
    {"bcCodeEAN128B", BARCODE_GS1_128, false},
    {"bcCodeEAN128C", BARCODE_GS1_128, false},
    {"bcCode39", BARCODE_CODE39, false},
    {"bcCode39Extended", BARCODE_EXCODE39, false},
    {"bcCode93", BARCODE_CODE93, false},
    {"bcCode93Extended", BARCODE_CODE93, false},
    {"bcCode_2_5_interleaved", BARCODE_C25INTER, false},
    {"bcCode_2_5_industrial", BARCODE_C25IND, false},
    {"bcCode_2_5_matrix", BARCODE_C25STANDARD, false},
    {"bcCodeITF14", BARCODE_ITF14, false},
    {"bcCodeCodabar", BARCODE_CODABAR, false},
    {"bcCodeMSI", BARCODE_MSI_PLESSEY, false},
    {"bcCodePostNet", BARCODE_POSTNET, false},
    {"bcCodeQR", BARCODE_QRCODE, true},
    {"bcCodeDataMatrix", BARCODE_DATAMATRIX, true},
    {"bcCodePDF417", BARCODE_PDF417, true},
    {"bcCodeAztec", BARCODE_AZTEC, true},
    {"bcCodeMaxiCode", BARCODE_MAXICODE, true},
};

const TBarType* FindType(const std::string& Name) {
  for (const auto& T : BarTypes)
    if (strcasecmp(T.Name, Name.c_str()) == 0) return &T;
  return nullptr;
}

}  // namespace

std::string ReportBarcodeEncode(const TReportObject& Code, TBarcodeSymbol& Out) {
  Out = {};
  const TBarType* Type = FindType(Code.BarType);
  if (!Type) return "barcode type \"" + Code.BarType + "\" is not known";
  if (Code.Text.empty()) return "no data to encode";
  if (Code.Text.size() > MaxBarcodeData) return "data is too long for a barcode";
  TZintPtr S(ZBarcode_Create());
  if (!S) return "out of memory";
  S->symbology = Type->Symbology;
  S->scale = 0.5f;  // vector units of one module
  S->input_mode = UNICODE_MODE;
  S->show_hrt = Code.ShowText && !Type->TwoD ? 1 : 0;
  if (Type->Symbology == BARCODE_GS1_128) S->input_mode = GS1_MODE | (Code.Text[0] == '(' ? GS1PARENS_MODE : 0);
  if (Code.CalcCheckSum &&
      (Type->Symbology == BARCODE_CODE39 || Type->Symbology == BARCODE_EXCODE39 ||
       Type->Symbology == BARCODE_C25INTER || Type->Symbology == BARCODE_C25IND ||
       Type->Symbology == BARCODE_C25STANDARD || Type->Symbology == BARCODE_CODABAR ||
       Type->Symbology == BARCODE_MSI_PLESSEY))
    S->option_2 = 1;
  int Rc = ZBarcode_Encode(S.get(), reinterpret_cast<const unsigned char*>(Code.Text.data()),
                           static_cast<int>(Code.Text.size()));
  if (Rc >= ZINT_ERROR) return S->errtxt[0] ? S->errtxt : "the data cannot be encoded";
  // The code is laid out level, digits included, and turned when it is drawn.
  Out.Rotation = ((Code.Rotation % 360) + 360) % 360;
  if (Out.Rotation % 90 != 0) Out.Rotation = 0;
  Rc = ZBarcode_Buffer_Vector(S.get(), 0);
  if (Rc >= ZINT_ERROR || !S->vector) return S->errtxt[0] ? S->errtxt : "the code cannot be laid out";
  Out.TwoD = Type->TwoD;
  Out.Width = S->vector->width;
  Out.Height = S->vector->height;
  for (const zint_vector_rect* R = S->vector->rectangles; R; R = R->next)
    if (R->colour < 8)  // 8 is white: the ground is ours to paint
      Out.Bars.push_back({R->x, R->y, R->width, R->height});
  for (const zint_vector_string* T = S->vector->strings; T; T = T->next)
    Out.Labels.push_back({T->x, T->y, T->fsize, T->halign, reinterpret_cast<const char*>(T->text)});
  if (Out.Width <= 0 || Out.Height <= 0 || Out.Bars.empty()) return "the code cannot be laid out";
  return {};
}

namespace {

// Where the symbol's units go in the box: X = X0 + x * Sx; bars above the text line
// scale by Sy, the text and anything below that line by St.
struct TPlacement {
  double X0 = 0, Y0 = 0, Sx = 1, Sy = 1, St = 1, TextLine = 0;
  double Y(double V) const { return V <= TextLine ? Y0 + V * Sy : Y0 + TextLine * Sy + (V - TextLine) * St; }
};

TPlacement Place(const TBarcodeSymbol& B, double L, double T, double W, double H) {
  TPlacement P;
  if (B.TwoD || B.Labels.empty()) {
    if (B.TwoD) {
      P.Sx = P.Sy = P.St = std::min(W / B.Width, H / B.Height);
      P.X0 = L + (W - B.Width * P.Sx) / 2;
      P.Y0 = T + (H - B.Height * P.Sy) / 2;
    } else {
      P.Sx = W / B.Width;
      P.Sy = P.St = H / B.Height;
      P.X0 = L;
      P.Y0 = T;
    }
    P.TextLine = B.Height;
    return P;
  }
  // 1D with digits: bars fill the width; the digits keep their proportion to the module
  // but take at most two fifths of the height.
  double Line = B.Height;
  for (const auto& R : B.Bars) Line = std::min(Line, R.Y + R.H);
  double Below = std::max(1e-6, B.Height - Line);
  P.Sx = W / B.Width;
  P.St = std::min(P.Sx, H * 0.4 / Below);
  P.TextLine = Line;
  P.Sy = std::max(1e-6, (H - Below * P.St) / Line);
  P.X0 = L;
  P.Y0 = T;
  return P;
}

void DrawLabels(cairo_t* Cr, const TReportObject& Code, const TBarcodeSymbol& B, const TPlacement& P) {
  if (B.Labels.empty()) return;
  TGObjectPtr<PangoContext> Ctx(pango_cairo_create_context(Cr));
  for (const auto& Lb : B.Labels) {
    TGObjectPtr<PangoLayout> Layout(pango_layout_new(Ctx.get()));
    PangoLayout* L = Layout.get();
    PangoFontDescription* Fd = pango_font_description_new();
    pango_font_description_set_family(Fd, ReportFontFamily(Code.Font.Name).c_str());
    pango_font_description_set_absolute_size(Fd, std::max(1.0, Lb.Size * P.St) * PANGO_SCALE);
    pango_layout_set_font_description(L, Fd);
    pango_font_description_free(Fd);
    pango_layout_set_text(L, Lb.Text.data(), static_cast<int>(Lb.Text.size()));
    PangoRectangle Ink, Logical;
    pango_layout_get_pixel_extents(L, &Ink, &Logical);
    double X = P.X0 + Lb.X * P.Sx;
    if (Lb.HAlign == 0)
      X -= Logical.width / 2.0;
    else if (Lb.HAlign == 2)
      X -= Logical.width;
    double Baseline = pango_layout_get_baseline(L) / static_cast<double>(PANGO_SCALE);
    cairo_move_to(Cr, X, P.Y(Lb.Y) - Baseline);
    pango_cairo_show_layout(Cr, L);
  }
}

}  // namespace

namespace {

// Turns the drawing space so that a code laid out level in a box of W x H (W along its
// bars' row) fills the box at (L, T) of the given size turned by Rotation clockwise;
// answers the level box's size. Quarter turns keep whole units whole when L and T are.
void TurnInto(cairo_t* Cr, int Rotation, double L, double T, double Width, double Height, double& W, double& H) {
  const bool Across = Rotation == 90 || Rotation == 270;
  W = Across ? Height : Width;
  H = Across ? Width : Height;
  cairo_matrix_t M;
  switch (Rotation) {
    case 90:
      cairo_matrix_init(&M, 0, 1, -1, 0, L + Width, T);
      break;
    case 180:
      cairo_matrix_init(&M, -1, 0, 0, -1, L + Width, T + Height);
      break;
    case 270:
      cairo_matrix_init(&M, 0, -1, 1, 0, L, T + Height);
      break;
    default:
      cairo_matrix_init(&M, 1, 0, 0, 1, L, T);
      break;
  }
  cairo_transform(Cr, &M);
}

}  // namespace

void ReportDrawBarcode(cairo_t* Cr, const TReportObject& Code) {
  TBarcodeSymbol B;
  if (!ReportBarcodeEncode(Code, B).empty()) return;
  cairo_save(Cr);
  cairo_rectangle(Cr, Code.Left, Code.Top, Code.Width, Code.Height);
  cairo_clip(Cr);
  cairo_set_source_rgb(Cr, 0, 0, 0);
  double W = 0, H = 0;
  bool Raster = cairo_surface_get_type(cairo_get_target(Cr)) == CAIRO_SURFACE_TYPE_IMAGE;
  if (!Raster) {
    TurnInto(Cr, B.Rotation, Code.Left, Code.Top, Code.Width, Code.Height, W, H);
    TPlacement P = Place(B, 0, 0, W, H);
    for (const auto& R : B.Bars) {
      double Y1 = P.Y(R.Y), Y2 = P.Y(R.Y + R.H);
      cairo_rectangle(Cr, P.X0 + R.X * P.Sx, Y1, R.W * P.Sx, Y2 - Y1);
    }
    cairo_fill(Cr);
    DrawLabels(Cr, Code, B, P);
    cairo_restore(Cr);
    return;
  }
  // On pixels a module is a whole number of device pixels and edges fall on pixel
  // borders: a module of 1.4 pixels smeared over two would not scan.
  double Lx = Code.Left, Ty = Code.Top, Rx = Code.Left + Code.Width, By = Code.Top + Code.Height;
  cairo_user_to_device(Cr, &Lx, &Ty);
  cairo_user_to_device(Cr, &Rx, &By);
  Lx = std::round(Lx);
  Ty = std::round(Ty);
  double Wd = std::round(Rx) - Lx, Hd = std::round(By) - Ty;
  cairo_identity_matrix(Cr);
  TurnInto(Cr, B.Rotation, Lx, Ty, Wd, Hd, W, H);
  TPlacement P = Place(B, 0, 0, W, H);
  double Module = std::floor(B.TwoD ? std::min(W / B.Width, H / B.Height) : W / B.Width);
  if (Module >= 1) {
    double Ratio = Module / P.Sx;
    P.Sx = Module;
    if (B.TwoD) {
      P.Sy = P.St = Module;
      P.Y0 = std::round((H - B.Height * Module) / 2);
    } else {
      P.St *= std::min(1.0, Ratio);
    }
    P.X0 = std::round((W - B.Width * Module) / 2);
  }
  cairo_set_antialias(Cr, CAIRO_ANTIALIAS_NONE);
  for (const auto& R : B.Bars) {
    double X1 = std::round(P.X0 + R.X * P.Sx), X2 = std::round(P.X0 + (R.X + R.W) * P.Sx);
    double Y1 = std::round(P.Y(R.Y)), Y2 = std::round(P.Y(R.Y + R.H));
    cairo_rectangle(Cr, X1, Y1, X2 - X1, Y2 - Y1);
  }
  cairo_fill(Cr);
  cairo_set_antialias(Cr, CAIRO_ANTIALIAS_DEFAULT);
  DrawLabels(Cr, Code, B, P);
  cairo_restore(Cr);
}

}  // namespace kweb
