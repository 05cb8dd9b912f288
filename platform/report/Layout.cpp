// The layout of bands and pages: a template's printable pages over the datasets and
// variables, into prepared pages.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "platform/Log.h"
#include "platform/report/Barcode.h"
#include "platform/report/Expr.h"
#include "platform/report/Render.h"
#include "platform/report/Report.h"

namespace kweb {

// ---- layout ------------------------------------------------------------------------

namespace {

// Where a memo's text stands in the lines it was laid out in when its band was first cut
// across a page: its text begins with line First of Lines. Later cuts of the same memo
// read its lines from there instead of laying the rest of the text out again.
struct TTextCut {
  std::shared_ptr<const TReportTextLines> Lines;
  size_t First = 0;
};

// A band as it is printed: its objects with their texts filled in and stretched, placed
// relative to the band's top.
struct TBandImage {
  std::vector<TReportObject> Objects;
  std::vector<const TReportObject*> Source;  // the template object of each
  std::vector<TTextCut> Cuts;                // of each; empty until a memo is cut
  double Height = 0;
  bool Whole = true;    // false: a piece of a band split across pages
  uint64_t Serial = 0;  // which printing of a band this is (repeated memo texts)
  void Add(TReportObject O, const TReportObject* From, TTextCut Cut = {}) {
    Objects.push_back(std::move(O));
    Source.push_back(From);
    Cuts.push_back(std::move(Cut));
  }
};

// A data band with the bands printed around its rows.
struct TDataBlock {
  const TReportBand* Header = nullptr;
  std::vector<const TReportBand*> GroupHeaders;  // outermost first
  std::vector<const TReportBand*> GroupFooters;  // one per group header; nullptr: none
  const TReportBand* Data = nullptr;
  const TReportBand* Footer = nullptr;
};

// The groups of a data band's rows: per level (outermost first) and row position, where
// the group that holds the row begins and ends (positions among the band's rows).
struct TGroups {
  std::vector<std::vector<size_t>> Begin, End;
  size_t Levels() const { return Begin.size(); }
  bool StartsAt(size_t L, size_t I) const { return Begin[L][I] == I; }
  bool EndsAfter(size_t L, size_t I) const { return End[L][I] == I + 1; }
};

bool IsBlank(char C) { return C == ' ' || C == '\n' || C == '\t'; }

std::string TrimmedEnd(std::string_view S) {
  while (!S.empty() && IsBlank(S.back())) S.remove_suffix(1);
  return std::string(S);
}
std::string TrimmedStart(std::string_view S) {
  while (!S.empty() && IsBlank(S.front())) S.remove_prefix(1);
  return std::string(S);
}

// Whether a line of a text holds nothing but blanks.
bool BlankLine(std::string_view Text, const TReportTextLines& L, size_t Line, size_t Base) {
  size_t From = L.Start[Line] - Base, To = Line + 1 < L.Count() ? L.Start[Line + 1] - Base : Text.size();
  for (size_t I = From; I < To && I < Text.size(); ++I)
    if (!IsBlank(Text[I]) && Text[I] != '\r') return false;
  return true;
}

// How many lines of a memo's text, from line First of its layout, show within Height.
size_t LinesFitting(const TReportObject& Memo, const TReportTextLines& L, size_t First, double Height) {
  // A longer head is never shorter on the page: the lines that fit are found by halving.
  size_t Lo = 0, Hi = L.Count() - First;  // Lo lines fit, more than Hi do not
  while (Lo < Hi) {
    size_t Mid = (Lo + Hi + 1) / 2;
    if (ReportLinesHeight(Memo, L, First, First + Mid) <= Height + 0.01)
      Lo = Mid;
    else
      Hi = Mid - 1;
  }
  return Lo;
}

// Cuts a band image at Cut: what lies above stays in Img, the rest goes to Rest, its top
// at the cut. A memo across the cut keeps the lines that fit and hands the others on (with
// Force at least its first line stays); its text is laid out once, at its first cut, and
// every later cut reads the lines from that layout. A picture or a barcode moves on whole;
// lines and shapes are drawn in two parts. Whatever lay below an object that grew in Rest
// moves down with it. False when Force is set and nothing would move on.
bool SplitImage(TBandImage& Img, double Cut, TBandImage& Rest, bool Force) {
  TBandImage Head;
  Head.Whole = Rest.Whole = false;
  Head.Serial = Rest.Serial = Img.Serial;
  struct TGrown {
    double DesignBottom, Extra;
  };
  std::vector<TGrown> Grown;
  std::vector<double> DesignTop;  // of each object of Rest
  auto Move = [&](TReportObject O, const TReportObject* Src, TTextCut C, double Top, double DesignBottom) {
    double Was = DesignBottom - Cut;  // where its bottom would be had nothing grown
    if (O.Top + O.Height > Was + 0.01) Grown.push_back({DesignBottom, O.Top + O.Height - Was});
    DesignTop.push_back(Top);
    Rest.Add(std::move(O), Src, std::move(C));
  };
  for (size_t I = 0; I < Img.Objects.size(); ++I) {
    TReportObject O = Img.Objects[I];
    const TReportObject* Src = Img.Source[I];
    TTextCut C = Img.Cuts[I];
    double Top = O.Top, Bottom = O.Top + O.Height;
    if (Bottom <= Cut + 0.01) {
      Head.Add(std::move(O), Src, std::move(C));
    } else if (Top >= Cut - 0.01) {
      O.Top = Top - Cut;
      Move(std::move(O), Src, std::move(C), Top, Bottom);
    } else if (O.Kind == TReportObject::TKind::Memo) {
      if (!C.Lines) C = {std::make_shared<const TReportTextLines>(ReportTextLines(O, O.Text)), 0};
      const TReportTextLines& L = *C.Lines;
      size_t First = C.First, Base = First < L.Count() ? L.Start[First] : 0;
      size_t Fit = First < L.Count() ? LinesFitting(O, L, First, Cut - Top) : 0;
      if (Fit == 0 && Force && First < L.Count()) Fit = 1;
      if (Fit == 0) {
        O.Top = 0;
        Move(std::move(O), Src, std::move(C), Top, Bottom);
        continue;
      }
      size_t Next = First + Fit;
      while (Next < L.Count() && BlankLine(O.Text, L, Next, Base)) ++Next;
      TReportObject Tail;
      if (First + Fit < L.Count()) {
        if (Next < L.Count()) {
          Tail = O;
          Tail.Text = O.Text.substr(L.Start[Next] - Base);
        }
        O.Text.resize(L.Start[First + Fit] - Base);
        O.Text = TrimmedEnd(O.Text);
      }
      O.Height = Cut - Top;
      Head.Add(std::move(O), Src);
      if (Next >= L.Count()) continue;
      Tail.Top = 0;
      Tail.Height = std::max(Bottom - Cut, ReportLinesHeight(Tail, L, Next, L.Count()));
      Move(std::move(Tail), Src, {C.Lines, Next}, Top, Bottom);
    } else if (O.Kind == TReportObject::TKind::Picture || O.Kind == TReportObject::TKind::Barcode) {
      O.Top = 0;
      Move(std::move(O), Src, std::move(C), Top, Bottom);
    } else {
      TReportObject Tail = O;
      O.Height = Cut - Top;
      Head.Add(std::move(O), Src);
      Tail.Top = 0;
      Tail.Height = Bottom - Cut;
      Move(std::move(Tail), Src, {}, Top, Bottom);
    }
  }
  double MaxExtra = 0;
  for (size_t I = 0; I < Rest.Objects.size(); ++I) {
    double Extra = 0;
    for (const auto& G : Grown)
      if (G.DesignBottom <= DesignTop[I] + 0.01) Extra = std::max(Extra, G.Extra);
    Rest.Objects[I].Top += Extra;
  }
  for (const auto& G : Grown) MaxExtra = std::max(MaxExtra, G.Extra);
  Rest.Height = Img.Height - Cut + MaxExtra;
  for (const auto& O : Rest.Objects) Rest.Height = std::max(Rest.Height, O.Top + O.Height);
  if (Force && Rest.Height >= Img.Height - 0.01) return false;
  Head.Height = Cut;
  Img = std::move(Head);
  return true;
}

}  // namespace

class TReportBuilder : public TReportExprHost {
  // The rows the aggregates of a band run over while it is being printed.
  struct TScope {
    enum class TKind { Whole, Rows, Page };
    TKind Kind = TKind::Whole;
    const TReportBand* Data = nullptr;  // the data band meant by an aggregate without one
    size_t Begin = 0, End = 0;          // Rows: positions among that band's rows
  };
  class TScopeGuard {
   public:
    TScopeGuard(TReportBuilder& B, TScope S) : FB(B), FSaved(B.FScope) { B.FScope = S; }
    ~TScopeGuard() { FB.FScope = FSaved; }
    TScopeGuard(const TScopeGuard&) = delete;
    TScopeGuard& operator=(const TScopeGuard&) = delete;

   private:
    TReportBuilder& FB;
    TScope FSaved;
  };
  // A header printed again at the top of each page its rows run on to.
  struct TReprint {
    const TReportBand* Band;
    TScope Scope;
    size_t Level;  // 0: the data band's header; L + 1: the header of group level L
  };
  struct TDuplicate {
    std::string Text;
    size_t Page = 0;
    uint64_t Serial = 0;
    size_t Object = 0;  // where the first memo of the run lies on its page
  };
  enum class TStep { Open, Row, Close };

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
      FObjects = FBands = 0;
      for (const auto* P : Shown)
        if (!Stopped()) BuildPage(*P);
      if (Stopped()) {
        FPages.clear();
        return "Report is too large: " + FTooLarge;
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
      if (ReportSameName(K, Name)) return V;
    for (const auto& [K, Expr] : R.FTemplateVariables) {
      if (!ReportSameName(K, Name)) continue;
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
    const TReportBand* B = AggregateBand(BandName);
    if (!B) return false;
    const TReportDataset* D = BandDataset(*B);
    size_t Saved = D ? Cursor(D) : 0;
    for (size_t Row : RowsInScope(*B)) {
      if (D) FCursors[D] = Row;
      Each();
    }
    if (D) FCursors[D] = Saved;
    return true;
  }

  // Aggregates over the same rows answer the same: kept per band and range of its rows.
  // The rows of a page grow while it fills, so those are counted afresh.
  std::map<std::string, TReportValue>* AggregateCache(std::string_view BandName) override {
    const TReportBand* B = AggregateBand(BandName);
    if (!B || FScope.Kind == TScope::TKind::Page || FFiltering > 0) return nullptr;
    std::span<const size_t> Rows = RowsInScope(*B);
    const std::vector<size_t>& All = DataRows(*B);
    size_t Begin = Rows.empty() ? 0 : static_cast<size_t>(Rows.data() - All.data());
    return &FAggregates[{B, Begin, Rows.size()}];
  }

 private:
  TReport& R;
  std::vector<TPreparedPage> FPages;
  std::map<const TReportDataset*, size_t> FCursors;
  mutable std::set<std::string> FLogged;
  const TReportBand* FCurrentData = nullptr;
  int64_t FLine = 0, FTotalPages = 0;
  int FDepth = 0;
  TDateTime FToday = 0, FTimeOfDay = 0;

  // A bill has a page or two; a template or data that runs away stops here.
  static constexpr size_t MaxPages = 1000;
  static constexpr size_t MaxObjects = 200000;
  static constexpr size_t MaxBands = 200000;
  static constexpr int64_t MaxDesignRows = 100000;  // RowCount of a data band without a dataset
  size_t FObjects = 0, FBands = 0;
  std::string FTooLarge;  // why the report stopped

  // Page being filled.
  const TReportPage* FPage = nullptr;
  double FX0 = 0, FY = 0, FBottom = 0, FBodyTop = 0;
  bool FFirstPage = true, FHasBody = false;
  size_t FTemplateFirst = 0;  // the first prepared page of the template page being laid out

  TScope FScope;
  std::map<const TReportBand*, std::vector<size_t>> FRows;  // rows of each data band that pass its filter
  std::map<std::tuple<const TReportBand*, size_t, size_t>, std::map<std::string, TReportValue>> FAggregates;
  int FFiltering = 0;  // filters being evaluated
  std::vector<std::pair<const TReportBand*, std::vector<size_t>>> FPageRows;  // rows printed on this page
  std::optional<std::pair<const TReportBand*, size_t>> FRowToCount;         // the row being printed
  std::vector<TReprint> FReprints;
  size_t FOpenedRow = SIZE_MAX;  // the row whose group header printed last
  uint64_t FSerial = 0;          // body bands printed so far
  std::map<const TReportObject*, TDuplicate> FDuplicates;

  void LogOnce(const std::string& What) const {
    if (FLogged.insert(What).second) LogFmt(TLogLevel::Warning, "Report: %", What);
  }
  void TooLarge(const std::string& What) {
    if (FTooLarge.empty()) FTooLarge = What;
  }
  bool Stopped() const { return !FTooLarge.empty(); }

  // ---- datasets and rows ----

  const TReportDataset* FindDataset(std::string_view Name) const {
    for (const auto& D : R.FDatasets)
      if (ReportSameName(D->UserName(), Name)) return D.get();
    for (const auto& D : R.FDatasets)
      if (!D->ComponentName().empty() && ReportSameName(D->ComponentName(), Name)) return D.get();
    return nullptr;
  }
  const TReportDataset* BandDataset(const TReportBand& B) const {
    const TReportDataset* D = B.DataSetName.empty() ? nullptr : FindDataset(B.DataSetName);
    if (!D && !B.DataSet.empty()) D = FindDataset(B.DataSet);
    if (!D && (!B.DataSetName.empty() || !B.DataSet.empty()))
      LogOnce("data band " + B.Name + " names an unknown dataset \"" +
              (B.DataSetName.empty() ? B.DataSet : B.DataSetName) + "\"");
    return D;
  }
  size_t Cursor(const TReportDataset* D) const {
    auto It = FCursors.find(D);
    return It == FCursors.end() ? 0 : It->second;
  }
  const TReportBand* FindDataBand(std::string_view Name) const {
    if (FPage)
      for (const auto& B : FPage->Bands)
        if (B.Kind == TReportBand::TKind::MasterData && ReportSameName(B.Name, Name)) return &B;
    for (const auto& P : R.FPages)
      for (const auto& B : P.Bands)
        if (B.Kind == TReportBand::TKind::MasterData && ReportSameName(B.Name, Name)) return &B;
    return nullptr;
  }

  // The rows of a data band that pass its filter, in dataset order.
  const std::vector<size_t>& DataRows(const TReportBand& B) {
    if (auto It = FRows.find(&B); It != FRows.end()) return It->second;
    std::vector<size_t>& Rows = FRows[&B];
    const TReportDataset* D = BandDataset(B);
    int64_t Count = D ? static_cast<int64_t>(D->RowCount()) : B.RowCount;
    if (!D && Count > MaxDesignRows) {
      TooLarge("data band " + B.Name + " asks for more than " + std::to_string(MaxDesignRows) + " rows");
      return Rows;
    }
    Rows.resize(static_cast<size_t>(std::max<int64_t>(0, Count)));
    std::iota(Rows.begin(), Rows.end(), size_t{0});
    if (B.Filter.find_first_not_of(" \t\r\n") == std::string::npos) return Rows;
    // While the filter runs, the band's rows are all of them: an aggregate in the filter
    // counts every row, so no aggregate keeps its value meanwhile.
    std::vector<size_t> Kept;
    size_t Saved = D ? Cursor(D) : 0;
    int64_t SavedLine = FLine;
    {
      TScopeGuard Scope(*this, {TScope::TKind::Whole, &B});
      ++FFiltering;
      for (size_t I = 0; I < Rows.size(); ++I) {
        if (D) FCursors[D] = Rows[I];
        FLine = static_cast<int64_t>(I) + 1;
        std::string Err;
        TReportValue V = ReportEvaluate(B.Filter, *this, Err);
        if (!Err.empty()) {
          LogOnce("filter of " + B.Name + ": " + Err + "; every row is printed");
          Kept = Rows;
          break;
        }
        if (V.AsBool()) Kept.push_back(Rows[I]);
      }
      --FFiltering;
    }
    if (D) FCursors[D] = Saved;
    FLine = SavedLine;
    Rows = std::move(Kept);
    return Rows;
  }

  void SetRow(const TDataBlock& K, const std::vector<size_t>& Rows, size_t I) {
    if (const TReportDataset* D = BandDataset(*K.Data)) FCursors[D] = Rows[I];
    FLine = static_cast<int64_t>(I) + 1;
  }

  const TReportBand* AggregateBand(std::string_view Name) const {
    if (!Name.empty()) return FindDataBand(Name);
    if (FScope.Data) return FScope.Data;
    if (FScope.Kind == TScope::TKind::Page && !FPageRows.empty()) return FPageRows.front().first;
    return FCurrentData;
  }

  std::span<const size_t> RowsInScope(const TReportBand& B) {
    if (FScope.Kind == TScope::TKind::Page) {
      for (const auto& [Band, Rows] : FPageRows)
        if (Band == &B) return Rows;
      return {};
    }
    const std::vector<size_t>& All = DataRows(B);
    if (FScope.Kind == TScope::TKind::Rows && FScope.Data == &B && FScope.Begin <= FScope.End &&
        FScope.End <= All.size())
      return std::span<const size_t>(All).subspan(FScope.Begin, FScope.End - FScope.Begin);
    return All;
  }

  bool AllDataEmpty(const std::vector<const TReportPage*>& Shown) {
    bool AnyData = false;
    for (const auto* P : Shown)
      for (const auto& B : P->Bands) {
        if (B.Kind != TReportBand::TKind::MasterData || !B.Visible || !BandDataset(B)) continue;
        AnyData = true;
        if (!DataRows(B).empty()) return false;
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

  // ---- evaluating bands ----

  // Stretches memos to their text, then moves what lies below each grown object; answers
  // the band's height.
  static double Stretch(std::vector<TReportObject>& Out, double Height) {
    std::vector<double> DesignTop(Out.size()), DesignBottom(Out.size());
    for (size_t I = 0; I < Out.size(); ++I) {
      DesignTop[I] = Out[I].Top;
      DesignBottom[I] = Out[I].Top + Out[I].Height;
    }
    std::vector<size_t> Order(Out.size());
    std::iota(Order.begin(), Order.end(), size_t{0});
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

  // A band's objects with their texts filled in, stretched when the band stretches.
  TBandImage Evaluate(const TReportBand& B) {
    TBandImage Img;
    Img.Objects = B.Objects;
    for (const auto& O : B.Objects) Img.Source.push_back(&O);
    Img.Cuts.resize(Img.Objects.size());
    for (auto& O : Img.Objects) {
      if (O.Kind == TReportObject::TKind::Barcode) EvaluateBarcode(O);
      if (O.Kind != TReportObject::TKind::Memo || !O.AllowExpressions) continue;
      O.Text = ReportExpandText(O.Text, O.ExprOpen, O.ExprClose, O, *this,
                                [&](const std::string& E) { LogOnce("memo " + O.Name + " " + E); });
    }
    Img.Height = B.Stretched ? Stretch(Img.Objects, B.Height) : B.Height;
    return Img;
  }

  const TReportBand* ChildOf(const TReportBand& B) const {
    if (B.Child.empty()) return nullptr;
    for (const auto& C : FPage->Bands)
      if (C.Kind == TReportBand::TKind::Child && ReportSameName(C.Name, B.Child)) return &C;
    LogOnce("child band " + B.Child + " of " + B.Name + " not found");
    return nullptr;
  }

  // A band followed by its child band, that one's child and so on; a chain that comes back
  // to a band of its own ends there.
  std::vector<const TReportBand*> WithChildren(const TReportBand& B) const {
    std::vector<const TReportBand*> Chain{&B};
    for (const TReportBand* C = ChildOf(B); C; C = ChildOf(*C)) {
      if (std::find(Chain.begin(), Chain.end(), C) != Chain.end()) {
        LogOnce("child bands below " + B.Name + " come back to " + C->Name + ", the loop is printed once");
        break;
      }
      Chain.push_back(C);
    }
    return Chain;
  }

  // Height of a band with its child bands, as they would print now.
  double ChainHeight(const TReportBand* B) {
    double H = 0;
    if (B)
      for (const TReportBand* X : WithChildren(*B))
        if (X->Visible) H += Evaluate(*X).Height;
    return H;
  }

  // ---- placing bands ----

  // Whether the page has its paper's height; a page of endless height (roll paper) is as
  // tall as what it holds, up to ReportEndlessPartPx, and goes on on a new page beyond it.
  bool Paged() const { return !FPage->EndlessHeight; }

  const TReportBand* First(TReportBand::TKind K) const {
    for (const auto& B : FPage->Bands)
      if (B.Kind == K && B.Visible) return &B;
    return nullptr;
  }
  // Room kept free for the page footer and its child bands.
  double FooterHeight() const {
    double H = 0;
    if (const TReportBand* F = First(TReportBand::TKind::PageFooter))
      for (const TReportBand* X : WithChildren(*F))
        if (X->Visible) H += X->Height;
    return H;
  }
  double BodyBottom() const { return FBottom - FooterHeight(); }
  double Room() const { return BodyBottom() - FY; }

  void CountRow(const TReportBand& Band, size_t Row) {
    for (auto& [B, Rows] : FPageRows)
      if (B == &Band) {
        Rows.push_back(Row);
        return;
      }
    FPageRows.push_back({&Band, {Row}});
  }

  // Whether a memo is placed when its text may repeat the one printed for the row above:
  // a repeat is hidden, cleared or merged into the first memo of its run. A run ends with
  // the page and with any other band printed between the rows.
  bool KeepDuplicate(const TReportObject& Src, TReportObject& O, uint64_t Serial) {
    auto& Page = FPages.back();
    TDuplicate& E = FDuplicates[&Src];
    bool Repeat = E.Page == FPages.size() && E.Serial + 1 == Serial && E.Text == O.Text;
    if (!Repeat) {
      E = {O.Text, FPages.size(), Serial, Page.Objects.size()};
      return true;
    }
    E.Serial = Serial;
    switch (Src.Duplicates) {
      case TReportDuplicates::Hide:
        return false;
      case TReportDuplicates::Clear:
        O.Text.clear();
        return true;
      case TReportDuplicates::Merge: {
        TReportObject& Head = Page.Objects[E.Object];
        Head.Height = std::max(Head.Height, O.Top + O.Height - Head.Top);
        return false;
      }
      case TReportDuplicates::Show:
        break;
    }
    return true;
  }

  // Puts an image on the page at Y. Final: the last piece of its band.
  void Place(const TReportBand& B, TBandImage& Img, double Y, bool Final) {
    if (FRowToCount && FRowToCount->first == &B && (Final || !Img.Objects.empty())) {
      CountRow(B, FRowToCount->second);
      FRowToCount.reset();
    }
    auto& Page = FPages.back();
    FObjects += Img.Objects.size();
    if (FObjects > MaxObjects) TooLarge("more than " + std::to_string(MaxObjects) + " objects");
    for (size_t I = 0; I < Img.Objects.size(); ++I) {
      TReportObject& O = Img.Objects[I];
      O.Left += FX0 + B.Left;
      O.Top += Y;
      const TReportObject* Src = Img.Source[I];
      if (Img.Whole && Src && Src->Duplicates != TReportDuplicates::Show && !KeepDuplicate(*Src, O, Img.Serial))
        continue;
      Page.Objects.push_back(std::move(O));
    }
  }

  // Puts a band image at the cursor of a paged page. What does not fit goes on to the
  // next page, piece by piece, so that no text is lost below the page's foot.
  void PutSplitting(const TReportBand& B, TBandImage& Img) {
    while (!Stopped()) {
      double Room = this->Room();
      if (Img.Height <= Room + 0.01) break;
      if (Room < 1) {
        if (!FHasBody) break;  // no page has more room than this one: print as it is
        NewPage();
        continue;
      }
      TBandImage Rest;
      if (!SplitImage(Img, Room, Rest, !FHasBody)) break;
      Place(B, Img, FY, false);
      FY += Img.Height;
      FHasBody = true;
      NewPage();
      Img = std::move(Rest);
    }
    Place(B, Img, FY, true);
    FY += Img.Height;
  }

  // Shows a band and its child bands at the cursor.
  void ShowBand(const TReportBand& B, bool Body = true) {
    for (const TReportBand* X : WithChildren(B)) ShowOne(*X, Body);
  }

  // Shows one band at the cursor. A body band that does not fit starts a new page first,
  // unless it may split; one taller than a page is split in any case.
  void ShowOne(const TReportBand& B, bool Body) {
    if (!B.Visible || Stopped()) return;
    if (++FBands > MaxBands) {
      TooLarge("more than " + std::to_string(MaxBands) + " bands");
      return;
    }
    if (Body && B.Kind != TReportBand::TKind::Child) ++FSerial;
    uint64_t Serial = FSerial;
    TBandImage Img = Evaluate(B);
    Img.Serial = Serial;
    if (Body && FHasBody && !B.AllowSplit && Img.Height > Room() + 0.01) {
      NewPage();
      // The band's texts may name the page number: evaluate again on the new page.
      Img = Evaluate(B);
      Img.Serial = Serial;
    }
    if (Body) {
      PutSplitting(B, Img);
    } else {
      Place(B, Img, FY, true);
      FY += Img.Height;
    }
    if (Body) FHasBody = true;
  }

  void ShowAll(TReportBand::TKind K, bool Body) {
    TScopeGuard Scope(*this, {});
    for (const auto& B : FPage->Bands)
      if (B.Kind == K && B.Visible) ShowBand(B, Body);
  }

  // ---- pages ----

  void StartPage() {
    if (FPages.size() >= MaxPages) TooLarge("more than " + std::to_string(MaxPages) + " pages");
    TPreparedPage P;
    P.Width = FPage->PaperWidth * ReportPxPerMm;
    P.Height = FPage->PaperHeight * ReportPxPerMm;
    FPages.push_back(std::move(P));
    FX0 = FPage->LeftMargin * ReportPxPerMm;
    FY = FPage->TopMargin * ReportPxPerMm;
    FBottom = (Paged() ? FPages.back().Height : ReportEndlessPartPx) - FPage->BottomMargin * ReportPxPerMm;
    FHasBody = false;
    FPageRows.clear();
    size_t Page = FPages.size();
    bool Titles = FFirstPage;
    if (Titles && FPage->TitleBeforeHeader) {
      ShowAll(TReportBand::TKind::ReportTitle, true);
      if (FPages.size() != Page) return;  // a title taller than the page went on; that page has its headers
    }
    if (const TReportBand* H = First(TReportBand::TKind::PageHeader))
      if (!FFirstPage || H->PrintOnFirstPage) {
        TScopeGuard Scope(*this, {});
        ShowBand(*H, false);
      }
    ShowAll(TReportBand::TKind::ColumnHeader, false);
    if (Titles && !FPage->TitleBeforeHeader) ShowAll(TReportBand::TKind::ReportTitle, true);
    FBodyTop = FY;
  }

  void EndPage(bool Last) {
    const TReportBand* F = First(TReportBand::TKind::PageFooter);
    bool FirstHere = FPages.size() - 1 == FTemplateFirst;
    if (F && (!FirstHere || F->PrintOnFirstPage) && (!Last || F->PrintOnLastPage)) {
      // Aggregates of the page footer run over the rows printed on this page.
      TScopeGuard Scope(*this, {TScope::TKind::Page});
      std::vector<std::pair<const TReportBand*, TBandImage>> Chain;
      double H = 0;
      for (const TReportBand* B : WithChildren(*F))
        if (B->Visible) {
          Chain.push_back({B, Evaluate(*B)});
          H += Chain.back().second.Height;
        }
      double Y = Paged() ? FBottom - H : FY;
      for (auto& [B, Img] : Chain) {
        Place(*B, Img, Y, true);
        Y += Img.Height;
      }
      if (!Paged()) FY = Y;
    }
    if (!Paged()) FPages.back().Height = FY + FPage->BottomMargin * ReportPxPerMm;
    FFirstPage = false;
  }

  // Ends the page and starts the next, with the headers of the rows that go on.
  void NewPage() {
    EndPage(false);
    StartPage();
    std::vector<TReprint> Reprints = FReprints;
    for (const auto& P : Reprints) {
      TScopeGuard Scope(*this, P.Scope);
      ShowBand(*P.Band, false);
    }
  }

  void ShowSummaries() {
    TScopeGuard Scope(*this, {});
    for (const auto& B : FPage->Bands) {
      if (B.Kind != TReportBand::TKind::ReportSummary || !B.Visible) continue;
      if (B.PrintAtBottom && Paged()) {
        double H = ChainHeight(&B);
        if (FHasBody && H > Room() + 0.01) NewPage();
        FY = std::max(FY, BodyBottom() - H);
      }
      ShowBand(B);
    }
  }

  void BuildPage(const TReportPage& P) {
    FPage = &P;
    FFirstPage = true;
    FTemplateFirst = FPages.size();
    FCursors.clear();
    FRows.clear();
    FAggregates.clear();
    FDuplicates.clear();
    FReprints.clear();
    FCurrentData = nullptr;
    FLine = 0;
    std::vector<TDataBlock> Blocks = DataBlocks(P);
    // Aggregates in titles and summaries read the first data band of the page.
    const TReportBand* FirstData = Blocks.empty() ? nullptr : Blocks.front().Data;
    FCurrentData = FirstData;
    StartPage();
    for (const auto& K : Blocks) {
      if (Stopped()) break;
      ShowBlock(K);
    }
    FCurrentData = FirstData;
    ShowSummaries();
    EndPage(true);
  }

  // ---- data bands and groups ----

  // Data bands with the header above each, the group headers between, the group footers
  // and the footer below, in design order. Hidden group bands still group the rows.
  std::vector<TDataBlock> DataBlocks(const TReportPage& P) const {
    using K = TReportBand::TKind;
    std::vector<const TReportBand*> Chain;
    for (const auto& B : P.Bands) {
      bool Group = B.Kind == K::GroupHeader || B.Kind == K::GroupFooter;
      bool Data = B.Kind == K::Header || B.Kind == K::MasterData || B.Kind == K::Footer;
      if (Group || (Data && B.Visible)) Chain.push_back(&B);
    }
    std::stable_sort(Chain.begin(), Chain.end(),
                     [](const TReportBand* A, const TReportBand* B) { return A->Top < B->Top; });
    std::vector<TDataBlock> Blocks;
    const TReportBand* Header = nullptr;
    std::vector<const TReportBand*> Groups;
    for (const TReportBand* B : Chain) {
      switch (B->Kind) {
        case K::Header:
          Header = B;
          break;
        case K::GroupHeader:
          Groups.push_back(B);
          break;
        case K::MasterData: {
          TDataBlock Block;
          Block.Header = std::exchange(Header, nullptr);
          Block.GroupHeaders = std::exchange(Groups, {});
          Block.GroupFooters.assign(Block.GroupHeaders.size(), nullptr);
          Block.Data = B;
          Blocks.push_back(std::move(Block));
          break;
        }
        case K::GroupFooter: {
          // Footers close the groups from the innermost outwards.
          bool Placed = false;
          if (!Blocks.empty())
            for (size_t L = Blocks.back().GroupFooters.size(); L-- > 0 && !Placed;)
              if (!Blocks.back().GroupFooters[L]) {
                Blocks.back().GroupFooters[L] = B;
                Placed = true;
              }
          if (!Placed) LogOnce("group footer " + B->Name + " without a group header above it, skipped");
          break;
        }
        case K::Footer:
          if (!Blocks.empty() && !Blocks.back().Footer)
            Blocks.back().Footer = B;
          else
            LogOnce("footer " + B->Name + " without a data band above it, skipped");
          break;
        default:
          break;
      }
    }
    if (Header) LogOnce("header " + Header->Name + " without a data band below it, skipped");
    for (const auto* G : Groups) LogOnce("group header " + G->Name + " without a data band below it, skipped");
    return Blocks;
  }

  std::string ConditionValue(const TReportBand& H) {
    std::string C = TrimmedStart(TrimmedEnd(H.Condition));
    if (C.size() >= 2 && C.front() == '[' && C.back() == ']') C = C.substr(1, C.size() - 2);
    if (C.empty()) return {};
    std::string Err;
    TReportValue V = ReportEvaluate(C, *this, Err);
    if (!Err.empty()) {
      LogOnce("condition of " + H.Name + ": " + Err);
      return {};
    }
    return V.AsText();
  }

  // Consecutive rows with the same condition value form a group; a new outer group starts
  // new inner ones too.
  TGroups Grouping(const TDataBlock& K, const std::vector<size_t>& Rows) {
    TGroups G;
    size_t Levels = K.GroupHeaders.size(), N = Rows.size();
    G.Begin.assign(Levels, std::vector<size_t>(N, 0));
    G.End.assign(Levels, std::vector<size_t>(N, N));
    if (Levels == 0 || N == 0) return G;
    TScopeGuard Scope(*this, Whole(K));
    std::vector<std::string> Prev(Levels), Cur(Levels);
    for (size_t I = 0; I < N && !Stopped(); ++I) {
      SetRow(K, Rows, I);
      bool Starts = I == 0;
      for (size_t L = 0; L < Levels; ++L) {
        Cur[L] = ConditionValue(*K.GroupHeaders[L]);
        Starts = Starts || Cur[L] != Prev[L];
        G.Begin[L][I] = Starts ? I : G.Begin[L][I - 1];
      }
      Prev.swap(Cur);
    }
    for (size_t L = 0; L < Levels; ++L)
      for (size_t I = N; I-- > 0;) G.End[L][I] = (I + 1 == N || G.Begin[L][I + 1] == I + 1) ? I + 1 : G.End[L][I + 1];
    return G;
  }

  static TScope Whole(const TDataBlock& K) { return {TScope::TKind::Whole, K.Data}; }
  static TScope GroupScope(const TDataBlock& K, const TGroups& G, size_t L, size_t I) {
    return {TScope::TKind::Rows, K.Data, G.Begin[L][I], G.End[L][I]};
  }
  // A data row's aggregates run over its innermost group, or over all rows.
  static TScope RowScope(const TDataBlock& K, const TGroups& G, size_t I) {
    return G.Levels() ? GroupScope(K, G, G.Levels() - 1, I) : Whole(K);
  }

  // Visits rows [Begin, End) in print order: the groups that open at a row (outermost
  // first), the row, the groups that close after it (innermost first); levels above From
  // are left alone. Stops when Visit answers false.
  template <class TVisit>
  void Walk(const TGroups& G, size_t From, size_t Begin, size_t End, TVisit&& Visit) {
    size_t Levels = G.Levels();
    for (size_t I = Begin; I < End && !Stopped(); ++I) {
      for (size_t L = From; L < Levels; ++L)
        if (G.StartsAt(L, I) && !Visit(TStep::Open, L, I)) return;
      if (!Visit(TStep::Row, Levels, I)) return;
      for (size_t L = Levels; L-- > From;)
        if (G.EndsAfter(L, I) && !Visit(TStep::Close, L, I)) return;
    }
  }

  // Height of the group of level L that starts at row Begin, counted until it passes Limit.
  double GroupHeight(const TDataBlock& K, const TGroups& G, const std::vector<size_t>& Rows, size_t L, size_t Begin,
                     double Limit) {
    const TReportDataset* D = BandDataset(*K.Data);
    size_t Saved = D ? Cursor(D) : 0;
    int64_t SavedLine = FLine;
    double Sum = 0;
    Walk(G, L, Begin, G.End[L][Begin], [&](TStep Step, size_t Level, size_t I) {
      SetRow(K, Rows, I);
      const TReportBand* B = Step == TStep::Open  ? K.GroupHeaders[Level]
                             : Step == TStep::Row ? K.Data
                                                  : K.GroupFooters[Level];
      TScopeGuard Scope(*this, Step == TStep::Row ? RowScope(K, G, I) : GroupScope(K, G, Level, I));
      Sum += ChainHeight(B);
      return Sum <= Limit;
    });
    if (D) FCursors[D] = Saved;
    FLine = SavedLine;
    return Sum;
  }

  void OpenGroup(const TDataBlock& K, const TGroups& G, const std::vector<size_t>& Rows, size_t L, size_t I) {
    const TReportBand& H = *K.GroupHeaders[L];
    TScopeGuard Scope(*this, GroupScope(K, G, L, I));
    FOpenedRow = I;
    if (H.Visible && FHasBody) {
      if (H.StartNewPage && I > 0) {
        NewPage();
      } else if (H.KeepTogether) {
        double Fresh = BodyBottom() - FBodyTop;
        double Need = GroupHeight(K, G, Rows, L, I, Fresh);
        if (Need > Room() + 0.01 && Need <= Fresh + 0.01) NewPage();
      }
    }
    ShowBand(H);
    if (H.ReprintOnNewPage && H.Visible) FReprints.push_back({&H, FScope, L + 1});
  }

  void ShowRow(const TDataBlock& K, const TGroups& G, const std::vector<size_t>& Rows, size_t I) {
    TScopeGuard Scope(*this, RowScope(K, G, I));
    // On roll paper a new page is a new ticket.
    if (K.Data->StartNewPage && I > 0 && FOpenedRow != I && FHasBody) NewPage();
    FRowToCount = {K.Data, Rows[I]};
    ShowBand(*K.Data);
    FRowToCount.reset();
  }

  void CloseGroup(const TDataBlock& K, const TGroups& G, size_t L, size_t I) {
    TScopeGuard Scope(*this, GroupScope(K, G, L, I));
    if (const TReportBand* F = K.GroupFooters[L]) ShowBand(*F);
    std::erase_if(FReprints, [&](const TReprint& P) { return P.Level == L + 1; });
  }

  void ShowBlock(const TDataBlock& K) {
    FCurrentData = K.Data;
    const std::vector<size_t>& Rows = DataRows(*K.Data);
    if (Rows.empty() || Stopped()) return;
    TGroups G = Grouping(K, Rows);
    FReprints.clear();
    FOpenedRow = SIZE_MAX;
    SetRow(K, Rows, 0);
    if (K.Header) {
      TScopeGuard Scope(*this, Whole(K));
      ShowBand(*K.Header);
      if (K.Header->ReprintOnNewPage) FReprints.push_back({K.Header, FScope, 0});
    }
    Walk(G, 0, 0, Rows.size(), [&](TStep Step, size_t L, size_t I) {
      SetRow(K, Rows, I);
      if (Step == TStep::Open)
        OpenGroup(K, G, Rows, L, I);
      else if (Step == TStep::Row)
        ShowRow(K, G, Rows, I);
      else
        CloseGroup(K, G, L, I);
      return true;
    });
    FReprints.clear();
    if (K.Footer) {
      TScopeGuard Scope(*this, Whole(K));
      ShowBand(*K.Footer);
    }
  }
};

std::string TReport::PrepareReport() {
  TReportBuilder B(*this);
  return B.Run();
}

}  // namespace kweb
