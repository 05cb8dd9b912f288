#pragma once
// Our report engine: reads band-report templates (the XML the Windows report designer
// saves, plain or gzip/zlib-compressed), lays their printable pages out over in-memory
// datasets and report variables, and keeps the prepared pages for the exports of
// platform/report/Export.h.
//
// Units: the template's positions are screen pixels at 96 dpi; paper sizes and margins
// are millimetres. Prepared pages are in the same pixels.
//
// What the reader does not know (an object kind, a band kind, a function) is skipped with
// one log line; it never fails the report. A template that is not a report at all fails
// the load with a message.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Time.h"

namespace kweb {

// One value of a report: a dataset cell, a variable, an expression's result.
struct TReportValue {
  enum class TKind { Null, Bool, Int, Float, Text, DateTime, Bytes };
  TKind Kind = TKind::Null;
  int64_t I = 0;  // Int, Bool (0/1)
  double F = 0;   // Float, DateTime (days since 1899-12-30)
  std::string S;  // Text (UTF-8), Bytes

  static TReportValue Null() { return {}; }
  static TReportValue FromBool(bool V);
  static TReportValue FromInt(int64_t V);
  static TReportValue FromFloat(double V);
  static TReportValue FromText(std::string V);
  static TReportValue FromDateTime(TDateTime V);
  static TReportValue FromBytes(std::string V);

  bool IsNull() const { return Kind == TKind::Null; }
  bool IsNumber() const { return Kind == TKind::Int || Kind == TKind::Float || Kind == TKind::Bool; }
  // Number of the value (text is read as a number when it is one, else 0).
  double AsFloat() const;
  // Plain text of the value, without any display format.
  std::string AsText() const;
  // Truth of the value: a number other than 0, or the text "True" (any case) or of such a number.
  bool AsBool() const;
};

// A dataset the template names: rows in memory, fields named by the database and seen by
// the template under their aliases.
class TReportDataset {
 public:
  struct TField {
    std::string Name;
    std::string Alias;  // empty: the template sees the field by its name
  };

  // UserName is the name the template uses ("Блюда"); ComponentName is the second name a
  // data band may use instead (its DataSet attribute).
  explicit TReportDataset(std::string UserName, std::string ComponentName = {});

  const std::string& UserName() const { return FUserName; }
  const std::string& ComponentName() const { return FComponentName; }

  // Aliases survive a change of fields: they are matched by field name (ASCII case
  // ignored).
  void SetAlias(const std::string& FieldName, const std::string& Alias);
  void SetFields(const std::vector<std::string>& FieldNames);
  void AddRow(std::vector<TReportValue> Row);  // one value per field, in field order
  void ClearRows() { FRows.clear(); }

  const std::vector<TField>& Fields() const { return FFields; }
  size_t RowCount() const { return FRows.size(); }
  const TReportValue& Value(size_t Row, size_t Field) const;
  // Field by alias, then by name (both without regard to ASCII case); -1 when unknown.
  int FieldIndex(std::string_view AliasOrName) const;

 private:
  std::string FUserName;
  std::string FComponentName;
  std::vector<TField> FFields;
  std::map<std::string, std::string> FAliases;  // lower-case field name -> alias
  std::vector<std::vector<TReportValue>> FRows;
};

using TReportDatasetPtr = std::shared_ptr<TReportDataset>;

// ---- template object model -------------------------------------------------------

struct TReportFont {
  std::string Name = "Arial";
  double SizePx = 13;  // character height in pixels (96 dpi)
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
  uint32_t Color = 0x000000;  // 0xRRGGBB
};

enum class TReportLineStyle { Solid, Dash, Dot, DashDot, DashDotDot, Double };

struct TReportFrame {
  bool Left = false, Top = false, Right = false, Bottom = false;
  double Width = 1;
  uint32_t Color = 0x000000;
  TReportLineStyle Style = TReportLineStyle::Solid;
  bool Any() const { return Left || Top || Right || Bottom; }
};

enum class TReportHAlign { Left, Right, Center, Block };
enum class TReportVAlign { Top, Bottom, Center };
enum class TReportStretch { None, ActualHeight, MaxHeight };
// What a memo of a data band shows when its text is the same as in the row just above it.
enum class TReportDuplicates { Show, Hide, Clear, Merge };
enum class TReportShapeKind { Rectangle, RoundRectangle, Ellipse, Triangle, Diamond, Diagonal1, Diagonal2 };

struct TReportDisplayFormat {
  enum class TKind { Text, Numeric, DateTime, Boolean };
  TKind Kind = TKind::Text;
  std::string FormatStr;
  std::string DecimalSeparator = ",";
  std::string ThousandSeparator = "\xC2\xA0";  // no-break space, as the templates' locale writes it
};

// One object of a band. Prepared pages hold copies placed on the page, with their text
// evaluated and their height stretched.
struct TReportObject {
  enum class TKind { Memo, Line, Shape, Picture, Barcode };
  TKind Kind = TKind::Memo;
  std::string Name;
  double Left = 0, Top = 0, Width = 0, Height = 0;

  // Memo
  std::string Text;
  TReportFont Font;
  TReportHAlign HAlign = TReportHAlign::Left;
  TReportVAlign VAlign = TReportVAlign::Top;
  bool WordWrap = true;
  bool AllowExpressions = true;
  bool HideZeros = false;
  std::string ExprOpen = "[", ExprClose = "]";
  double GapX = 2, GapY = 1, LineSpacing = 2;
  TReportStretch Stretch = TReportStretch::None;
  bool Shift = true;  // moves down when an object above it in its band stretches
  TReportDuplicates Duplicates = TReportDuplicates::Show;
  TReportDisplayFormat DisplayFormat;
  std::optional<uint32_t> Fill;  // background; none: transparent

  // Memo frame, line and shape outline
  TReportFrame Frame;

  // Line
  bool Diagonal = false;

  // Shape
  TReportShapeKind Shape = TReportShapeKind::Rectangle;
  double Curve = 2;

  // Picture: PNG, JPEG or BMP bytes
  std::shared_ptr<const std::string> Picture;
  bool Stretched = true, KeepAspectRatio = true, Center = false;

  // Barcode (1D and 2D): Text holds the data once evaluated (from Expression when the
  // template gives one, else from Text with its "[...]" expanded); Fill is the ground.
  std::string BarType;  // the designer's name: bcCodeEAN13, bcCode128, bcCodeQR, ...
  std::string Expression;
  bool ShowText = true;      // human-readable digits under a 1D code
  bool CalcCheckSum = false; // append the check digit instead of reading it from the data
  int Rotation = 0;          // 0, 90, 180, 270
};

struct TReportBand {
  enum class TKind {
    ReportTitle,
    PageHeader,
    ColumnHeader,
    Header,
    MasterData,
    Footer,
    ReportSummary,
    PageFooter,
    GroupHeader,
    GroupFooter,
    Child
  };
  TKind Kind = TKind::MasterData;
  std::string Name;
  double Left = 0, Top = 0, Width = 0, Height = 0;
  bool Stretched = false;
  bool Visible = true;
  bool AllowSplit = false;           // what does not fit the rest of the page continues on the next one
  std::string Child;                 // name of the child band printed right below this one
  bool PrintOnFirstPage = true;      // page header and footer
  bool PrintOnLastPage = true;       // page footer
  bool ReprintOnNewPage = false;     // header, group header: again on each page its rows run on to
  bool StartNewPage = false;         // data band, group header: each row or group after the first starts a page
  bool KeepTogether = false;         // group header: a group that fits one page is not broken across two
  bool PrintAtBottom = false;        // report summary: at the foot of the last page
  std::string Condition;             // group header: consecutive rows with one value form a group
  std::string Filter;                // data band: only rows for which it is true print
  std::string DataSet, DataSetName;  // data band: component name, user name
  int64_t RowCount = 0;              // data band without a dataset: rows to print
  std::vector<TReportObject> Objects;
};

struct TReportPage {
  std::string Name;
  bool DataPage = false;  // the page of data definitions: never printed
  bool Visible = true;
  double PaperWidth = 210, PaperHeight = 297;                                   // mm
  double LeftMargin = 10, RightMargin = 10, TopMargin = 10, BottomMargin = 10;  // mm
  bool EndlessHeight = false;                                                   // the page is as tall as what it holds
  bool TitleBeforeHeader = true;
  std::vector<TReportBand> Bands;
};

struct TPreparedPage {
  double Width = 0, Height = 0;        // pixels at 96 dpi
  std::vector<TReportObject> Objects;  // placed on the page
};

inline constexpr double ReportPxPerMm = 96.0 / 25.4;
// The tallest page made of a page of endless height (roll paper): 14 400 pt, the most a
// PDF viewer opens. A longer roll goes on on a new page, with its page footer and header,
// counted in the page total.
inline constexpr double ReportEndlessPartPx = 14400 * 96.0 / 72.0;

class TReport {
 public:
  TReport();
  ~TReport();
  TReport(const TReport&) = delete;
  TReport& operator=(const TReport&) = delete;

  // Reads a template, replacing what the report held (pages, template variables,
  // prepared pages; datasets and variables set by the caller stay). Answers an empty
  // text when it was read, else why it could not be (the report is then empty).
  std::string LoadFromBytes(std::string_view Bytes);
  void Clear();

  const std::string& Name() const { return FName; }
  // Pages in template order; the first is the page of data definitions (one is put first
  // when the template has none, so "every page but the first" are the printable ones).
  std::vector<TReportPage>& Pages() { return FPages; }
  const std::vector<TReportPage>& Pages() const { return FPages; }

  // Variables: a value set here wins over the template's expression of the same name.
  void SetVariable(const std::string& Name, TReportValue Value);
  void ClearVariables() { FVariables.clear(); }
  const std::map<std::string, std::string>& TemplateVariables() const { return FTemplateVariables; }

  // Datasets the template can name. A dataset with the same user name is replaced.
  void SetDataset(TReportDatasetPtr Dataset);
  void ClearDatasets() { FDatasets.clear(); }
  const std::vector<TReportDatasetPtr>& Datasets() const { return FDatasets; }

  // When false and the shown pages have data bands of which none has a row, the report
  // prepares no page.
  bool PrintIfEmpty = true;

  // Lays the visible printable pages out; discards the pages prepared before. Answers an
  // empty text, or why it failed.
  std::string PrepareReport();
  const std::vector<TPreparedPage>& PreparedPages() const { return FPrepared; }

 private:
  friend class TReportBuilder;
  std::string FName;
  std::vector<TReportPage> FPages;
  std::map<std::string, std::string> FTemplateVariables;  // name -> expression
  std::map<std::string, TReportValue> FVariables;
  std::vector<TReportDatasetPtr> FDatasets;
  std::vector<TPreparedPage> FPrepared;
};

// Lower case of a UTF-8 text for Latin, Latin-1 and Cyrillic letters (page-name rules).
std::string ReportLowerUtf8(std::string_view Text);
// Whether two names are the same but for the case of their letters (ReportLowerUtf8): how
// datasets, columns, variables and bands are looked up.
bool ReportSameName(std::string_view A, std::string_view B);

}  // namespace kweb
