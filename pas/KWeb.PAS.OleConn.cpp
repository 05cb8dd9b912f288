#include "pas/KWeb.PAS.OleConn.h"

namespace kweb {

Json TKOleConnection::GetConnectionInfo() {
  return Json{{"Status", 200}, {"Result", "OLE connection not implemented now!"}};
}

TKPASKind OleConnectionKind() {
  TKPASKind K;
  K.CreateConnection = [](int64_t PipeID, const TKPASContext&) { return std::make_shared<TKOleConnection>(PipeID); };
  return K;
}

}  // namespace kweb
