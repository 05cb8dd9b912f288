#pragma once
// Exports of a prepared report into memory: PDF (cairo, fonts embedded), HTML 4 (one
// self-contained page of absolutely placed blocks) and JPEG (libturbojpeg, one image per
// page written one after another). A report without prepared pages exports no bytes.
#include <string>

#include "platform/report/Report.h"

namespace kweb {

class TReportExport {
 public:
  virtual ~TReportExport() = default;
  // Appends the export of Report's prepared pages to Out. Answers an empty text, or why
  // the export failed (Out is then left as it was).
  virtual std::string Export(const TReport& Report, std::string& Out) = 0;
};

class TReportPDFExport : public TReportExport {
 public:
  std::string Author;
  std::string Title;  // empty: the report's name
  std::string Export(const TReport& Report, std::string& Out) override;
};

class TReportHTMLExport : public TReportExport {
 public:
  std::string Export(const TReport& Report, std::string& Out) override;
};

class TReportJPEGExport : public TReportExport {
 public:
  int Quality = 90;
  int Resolution = 96;  // dots per inch of the images
  std::string Export(const TReport& Report, std::string& Out) override;
};

}  // namespace kweb
