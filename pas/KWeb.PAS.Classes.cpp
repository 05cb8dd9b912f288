#include "pas/KWeb.PAS.Classes.h"

#include <optional>

#include "platform/JsonValue.h"
#include "platform/Text.h"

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

int64_t TKEnvelope::StatusOf(const Json* Status, int64_t MissingStatus) {
  if (!Status) return MissingStatus;
  std::optional<int64_t> Code;
  if (Status->is_number_integer()) {
    Code = Status->get<int64_t>();
  } else if (Status->is_number_float()) {
    const double D = Status->get<double>();
    if (D >= 0 && D < 1000 && D == double(int64_t(D))) Code = int64_t(D);
  } else if (Status->is_string()) {
    // A whole number, blanks around it allowed.
    const std::string& T = Status->get_ref<const std::string&>();
    const size_t B = T.find_first_not_of(" \t"), E = T.find_last_not_of(" \t");
    if (B != std::string::npos && E - B < 9 && T.find_first_not_of("0123456789", B) > E)
      Code = IntAtStart(T.substr(B, E - B + 1));
  }
  // Unsigned values above the signed range, booleans, null, objects: no code at all.
  if (!Code) return BadProviderStatus;
  if (*Code == 200 || (*Code >= 400 && *Code <= 599)) return *Code;
  return BadProviderStatus;
}

TKEnvelope TKEnvelope::Read(const Json& Answer, int64_t MissingStatus) {
  TKEnvelope E;
  if (!Answer.is_object()) return E;
  E.IsObject = true;
  E.Status = StatusOf(JsonFind(Answer, "Status"), MissingStatus);
  E.ErrorMember = JsonFind(Answer, "Error");
  if (E.ErrorMember) E.Error = JsonToTextOrEmpty(*E.ErrorMember);
  E.Result = JsonFind(Answer, "Result");
  return E;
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
Json TKPASConnection::GetQuery(const TKSQLStatement&) { throw Abstract("GetQuery"); }
Json TKPASConnection::PostQuery(const TKSQLStatement&, const Json&) { throw Abstract("PostQuery"); }
RawByteString TKPASConnection::GetFile(const TKSQLStatement&, const std::string&) { throw Abstract("GetFile"); }

std::string TKSQLStatement::Render() const {
  std::string R;
  size_t Next = 0;
  for (char Ch : Text) {
    if (Ch != '?' || Next >= Params.size()) {
      R += Ch;
      continue;
    }
    const TFbParam& P = Params[Next++];
    if (const auto* V = std::get_if<int64_t>(&P))
      R += std::to_string(*V);
    else if (const auto* T = std::get_if<std::string>(&P))
      R.append(1, '\'').append(SQLText(*T)).append(1, '\'');
    else
      R += "null";
  }
  return R;
}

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
  const TKEnvelope E = TKEnvelope::Read(Answer);
  R.IsObject = true;
  R.Code = E.Status;
  R.Error = E.Error;
  const Json* Res = E.Result;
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

namespace {

Json BytesEnvelope(const RawByteString& Bytes) {
  if (Bytes.empty()) return ResultEnvelope(nullptr);
  return ResultEnvelope(JsonFromBytes(Bytes));
}

}  // namespace

Json TKPASConnection::GetRawByteStringValue(const std::string& Query, const std::string& Field) {
  return BytesEnvelope(GetFile(Query, Field));
}

Json TKPASConnection::GetIntegerValue(const TKSQLStatement& Query, const std::string& Field) {
  return NormalizeInteger(GetQuery(Query), Field);
}
Json TKPASConnection::GetStringValue(const TKSQLStatement& Query, const std::string& Field) {
  return NormalizeString(GetQuery(Query), Field);
}
Json TKPASConnection::GetVariantArray(const TKSQLStatement& Query) { return NormalizeArray(GetQuery(Query)); }
Json TKPASConnection::GetVariantValue(const TKSQLStatement& Query) { return NormalizeValue(GetQuery(Query)); }
Json TKPASConnection::GetRawByteStringValue(const TKSQLStatement& Query, const std::string& Field) {
  return BytesEnvelope(GetFile(Query, Field));
}

}  // namespace kweb
