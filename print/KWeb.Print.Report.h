#pragma once
// The print module: the bill (pre-check) of an order, drawn from the template stored in
// the provider's database, as PDF, HTML or JPEG bytes.
//
// One module per process (ReportDataModule()), made on first use. Every bill runs behind
// its one lock, LockReport: the template, the report, the four statements and their
// connection are shared. Each bill reads in one transaction of the report connection and
// ends it before the lock is released: committed after a good export (the provider's
// procedures may note that the bill was printed), rolled back on every other path.
#include <mutex>
#include <string>

#include "platform/FirebirdPool.h"
#include "platform/Json.h"
#include "platform/report/Export.h"
#include "platform/report/Report.h"

namespace kweb {

inline constexpr const char* MsgBadPrintFormat = "Не верно задан формат Счета-предчека";
inline constexpr const char* UserHeaderDatasetName = "Пользовательская шапка";
inline constexpr const char* Table0DatasetName = "Блюда";

class TReportDataModule {
 public:
  // DataModuleCreate: the lock, the report, its datasets with their column aliases and
  // the export settings.
  TReportDataModule();
  // DataModuleDestroy.
  ~TReportDataModule();
  TReportDataModule(const TReportDataModule&) = delete;
  TReportDataModule& operator=(const TReportDataModule&) = delete;

  // The whole of a bill under LockReport: the report connection takes the definition
  // ConnDefName of Manager, the four statement texts are set, AFormat ("PDF", "HTML" or
  // "JPG", any case) picks the export. Answers {"Status":200,"Result":bytes} (empty bytes
  // when there is no template or no page is shown), {"Status":400,"Error":...} for another
  // format or any failure.
  Json GetPrintForm(TFbConnectionManager& Manager, const std::string& ConnDefName, const std::string& AFRQuery,
                    const std::string& AHeadQuery, const std::string& ATableQuery, const std::string& AVarsQuery,
                    const std::string& AFormat, const std::string& APrintedFormType);

  // With LockReport held and the connection and statements set: the bill through one
  // export. Empty bytes when there is no template. Failures raise (EFbError for the
  // database, std::runtime_error for the template, the report and the export); the
  // transaction is ended either way.
  RawByteString PreparePDF(const std::string& APrintedFormType);
  RawByteString PrepareHTML(const std::string& APrintedFormType);
  RawByteString PrepareJPEG(const std::string& APrintedFormType);
  RawByteString PrepareForm(TReportExport& AFilter, const std::string& APrintedFormType);

 private:
  std::mutex LockReport;

  TReportPDFExport frxPDFExport;
  TReportDatasetPtr frxUserHeader;
  std::string qUserHeader;
  std::string qTable0;
  TReportDatasetPtr frxTable0;
  TReport frxOrderForm;
  TReportHTMLExport frxHTMLExport;
  // The connection definition of a manager; each bill opens its one transaction on an
  // attachment of that definition's pool.
  struct TReportConnection {
    TFbConnectionManager* Manager = nullptr;
    std::string ConnDefName;
  } ReportConnection;
  std::string ReportQuery;
  TReportJPEGExport frxJPEGExport;
  std::string VarsQuery;

  void FillDataset(TFbSession& Session, const std::string& Sql, TReportDataset& Dataset);
  void SetVariables(TFbSession& Session);
};

// The process's print module, made on the first call and kept to the end of the process,
// so no bill can reach a module that is missing or already freed.
TReportDataModule& ReportDataModule();

}  // namespace kweb
