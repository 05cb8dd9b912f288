#include "pas/KWeb.PAS.Classes.h"

#include "platform/JsonValue.h"

namespace kweb {

const char* ConnectionTypeName(TKPASConnectionType Type) {
  switch (Type) {
    case ctSQLConnection: return "ctSQLConnection";
    case ctRestConnection: return "ctRestConnection";
    case ctOleConnection: return "ctOleConnection";
    case ctPipeConnection: return "ctPipeConnection";
  }
  return "";
}

Json ResultEnvelope(Json Result) {
  Json J = Json::object();
  J["Status"] = 200;
  J["Result"] = std::move(Result);
  return J;
}

Json ErrorEnvelope(int64_t Status, const std::string& Error) {
  Json J = Json::object();
  J["Status"] = Status;
  J["Error"] = Error;
  return J;
}

TKPASConnection::TKPASConnection(int64_t PASPipeID) : FPipeID(PASPipeID) {}
TKPASConnection::~TKPASConnection() = default;

static EAbstractError Abstract(const char* Name) {
  return EAbstractError(std::string("Abstract error: ") + Name + " is not offered by this connection kind");
}

bool TKPASConnection::GetActive() { throw Abstract("Active"); }
void TKPASConnection::SetActive(bool) { throw Abstract("Active"); }
Json TKPASConnection::GetQuery(const std::string&) { throw Abstract("GetQuery"); }
Json TKPASConnection::PostQuery(const std::string&, const Json&) { throw Abstract("PostQuery"); }
RawByteString TKPASConnection::GetFile(const std::string&, const std::string&) { throw Abstract("GetFile"); }
Json TKPASConnection::GetOrder(const std::string&, const std::string&, const std::string&) {
  throw Abstract("GetOrder");
}
Json TKPASConnection::GetOrders(const std::string&, const std::string&, const std::string&) {
  throw Abstract("GetOrders");
}
Json TKPASConnection::PostOrder(const Json&, int32_t) { throw Abstract("PostOrder"); }
Json TKPASConnection::GetPrintForm(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
  throw Abstract("GetPrintForm");
}
Json TKPASConnection::GetConnectionInfo() { throw Abstract("GetConnectionInfo"); }

Json TKPASTable::ProviderQuery(const std::string&, const Json&) { throw Abstract("ProviderQuery"); }
Json TKPASTable::ProviderFileQuery(const std::string&, const Json&) { throw Abstract("ProviderFileQuery"); }

namespace {

// An answer read into its parts. Result is discarded (no value) when there is none.
struct TAnswer {
  bool IsObject = false;
  int64_t Code = 400;
  std::string Error;
  Json Result = Json(Json::value_t::discarded);
  bool HasResult() const { return !Result.is_discarded(); }
};

TAnswer ReadAnswer(const Json& Answer) {
  TAnswer R;
  if (!Answer.is_object()) return R;
  R.IsObject = true;
  if (const Json* S = JsonFind(Answer, "Status")) R.Code = JsonToInt(*S, 400);
  R.Error = MemberText(Answer, "Error");
  const Json* Res = JsonFind(Answer, "Result");
  if (!Res || Res->is_null()) return R;  // null counts as no value
  if (Res->is_object() || Res->is_array()) {
    R.Result = *Res;  // same as parsing its JSON text, without the round trip
    return R;
  }
  auto Parsed = JsonParse(JsonToText(*Res));
  if (!Parsed) return R;
  if (Parsed->is_null()) R.Result = Json::object();
  else if (Parsed->is_object() || Parsed->is_array()) R.Result = std::move(*Parsed);
  return R;
}

Json NotObject() { return ErrorEnvelope(400, MsgUnknownAnswerFormat); }

// The top-level member is taken only when it is already a 32-bit integer or a boolean.
int32_t TopLevelInt(const Json& Value) {
  if (Value.is_boolean()) return Value.get<bool>() ? 1 : 0;
  if (Value.is_number_integer() || Value.is_number_unsigned()) return JsonToInt32(Value);
  return 0;
}

}  // namespace

Json TKPASConnection::NormalizeInteger(const Json& Answer, const std::string& Field) {
  TAnswer R = ReadAnswer(Answer);
  if (!R.IsObject) return NotObject();
  int32_t Value = 0;
  if (const Json* Top = JsonFind(Answer, Field)) Value = TopLevelInt(*Top);
  if (R.Code != 200) return ErrorEnvelope(R.Code, R.Error);
  if (R.Result.is_object()) {
    if (const Json* M = JsonFind(R.Result, Field)) Value = JsonToInt32(*M);
  } else if (R.Result.is_array() && !R.Result.empty()) {
    if (const Json* M = JsonFind(R.Result[0], Field)) Value = JsonToInt32(*M);
  }
  return ResultEnvelope(Value);
}

Json TKPASConnection::NormalizeString(const Json& Answer, const std::string& Field) {
  TAnswer R = ReadAnswer(Answer);
  if (!R.IsObject) return NotObject();
  if (R.Code != 200) return ErrorEnvelope(R.Code, R.Error);
  std::string Text;
  if (R.Result.is_object()) {
    if (const Json* M = JsonFind(R.Result, Field)) Text = JsonToText(*M);
  } else if (R.Result.is_array()) {
    for (const auto& E : R.Result) {
      const Json* M = JsonFind(E, Field);
      if (!M) continue;
      if (!Text.empty()) Text += ", ";
      Text += JsonToText(*M);
    }
  }
  return ResultEnvelope(Text);
}

Json TKPASConnection::NormalizeArray(const Json& Answer) {
  TAnswer R = ReadAnswer(Answer);
  if (!R.IsObject) return NotObject();
  if (R.Code != 200) return ErrorEnvelope(R.Code, R.Error);
  if (!R.HasResult()) return ResultEnvelope(nullptr);
  if (R.Result.is_object()) return ResultEnvelope(Json::array({std::move(R.Result)}));
  return ResultEnvelope(std::move(R.Result));
}

Json TKPASConnection::NormalizeValue(const Json& Answer) {
  TAnswer R = ReadAnswer(Answer);
  if (!R.IsObject) return NotObject();
  if (R.Code != 200) return ErrorEnvelope(R.Code, R.Error);
  if (!R.HasResult()) return ResultEnvelope(nullptr);
  if (R.Result.is_array() && R.Result.size() == 1) return ResultEnvelope(std::move(R.Result[0]));
  return ResultEnvelope(std::move(R.Result));
}

Json TKPASConnection::GetIntegerValue(const Json& AResponse, const std::string& Field) {
  return NormalizeInteger(AResponse, Field);
}
Json TKPASConnection::GetIntegerValue(const std::string& Query, const std::string& Field) {
  return NormalizeInteger(GetQuery(Query), Field);
}
Json TKPASConnection::GetStringValue(const std::string& Query, const std::string& Field) {
  return NormalizeString(GetQuery(Query), Field);
}
Json TKPASConnection::GetVariantArray(const Json& AResponse) { return NormalizeArray(AResponse); }
Json TKPASConnection::GetVariantArray(const std::string& Query) { return NormalizeArray(GetQuery(Query)); }
Json TKPASConnection::GetVariantValue(const Json& AResponse) { return NormalizeValue(AResponse); }
Json TKPASConnection::GetVariantValue(const std::string& Query) { return NormalizeValue(GetQuery(Query)); }

Json TKPASConnection::GetRawByteStringValue(const std::string& Query, const std::string& Field) {
  RawByteString Bytes = GetFile(Query, Field);
  if (Bytes.empty()) return ResultEnvelope(nullptr);
  return ResultEnvelope(JsonFromBytes(Bytes));
}

}  // namespace kweb
