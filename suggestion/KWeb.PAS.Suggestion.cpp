#include "suggestion/KWeb.PAS.Suggestion.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "model/KWeb.Model.WebApi.h"
#include "platform/HttpClient.h"
#include "platform/JsonValue.h"
#include "platform/Log.h"
#include "platform/Orm.h"
#include "platform/Rest.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace kweb {

namespace {

// The service's access token: sent in the Authorization header, masked in every log line.
constexpr std::string_view ServiceToken = "7f3c1e8b4d2a6f90c5e7b3d1a8f26c4e9b0d7a35";
constexpr std::string_view DetectPath = "/suggestions/api/4_1/rs/detectAddressByIp?ip=";

std::string MaskToken(std::string Text) {
  for (size_t At = Text.find(ServiceToken); At != std::string::npos; At = Text.find(ServiceToken, At))
    Text.replace(At, ServiceToken.size(), LogMask);
  return Text;
}

// Every line of this unit goes through here: texts from the outside service or the
// caller may echo the token back.
template <class... A>
void SafeLog(TLogLevel Level, std::string_view Template, const A&... Args) {
  Log(Level, MaskToken(Fmt(Template, Args...)));
}

std::string AuthorizationHeader() { return "Authorization: Token " + std::string(ServiceToken); }

const Json* SetPath(const Json* Parent, std::initializer_list<std::string_view> Names) {
  for (std::string_view N : Names) Parent = FindSetMember(Parent, N);
  return Parent;
}

std::string TextOf(const Json* V) { return V ? JsonToText(*V) : std::string(); }

std::string NoSemicolons(std::string Text) {
  Text.erase(std::remove(Text.begin(), Text.end(), ';'), Text.end());
  return Text;
}

// Postal code and ", " when the code is set, then the address value without ";".
std::string AddressText(const Json* Data) {
  const Json* Address = FindSetMember(Data, "address");
  std::string Text;
  if (const Json* Postal = SetPath(Address, {"data", "postal_code"})) Text = JsonToText(*Postal) + ", ";
  if (const Json* Value = FindSetMember(Address, "value")) Text += NoSemicolons(JsonToText(*Value));
  return Text;
}

// Data: the item's "data" when it is an object, else nullptr.
using TPick = std::function<std::optional<Json>(const Json& Item, const Json* Data)>;
using TColumn = std::function<std::string(const Json& Item, const Json* Data)>;

struct TMember {
  const char* Name;
  TPick Pick;
};

TPick FromItem(std::string_view Name) {
  return [Name](const Json& Item, const Json*) -> std::optional<Json> {
    if (const Json* V = FindSetMember(&Item, Name)) return *V;
    return std::nullopt;
  };
}

TPick FromData(std::initializer_list<std::string_view> Path) {
  std::vector<std::string_view> P(Path);
  return [P](const Json&, const Json* Data) -> std::optional<Json> {
    const Json* V = Data;
    for (std::string_view N : P) V = FindSetMember(V, N);
    if (V) return *V;
    return std::nullopt;
  };
}

TColumn ColItem(std::string_view Name) {
  return [Name](const Json& Item, const Json*) { return TextOf(FindSetMember(&Item, Name)); };
}

TColumn ColData(std::initializer_list<std::string_view> Path) {
  std::vector<std::string_view> P(Path);
  return [P](const Json&, const Json* Data) {
    const Json* V = Data;
    for (std::string_view N : P) V = FindSetMember(V, N);
    return TextOf(V);
  };
}

std::string ItemValueNoSemicolons(const Json& Item) { return NoSemicolons(TextOf(FindSetMember(&Item, "value"))); }

struct TQuery {
  std::string PID;
  std::string Format;
  int32_t Count = 0;
};

// Pairs separated by "&"; a pair that begins with a key's "NAME=" sets that key, a
// later pair overriding an earlier one.
TQuery ReadQuery(const std::string& Parameters, bool ReadsCount) {
  TQuery Q;
  std::string CountText;
  std::string_view Rest = Parameters;
  while (true) {
    size_t Amp = Rest.find('&');
    std::string_view Pair = Rest.substr(0, Amp);
    if (StartsWithNoCase(Pair, "PID="))
      Q.PID = UrlDecode(Pair.substr(4));
    else if (ReadsCount && StartsWithNoCase(Pair, "COUNT="))
      CountText = UrlDecode(Pair.substr(6));
    else if (StartsWithNoCase(Pair, "FORMAT="))
      Q.Format = UrlDecode(Pair.substr(7));
    if (Amp == std::string_view::npos) break;
    Rest.remove_prefix(Amp + 1);
  }
  const int64_t N = IntAtStart(CountText);
  Q.Count = int32_t(std::clamp<int64_t>(N, INT32_MIN, INT32_MAX));
  return Q;
}

// Only an IPv4 or IPv6 literal may go into the detection URL: the address is sent
// unencoded, so anything else could change the request.
bool IsIpLiteral(const std::string& Text) {
  if (Text.empty() || Text.find('\0') != std::string::npos) return false;
  unsigned char Buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, Text.c_str(), Buffer) == 1 || inet_pton(AF_INET6, Text.c_str(), Buffer) == 1;
}

// New location rows are added one at a time in the process, so that requests of one
// new client arriving together store one row, not one each.
std::mutex& SaveLocationLock() {
  static std::mutex M;
  return M;
}

}  // namespace

struct TKSuggestion::TOperation {
  enum TKind { Address, Bank, Organization };
  TKind Kind;
  const char* Name;
  const char* Path;
  const char* SuggestionsError;
  std::vector<TMember> Members;
  std::vector<TColumn> Columns;
};

namespace {

const TKSuggestion::TOperation& AddressOperation() {
  static const TKSuggestion::TOperation Op{
      TKSuggestion::TOperation::Address,
      "GetAddressInfo",
      "/suggestions/api/4_1/rs/suggest/address",
      "GetAddressInfo: Suggestions error: %",
      {{"value", [](const Json& Item, const Json*) -> std::optional<Json> { return Json(ItemValueNoSemicolons(Item)); }},
       {"fias_id", FromData({"fias_id"})},
       {"fias_level", FromData({"fias_level"})},
       {"kladr_id", FromData({"kladr_id"})},
       {"postal_code", FromData({"postal_code"})},
       {"country", FromData({"country"})},
       {"region_with_type", FromData({"region_with_type"})},
       {"city_with_type", FromData({"city_with_type"})},
       {"street_with_type", FromData({"street_with_type"})},
       {"house_type", FromData({"house_type"})},
       {"house", FromData({"house"})},
       {"flat_type", FromData({"flat_type"})},
       {"flat", FromData({"flat"})},
       {"geo_lat", FromData({"geo_lat"})},
       {"geo_lon", FromData({"geo_lon"})},
       {"qc_geo", FromData({"qc_geo"})}},
      {[](const Json& Item, const Json*) { return ItemValueNoSemicolons(Item); },
       ColData({"fias_id"}),
       ColData({"fias_level"}),
       ColData({"kladr_id"}),
       ColData({"postal_code"}),
       ColData({"country"}),
       ColData({"region_with_type"}),
       ColData({"city_with_type"}),
       ColData({"street_with_type"}),
       [](const Json&, const Json* Data) {
         return TextOf(FindSetMember(Data, "house_type")) + TextOf(FindSetMember(Data, "house"));
       },
       [](const Json&, const Json* Data) {
         return TextOf(FindSetMember(Data, "flat_type")) + TextOf(FindSetMember(Data, "flat"));
       },
       ColData({"geo_lat"}),
       ColData({"geo_lon"}),
       ColData({"qc_geo"})}};
  return Op;
}

const TKSuggestion::TOperation& BankOperation() {
  static const TKSuggestion::TOperation Op{
      TKSuggestion::TOperation::Bank,
      "GetBankInfo",
      "/suggestions/api/4_1/rs/suggest/bank",
      "GetBankInfo: Suggestions error: %",
      {{"name", FromItem("value")},
       {"bic", FromData({"bic"})},
       {"correspondent_account", FromData({"correspondent_account"})},
       {"city_with_type", FromData({"address", "data", "city_with_type"})},
       {"address",
        [](const Json&, const Json* Data) -> std::optional<Json> {
          if (!SetPath(Data, {"address", "value"})) return std::nullopt;
          return Json(AddressText(Data));
        }},
       {"short_name", FromData({"name", "short"})},
       {"full_name", FromData({"name", "full"})},
       {"payment_name", FromData({"name", "payment"})}},
      {ColItem("value"),
       ColData({"bic"}),
       ColData({"correspondent_account"}),
       ColData({"address", "data", "city_with_type"}),
       [](const Json&, const Json* Data) { return AddressText(Data); },
       ColData({"name", "full"}),
       ColData({"name", "payment"})}};
  return Op;
}

const TKSuggestion::TOperation& OrganizationOperation() {
  static const TKSuggestion::TOperation Op{
      TKSuggestion::TOperation::Organization,
      "GetOrganizationInfo",
      "/suggestions/api/4_1/rs/suggest/party",
      "GetOrganizationInfo:  Suggestions error: %",
      {{"full_name", FromItem("value")},
       {"visible_name", FromItem("unrestricted_value")},
       {"ogrn", FromData({"ogrn"})},
       {"inn", FromData({"inn"})},
       {"kpp", FromData({"kpp"})},
       {"type", FromData({"type"})},
       {"address",
        [](const Json&, const Json* Data) -> std::optional<Json> {
          if (!FindSetMember(Data, "address")) return std::nullopt;
          return Json(AddressText(Data));
        }},
       {"manager_name", FromData({"management", "name"})},
       {"manager_post", FromData({"management", "post"})},
       {"opf", FromData({"opf", "short"})},
       {"full_opf_name", FromData({"name", "full_with_opf"})},
       {"name", FromData({"name", "full"})},
       {"short_name", FromData({"name", "short"})}},
      {ColItem("value"),
       ColItem("unrestricted_value"),
       ColData({"ogrn"}),
       ColData({"inn"}),
       ColData({"kpp"}),
       ColData({"type"}),
       [](const Json&, const Json* Data) { return AddressText(Data); },
       ColData({"management", "name"}),
       ColData({"management", "post"}),
       ColData({"opf", "short"}),
       ColData({"name", "full_with_opf"}),
       ColData({"name", "full"}),
       ColData({"name", "short"})}};
  return Op;
}

bool Kept(const TKSuggestion::TOperation& Op, const Json& Item) {
  if (!FindSetMember(&Item, "value")) return false;
  // A company item needs its unrestricted name as well.
  return Op.Kind != TKSuggestion::TOperation::Organization || FindSetMember(&Item, "unrestricted_value");
}

const Json* DataOf(const Json& Item) {
  const Json* Data = FindSetMember(&Item, "data");
  return Data && Data->is_object() ? Data : nullptr;
}

Json ReducedForm(const TKSuggestion::TOperation& Op, const Json& Items) {
  Json Out = Json::array();
  for (const Json& Item : Items) {
    if (!Kept(Op, Item)) continue;
    const Json* Data = DataOf(Item);
    Json Object = Json::object();
    for (const TMember& M : Op.Members)
      if (std::optional<Json> V = M.Pick(Item, Data)) Object[M.Name] = std::move(*V);
    Out.push_back(std::move(Object));
  }
  return Out;
}

std::string TextForm(const TKSuggestion::TOperation& Op, const Json& Items) {
  std::string Out;
  for (const Json& Item : Items) {
    if (!Kept(Op, Item)) continue;
    const Json* Data = DataOf(Item);
    for (const TColumn& C : Op.Columns) {
      Out += C(Item, Data);
      Out += ';';
    }
    Out += "#13#10";
  }
  return Out;
}

}  // namespace

TKSuggestion::TKSuggestion(std::shared_ptr<TOrmServer> HistoryClient)
    : TKSuggestion(std::move(HistoryClient), TKSuggestionEndpoints{}) {}

TKSuggestion::TKSuggestion(std::shared_ptr<TOrmServer> HistoryClient, TKSuggestionEndpoints Endpoints)
    : FHistoryClient(std::move(HistoryClient)), FEndpoints(std::move(Endpoints)) {
  while (!FEndpoints.SuggestBaseUrl.empty() && FEndpoints.SuggestBaseUrl.back() == '/')
    FEndpoints.SuggestBaseUrl.pop_back();
}

TKSuggestion::~TKSuggestion() {
  Log(TLogLevel::Debug, "             === Destroy ### TKSuggestion");
  FHistoryClient.reset();
}

Json TKSuggestion::GetOrganizationInfo(const std::string& SearchString, const std::string* Parameters,
                                       const std::string& RemoteIP) {
  return Suggest(OrganizationOperation(), SearchString, Parameters, RemoteIP);
}

Json TKSuggestion::GetBankInfo(const std::string& SearchString, const std::string* Parameters,
                               const std::string& RemoteIP) {
  return Suggest(BankOperation(), SearchString, Parameters, RemoteIP);
}

Json TKSuggestion::GetAddressInfo(const std::string& SearchString, const std::string* Parameters,
                                  const std::string& RemoteIP) {
  return Suggest(AddressOperation(), SearchString, Parameters, RemoteIP);
}

Json TKSuggestion::Suggest(const TOperation& Op, const std::string& SearchString, const std::string* Parameters,
                           const std::string& RemoteIP) {
  // A request thread must get an answer whatever the outside service or the history
  // file do: anything unforeseen is logged and answers what a failed call answers.
  try {
    return SuggestUnguarded(Op, SearchString, Parameters, RemoteIP);
  } catch (const std::exception& E) {
    SafeLog(TLogLevel::Error, "%: %", Op.Name, E.what());
  } catch (...) {
    SafeLog(TLogLevel::Error, "%: unknown failure", Op.Name);
  }
  return Json("");
}

Json TKSuggestion::SuggestUnguarded(const TOperation& Op, const std::string& SearchString,
                                    const std::string* Parameters, const std::string& RemoteIP) {
  SafeLog(TLogLevel::Monitoring, std::string("==== [%] TKSuggestion.") + Op.Name + " \"%\"", RemoteIP, SearchString);
  Json Result = "";
  if (SearchString.empty()) return Result;

  TQuery Q;
  const bool IsAddress = Op.Kind == TOperation::Address;
  if (Parameters) Q = ReadQuery(*Parameters, IsAddress);

  const std::string ClientIP = RemoteIP.empty() ? GetExternalIP() : RemoteIP;

  if (IsAddress) {
    if (Q.Count == 0)
      SafeLog(TLogLevel::Monitoring, "     [%] Запрос полного списка адресов PID=%", ClientIP, Q.PID);
    else if (Q.Count == 1)
      SafeLog(TLogLevel::Monitoring, "     [%] Запрос точного адреса PID=%", ClientIP, Q.PID);
    else
      SafeLog(TLogLevel::Monitoring, "     [%] Запрос списка из \"%\" адресов PID=%", ClientIP, Q.Count, Q.PID);
  } else if (Op.Kind == TOperation::Bank) {
    SafeLog(TLogLevel::Monitoring, "     [%] Запрос банка PID=%", ClientIP, Q.PID);
  }

  // The JSON writer escapes the caller's text: nothing is spliced into the body.
  Json Body = Json::object();
  Body["query"] = SearchString;
  if (IsAddress && Q.Count > 0) Body["count"] = Q.Count;
  Json Location = LookupLocation(ClientIP, Q.PID);
  // Every operation counts the client; only a company search is steered by its location.
  if (Op.Kind == TOperation::Organization && !Location.is_null()) Body["locations_boost"] = std::move(Location);

  const THttpClientAnswer Answer =
      Exchange("POST", FEndpoints.SuggestBaseUrl + Op.Path,
               "Content-Type: application/json\r\nAccept: application/json\r\n" + AuthorizationHeader(),
               JsonDump(Body));
  if (Answer.Status != 200) {
    SafeLog(TLogLevel::Error, std::string(Op.Name) + ": Response Error %: %", Answer.Status, Answer.Body);
    return Result;
  }

  // A body that is not JSON counts like one without suggestions.
  std::optional<Json> Doc = JsonParse(Answer.Body);
  const Json* Items = Doc ? FindSetMember(&*Doc, "suggestions") : nullptr;
  if (!Items || !Items->is_array()) {
    SafeLog(TLogLevel::Error, Op.SuggestionsError, Answer.Body);
    return Result;
  }

  if (SameTextA(Q.Format, "full")) return Json(*Items);
  if (SameTextA(Q.Format, "json")) return ReducedForm(Op, *Items);
  return Json(TextForm(Op, *Items));
}

THttpClientAnswer TKSuggestion::Exchange(const std::string& Method, const std::string& Url,
                                         const std::string& Headers, const std::string& Body) const {
  THttpClientRequest R;
  R.Method = Method;
  R.Url = Url;
  R.Headers = Headers;
  R.Body = Body;
  // The client bounds the whole exchange by the sum of its three time-outs.
  R.ConnectTimeoutMs = std::max(1, FEndpoints.ConnectTimeoutMs);
  const int Rest = std::max(2, FEndpoints.TotalTimeoutMs - R.ConnectTimeoutMs);
  R.SendTimeoutMs = Rest / 2;
  R.ReceiveTimeoutMs = Rest - R.SendTimeoutMs;
  R.IgnoreTlsErrors = false;
  R.CaFile = FEndpoints.CaFile;
  return HttpClientRequest(R);
}

std::string TKSuggestion::GetExternalIP() {
  std::string Result = "127.0.0.1";
  const THttpClientAnswer Answer = Exchange("GET", FEndpoints.MyIpUrl, "", "");
  if (Answer.Status == 200) Result = TrimControls(Answer.Body);
  return Result;
}

Json TKSuggestion::LookupLocation(const std::string& ClientIP, const std::string& PID) {
  Json Value = nullptr;
  if (!FHistoryClient) return Value;
  const std::string& Table = TSQLWebApiHistory::Table().Name;
  try {
    auto Read = [&]() -> std::optional<TSQLWebApiHistory> {
      std::vector<Json> Rows = FHistoryClient->List(Table, "IP=? AND PID=?", {Json(ClientIP), Json(PID)});
      if (Rows.empty()) return std::nullopt;
      return TSQLWebApiHistory::FromRow(Rows.front());
    };
    std::optional<TSQLWebApiHistory> Row = Read();
    if (!Row) {
      DetectLocation(ClientIP, PID);
      Row = Read();
    }
    if (Row) {
      Value = Json::array({Json{{"kladr_id", Row->CityID}}, Json{{"kladr_id", Row->RegionID}}});
      // Counted in one statement, so requests of one client on several threads add up.
      FHistoryClient->Execute("UPDATE \"" + Table + "\" SET \"Count\"=\"Count\"+1, \"LastModified\"=? WHERE ID=?",
                              {Json(TimeLogNowUTC()), Json(Row->ID)});
    }
  } catch (const std::exception& E) {
    SafeLog(TLogLevel::Error, "LookupLocation: %", E.what());
  }
  return Value;
}

void TKSuggestion::DetectLocation(const std::string& ClientIP, const std::string& PID) {
  if (!IsIpLiteral(ClientIP)) {
    Log(TLogLevel::Error, "DetectLocation: the client address is no IP address; location not detected");
    return;
  }
  const THttpClientAnswer Answer =
      Exchange("GET", FEndpoints.SuggestBaseUrl + std::string(DetectPath) + ClientIP,
               "Accept: application/json\r\n" + AuthorizationHeader(), "");
  if (Answer.Status == 200) SaveLocationInfo(ClientIP, PID, Answer.Body);
}

void TKSuggestion::SaveLocationInfo(const std::string& ClientIP, const std::string& PID, const std::string& Answer) {
  // Not JSON: no row, so that a later request detects again instead of keeping an
  // empty location for good.
  std::optional<Json> Doc = JsonParse(Answer);
  if (!Doc) return;

  TSQLWebApiHistory Row;
  Row.IP = ClientIP;
  Row.PID = PID;
  Row.Count = 0;
  if (const Json* Data = SetPath(&*Doc, {"location", "data"})) {
    Row.RegionID = TextOf(FindSetMember(Data, "region_kladr_id"));
    Row.CityID = TextOf(FindSetMember(Data, "city_kladr_id"));
    Row.Country = TextOf(FindSetMember(Data, "country"));
    Row.Region = TextOf(FindSetMember(Data, "region_with_type"));
    Row.City = TextOf(FindSetMember(Data, "city"));
  }
  Json Fields = Row.ToRow();
  Fields.erase("ID");

  const std::string& Table = TSQLWebApiHistory::Table().Name;
  int64_t ID = 0;
  try {
    std::lock_guard Guard(SaveLocationLock());
    // A request of the same client on another thread may have stored it meanwhile.
    if (!FHistoryClient->List(Table, "IP=? AND PID=?", {Json(ClientIP), Json(PID)}).empty()) return;
    ID = FHistoryClient->Add(Table, Fields);
  } catch (const std::exception& E) {
    SafeLog(TLogLevel::Error, "SaveLocationInfo: %", E.what());
    ID = 0;
  }
  if (ID <= 0)
    SafeLog(TLogLevel::Error, "SaveLocationInfo: Error adding new record about Location: %", JsonDump(Row.ToRow()));
}

std::shared_ptr<ISuggestion> CreateSuggestion(std::shared_ptr<TOrmServer> History) {
  return std::make_shared<TKSuggestion>(std::move(History));
}

}  // namespace kweb
