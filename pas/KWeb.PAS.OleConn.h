#pragma once
// The OLE connection kind: declared, offers no contract.
#include "pas/KWeb.PAS.h"

namespace kweb {

class TKOleConnection : public TKPASConnection {
 public:
  explicit TKOleConnection(int64_t PASPipeID) : TKPASConnection(PASPipeID) {}
  bool GetActive() override { return false; }
  void SetActive(bool) override {}
  Json GetQuery(const std::string&) override { return Json(); }
  Json PostQuery(const std::string&, const Json&) override { return Json(); }
  Json GetConnectionInfo() override;
};

TKPASKind OleConnectionKind();

}  // namespace kweb
