// Expressions inside "[...]" and the display formats a bill uses.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/report/Expr.h"

namespace kweb {
namespace {

// Two datasets, one of them with a blank in its name, and a few variables.
class THost : public TReportExprHost {
 public:
  std::vector<std::map<std::string, TReportValue>> Lines = {
      {{"Цена", TReportValue::FromFloat(350)},
       {"Количество", TReportValue::FromInt(2)},
       {"Сумма", TReportValue::FromFloat(700)}},
      {{"Цена", TReportValue::FromFloat(520.5)},
       {"Количество", TReportValue::FromInt(1)},
       {"Сумма", TReportValue::FromFloat(520.5)}},
      {{"Цена", TReportValue::FromFloat(120)}, {"Количество", TReportValue::FromInt(3)}, {"Сумма", TReportValue()}},
  };
  size_t Row = 0;
  std::map<std::string, TReportValue> Head = {{"Ресторан->Наименование ресторана", TReportValue::FromText("Кафе")},
                                              {"Стол", TReportValue::FromText("Стол 7")}};
  std::map<std::string, TReportValue> Vars = {
      {"TOTAL", TReportValue::FromFloat(1220.5)},
      {"WAITER", TReportValue::FromText("Анна")},
      {"OPENED", TReportValue::FromDateTime(DateTimePack({2024, 3, 5, 9, 7, 3}))}};

  bool IsDataset(std::string_view N) const override { return N == "Блюда" || N == "Пользовательская шапка"; }
  std::optional<TReportValue> Field(std::string_view D, std::string_view C) override {
    const auto& Row0 = D == "Блюда" ? Lines[Row] : Head;
    auto It = Row0.find(std::string(C));
    if (It == Row0.end()) return std::nullopt;
    return It->second;
  }
  std::optional<TReportValue> Variable(std::string_view N) override {
    auto It = Vars.find(std::string(N));
    if (It == Vars.end()) return std::nullopt;
    return It->second;
  }
  bool ForEachRow(std::string_view Band, const std::function<void()>& Each) override {
    if (!Band.empty() && Band != "MasterData1") return false;
    size_t Saved = Row;
    for (Row = 0; Row < Lines.size(); ++Row) Each();
    Row = Saved;
    return true;
  }
};

std::string Show(const TReportValue& V) { return ReportFormatValue(V, TReportDisplayFormat{}); }

struct TValueCase {
  const char* Expr;
  const char* Want;
};

// Each expression evaluates without an error to the text wanted.
template <size_t N>
void ExpectValues(THost& H, const TValueCase (&Cases)[N]) {
  for (const auto& C : Cases) {
    std::string Err;
    TReportValue V = ReportEvaluate(C.Expr, H, Err);
    EXPECT_EQ(Err, "") << C.Expr;
    EXPECT_EQ(Show(V), C.Want) << C.Expr;
  }
}

TEST(ReportExpr, Evaluates) {
  const TValueCase Cases[] = {
      {"Блюда.\"Цена\"", "350"},
      {"<Блюда.\"Цена\">", "350"},
      {"Пользовательская шапка.\"Ресторан->Наименование ресторана\"", "Кафе"},
      {"<Пользовательская шапка.\"Стол\">", "Стол 7"},
      {"TOTAL", "1220,5"},
      {"<WAITER>", "Анна"},
      {"SUM(<Блюда.\"Сумма\">, MasterData1)", "1220,5"},  // the null line counts as nothing
      {"SUM(<Блюда.\"Количество\"> * <Блюда.\"Цена\">)", "1580,5"},
      {"SUM(<Блюда.\"Количество\">)", "6"},
      {"COUNT(MasterData1)", "3"},
      {"MAX(<Блюда.\"Цена\">)", "520,5"},
      {"MIN(<Блюда.\"Цена\">)", "120"},
      {"<Блюда.\"Количество\"> * <Блюда.\"Цена\"> - 100", "600"},
      {"(1 + 2) * 3 div 2", "4"},
      {"7 mod 4 + 10 / 4", "5,5"},
      {"10 - 3 - 2", "5"},  // operators of one precedence join from the left
      {"100 / 10 / 2 * 3", "15"},
      {"7 div 2 mod 2", "1"},
      {"(2 = 2) or (1 = 2) and (1 = 2)", "True"},  // "and" binds before "or"
      {"'Стол: ' + <Пользовательская шапка.\"Стол\">", "Стол: Стол 7"},
      {"'It''s'", "It's"},
      {"IIF(TOTAL > 1000, 'много', 'мало')", "много"},
      {"IIF(<Блюда.\"Цена\"> <= 100, 'a', 'b')", "b"},
      {"not (1 = 2) and (3 <> 4)", "True"},
      {"FormatFloat('#,##0.00', 1234.5)",
       "1\xC2\xA0"
       "234,50"},
      {"FormatDateTime('dd.mm.yyyy hh:nn', OPENED)", "05.03.2024 09:07"},
      {"UpperCase('абв Abc')", "АБВ ABC"},
      {"Round(2.5) + Round(3.5)", "6"},
      {"-Блюда.\"Цена\"", "-350"},
  };
  THost H;
  ExpectValues(H, Cases);
  EXPECT_EQ(H.Row, 0u);  // aggregates leave the cursor where it was
}

// The functions templates call, as the designer's script language answers them.
TEST(ReportExpr, BuiltInFunctions) {
  const TValueCase Cases[] = {
      {"Format('%2.2f', [Блюда.\"Цена\"])", "350,00"},
      {"Format('%s: %d шт. по %.2n', ['Борщ', 2, 1234.5])", "Борщ: 2 шт. по 1\xC2\xA0" "234,50"},
      {"Format('%2.2m', [TOTAL])", "1\xC2\xA0" "220,50\xC2\xA0₽"},
      {"Format('%5s|%-5s|%.2s', ['ab', 'cd', 'Щука'])", "   ab|cd   |Щу"},
      {"Format('%x 100%%', [255])", "FF 100%"},
      {"Format('%.1f', 2.25)", "2,3"},
      {"Copy('Пельмени', 2, 3)", "ель"},
      {"Copy('abc', 3, 10)", "c"},
      {"Copy('abc', 5, 1)", ""},
      {"Length('Щука')", "4"},
      {"Pos('ка', 'Щука')", "3"},
      {"Pos('x', 'Щука')", "0"},
      {"Trim('  a b  ')", "a b"},
      {"LowerCase('АБВ Abc')", "абв abc"},
      {"IntToStr(42)", "42"},
      {"FloatToStr(2.5)", "2,5"},
      {"StrToInt(' 17 ') + 1", "18"},
      {"StrToFloat('2,5') * 2", "5"},
      {"DateToStr(OPENED)", "05.03.2024"},
      {"TimeToStr(OPENED)", "09:07:03"},
      {"FormatFloat('0.00', 1.005)", "1,01"},
      {"Abs(-3) + Abs(-1.5)", "4,5"},
      {"Trunc(-2.7)", "-2"},
      {"Int(2.7)", "2"},
      {"Frac(2.75)", "0,75"},
      {"Round(-2.5)", "-2"},
      {"VarToStr(Null) + VarToStr(2.5) + VarToStr(WAITER)", "2,5Анна"},
  };
  THost H;
  ExpectValues(H, Cases);
  // Wrong input fails the expression (its place stays empty) with a reason.
  for (const char* E : {"StrToInt('12a')", "StrToFloat('')", "Format('%d %d', [1])", "Format('%q', [1])",
                        "Copy('a', 1)", "[1, 2]"}) {
    std::string Err;
    EXPECT_TRUE(ReportEvaluate(E, H, Err).IsNull()) << E;
    EXPECT_NE(Err, "") << E;
  }
}

TEST(ReportExpr, FailuresAreReportedNotThrown) {
  const char* Cases[] = {
      "Блюда.\"Нет\"",   "NOBODY",   "SUM(<Блюда.\"Цена\">, NoBand)", "FOO(1)", "1 +", "(1", "1 / 0", "'open",
      "<Блюда.\"Цена\"", "IIF(1, 2)"};
  THost H;
  for (const char* E : Cases) {
    std::string Err;
    TReportValue V = ReportEvaluate(E, H, Err);
    EXPECT_NE(Err, "") << E;
    EXPECT_TRUE(V.IsNull()) << E;
  }
  // Nesting that would exhaust the stack is refused.
  for (const std::string& E :
       {std::string(100000, '(') + "1" + std::string(100000, ')'), std::string(100000, '-') + "1"}) {
    std::string Err;
    ReportEvaluate(E, H, Err);
    EXPECT_NE(Err.find("nests too deeply"), std::string::npos) << Err;
  }
  std::string Long = "1";
  for (int I = 0; I < 100000; ++I) Long += "+1";
  std::string Err;
  ReportEvaluate(Long, H, Err);
  EXPECT_NE(Err.find("too long"), std::string::npos) << Err;
}

TEST(ReportExpr, NumberFormats) {
  struct TCase {
    double V;
    const char* Pattern;
    const char* Want;
  } Cases[] = {
      {1234.5, "%2.2n", "1 234,50"},
      {1234567.891, "%2.2n", "1 234 567,89"},
      {-1234.5, "%2.2n", "-1 234,50"},
      {0.004, "%2.2n", "0,00"},
      {-0.004, "%2.2f", "0,00"},
      {1234.5, "%.2f", "1234,50"},
      {12.5, "%g", "12,5"},
      {3, "%g", "3"},
      {2.6, "%d", "3"},
      {7, "%3d", "  7"},
      {5, "%.3d", "005"},
      {99.9, "Итого: %2.2m", "Итого: 99,90\xC2\xA0₽"},  // money: the ru-RU rouble sign after the amount
      {-1234.5, "%2.2m", "-1 234,50\xC2\xA0₽"},
      {1234.5, "#,##0.00", "1 234,50"},
      {0.5, "0.##", "0,5"},
      {2, "0.##", "2"},
      {12.345, "0.0", "12,3"},
      {-5, "0.00;(0.00)", "(5,00)"},
      {0, "0.00;-0.00;'ноль'", "ноль"},
      {1234.5, "#,##0 р.", "1 235 р."},
      {50, "0%", "50%"},
  };
  for (const auto& C : Cases) {
    // Bills are read as the provider's locale writes them: comma, and a blank between thousands.
    std::string Got = ReportFormatNumber(C.V, C.Pattern, ",", " ");
    EXPECT_EQ(Got, C.Want) << C.Pattern << " of " << C.V;
  }
  EXPECT_EQ(ReportFormatNumber(1234.5, "%2.2n", ".", ","), "1,234.50");
}

TEST(ReportExpr, DateTimeFormats) {
  TDateTime T = DateTimePack({2024, 3, 5, 14, 7, 9});
  struct TCase {
    const char* Pattern;
    const char* Want;
  } Cases[] = {
      {"dd.mm.yyyy hh:nn", "05.03.2024 14:07"},
      {"d/m/yy", "5.3.24"},
      {"hh:mm:ss", "14:07:09"},
      {"dd mmmm yyyy", "05 Март 2024"},
      {"ddd", "Вт"},
      {"c", "05.03.2024 14:07:09"},
      {"h:nn am/pm", "2:07 pm"},
      {"'Дата:' dd.mm", "Дата: 05.03"},
      {"tt", "14:07:09"},
      {"t", "14:07"},
      {"dddd", "вторник"},
      {"ddddd", "05.03.2024"},
      {"dddddd", "5 Март 2024"},
      {"mmm yy", "мар 24"},
      {"yyyy/mm/dd", "2024.03.05"},
      {"h:m a/p", "2:7 p"},   // "m" after an hour is the minutes, also across ":" and blanks
      {"hh-mm", "14-03"},     // ... but not across other characters
      {"ss.zzz s z", "09.000 9 0"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ReportFormatDateTime(T, C.Pattern), C.Want) << C.Pattern;
}

TEST(ReportExpr, MemoTextsExpandWithFormatsTagsAndDelimiters) {
  THost H;
  TReportObject Memo;
  Memo.DisplayFormat.Kind = TReportDisplayFormat::TKind::Numeric;
  Memo.DisplayFormat.FormatStr = "%2.2n";
  std::vector<std::string> Errors;
  auto OnError = [&](const std::string& E) { Errors.push_back(E); };
  EXPECT_EQ(ReportExpandText("Цена: [Блюда.\"Цена\"] р.", "[", "]", Memo, H, OnError), "Цена: 350,00 р.");
  EXPECT_EQ(ReportExpandText("[OPENED #ddd.mm.yyyy] [TOTAL #n%.1f]", "[", "]", Memo, H, OnError), "05.03.2024 1220,5");
  EXPECT_EQ(ReportExpandText("[WAITER]: [IIF(TOTAL > 0, '[ok]', 'no')]", "[", "]", Memo, H, OnError), "Анна: [ok]");
  EXPECT_EQ(ReportExpandText("<TOTAL> [TOTAL]", "<", ">", Memo, H, OnError),
            "1\xC2\xA0"
            "220,50 [TOTAL]");  // a no-break space between thousands
  EXPECT_EQ(ReportExpandText("open [ and never closed", "[", "]", Memo, H, OnError), "open [ and never closed");
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(ReportExpandText("a[NOBODY]b", "[", "]", Memo, H, OnError), "ab");
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_NE(Errors[0].find("NOBODY"), std::string::npos);
  Memo.HideZeros = true;
  H.Vars["TOTAL"] = TReportValue::FromInt(0);
  EXPECT_EQ(ReportExpandText("=[TOTAL]=", "[", "]", Memo, H, OnError), "==");
}

}  // namespace
}  // namespace kweb
