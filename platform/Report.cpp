#include "platform/Report.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <set>

#include "platform/Log.h"
#include "platform/ReportBarcode.h"
#include "platform/ReportExpr.h"
#include "platform/ReportRender.h"

namespace kweb {

// ---- values ------------------------------------------------------------------------

TReportValue TReportValue::FromBool(bool V) {
  TReportValue R;
  R.Kind = TKind::Bool;
  R.I = V ? 1 : 0;
  return R;
}
TReportValue TReportValue::FromInt(int64_t V) {
  TReportValue R;
  R.Kind = TKind::Int;
  R.I = V;
  return R;
}
TReportValue TReportValue::FromFloat(double V) {
  TReportValue R;
  R.Kind = TKind::Float;
  R.F = V;
  return R;
}
TReportValue TReportValue::FromText(std::string V) {
  TReportValue R;
  R.Kind = TKind::Text;
  R.S = std::move(V);
  return R;
}
TReportValue TReportValue::FromDateTime(TDateTime V) {
  TReportValue R;
  R.Kind = TKind::DateTime;
  R.F = V;
  return R;
}
TReportValue TReportValue::FromBytes(std::string V) {
  TReportValue R;
  R.Kind = TKind::Bytes;
  R.S = std::move(V);
  return R;
}

double TReportValue::AsFloat() const {
  switch (Kind) {
    case TKind::Bool:
    case TKind::Int:
      return static_cast<double>(I);
    case TKind::Float:
    case TKind::DateTime:
      return F;
    case TKind::Text: {
      std::string T = S;
      std::replace(T.begin(), T.end(), ',', '.');
      size_t B = T.find_first_not_of(' ');
      if (B == std::string::npos) return 0;
      double D = 0;
      auto R = std::from_chars(T.data() + B, T.data() + T.size(), D);
      return R.ec == std::errc() ? D : 0;
    }
    default:
      return 0;
  }
}

std::string TReportValue::AsText() const {
  switch (Kind) {
    case TKind::Null:
    case TKind::Bytes:
      return {};
    case TKind::Bool:
      return I ? "True" : "False";
    case TKind::Int:
      return std::to_string(I);
    case TKind::Float: {
      char Buf[64];
      std::snprintf(Buf, sizeof Buf, "%.15g", F);
      return Buf;
    }
    case TKind::Text:
      return S;
    case TKind::DateTime:
      return ReportFormatValue(*this, TReportDisplayFormat{});
  }
  return {};
}

std::string ReportLowerUtf8(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    unsigned char C = static_cast<unsigned char>(S[I]);
    if (C < 0x80) {
      R += static_cast<char>(std::tolower(C));
      continue;
    }
    if ((C & 0xE0) == 0xC0 && I + 1 < S.size()) {
      unsigned Cp = ((C & 0x1F) << 6) | (static_cast<unsigned char>(S[I + 1]) & 0x3F);
      if (Cp >= 0x410 && Cp <= 0x42F)
        Cp += 0x20;  // А-Я
      else if (Cp >= 0x400 && Cp <= 0x40F)
        Cp += 0x50;  // Ѐ-Џ, Ё
      else if (Cp >= 0xC0 && Cp <= 0xDE && Cp != 0xD7)
        Cp += 0x20;  // Latin-1
      R += static_cast<char>(0xC0 | (Cp >> 6));
      R += static_cast<char>(0x80 | (Cp & 0x3F));
      ++I;
      continue;
    }
    R += static_cast<char>(C);
  }
  return R;
}

namespace {
bool SameName(std::string_view A, std::string_view B) { return ReportLowerUtf8(A) == ReportLowerUtf8(B); }
}  // namespace

// ---- datasets ----------------------------------------------------------------------

TReportDataset::TReportDataset(std::string UserName, std::string ComponentName)
    : FUserName(std::move(UserName)), FComponentName(std::move(ComponentName)) {}

void TReportDataset::SetAlias(const std::string& FieldName, const std::string& Alias) {
  FAliases[ReportLowerUtf8(FieldName)] = Alias;
  for (auto& F : FFields)
    if (SameName(F.Name, FieldName)) F.Alias = Alias;
}

void TReportDataset::SetFields(const std::vector<std::string>& FieldNames) {
  FFields.clear();
  FRows.clear();
  for (const auto& N : FieldNames) {
    auto A = FAliases.find(ReportLowerUtf8(N));
    FFields.push_back({N, A == FAliases.end() ? std::string() : A->second});
  }
}

void TReportDataset::AddRow(std::vector<TReportValue> Row) {
  Row.resize(FFields.size());
  FRows.push_back(std::move(Row));
}

const TReportValue& TReportDataset::Value(size_t Row, size_t Field) const {
  static const TReportValue Null;
  if (Row >= FRows.size() || Field >= FRows[Row].size()) return Null;
  return FRows[Row][Field];
}

int TReportDataset::FieldIndex(std::string_view AliasOrName) const {
  for (size_t I = 0; I < FFields.size(); ++I)
    if (!FFields[I].Alias.empty() && SameName(FFields[I].Alias, AliasOrName)) return static_cast<int>(I);
  for (size_t I = 0; I < FFields.size(); ++I)
    if (SameName(FFields[I].Name, AliasOrName)) return static_cast<int>(I);
  return -1;
}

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
      std::string S = V;
      int Bits = 0;
      if (!S.empty() && std::isdigit(static_cast<unsigned char>(S[0])))
        Bits = std::atoi(V);
      else {
        std::string L = ReportLowerUtf8(S);
        Bits = (L.find("fsbold") != std::string::npos ? 1 : 0) | (L.find("fsitalic") != std::string::npos ? 2 : 0) |
               (L.find("fsunderline") != std::string::npos ? 4 : 0) |
               (L.find("fsstrikeout") != std::string::npos ? 8 : 0);
      }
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
      std::string S = V;
      int Bits = 0;
      if (!S.empty() && std::isdigit(static_cast<unsigned char>(S[0])))
        Bits = std::atoi(V);
      else {
        std::string L = ReportLowerUtf8(S);
        Bits = (L.find("ftleft") != std::string::npos ? 1 : 0) | (L.find("ftright") != std::string::npos ? 2 : 0) |
               (L.find("fttop") != std::string::npos ? 4 : 0) | (L.find("ftbottom") != std::string::npos ? 8 : 0);
      }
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
    return std::make_shared<const std::string>(std::move(Bytes));
  }

  // The designer's 1D and 2D barcode views: the data comes from Expression, else from
  // Text (with its "[...]" expanded), else from a dataset column.
  static void Barcode(const pugi::xml_node& N, const TReportFont& ParentFont, TReportObject& O) {
    O.Kind = TReportObject::TKind::Barcode;
    O.BarType = Text(N, "BarType");
    if (O.BarType.empty()) O.BarType = std::string_view(N.name()) == "TfrxBarcode2DView" ? "bcCodeQR" : "bcCode39";
    O.Expression = Text(N, "Expression");
    O.Text = Text(N, "Text");
    std::string DataField = Text(N, "DataField"), DataSetName = Text(N, "DataSetName");
    if (O.Expression.empty() && !DataField.empty() && !DataSetName.empty())
      O.Expression = "<" + DataSetName + ".\"" + DataField + "\">";
    O.ShowText = Bool(N, "ShowText", true);
    O.CalcCheckSum = Bool(N, "CalcCheckSum", false);
    O.Rotation = static_cast<int>(Num(N, "Rotation", 0));
    O.Font = Font(N, ParentFont);
    O.Frame = Frame(N);
    O.Fill = Fill(N);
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
    if (Type == "TfrxMemoView" || Type == "TfrxSysMemoView") {
      O.Kind = TReportObject::TKind::Memo;
      for (const char* A : {"Memo.UTF8W", "Memo.UTF8", "Text", "Memo.Text", "Memo"}) {
        if (const char* V = Attr(N, A)) {
          O.Text = V;
          break;
        }
      }
      std::string DataField = Text(N, "DataField"), DataSetName = Text(N, "DataSetName");
      if (O.Text.empty() && !DataField.empty() && !DataSetName.empty())
        O.Text = "[" + DataSetName + ".\"" + DataField + "\"]";
      // Line breaks arrive as CR LF from the designer.
      std::string T;
      for (size_t I = 0; I < O.Text.size(); ++I) {
        if (O.Text[I] == '\r') {
          if (I + 1 < O.Text.size() && O.Text[I + 1] == '\n') continue;
          T += '\n';
        } else {
          T += O.Text[I];
        }
      }
      O.Text = T;
      O.Font = Font(N, ParentFont);
      std::string HA = Text(N, "HAlign"), VA = Text(N, "VAlign");
      O.HAlign = HA == "haRight"    ? TReportHAlign::Right
                 : HA == "haCenter" ? TReportHAlign::Center
                 : HA == "haBlock"  ? TReportHAlign::Block
                                    : TReportHAlign::Left;
      O.VAlign = VA == "vaBottom"   ? TReportVAlign::Bottom
                 : VA == "vaCenter" ? TReportVAlign::Center
                                    : TReportVAlign::Top;
      O.WordWrap = Bool(N, "WordWrap", true);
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
      O.GapX = Num(N, "GapX", 2);
      O.GapY = Num(N, "GapY", 1);
      O.LineSpacing = Num(N, "LineSpacing", 2);
      std::string SM = Text(N, "StretchMode");
      O.Stretch = SM == "smActualHeight" ? TReportStretch::ActualHeight
                  : SM == "smMaxHeight"  ? TReportStretch::MaxHeight
                                         : TReportStretch::None;
      O.Shift = Text(N, "ShiftMode") != "smDontShift";
      std::string DK = Text(N, "DisplayFormat.Kind");
      O.DisplayFormat.Kind = DK == "fkNumeric"    ? TReportDisplayFormat::TKind::Numeric
                             : DK == "fkDateTime" ? TReportDisplayFormat::TKind::DateTime
                             : DK == "fkBoolean"  ? TReportDisplayFormat::TKind::Boolean
                                                  : TReportDisplayFormat::TKind::Text;
      O.DisplayFormat.FormatStr = Text(N, "DisplayFormat.FormatStr");
      if (const char* V = Attr(N, "DisplayFormat.DecimalSeparator")) O.DisplayFormat.DecimalSeparator = V;
      if (const char* V = Attr(N, "DisplayFormat.ThousandSeparator")) O.DisplayFormat.ThousandSeparator = V;
      O.Frame = Frame(N);
      O.Fill = Fill(N);
      if (Attr(N, "Rotation") && Num(N, "Rotation", 0) != 0) Skip("rotated text (\"" + O.Name + "\" is drawn level)");
    } else if (Type == "TfrxLineView") {
      O.Kind = TReportObject::TKind::Line;
      O.Frame = Frame(N);
      O.Diagonal = Bool(N, "Diagonal", false);
    } else if (Type == "TfrxShapeView") {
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
    } else if (Type == "TfrxPictureView") {
      O.Kind = TReportObject::TKind::Picture;
      O.Frame = Frame(N);
      O.Fill = Fill(N);
      O.Stretched = Bool(N, "Stretched", true);
      O.KeepAspectRatio = Bool(N, "KeepAspectRatio", true);
      O.Center = Bool(N, "Center", false);
      O.Picture = Picture(N, O.Name);
    } else if (Type == "TfrxBarCodeView" || Type == "TfrxBarcode2DView") {
      Barcode(N, ParentFont, O);
    } else {
      Skip("object " + Type + " (\"" + O.Name + "\")");
      return std::nullopt;
    }
    for (pugi::xml_node C : N.children())
      if (C.type() == pugi::node_element) Skip(std::string("part ") + C.name() + " of " + Type);
    return O;
  }

  std::optional<TReportBand> Band(const pugi::xml_node& N, const TReportFont& PageFont) {
    static const struct {
      const char* Name;
      TReportBand::TKind Kind;
    } Kinds[] = {
        {"TfrxReportTitle", TReportBand::TKind::ReportTitle},     {"TfrxPageHeader", TReportBand::TKind::PageHeader},
        {"TfrxColumnHeader", TReportBand::TKind::ColumnHeader},   {"TfrxHeader", TReportBand::TKind::Header},
        {"TfrxMasterData", TReportBand::TKind::MasterData},       {"TfrxFooter", TReportBand::TKind::Footer},
        {"TfrxReportSummary", TReportBand::TKind::ReportSummary}, {"TfrxPageFooter", TReportBand::TKind::PageFooter}};
    std::string Type = N.name();
    TReportBand B;
    bool Known = false;
    for (const auto& K : Kinds)
      if (Type == K.Name) {
        B.Kind = K.Kind;
        Known = true;
      }
    B.Name = Text(N, "Name");
    if (!Known) {
      Skip((Type.rfind("Tfrx", 0) == 0 && Type.find("View") == std::string::npos ? "band " : "object outside a band ") +
           Type + " (\"" + B.Name + "\")");
      return std::nullopt;
    }
    B.Left = Num(N, "Left", 0);
    B.Top = Num(N, "Top", 0);
    B.Width = Num(N, "Width", 0);
    B.Height = Num(N, "Height", 0);
    B.Stretched = Bool(N, "Stretched", false);
    B.Visible = Bool(N, "Visible", true);
    B.PrintOnFirstPage = Bool(N, "PrintOnFirstPage", true);
    B.DataSet = Text(N, "DataSet");
    B.DataSetName = Text(N, "DataSetName");
    B.RowCount = static_cast<int>(Num(N, "RowCount", 0));
    TReportFont BandFont = Font(N, PageFont);
    for (pugi::xml_node C : N.children()) {
      if (C.type() != pugi::node_element) continue;
      if (auto O = Object(C, BandFont)) B.Objects.push_back(std::move(*O));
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

TReport::TReport() = default;
TReport::~TReport() = default;

void TReport::Clear() {
  FName.clear();
  FPages.clear();
  FTemplateVariables.clear();
  FPrepared.clear();
}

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

void TReport::SetVariable(const std::string& Name, TReportValue Value) { FVariables[Name] = std::move(Value); }

void TReport::SetDataset(TReportDatasetPtr Dataset) {
  for (auto& D : FDatasets)
    if (SameName(D->UserName(), Dataset->UserName())) {
      D = std::move(Dataset);
      return;
    }
  FDatasets.push_back(std::move(Dataset));
}

// ---- layout ------------------------------------------------------------------------

class TReportBuilder : public TReportExprHost {
 public:
  explicit TReportBuilder(TReport& Report) : R(Report) {
    TDateTime Now = DateTimeNowLocal();
    FToday = std::floor(Now);
    FTimeOfDay = Now - FToday;
  }

  std::string Run() {
    std::vector<const TReportPage*> Shown;
    for (size_t I = 1; I < R.FPages.size(); ++I)
      if (R.FPages[I].Visible && !R.FPages[I].DataPage) Shown.push_back(&R.FPages[I]);
    R.FPrepared.clear();
    if (!R.PrintIfEmpty && AllDataEmpty(Shown)) return {};
    bool UsesTotal = false;
    for (const auto* P : Shown)
      for (const auto& B : P->Bands)
        for (const auto& O : B.Objects)
          if (ReportLowerUtf8(O.Text).find("totalpages#") != std::string::npos) UsesTotal = true;
    for (int Pass = 0; Pass < (UsesTotal ? 2 : 1); ++Pass) {
      FPages.clear();
      FObjects = 0;
      for (const auto* P : Shown) BuildPage(*P);
      if (FTooLarge) {
        FPages.clear();
        return "Report is too large: more than " + std::to_string(MaxPages) + " pages or " +
               std::to_string(MaxObjects) + " objects";
      }
      FTotalPages = static_cast<int64_t>(FPages.size());
    }
    R.FPrepared = std::move(FPages);
    return {};
  }

  // ---- expression host ----

  bool IsDataset(std::string_view Name) const override { return FindDataset(Name) != nullptr; }

  std::optional<TReportValue> Field(std::string_view Dataset, std::string_view Column) override {
    const TReportDataset* D = FindDataset(Dataset);
    if (!D) return std::nullopt;
    int F = D->FieldIndex(Column);
    if (F < 0) return std::nullopt;
    return D->Value(Cursor(D), static_cast<size_t>(F));
  }

  std::optional<TReportValue> Variable(std::string_view Name) override {
    for (const auto& [K, V] : R.FVariables)
      if (SameName(K, Name)) return V;
    for (const auto& [K, Expr] : R.FTemplateVariables) {
      if (!SameName(K, Name)) continue;
      if (Expr.empty()) return TReportValue();
      if (FDepth > 16) return std::nullopt;  // a variable that names itself
      ++FDepth;
      std::string Err;
      TReportValue V = ReportEvaluate(Expr, *this, Err);
      --FDepth;
      if (!Err.empty()) {
        LogOnce("variable " + K + ": " + Err);
        return TReportValue();
      }
      return V;
    }
    std::string L = ReportLowerUtf8(Name);
    if (L == "page" || L == "page#") return TReportValue::FromInt(static_cast<int64_t>(FPages.size()));
    if (L == "totalpages" || L == "totalpages#") return TReportValue::FromInt(FTotalPages);
    if (L == "line" || L == "line#") return TReportValue::FromInt(FLine);
    if (L == "date") return TReportValue::FromDateTime(FToday);
    if (L == "time") return TReportValue::FromDateTime(FTimeOfDay);
    if (L == "now") return TReportValue::FromDateTime(FToday + FTimeOfDay);
    return std::nullopt;
  }

  bool ForEachRow(std::string_view BandName, const std::function<void()>& Each) override {
    const TReportBand* B = nullptr;
    if (BandName.empty())
      B = FCurrentData;
    else
      for (const auto& P : R.FPages)
        for (const auto& X : P.Bands)
          if (X.Kind == TReportBand::TKind::MasterData && SameName(X.Name, BandName)) B = &X;
    if (!B) return false;
    const TReportDataset* D = BandDataset(*B);
    if (!D) {
      for (int I = 0; I < B->RowCount; ++I) Each();
      return true;
    }
    size_t Saved = Cursor(D);
    for (size_t I = 0; I < D->RowCount(); ++I) {
      FCursors[D] = I;
      Each();
    }
    FCursors[D] = Saved;
    return true;
  }

 private:
  TReport& R;
  std::vector<TPreparedPage> FPages;
  std::map<const TReportDataset*, size_t> FCursors;
  std::set<std::string> FLogged;
  const TReportBand* FCurrentData = nullptr;
  int64_t FLine = 0, FTotalPages = 0;
  int FDepth = 0;
  TDateTime FToday = 0, FTimeOfDay = 0;

  // A bill has a page or two; a template or data that runs away stops here.
  static constexpr size_t MaxPages = 1000;
  static constexpr size_t MaxObjects = 200000;
  size_t FObjects = 0;
  bool FTooLarge = false;

  // Page being filled.
  const TReportPage* FPage = nullptr;
  double FX0 = 0, FY = 0, FBottom = 0;
  bool FFirstPage = true, FHasBody = false;

  void LogOnce(const std::string& What) {
    if (FLogged.insert(What).second) LogFmt(TLogLevel::Warning, "Report: %", What);
  }

  const TReportDataset* FindDataset(std::string_view Name) const {
    for (const auto& D : R.FDatasets)
      if (SameName(D->UserName(), Name)) return D.get();
    for (const auto& D : R.FDatasets)
      if (!D->ComponentName().empty() && SameName(D->ComponentName(), Name)) return D.get();
    return nullptr;
  }
  const TReportDataset* BandDataset(const TReportBand& B) {
    const TReportDataset* D = B.DataSetName.empty() ? nullptr : FindDataset(B.DataSetName);
    if (!D && !B.DataSet.empty()) D = FindDataset(B.DataSet);
    if (!D && (!B.DataSetName.empty() || !B.DataSet.empty()))
      LogOnce("data band " + B.Name + " names an unknown dataset \"" +
              (B.DataSetName.empty() ? B.DataSet : B.DataSetName) + "\"");
    return D;
  }
  size_t Cursor(const TReportDataset* D) {
    auto It = FCursors.find(D);
    return It == FCursors.end() ? 0 : It->second;
  }

  bool AllDataEmpty(const std::vector<const TReportPage*>& Shown) {
    bool AnyData = false;
    for (const auto* P : Shown)
      for (const auto& B : P->Bands) {
        if (B.Kind != TReportBand::TKind::MasterData || !B.Visible) continue;
        const TReportDataset* D = BandDataset(B);
        if (!D) continue;
        AnyData = true;
        if (D->RowCount() > 0) return false;
      }
    return AnyData;
  }

  // The data of a barcode, checked here so that a code that cannot be printed is logged.
  void EvaluateBarcode(TReportObject& O) {
    auto OnError = [&](const std::string& E) { LogOnce("barcode " + O.Name + " " + E); };
    if (!O.Expression.empty()) {
      std::string Err;
      TReportValue V = ReportEvaluate(O.Expression, *this, Err);
      if (!Err.empty()) OnError("[" + O.Expression + "]: " + Err);
      O.Text = ReportFormatValue(V, TReportDisplayFormat{});
    } else {
      O.Text = ReportExpandText(O.Text, "[", "]", O, *this, OnError);
    }
    TBarcodeSymbol Symbol;
    std::string Err = ReportBarcodeEncode(O, Symbol);
    if (!Err.empty()) OnError("cannot be printed: " + Err);
  }

  // Evaluates a band's objects and stretches them; answers the band's height.
  double Evaluate(const TReportBand& B, std::vector<TReportObject>& Out) {
    Out = B.Objects;
    for (auto& O : Out) {
      if (O.Kind == TReportObject::TKind::Barcode) EvaluateBarcode(O);
      if (O.Kind != TReportObject::TKind::Memo || !O.AllowExpressions) continue;
      O.Text = ReportExpandText(O.Text, O.ExprOpen, O.ExprClose, O, *this,
                                [&](const std::string& E) { LogOnce("memo " + O.Name + " " + E); });
    }
    double Height = B.Height;
    if (!B.Stretched) return Height;
    // Stretch memos to their text, then move what lies below each grown object.
    std::vector<double> DesignTop(Out.size()), DesignBottom(Out.size());
    for (size_t I = 0; I < Out.size(); ++I) {
      DesignTop[I] = Out[I].Top;
      DesignBottom[I] = Out[I].Top + Out[I].Height;
    }
    std::vector<size_t> Order(Out.size());
    for (size_t I = 0; I < Order.size(); ++I) Order[I] = I;
    std::stable_sort(Order.begin(), Order.end(), [&](size_t A, size_t C) { return DesignTop[A] < DesignTop[C]; });
    for (size_t K = 0; K < Order.size(); ++K) {
      auto& O = Out[Order[K]];
      if (O.Shift) {
        double Move = 0;
        for (size_t J = 0; J < K; ++J) {
          size_t S = Order[J];
          if (DesignBottom[S] <= DesignTop[Order[K]] + 0.01)
            Move = std::max(Move, Out[S].Top + Out[S].Height - DesignBottom[S]);
        }
        O.Top = DesignTop[Order[K]] + Move;
      }
      if (O.Kind == TReportObject::TKind::Memo && O.Stretch == TReportStretch::ActualHeight)
        O.Height = std::max(O.Height, ReportTextHeight(O, O.Text));
    }
    for (const auto& O : Out) Height = std::max(Height, O.Top + O.Height);
    for (auto& O : Out)
      if (O.Kind == TReportObject::TKind::Memo && O.Stretch == TReportStretch::MaxHeight)
        O.Height = std::max(O.Height, Height - O.Top);
    return Height;
  }

  void Place(const TReportBand& B, std::vector<TReportObject>& Objects, double Y) {
    auto& Page = FPages.back();
    FObjects += Objects.size();
    if (FObjects > MaxObjects) FTooLarge = true;
    for (auto& O : Objects) {
      O.Left += FX0 + B.Left;
      O.Top += Y;
      Page.Objects.push_back(std::move(O));
    }
  }

  const TReportBand* First(TReportBand::TKind K) const {
    for (const auto& B : FPage->Bands)
      if (B.Kind == K && B.Visible) return &B;
    return nullptr;
  }
  double FooterHeight() const {
    const TReportBand* F = First(TReportBand::TKind::PageFooter);
    return F ? F->Height : 0;
  }

  // Shows a band at the cursor; a band that does not fit starts a new page first.
  void Show(const TReportBand& B, bool Body = true) {
    std::vector<TReportObject> Objects;
    double H = Evaluate(B, Objects);
    if (Body && !FPage->EndlessHeight && FHasBody && FY + H > FBottom - FooterHeight()) {
      EndPage();
      StartPage();
      // The band's texts may name the page number: evaluate again on the new page.
      H = Evaluate(B, Objects);
    }
    Place(B, Objects, FY);
    FY += H;
    if (Body) FHasBody = true;
  }

  void ShowAll(TReportBand::TKind K, bool Body) {
    for (const auto& B : FPage->Bands)
      if (B.Kind == K && B.Visible) Show(B, Body);
  }

  void StartPage() {
    if (FPages.size() >= MaxPages) FTooLarge = true;
    TPreparedPage P;
    P.Width = FPage->PaperWidth * ReportPxPerMm;
    P.Height = FPage->PaperHeight * ReportPxPerMm;
    FPages.push_back(std::move(P));
    FX0 = FPage->LeftMargin * ReportPxPerMm;
    FY = FPage->TopMargin * ReportPxPerMm;
    FBottom = FPages.back().Height - FPage->BottomMargin * ReportPxPerMm;
    FHasBody = false;
    bool Titles = FFirstPage;
    if (Titles && FPage->TitleBeforeHeader) ShowAll(TReportBand::TKind::ReportTitle, true);
    if (const TReportBand* H = First(TReportBand::TKind::PageHeader))
      if (!FFirstPage || H->PrintOnFirstPage) Show(*H, false);
    ShowAll(TReportBand::TKind::ColumnHeader, false);
    if (Titles && !FPage->TitleBeforeHeader) ShowAll(TReportBand::TKind::ReportTitle, true);
  }

  void EndPage() {
    const TReportBand* F = First(TReportBand::TKind::PageFooter);
    bool FirstOfReport = FPages.size() == 1;
    if (F && (!FirstOfReport || F->PrintOnFirstPage)) {
      std::vector<TReportObject> Objects;
      double H = Evaluate(*F, Objects);
      double Y = FPage->EndlessHeight ? FY : FBottom - H;
      Place(*F, Objects, Y);
      if (FPage->EndlessHeight) FY += H;
    }
    if (FPage->EndlessHeight) FPages.back().Height = FY + FPage->BottomMargin * ReportPxPerMm;
    FFirstPage = false;
  }

  void BuildPage(const TReportPage& P) {
    FPage = &P;
    FFirstPage = true;
    FCursors.clear();
    FCurrentData = nullptr;
    FLine = 0;

    // Data bands with the header above and the footer below each, in design order.
    struct TGroup {
      const TReportBand* Header = nullptr;
      const TReportBand* Data = nullptr;
      const TReportBand* Footer = nullptr;
    };
    std::vector<const TReportBand*> Chain;
    for (const auto& B : P.Bands)
      if (B.Visible && (B.Kind == TReportBand::TKind::Header || B.Kind == TReportBand::TKind::MasterData ||
                        B.Kind == TReportBand::TKind::Footer))
        Chain.push_back(&B);
    std::stable_sort(Chain.begin(), Chain.end(),
                     [](const TReportBand* A, const TReportBand* B) { return A->Top < B->Top; });
    std::vector<TGroup> Groups;
    const TReportBand* PendingHeader = nullptr;
    for (const TReportBand* B : Chain) {
      if (B->Kind == TReportBand::TKind::Header)
        PendingHeader = B;
      else if (B->Kind == TReportBand::TKind::MasterData) {
        Groups.push_back({PendingHeader, B, nullptr});
        PendingHeader = nullptr;
      } else if (!Groups.empty() && !Groups.back().Footer)
        Groups.back().Footer = B;
      else
        LogOnce("footer " + B->Name + " without a data band above it, skipped");
    }
    if (PendingHeader) LogOnce("header " + PendingHeader->Name + " without a data band below it, skipped");

    // Aggregates in titles and summaries read the first data band of the page.
    FCurrentData = Groups.empty() ? nullptr : Groups.front().Data;
    StartPage();
    for (const auto& G : Groups) {
      if (FTooLarge) break;
      FCurrentData = G.Data;
      const TReportDataset* D = BandDataset(*G.Data);
      size_t Rows = D ? D->RowCount() : static_cast<size_t>(std::max(0, G.Data->RowCount));
      if (Rows == 0) continue;
      if (G.Header) Show(*G.Header);
      for (size_t I = 0; I < Rows && !FTooLarge; ++I) {
        if (D) FCursors[D] = I;
        FLine = static_cast<int64_t>(I) + 1;
        Show(*G.Data);
      }
      if (G.Footer) Show(*G.Footer);
    }
    FCurrentData = Groups.empty() ? nullptr : Groups.front().Data;
    ShowAll(TReportBand::TKind::ReportSummary, true);
    EndPage();
  }
};

std::string TReport::PrepareReport() {
  TReportBuilder B(*this);
  return B.Run();
}

}  // namespace kweb
