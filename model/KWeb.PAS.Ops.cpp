#include "model/KWeb.PAS.Ops.h"

#include <cmath>

#include "platform/Format.h"
#include "platform/JsonValue.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace kweb {

std::string PipeDateTimeText(TDateTime V) {
  if (V == 0) return {};
  TDateTimeParts P = DateTimeUnpack(V);
  double Days = std::trunc(V);
  bool HasDate = Days != 0;
  bool HasTime = P.Hour != 0 || P.Minute != 0 || P.Second != 0;
  if (!HasTime) return IsoDateText(P);
  if (!HasDate) return IsoTimeText(P);
  return IsoDateText(P) + IsoTimeText(P);
}

namespace {

int64_t ToInt64(const Json& V, const char* Name) {
  if (V.is_number_integer() || V.is_number_unsigned()) return V.get<int64_t>();
  if (V.is_number_float()) return int64_t(V.get<double>());
  if (V.is_boolean()) return V.get<bool>() ? 1 : 0;
  if (V.is_string())
    if (auto N = IntWhole(V.get<std::string>())) return *N;
  throw EConvert(Fmt("Could not convert member \"%\" value % into type Integer", Name, JsonDump(V)));
}

}  // namespace

TPipeQuery::TPipeQuery(const Json& Doc) : FDoc(Doc) {
  if (const Json* M = JsonFind(FDoc, "Method")) {
    FHasMethod = true;
    FMethod = JsonToText(*M);
  }
}

bool TPipeQuery::Is(const char* Wire) const { return SameTextA(FMethod, Wire); }

const Json* TPipeQuery::Find(const char* Name) const { return JsonFind(FDoc, Name); }

int64_t TPipeQuery::Int64(const char* Name, int64_t Default) const {
  const Json* V = Find(Name);
  return V ? ToInt64(*V, Name) : Default;
}

std::string TPipeQuery::Text(const char* Name) const { return MemberText(FDoc, Name); }

void TPipeQuery::ReadSession() {
  const Json* V = Find("SessionInfo");
  if (!V) return;
  try {
    if (V->is_string()) {
      if (auto J = JsonParse(V->get<std::string>())) FSession = TKUserSessionInfo::FromJson(*J);
    } else {
      FSession = TKUserSessionInfo::FromJson(*V);
    }
  } catch (const std::exception& E) {
    // What was read stays: an operation without a full session record still runs.
    LogFmt(TLogLevel::Debug, "====  PIPE-клиент: SessionInfo not read: %", E.what());
  }
}

namespace ops {

void Write(Json& M, const TSession&, const TKUserSessionInfo& S) { M["SessionInfo"] = JsonDump(S.ToJson()); }

int32_t Read(const TPipeQuery& Q, const TArg<int32_t>& A) { return Low32(Q.Int64(A.Name, A.Default)); }

int64_t Read(const TPipeQuery& Q, const TArg<int64_t>& A) { return Q.Int64(A.Name, A.Default); }

std::string Read(const TPipeQuery& Q, const TArg<std::string>& A) {
  if (!Q.Find(A.Name)) return A.Default ? A.Default : "";
  return Q.Text(A.Name);
}

Json Read(const TPipeQuery& Q, const TArg<Json>& A) {
  const Json* V = Q.Find(A.Name);
  return V ? *V : Json();
}

TDateTime Read(const TPipeQuery& Q, const TArg<TDateTime>& A) {
  const Json* V = Q.Find(A.Name);
  return V && V->is_string() ? DateTimeFromIso(V->get<std::string>()) : 0;
}

}  // namespace ops

}  // namespace kweb
