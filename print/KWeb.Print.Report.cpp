#include "print/KWeb.Print.Report.h"

#include <cmath>
#include <stdexcept>

#include "platform/Log.h"
#include "platform/Time.h"

namespace kweb {

namespace {

Json Answer(int64_t Status, const std::string& Error) {
  Json J = Json::object();
  J["Status"] = Status;
  J["Error"] = Error;
  return J;
}

TDateTime FbDateTime(const TFbDate& D, const TFbTime& T) {
  TDateTime V = D.Year ? DateTimePack({D.Year, D.Month, D.Day, 0, 0, 0}) : 0;
  return V + (T.Hour * 3600.0 + T.Minute * 60.0 + T.Second + T.Fraction / 10000.0) / 86400.0;
}

// A cell of the current row as a report value.
TReportValue CellValue(TFbCursor& C, size_t I) {
  if (C.IsNull(I)) return TReportValue::Null();
  const TFbColumn& Col = C.Columns()[I];
  switch (Col.Type) {
    case TFbColumnType::Text:
    case TFbColumnType::Varying:
      return TReportValue::FromText(C.AsString(I));
    case TFbColumnType::SmallInt:
    case TFbColumnType::Integer:
    case TFbColumnType::BigInt:
      if (Col.Scale < 0) return TReportValue::FromFloat(static_cast<double>(C.AsInt64(I)) / std::pow(10.0, -Col.Scale));
      return TReportValue::FromInt(C.AsInt64(I));
    case TFbColumnType::Float:
    case TFbColumnType::Double:
      return TReportValue::FromFloat(C.AsDouble(I));
    case TFbColumnType::Boolean:
      return TReportValue::FromBool(C.AsBoolean(I));
    case TFbColumnType::Date:
      return TReportValue::FromDateTime(FbDateTime(C.AsDate(I), {}));
    case TFbColumnType::Time:
      return TReportValue::FromDateTime(FbDateTime({}, C.AsTime(I)));
    case TFbColumnType::Timestamp: {
      TFbTimestamp T = C.AsTimestamp(I);
      return TReportValue::FromDateTime(FbDateTime(T.Date, T.Time));
    }
    case TFbColumnType::Blob: {
      std::string B = C.ReadBlob(I);
      if (Col.IsTextBlob()) return TReportValue::FromText(Col.CharSet == FbCharSetNone ? FbTextToUtf8(B) : B);
      return TReportValue::FromBytes(std::move(B));
    }
    default:
      return TReportValue::Null();
  }
}

// The debug line of one variable, by the column's kind.
void LogVariable(const TFbColumn& Col, const TReportValue& V) {
  bool Exact = Col.Scale < 0;
  switch (Col.Type) {
    case TFbColumnType::Text:
    case TFbColumnType::Varying:
      LogFmt(TLogLevel::Debug, "===== frxOrderForm.Variables['%']='%'", Col.Name, V.AsText());
      return;
    case TFbColumnType::Blob:
      if (Col.IsTextBlob()) {
        LogFmt(TLogLevel::Debug, "===== frxOrderForm.Variables['%']='%'", Col.Name, V.AsText());
        return;
      }
      break;
    case TFbColumnType::SmallInt:
      if (!Exact) {
        LogFmt(TLogLevel::Debug, "===== frxOrderForm.Variables['%']=%", Col.Name, V.AsFloat() != 0);
        return;
      }
      break;
    case TFbColumnType::Integer:
      if (!Exact) {
        LogFmt(TLogLevel::Debug, "===== frxOrderForm.Variables['%']=%", Col.Name, V.AsText());
        return;
      }
      break;
    default:
      break;
  }
  if (Exact || Col.Type == TFbColumnType::Float || Col.Type == TFbColumnType::Double) {
    LogFmt(TLogLevel::Debug, "===== frxOrderForm.Variables['%']=%f", Col.Name,
           V.IsNull() ? std::string() : ToText(V.AsFloat()));
    return;
  }
  LogFmt(TLogLevel::Debug, "===== frxOrderForm.Variables['%']=var(%)_%", Col.Name, static_cast<int>(Col.Type),
         V.AsText());
}

}  // namespace

TReportDataModule::TReportDataModule() {
  frxPDFExport.Author = "KORVEX-IT";
  frxJPEGExport.Quality = 90;
  frxJPEGExport.Resolution = 96;

  frxUserHeader = std::make_shared<TReportDataset>(UserHeaderDatasetName, "frxUserHeader");
  static const char* const HeaderAliases[][2] = {
      {"FULL_NAME", "Ресторан->Наименование ресторана"},
      {"TELEPHONE", "Ресторан->Телефон"},
      {"PREFIX", "Префикс"},
      {"DOC_NUM", "Номер"},
      {"NAIMENOVANIE", "Стол"},
      {"UID", "Официант->Oficiant UID"},
      {"USER_NAME", "Oficiant NAME"},
      {"VREMYA_OTKRITIYA", "Время открытия"},
      {"VREMYA_ZAKRITIYA", "Время закрытия"},
      {"SUMMA", "Сумма"},
      {"OBSHAYA_SKIDKA", "Скидка"},
      {"SKIDKA_PROCENTNAYA", "Тип скидки"},
      {"DISKONT_KARTA", "Дисконтная карта"},
      {"F_I_O_", "Владелец д.карты"},
      {"SERVICE_PERCENT", "Процент за обслуживание"},
      {"SERVICE_TOTAL", "Сумма за обслуживание"},
      {"POLUCHENO_DENEG", "Оборот по карте"},
      {"NOMEROK", "Номерок"},
      {"GOSTI", "Количество гостей"},
      {"KASSA_ID", "Касса товара"},
      {"STOL_COMMENTS", "Комментарии к столу"},
      {"BONUS_DISCOUNT", "Бонусы"},
  };
  for (const auto& A : HeaderAliases) frxUserHeader->SetAlias(A[0], A[1]);

  frxTable0 = std::make_shared<TReportDataset>(Table0DatasetName, "frxTable0");
  static const char* const LineAliases[][2] = {
      {"NAME", "Блюдо->Наименование"},
      {"KOLICHESTVO", "Количество"},
      {"NAME1", "Ед.изм.->Ед. изм. имя"},
      {"CENA", "Цена"},
      {"SUMMA", "Сумма"},
      {"SUMMA_BEZ_SKIDKI", "Сумма без скидки"},
      {"PLU", "PLU"},
      {"OBSL_EXCLUDED", "Исключено из обслуживания"},
      {"TOCHKA_ID", "ID точки приготовления"},
      {"TOCHKA_NAME", "Наименование точки приготовления"},
      {"KASSA_ID", "Касса товара"},
      {"GUEST", "Номер гостя"},
      {"COURSE", "Номер подачи"},
  };
  for (const auto& A : LineAliases) frxTable0->SetAlias(A[0], A[1]);

  frxOrderForm.SetDataset(frxUserHeader);
  frxOrderForm.SetDataset(frxTable0);
  // A report whose data bands have no row is not printed.
  frxOrderForm.PrintIfEmpty = false;
}

TReportDataModule::~TReportDataModule() = default;

Json TReportDataModule::GetPrintForm(TFbConnectionManager& Manager, const std::string& ConnDefName,
                                     const std::string& AFRQuery, const std::string& AHeadQuery,
                                     const std::string& ATableQuery, const std::string& AVarsQuery,
                                     const std::string& AFormat, const std::string& APrintedFormType) {
  std::lock_guard<std::mutex> Guard(LockReport);
  // The manager is the caller's: the module keeps no pointer to it past this bill.
  struct TForget {
    TReportConnection& C;
    ~TForget() { C.Manager = nullptr; }
  } Forget{ReportConnection};
  try {
    ReportConnection.Manager = &Manager;
    ReportConnection.ConnDefName = ConnDefName;
    ReportQuery = AFRQuery;
    VarsQuery = AVarsQuery;
    qUserHeader = AHeadQuery;
    qTable0 = ATableQuery;
    RawByteString Bytes;
    if (SameTextA(AFormat, "PDF"))
      Bytes = PreparePDF(APrintedFormType);
    else if (SameTextA(AFormat, "HTML"))
      Bytes = PrepareHTML(APrintedFormType);
    else if (SameTextA(AFormat, "JPG"))
      Bytes = PrepareJPEG(APrintedFormType);
    else
      return Answer(400, MsgBadPrintFormat);
    Json J = Json::object();
    J["Status"] = 200;
    J["Result"] = JsonFromBytes(Bytes);
    return J;
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Error, "Print form not made: %", E.what());
    return Answer(400, E.what());
  } catch (...) {
    Log(TLogLevel::Error, "Print form not made: unknown failure");
    return Answer(400, "The bill could not be made");
  }
}

RawByteString TReportDataModule::PreparePDF(const std::string& APrintedFormType) {
  return PrepareForm(frxPDFExport, APrintedFormType);
}
RawByteString TReportDataModule::PrepareHTML(const std::string& APrintedFormType) {
  return PrepareForm(frxHTMLExport, APrintedFormType);
}
RawByteString TReportDataModule::PrepareJPEG(const std::string& APrintedFormType) {
  return PrepareForm(frxJPEGExport, APrintedFormType);
}

void TReportDataModule::FillDataset(TFbSession& Session, const std::string& Sql, TReportDataset& Dataset) {
  TFbCursor C = Session.Open(Sql);
  std::vector<std::string> Names;
  for (const auto& Col : C.Columns()) Names.push_back(Col.Name);
  Dataset.SetFields(Names);
  while (C.Next()) {
    std::vector<TReportValue> Row;
    Row.reserve(Names.size());
    for (size_t I = 0; I < Names.size(); ++I) Row.push_back(CellValue(C, I));
    Dataset.AddRow(std::move(Row));
  }
}

void TReportDataModule::SetVariables(TFbSession& Session) {
  TFbCursor C = Session.Open(VarsQuery);
  std::vector<TFbColumn> Columns = C.Columns();
  bool HasRow = C.Next();
  for (size_t I = 0; I < Columns.size(); ++I) {
    TReportValue V = HasRow ? CellValue(C, I) : TReportValue::Null();
    LogVariable(Columns[I], V);
    frxOrderForm.SetVariable(Columns[I].Name, std::move(V));
  }
  C.Close();
}

RawByteString TReportDataModule::PrepareForm(TReportExport& AFilter, const std::string& APrintedFormType) {
  if (!ReportConnection.Manager) throw std::runtime_error("The report connection has no connection definition");
  // The bill's one read transaction: it ends here on every path, so no bill leaves it
  // open on the provider's database.
  TFbSession Session(*ReportConnection.Manager, ReportConnection.ConnDefName, TFbAccess::ReadWrite);
  auto Rollback = [&] {
    if (!Session.Transaction().Active()) return;
    Log(TLogLevel::Debug, "===== 2 ReportConnection.Transaction Rollback");
    try {
      Session.Rollback();
    } catch (const std::exception& E) {
      LogFmt(TLogLevel::Error, "ReportConnection rollback failed: %", E.what());
    }
  };
  RawByteString Result;
  try {
    std::string Template;
    {
      TFbCursor C = Session.Open(ReportQuery);
      int Form = C.ColumnIndex("FORM");
      if (Form < 0) throw std::runtime_error("ReportQuery: field 'FORM' not found");
      if (C.Next() && !C.IsNull(Form)) {
        const TFbColumn& Col = C.Columns()[Form];
        Template = Col.Type == TFbColumnType::Blob ? C.ReadBlob(Form) : std::string(C.RawText(Form));
      }
      C.Close();
    }
    if (Template.empty()) {
      Rollback();
      return {};
    }

    std::string Error = frxOrderForm.LoadFromBytes(Template);
    if (!Error.empty()) throw std::runtime_error(Error);

    frxOrderForm.ClearVariables();
    SetVariables(Session);

    auto& Pages = frxOrderForm.Pages();
    for (size_t I = 1; I < Pages.size(); ++I) {
      // The page name is lowered, the form type is not: "Precheck" matches no page.
      bool Shown =
          !APrintedFormType.empty() && ReportLowerUtf8(Pages[I].Name).find(APrintedFormType) != std::string::npos;
      Pages[I].Visible = Shown;
      LogFmt(TLogLevel::Debug, "===== frxOrderForm.Pages[%]=% (%)", I, Pages[I].Name, Shown);
    }

    FillDataset(Session, qUserHeader, *frxUserHeader);
    FillDataset(Session, qTable0, *frxTable0);
    Error = frxOrderForm.PrepareReport();
    if (!Error.empty()) throw std::runtime_error(Error);

    std::string Out;
    Error = AFilter.Export(frxOrderForm, Out);
    if (!Error.empty()) throw std::runtime_error(Error);
    Result = std::move(Out);

    if (!Result.empty() && Session.Transaction().Active()) {
      Log(TLogLevel::Debug, "===== 1 ReportConnection.Transaction Commit");
      Session.Commit();
    }
  } catch (...) {
    Rollback();
    throw;
  }
  Rollback();
  return Result;
}

TReportDataModule& ReportDataModule() {
  // Never freed: request threads may still be finishing a bill while the process ends.
  static TReportDataModule* Module = new TReportDataModule();
  return *Module;
}

}  // namespace kweb
