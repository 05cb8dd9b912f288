#include "pas/KWeb.PAS.Factory.h"

#include "pas/KWeb.PAS.h"
#include "platform/Text.h"

namespace kweb {

TPASFactory::TPASFactory(const TSQLPASettings& Rec, TKPASContext Context)
    : FPipeID(Low32(Rec.Pipe)), FPASConnection(Rec.Connection), FContext(std::move(Context)) {}

std::shared_ptr<IPAS> TPASFactory::CreatePAS() {
  TKPASConnectionType Type;
  switch (FPASConnection) {
    case dbSQLConnection: Type = ctSQLConnection; break;
    case dbRestConnection: Type = ctRestConnection; break;
    case dbOleConnection: Type = ctOleConnection; break;
    case dbPipeConnection: Type = ctPipeConnection; break;
    default: return nullptr;
  }
  return std::make_shared<TKPAS>(FPipeID, Type, FContext);
}

}  // namespace kweb
