#include "pas/KWeb.PAS.h"

#include <array>

#include "pas/KWeb.PAS.OleConn.h"
#include "pas/KWeb.PAS.PipeConn.h"
#include "pas/KWeb.PAS.RestConn.h"
#include "pas/KWeb.PAS.SQLConn.h"
#include "platform/Log.h"
#include "suggestion/KWeb.PAS.Suggestion.h"

namespace kweb {

namespace {

// Filled kind by kind as the connection kinds are built.
std::array<TKPASKind, 4> BuildKinds() {
  std::array<TKPASKind, 4> K;
  K[ctSQLConnection] = SQLConnectionKind();
  K[ctRestConnection] = RestConnectionKind();
  K[ctOleConnection] = OleConnectionKind();
  K[ctPipeConnection] = PipeConnectionKind();
  return K;
}

}  // namespace

const TKPASKind* FindPASKind(TKPASConnectionType Type) {
  static const std::array<TKPASKind, 4> Kinds = BuildKinds();
  if (Type < ctSQLConnection || Type > ctPipeConnection) return nullptr;
  const TKPASKind& K = Kinds[size_t(Type)];
  return K.CreateConnection ? &K : nullptr;
}

TKPAS::TKPAS(int32_t PASPipeID, TKPASConnectionType ConnectionType, const TKPASContext& Context)
    : TKPAS(PASPipeID, ConnectionType, FindPASKind(ConnectionType), Context) {}

TKPAS::TKPAS(int32_t PASPipeID, TKPASConnectionType ConnectionType, const TKPASKind* Kind,
             const TKPASContext& Context)
    : FConnectionType(ConnectionType), FPipeID(PASPipeID), FKind(Kind), FHistory(Context.History) {
  if (FKind) {
    try {
      FConnection = FKind->CreateConnection(int64_t(PASPipeID), Context);
    } catch (...) {
      // The destructor will not run for a half-built facade: write its line here.
      LogFmt(TLogLevel::Debug, "=== Destroy ### TKPAS #% on %", FPipeID, ConnectionTypeName(FConnectionType));
      throw;
    }
  }
  LogFmt(TLogLevel::Debug, "=== Create ### TKPAS #% on %", FPipeID, ConnectionTypeName(FConnectionType));
}

TKPAS::~TKPAS() {
  // Table objects share the connection; one still held by a caller keeps it alive.
  FConnection.reset();
  LogFmt(TLogLevel::Debug, "=== Destroy ### TKPAS #% on %", FPipeID, ConnectionTypeName(FConnectionType));
}

template <class I, class F>
std::shared_ptr<I> TKPAS::Get(TSlot<I>& Slot, const F& Creator) {
  std::call_once(Slot.Once, [&] { Slot.Object = Creator(); });
  return Slot.Object;
}

#define KWEB_PAS_GETTER(Iface, Name, Field)                                            \
  std::shared_ptr<Iface> TKPAS::Name() {                                               \
    return Get(Field, [this]() -> std::shared_ptr<Iface> {                             \
      if (!FKind || !FKind->Name || !FConnection) return nullptr;                      \
      return FKind->Name(FConnection);                                                 \
    });                                                                                \
  }

KWEB_PAS_GETTER(IDinova, Dinova, FDinova)
KWEB_PAS_GETTER(IProduct, Products, FProducts)
KWEB_PAS_GETTER(IClient, Clients, FClients)
KWEB_PAS_GETTER(IContact, Contacts, FContacts)
KWEB_PAS_GETTER(IPASSecurity, Security, FSecurity)
KWEB_PAS_GETTER(IPASProviders, Providers, FProviders)
KWEB_PAS_GETTER(IPASStatus, Status, FStatus)
#undef KWEB_PAS_GETTER

std::shared_ptr<ISuggestion> TKPAS::Suggestions() {
  return Get(FSuggestions, [this] { return CreateSuggestion(FHistory); });
}

}  // namespace kweb
