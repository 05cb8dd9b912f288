#pragma once
// Expressions of the report engine and their display formats.
//
// An expression is what a template writes between a memo's delimiters ("[...]"): a
// dataset column by its alias (Блюда."Цена", also <Блюда."Цена">), a variable (TOTAL or
// <TOTAL>), a system value (Date, Time, Page#, TotalPages#, Line#), numbers, 'texts',
// + - * / div mod, comparisons, and/or/not, and the functions SUM, COUNT, MIN, MAX, AVG
// (over the rows of a data band), IIF, Format('%2.2f', [x, ...]), FormatFloat,
// FormatDateTime, DateToStr, TimeToStr, Copy, Length, Pos, Trim, UpperCase, LowerCase,
// IntToStr, FloatToStr, StrToInt, StrToFloat, VarToStr, Abs, Round, Trunc, Int, Frac.
// Texts count characters, not bytes. "%m" writes money as the ru-RU locale does, with
// the rouble sign after the amount.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/report/Report.h"

namespace kweb {

// What an expression reads from the report being prepared.
class TReportExprHost {
 public:
  virtual ~TReportExprHost() = default;
  // Whether Name is a dataset the template may name (names may hold blanks).
  virtual bool IsDataset(std::string_view Name) const = 0;
  // A column of the dataset's current row; nullopt when the dataset or column is unknown.
  virtual std::optional<TReportValue> Field(std::string_view Dataset, std::string_view Column) = 0;
  // A variable or system value; nullopt when unknown.
  virtual std::optional<TReportValue> Variable(std::string_view Name) = 0;
  // Runs Each once per row of the data band named Band (empty: the band the expression
  // belongs to), with that band's dataset on the row; false when there is no such band.
  virtual bool ForEachRow(std::string_view Band, const std::function<void()>& Each) = 0;
  // Where aggregates over Band (named as for ForEachRow) keep their values for as long as
  // ForEachRow would run over the same rows, so that each is computed once for them;
  // nullptr: compute every time.
  virtual std::map<std::string, TReportValue>* AggregateCache(std::string_view Band) {
    (void)Band;
    return nullptr;
  }
};

// Evaluates one expression. Error gets a message when the expression cannot be
// evaluated (the answer is then Null).
TReportValue ReportEvaluate(std::string_view Expression, TReportExprHost& Host, std::string& Error);

// The text of a value under a display format (an empty FormatStr gives the plain form:
// numbers with the format's decimal separator, date-times as dd.mm.yyyy hh:nn:ss).
std::string ReportFormatValue(const TReportValue& Value, const TReportDisplayFormat& Format);

// Delphi-style formats: Format's "%2.2n"/"%.2f"/"%d"/"%g"/"%m" and FormatFloat's
// "#,##0.00" patterns; FormatDateTime's "dd.mm.yyyy hh:nn:ss" patterns.
std::string ReportFormatNumber(double Value, std::string_view Pattern, std::string_view DecimalSeparator,
                               std::string_view ThousandSeparator);
std::string ReportFormatDateTime(TDateTime Value, std::string_view Pattern);

// Replaces every "[expression]" of a memo text (delimiters given) by its formatted value.
// An expression may end with a format tag: " #n<number format>", " #d<date format>".
// Failures leave the expression's place empty and are reported through OnError.
std::string ReportExpandText(std::string_view Text, std::string_view Open, std::string_view Close,
                             const TReportObject& Memo, TReportExprHost& Host,
                             const std::function<void(const std::string&)>& OnError);

}  // namespace kweb
