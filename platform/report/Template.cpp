// The template reader: the designer's XML (plain or gzip/zlib-compressed) into pages,
// bands and objects.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <pugixml.hpp>
#include <set>
#include <strings.h>

#include "platform/Log.h"
#include "platform/report/Picture.h"
#include "platform/report/Report.h"

namespace kweb {

// ---- template reader ---------------------------------------------------------------

namespace {

constexpr size_t MaxTemplateBytes = 64u << 20;  // a bill template is a few hundred KB at most

// Inflates a gzip or zlib stream; answers an error text or "".
std::string Inflate(std::string_view In, std::string& Out) {
  z_stream Z{};
  // 15 + 32: zlib or gzip header, detected.
  if (inflateInit2(&Z, 15 + 32) != Z_OK) return "cannot start decompression";
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
  Z.avail_in = static_cast<uInt>(In.size());
  char Buf[65536];
  int Rc = Z_OK;
  while (Rc != Z_STREAM_END) {
    Z.next_out = reinterpret_cast<Bytef*>(Buf);
    Z.avail_out = sizeof Buf;
    Rc = inflate(&Z, Z_NO_FLUSH);
    if (Rc != Z_OK && Rc != Z_STREAM_END) {
      std::string Msg = Z.msg ? Z.msg : "corrupt data";
      inflateEnd(&Z);
      return "compressed template is damaged: " + Msg;
    }
    Out.append(Buf, sizeof Buf - Z.avail_out);
    if (Out.size() > MaxTemplateBytes) {
      inflateEnd(&Z);
      return "compressed template is too large";
    }
    if (Rc == Z_OK && Z.avail_in == 0 && Z.avail_out != 0) {
      inflateEnd(&Z);
      return "compressed template is truncated";
    }
  }
  inflateEnd(&Z);
  return {};
}

class TTemplateReader {
 public:
  explicit TTemplateReader(std::set<std::string>& Logged) : FLogged(Logged) {}

  void Skip(const std::string& What) {
    if (FLogged.insert(What).second) LogFmt(TLogLevel::Warning, "Report template: % not supported, skipped", What);
  }

  static const char* Attr(const pugi::xml_node& N, const char* Name) {
    pugi::xml_attribute A = N.attribute(Name);
    return A ? A.value() : nullptr;
  }
  static double Num(const pugi::xml_node& N, const char* Name, double Default) {
    const char* V = Attr(N, Name);
    if (!V) return Default;
    std::string S = V;
    std::replace(S.begin(), S.end(), ',', '.');
    double D = Default;
    auto R = std::from_chars(S.data(), S.data() + S.size(), D);
    return R.ec == std::errc() ? D : Default;
  }
  static bool Bool(const pugi::xml_node& N, const char* Name, bool Default) {
    const char* V = Attr(N, Name);
    if (!V) return Default;
    if (strcasecmp(V, "True") == 0 || std::strcmp(V, "1") == 0) return true;
    if (strcasecmp(V, "False") == 0 || std::strcmp(V, "0") == 0) return false;
    return Default;
  }
  static std::string Text(const pugi::xml_node& N, const char* Name) {
    const char* V = Attr(N, Name);
    return V ? V : "";
  }

  // A colour of the designer: a number (0x00BBGGRR, system colours with the high byte
  // set) or a name. nullopt: no colour (clNone).
  static std::optional<uint32_t> Color(const char* V, std::optional<uint32_t> Default) {
    if (!V) return Default;
    static const struct {
      const char* Name;
      int64_t Value;
    } Names[] = {{"clNone", 0x1FFFFFFF}, {"clBlack", 0x000000},  {"clWhite", 0xFFFFFF}, {"clRed", 0x0000FF},
                 {"clGreen", 0x008000},  {"clBlue", 0xFF0000},   {"clGray", 0x808080},  {"clSilver", 0xC0C0C0},
                 {"clYellow", 0x00FFFF}, {"clMaroon", 0x000080}, {"clNavy", 0x800000},  {"clTransparent", 0x1FFFFFFF}};
    int64_t C = 0;
    bool Found = false;
    for (const auto& E : Names)
      if (strcasecmp(V, E.Name) == 0) {
        C = E.Value;
        Found = true;
      }
    if (!Found) {
      std::string_view S = V;
      int Base = 10;
      if (!S.empty() && S[0] == '$') {
        S.remove_prefix(1);
        Base = 16;
      }
      auto R = std::from_chars(S.data(), S.data() + S.size(), C, Base);
      if (R.ec != std::errc()) return Default;
    }
    uint32_t U = static_cast<uint32_t>(C);
    if (U == 0x1FFFFFFF) return std::nullopt;
    if (U & 0xFF000000) {  // system colours: window backgrounds white, the rest black
      uint32_t Index = U & 0xFF;
      return (Index == 5 || Index == 15) ? std::optional<uint32_t>(0xFFFFFF) : std::optional<uint32_t>(0x000000);
    }
    return ((U & 0xFF) << 16) | (U & 0xFF00) | ((U >> 16) & 0xFF);
  }

  // A set property of the designer: its number, or its member names ("[fsBold,fsItalic]");
  // Names are the lower-case members for bits 1, 2, 4, ... in turn.
  static int SetBits(const char* V, std::initializer_list<const char*> Names) {
    std::string S = V;
    if (!S.empty() && std::isdigit(static_cast<unsigned char>(S[0]))) return std::atoi(V);
    std::string L = ReportLowerUtf8(S);
    int Bits = 0, Bit = 1;
    for (const char* Name : Names) {
      if (L.find(Name) != std::string::npos) Bits |= Bit;
      Bit <<= 1;
    }
    return Bits;
  }

  static TReportFont Font(const pugi::xml_node& N, const TReportFont& Parent) {
    TReportFont F = Parent;
    if (const char* V = Attr(N, "Font.Name")) F.Name = V;
    if (Attr(N, "Font.Height")) {
      double H = Num(N, "Font.Height", -13);
      F.SizePx = H < 0 ? -H : H * 0.82;  // a positive height counts the leading too
    } else if (Attr(N, "Font.Size")) {
      F.SizePx = Num(N, "Font.Size", 10) * 96.0 / 72.0;
    }
    if (const char* V = Attr(N, "Font.Style")) {
      int Bits = SetBits(V, {"fsbold", "fsitalic", "fsunderline", "fsstrikeout"});
      F.Bold = Bits & 1;
      F.Italic = Bits & 2;
      F.Underline = Bits & 4;
      F.StrikeOut = Bits & 8;
    }
    if (const char* V = Attr(N, "Font.Color")) F.Color = Color(V, 0).value_or(0);
    return F;
  }

  static TReportLineStyle LineStyle(const char* V) {
    if (!V) return TReportLineStyle::Solid;
    std::string_view S = V;
    if (S == "fsDash") return TReportLineStyle::Dash;
    if (S == "fsDot") return TReportLineStyle::Dot;
    if (S == "fsDashDot") return TReportLineStyle::DashDot;
    if (S == "fsDashDotDot") return TReportLineStyle::DashDotDot;
    if (S == "fsDouble") return TReportLineStyle::Double;
    return TReportLineStyle::Solid;
  }

  static TReportFrame Frame(const pugi::xml_node& N) {
    TReportFrame F;
    if (const char* V = Attr(N, "Frame.Typ")) {
      int Bits = SetBits(V, {"ftleft", "ftright", "fttop", "ftbottom"});
      F.Left = Bits & 1;
      F.Right = Bits & 2;
      F.Top = Bits & 4;
      F.Bottom = Bits & 8;
    }
    F.Width = std::max(0.1, Num(N, "Frame.Width", 1));
    F.Color = Color(Attr(N, "Frame.Color"), 0).value_or(0);
    F.Style = LineStyle(Attr(N, "Frame.Style"));
    return F;
  }

  static std::optional<uint32_t> Fill(const pugi::xml_node& N) {
    if (const char* V = Attr(N, "Fill.BackColor")) return Color(V, std::nullopt);
    return Color(Attr(N, "Color"), std::nullopt);
  }

  // Picture.PropData: hexadecimal text of the picture's stream, which starts with the
  // graphic's class name (a length byte and the name) and, for bitmaps, a size.
  std::shared_ptr<const std::string> Picture(const pugi::xml_node& N, const std::string& Name) {
    std::string Hex = Text(N, "Picture.PropData");
    if (Hex.empty()) return nullptr;
    std::string Bytes;
    Bytes.reserve(Hex.size() / 2);
    int Nibble = -1;
    for (char C : Hex) {
      int V;
      if (C >= '0' && C <= '9')
        V = C - '0';
      else if (C >= 'a' && C <= 'f')
        V = C - 'a' + 10;
      else if (C >= 'A' && C <= 'F')
        V = C - 'A' + 10;
      else
        continue;
      if (Nibble < 0)
        Nibble = V;
      else {
        Bytes += static_cast<char>(Nibble * 16 + V);
        Nibble = -1;
      }
    }
    if (!Bytes.empty()) {
      unsigned Len = static_cast<unsigned char>(Bytes[0]);
      if (Len > 0 && Len < 64 && Bytes.size() > Len && Bytes[1] == 'T') {
        std::string Class = Bytes.substr(1, Len);
        Bytes.erase(0, Len + 1);
        if (Class == "TBitmap" && Bytes.size() >= 4) Bytes.erase(0, 4);
      }
    }
    if (ReportPictureKind(Bytes).empty()) {
      Skip("picture format of \"" + Name + "\" (only PNG, JPEG and BMP are drawn)");
      return nullptr;
    }
    if (std::string Fault = ReportPictureFault(Bytes); !Fault.empty() && FLogged.insert(Name + Fault).second)
      LogFmt(TLogLevel::Warning, "Report template: picture \"%\" is not drawn: %", Name, Fault);
    return std::make_shared<const std::string>(std::move(Bytes));
  }

  // The dataset column an object shows, between Open and Close as an expression names it
  // (Open DataSet."Field" Close); "" when the object names no column.
  static std::string DataColumn(const pugi::xml_node& N, const char* Open, const char* Close) {
    std::string DataField = Text(N, "DataField"), DataSetName = Text(N, "DataSetName");
    if (DataField.empty() || DataSetName.empty()) return {};
    return Open + DataSetName + ".\"" + DataField + "\"" + Close;
  }

  // A memo's text: the first of the text attributes present, else the dataset column it
  // shows; line breaks arrive as CR LF from the designer.
  static std::string MemoText(const pugi::xml_node& N) {
    std::string Raw;
    for (const char* A : {"Memo.UTF8W", "Memo.UTF8", "Text", "Memo.Text", "Memo"}) {
      if (const char* V = Attr(N, A)) {
        Raw = V;
        break;
      }
    }
    if (Raw.empty()) Raw = DataColumn(N, "[", "]");
    std::string T;
    for (size_t I = 0; I < Raw.size(); ++I) {
      if (Raw[I] == '\r') {
        if (I + 1 < Raw.size() && Raw[I + 1] == '\n') continue;
        T += '\n';
      } else {
        T += Raw[I];
      }
    }
    return T;
  }

  static TReportDisplayFormat DisplayFormat(const pugi::xml_node& N) {
    TReportDisplayFormat F;
    std::string DK = Text(N, "DisplayFormat.Kind");
    F.Kind = DK == "fkNumeric"    ? TReportDisplayFormat::TKind::Numeric
             : DK == "fkDateTime" ? TReportDisplayFormat::TKind::DateTime
             : DK == "fkBoolean"  ? TReportDisplayFormat::TKind::Boolean
                                  : TReportDisplayFormat::TKind::Text;
    F.FormatStr = Text(N, "DisplayFormat.FormatStr");
    if (const char* V = Attr(N, "DisplayFormat.DecimalSeparator")) F.DecimalSeparator = V;
    if (const char* V = Attr(N, "DisplayFormat.ThousandSeparator")) F.ThousandSeparator = V;
    return F;
  }

  // Where the memo's text goes: alignment, wrapping, gaps and line spacing.
  static void MemoLayout(const pugi::xml_node& N, TReportObject& O) {
    std::string HA = Text(N, "HAlign"), VA = Text(N, "VAlign");
    O.HAlign = HA == "haRight"    ? TReportHAlign::Right
               : HA == "haCenter" ? TReportHAlign::Center
               : HA == "haBlock"  ? TReportHAlign::Block
                                  : TReportHAlign::Left;
    O.VAlign = VA == "vaBottom"   ? TReportVAlign::Bottom
               : VA == "vaCenter" ? TReportVAlign::Center
                                  : TReportVAlign::Top;
    O.WordWrap = Bool(N, "WordWrap", true);
    O.GapX = Num(N, "GapX", 2);
    O.GapY = Num(N, "GapY", 1);
    O.LineSpacing = Num(N, "LineSpacing", 2);
  }

  // How the memo's "[...]" parts are found and shown.
  static void MemoExpressions(const pugi::xml_node& N, TReportObject& O) {
    O.AllowExpressions = Bool(N, "AllowExpressions", true);
    O.HideZeros = Bool(N, "HideZeros", false);
    std::string Delims = Text(N, "ExpressionDelimiters");
    if (!Delims.empty()) {
      size_t C = Delims.find(',');
      if (C != std::string::npos && C > 0 && C + 1 < Delims.size()) {
        O.ExprOpen = Delims.substr(0, C);
        O.ExprClose = Delims.substr(C + 1);
      }
    }
    O.DisplayFormat = DisplayFormat(N);
  }

  void Memo(const pugi::xml_node& N, const TReportFont& ParentFont, TReportObject& O) {
    O.Kind = TReportObject::TKind::Memo;
    O.Text = MemoText(N);
    O.Font = Font(N, ParentFont);
    MemoLayout(N, O);
    MemoExpressions(N, O);
    std::string SM = Text(N, "StretchMode");
    O.Stretch = SM == "smActualHeight" ? TReportStretch::ActualHeight
                : SM == "smMaxHeight"  ? TReportStretch::MaxHeight
                                       : TReportStretch::None;
    O.Shift = Text(N, "ShiftMode") != "smDontShift";
    O.Frame = Frame(N);
    O.Fill = Fill(N);
    if (Attr(N, "Rotation") && Num(N, "Rotation", 0) != 0) Skip("rotated text (\"" + O.Name + "\" is drawn level)");
  }

  void Line(const pugi::xml_node& N, const TReportFont&, TReportObject& O) {
    O.Kind = TReportObject::TKind::Line;
    O.Frame = Frame(N);
    O.Diagonal = Bool(N, "Diagonal", false);
  }

  void Shape(const pugi::xml_node& N, const TReportFont&, TReportObject& O) {
    O.Kind = TReportObject::TKind::Shape;
    O.Frame = Frame(N);
    O.Fill = Fill(N);
    O.Curve = Num(N, "Curve", 2);
    std::string S = Text(N, "Shape");
    O.Shape = S == "skRoundRectangle" ? TReportShapeKind::RoundRectangle
              : S == "skEllipse"      ? TReportShapeKind::Ellipse
              : S == "skTriangle"     ? TReportShapeKind::Triangle
              : S == "skDiamond"      ? TReportShapeKind::Diamond
              : S == "skDiagonal1"    ? TReportShapeKind::Diagonal1
              : S == "skDiagonal2"    ? TReportShapeKind::Diagonal2
                                      : TReportShapeKind::Rectangle;
  }

  void PictureView(const pugi::xml_node& N, const TReportFont&, TReportObject& O) {
    O.Kind = TReportObject::TKind::Picture;
    O.Frame = Frame(N);
    O.Fill = Fill(N);
    O.Stretched = Bool(N, "Stretched", true);
    O.KeepAspectRatio = Bool(N, "KeepAspectRatio", true);
    O.Center = Bool(N, "Center", false);
    O.Picture = Picture(N, O.Name);
  }

  // The designer's 1D and 2D barcode views: the data comes from Expression, else from
  // Text (with its "[...]" expanded), else from a dataset column.
  void Barcode(const pugi::xml_node& N, const TReportFont& ParentFont, TReportObject& O) {
    O.Kind = TReportObject::TKind::Barcode;
    O.BarType = Text(N, "BarType");
    if (O.BarType.empty()) O.BarType = std::string_view(N.name()) == "TfrxBarcode2DView" ? "bcCodeQR" : "bcCode39";
    O.Expression = Text(N, "Expression");
    O.Text = Text(N, "Text");
    if (O.Expression.empty()) O.Expression = DataColumn(N, "<", ">");
    O.ShowText = Bool(N, "ShowText", true);
    O.CalcCheckSum = Bool(N, "CalcCheckSum", false);
    O.Rotation = static_cast<int>(Num(N, "Rotation", 0));
    O.Font = Font(N, ParentFont);
    O.Frame = Frame(N);
    O.Fill = Fill(N);
  }

  // The reader of each object kind by its element name.
  using TObjectReader = void (TTemplateReader::*)(const pugi::xml_node&, const TReportFont&, TReportObject&);
  static TObjectReader ObjectReader(std::string_view Type) {
    static const struct {
      const char* Name;
      TObjectReader Read;
    } Readers[] = {
        {"TfrxMemoView", &TTemplateReader::Memo},          {"TfrxSysMemoView", &TTemplateReader::Memo},
        {"TfrxLineView", &TTemplateReader::Line},          {"TfrxShapeView", &TTemplateReader::Shape},
        {"TfrxPictureView", &TTemplateReader::PictureView}, {"TfrxBarCodeView", &TTemplateReader::Barcode},
        {"TfrxBarcode2DView", &TTemplateReader::Barcode}};
    for (const auto& R : Readers)
      if (Type == R.Name) return R.Read;
    return nullptr;
  }

  std::optional<TReportObject> Object(const pugi::xml_node& N, const TReportFont& ParentFont) {
    std::string Type = N.name();
    TReportObject O;
    O.Name = Text(N, "Name");
    O.Left = Num(N, "Left", 0);
    O.Top = Num(N, "Top", 0);
    O.Width = Num(N, "Width", 0);
    O.Height = Num(N, "Height", 0);
    if (!Bool(N, "Visible", true)) return std::nullopt;
    TObjectReader Read = ObjectReader(Type);
    if (!Read) {
      Skip("object " + Type + " (\"" + O.Name + "\")");
      return std::nullopt;
    }
    (this->*Read)(N, ParentFont, O);
    for (pugi::xml_node C : N.children())
      if (C.type() == pugi::node_element) Skip(std::string("part ") + C.name() + " of " + Type);
    return O;
  }

  static bool BandKind(std::string_view Type, TReportBand::TKind& Kind) {
    static const struct {
      const char* Name;
      TReportBand::TKind Kind;
    } Kinds[] = {
        {"TfrxReportTitle", TReportBand::TKind::ReportTitle},     {"TfrxPageHeader", TReportBand::TKind::PageHeader},
        {"TfrxColumnHeader", TReportBand::TKind::ColumnHeader},   {"TfrxHeader", TReportBand::TKind::Header},
        {"TfrxMasterData", TReportBand::TKind::MasterData},       {"TfrxFooter", TReportBand::TKind::Footer},
        {"TfrxReportSummary", TReportBand::TKind::ReportSummary}, {"TfrxPageFooter", TReportBand::TKind::PageFooter},
        {"TfrxGroupHeader", TReportBand::TKind::GroupHeader},     {"TfrxGroupFooter", TReportBand::TKind::GroupFooter},
        {"TfrxChild", TReportBand::TKind::Child}};
    for (const auto& K : Kinds)
      if (Type == K.Name) {
        Kind = K.Kind;
        return true;
      }
    return false;
  }

  // Place, size and the switches every band kind has.
  static void BandCommon(const pugi::xml_node& N, TReportBand& B) {
    B.Left = Num(N, "Left", 0);
    B.Top = Num(N, "Top", 0);
    B.Width = Num(N, "Width", 0);
    B.Height = Num(N, "Height", 0);
    B.Stretched = Bool(N, "Stretched", false);
    B.Visible = Bool(N, "Visible", true);
    B.AllowSplit = Bool(N, "AllowSplit", false);
    B.StartNewPage = Bool(N, "StartNewPage", false);
    B.Child = Text(N, "Child");
  }

  // The properties only some kinds of band have.
  static void BandOfKind(const pugi::xml_node& N, TReportBand& B) {
    using K = TReportBand::TKind;
    switch (B.Kind) {
      case K::PageHeader:
      case K::PageFooter:
        B.PrintOnFirstPage = Bool(N, "PrintOnFirstPage", true);
        B.PrintOnLastPage = Bool(N, "PrintOnLastPage", true);
        break;
      case K::GroupHeader:
        B.Condition = Text(N, "Condition");
        B.KeepTogether = Bool(N, "KeepTogether", false);
        B.ReprintOnNewPage = Bool(N, "ReprintOnNewPage", false);
        break;
      case K::Header:
        B.ReprintOnNewPage = Bool(N, "ReprintOnNewPage", false);
        break;
      case K::MasterData:
        B.DataSet = Text(N, "DataSet");
        B.DataSetName = Text(N, "DataSetName");
        // Clamped before the cast; the layout refuses counts above its own bound.
        B.RowCount = static_cast<int64_t>(std::clamp(Num(N, "RowCount", 0), 0.0, 1e15));
        B.Filter = Text(N, "Filter");
        break;
      case K::ReportSummary:
        B.PrintAtBottom = Bool(N, "PrintAtBottom", false);
        break;
      default:
        break;
    }
  }

  // How a memo of a band treats a text repeated from the row above.
  static TReportDuplicates Duplicates(const pugi::xml_node& N) {
    std::string D = Text(N, "Duplicates");
    if (D == "dmHide") return TReportDuplicates::Hide;
    if (D == "dmClear") return TReportDuplicates::Clear;
    if (D == "dmMerge") return TReportDuplicates::Merge;
    return TReportDuplicates::Show;
  }

  std::optional<TReportBand> Band(const pugi::xml_node& N, const TReportFont& PageFont) {
    std::string Type = N.name();
    TReportBand B;
    B.Name = Text(N, "Name");
    if (!BandKind(Type, B.Kind)) {
      Skip((Type.rfind("Tfrx", 0) == 0 && Type.find("View") == std::string::npos ? "band " : "object outside a band ") +
           Type + " (\"" + B.Name + "\")");
      return std::nullopt;
    }
    BandCommon(N, B);
    BandOfKind(N, B);
    TReportFont BandFont = Font(N, PageFont);
    for (pugi::xml_node C : N.children()) {
      if (C.type() != pugi::node_element) continue;
      if (auto O = Object(C, BandFont)) {
        if (O->Kind == TReportObject::TKind::Memo) O->Duplicates = Duplicates(C);
        B.Objects.push_back(std::move(*O));
      }
    }
    return B;
  }

  TReportPage Page(const pugi::xml_node& N) {
    TReportPage P;
    P.Name = Text(N, "Name");
    P.Visible = Bool(N, "Visible", true);
    P.PaperWidth = Num(N, "PaperWidth", 210);
    P.PaperHeight = Num(N, "PaperHeight", 297);
    P.LeftMargin = Num(N, "LeftMargin", 10);
    P.RightMargin = Num(N, "RightMargin", 10);
    P.TopMargin = Num(N, "TopMargin", 10);
    P.BottomMargin = Num(N, "BottomMargin", 10);
    P.EndlessHeight = Bool(N, "EndlessHeight", false);
    P.TitleBeforeHeader = Bool(N, "TitleBeforeHeader", true);
    TReportFont PageFont = Font(N, TReportFont{});
    for (pugi::xml_node C : N.children()) {
      if (C.type() != pugi::node_element) continue;
      if (auto B = Band(C, PageFont)) P.Bands.push_back(std::move(*B));
    }
    return P;
  }

 private:
  std::set<std::string>& FLogged;
};

// Templates may carry event handlers in the designer's script language; this engine does
// not run scripts, so one line per template names them (a provider sees why a memo that
// a script fills stays empty).
void LogScripts(const pugi::xml_node& Root, const std::string& ReportName) {
  std::vector<std::string> Handlers;
  size_t Count = 0;
  auto Visit = [&](const pugi::xml_node& N) {
    for (pugi::xml_attribute A : N.attributes()) {
      std::string_view Key = A.name();
      if (Key.size() > 2 && Key.substr(0, 2) == "On" && std::isupper(static_cast<unsigned char>(Key[2])) &&
          A.value()[0] != '\0') {
        if (++Count <= 20) {
          std::string Owner = N.attribute("Name").value();
          Handlers.push_back((Owner.empty() ? std::string(N.name()) : Owner) + "." + std::string(Key) + "=" + A.value());
        }
      }
    }
  };
  std::vector<pugi::xml_node> Stack{Root};
  while (!Stack.empty()) {
    pugi::xml_node N = Stack.back();
    Stack.pop_back();
    Visit(N);
    size_t At = Stack.size();
    for (pugi::xml_node C : N.children())
      if (C.type() == pugi::node_element) Stack.insert(Stack.begin() + static_cast<std::ptrdiff_t>(At), C);
  }
  std::string Main;
  for (const char* Attr : {"ScriptText.Text", "ScriptText"}) {
    if (const char* V = TTemplateReader::Attr(Root, Attr)) {
      std::string Words;
      for (const char* C = V; *C; ++C)
        if (!std::isspace(static_cast<unsigned char>(*C))) Words += static_cast<char>(std::tolower(static_cast<unsigned char>(*C)));
      if (!Words.empty() && Words != "beginend.") Main = "a main block";
      break;
    }
  }
  if (Handlers.empty() && Main.empty()) return;
  std::string List;
  for (const auto& H : Handlers) List += (List.empty() ? "" : ", ") + H;
  if (Count > Handlers.size()) List += " and " + std::to_string(Count - Handlers.size()) + " more";
  if (!Main.empty()) List += (List.empty() ? "" : "; ") + Main;
  LogFmt(TLogLevel::Warning, "Report template \"%\": scripts are not run (%)", ReportName, List);
}

}  // namespace

std::string TReport::LoadFromBytes(std::string_view Bytes) {
  Clear();
  if (Bytes.empty()) return "Report template is empty";
  std::string Inflated;
  if (Bytes.size() >= 2 &&
      ((static_cast<unsigned char>(Bytes[0]) == 0x1F && static_cast<unsigned char>(Bytes[1]) == 0x8B) ||
       (static_cast<unsigned char>(Bytes[0]) == 0x78 &&
        (static_cast<unsigned char>(Bytes[0]) * 256 + static_cast<unsigned char>(Bytes[1])) % 31 == 0))) {
    std::string Err = Inflate(Bytes, Inflated);
    if (!Err.empty()) return "Report template cannot be read: " + Err;
    Bytes = Inflated;
  }
  if (Bytes.size() > MaxTemplateBytes) return "Report template cannot be read: it is too large";

  pugi::xml_document Doc;
  pugi::xml_parse_result R = Doc.load_buffer(Bytes.data(), Bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!R) {
    return "Report template cannot be read: " + std::string(R.description()) + " at offset " + std::to_string(R.offset);
  }
  pugi::xml_node Root = Doc.document_element();
  if (std::string_view(Root.name()) != "TfrxReport")
    return "Report template cannot be read: the document is not a report (its root is <" + std::string(Root.name()) +
           ">)";

  std::set<std::string> Logged;
  TTemplateReader Reader(Logged);
  FName = TTemplateReader::Text(Root, "ReportOptions.Name");
  LogScripts(Root, FName);
  bool HaveDataPage = false;
  for (pugi::xml_node C : Root.children()) {
    if (C.type() != pugi::node_element) continue;
    std::string_view Type = C.name();
    if (Type == "TfrxDataPage") {
      TReportPage P;
      P.Name = TTemplateReader::Text(C, "Name");
      P.DataPage = true;
      // The data definitions always count as the first page.
      FPages.insert(HaveDataPage ? FPages.end() : FPages.begin(), std::move(P));
      HaveDataPage = true;
    } else if (Type == "TfrxReportPage") {
      FPages.push_back(Reader.Page(C));
    } else if (Type == "Variables") {
      for (pugi::xml_node V : C.children("item")) {
        std::string Name = TTemplateReader::Text(V, "Name");
        if (Name.empty() || Name[0] == ' ') continue;  // a leading blank marks a category
        FTemplateVariables[Name] = TTemplateReader::Text(V, "Value");
      }
    } else if (Type == "Datasets" || Type == "Style" || Type == "Styles" || Type == "TfrxStyles") {
      // Dataset links name the caller's datasets, which are matched by name anyway.
    } else {
      Reader.Skip("report part " + std::string(Type));
    }
  }
  if (!HaveDataPage) {
    TReportPage P;
    P.Name = "Data";
    P.DataPage = true;
    FPages.insert(FPages.begin(), std::move(P));
  }
  return {};
}

}  // namespace kweb
