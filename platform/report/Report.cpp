#include "platform/report/Report.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "platform/report/Expr.h"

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

bool TReportValue::AsBool() const {
  switch (Kind) {
    case TKind::Null:
    case TKind::Bytes:
      return false;
    case TKind::Text: {
      std::string_view T = S;
      return (T.size() == 4 && strncasecmp(T.data(), "true", 4) == 0) || AsFloat() != 0;
    }
    default:
      return AsFloat() != 0;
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

bool ReportSameName(std::string_view A, std::string_view B) { return ReportLowerUtf8(A) == ReportLowerUtf8(B); }

// ---- datasets ----------------------------------------------------------------------

TReportDataset::TReportDataset(std::string UserName, std::string ComponentName)
    : FUserName(std::move(UserName)), FComponentName(std::move(ComponentName)) {}

void TReportDataset::SetAlias(const std::string& FieldName, const std::string& Alias) {
  FAliases[ReportLowerUtf8(FieldName)] = Alias;
  for (auto& F : FFields)
    if (ReportSameName(F.Name, FieldName)) F.Alias = Alias;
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
    if (!FFields[I].Alias.empty() && ReportSameName(FFields[I].Alias, AliasOrName)) return static_cast<int>(I);
  for (size_t I = 0; I < FFields.size(); ++I)
    if (ReportSameName(FFields[I].Name, AliasOrName)) return static_cast<int>(I);
  return -1;
}

TReport::TReport() = default;
TReport::~TReport() = default;

void TReport::Clear() {
  FName.clear();
  FPages.clear();
  FTemplateVariables.clear();
  FPrepared.clear();
}

void TReport::SetVariable(const std::string& Name, TReportValue Value) { FVariables[Name] = std::move(Value); }

void TReport::SetDataset(TReportDatasetPtr Dataset) {
  for (auto& D : FDatasets)
    if (ReportSameName(D->UserName(), Dataset->UserName())) {
      D = std::move(Dataset);
      return;
    }
  FDatasets.push_back(std::move(Dataset));
}

}  // namespace kweb
