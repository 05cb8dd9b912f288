#include "pas/KWeb.PAS.REST.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <tuple>

#include "model/KWeb.PAS.Ops.h"

namespace kweb {

std::string RestDateTimeText(TDateTime Value) {
  if (Value == 0) return {};
  // Fractions of a second are dropped, not rounded up into the next second.
  const int64_t Ms = std::llround(Value * 86400000.0);
  const int64_t Secs = Ms >= 0 ? Ms / 1000 : -((-Ms + 999) / 1000);
  const TDateTimeParts P = DateTimeUnpack(double(Secs) / 86400.0);
  const bool NoTime = P.Hour == 0 && P.Minute == 0 && P.Second == 0;
  if (NoTime) return IsoDateText(P);
  if (std::trunc(Value) == 0) return IsoTimeText(P);
  return IsoDateText(P) + IsoTimeText(P);
}

namespace {

// The session signature the other instance gave at the user's log-in.
const std::string& Sig(const TKUserSessionInfo& SessionInfo) { return SessionInfo.RemoteSessionIDHexa8; }

// The other instance splits its decoded method path at every "/".
bool HasSlash(std::string_view Text) { return Text.find('/') != std::string_view::npos; }

// An operation's path: the contract's Web service and the row's Web name from the
// operation table, then Tail with each "%" filled by the next of Args.
template <class Row, class... A>
std::string OpPath(const Row& Op, std::string_view Tail, const A&... Args) {
  static_assert(ops::WebService<typename Row::Contract> != nullptr, "the contract has a Web service");
  return std::string(ops::WebService<typename Row::Contract>) + "/" + Op.WebName() + RestPath(Tail, Args...);
}

// A search by the texts that are Op's first arguments, then FROM, LIMIT and the session:
// the texts as path segments or, when one holds a "/", each under its argument's name in
// capitals.
template <class Row>
std::string ByTextPath(const Row& Op, std::initializer_list<std::string_view> Texts, int32_t From, int32_t Limit,
                       const TKUserSessionInfo& SessionInfo) {
  const char* Names[] = {std::get<0>(Op.Args).Name, std::get<1>(Op.Args).Name};
  const bool Keyed = std::any_of(Texts.begin(), Texts.end(), [](std::string_view T) { return HasSlash(T); });
  std::string Segments, Keys;
  for (size_t I = 0; I < Texts.size() && I < std::size(Names); ++I) {
    const std::string_view T = Texts.begin()[I];
    // Appended piece by piece: GCC 12 sees a false overlap in "/" + a temporary text.
    std::string& To = Keyed ? Keys : Segments;
    To += Keyed ? UpperA(Names[I]) + "=" : std::string("/");
    To += RestText(T);
    if (Keyed) To += '&';
  }
  return OpPath(Op, "") + Segments + "?" + Keys +
         RestPath("FROM=%&LIMIT=%&session_signature=%", From, Limit, Sig(SessionInfo));
}

// A file operation: through the REST connection an envelope that tells a missing or
// unreadable answer from no file; another connection gives its bytes.
Json FileValue(TKPASConnection& Connection, const std::string& Query, bool HtmlIsFile) {
  if (auto* Rest = dynamic_cast<TKRestConnection*>(&Connection)) return Rest->FileQuery(Query, HtmlIsFile);
  return Connection.GetRawByteStringValue(Query, "");
}

// The other side answers an HTML print form as text/html: every named format but
// these (an empty one is sniffed from the bytes, which never gives HTML for a form).
bool HtmlPrintForm(const std::string& Format) {
  if (Format.empty()) return false;
  for (const char* Other : {"XLS", "DOC", "XML", "PDF", "JPG", "PNG", "TXT"})
    if (SameTextA(Format, Other)) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Products

Json TKRestProduct::Count(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(OpPath(ProductOps::Count, "?session_signature=%", Sig(SessionInfo)), "result");
}

Json TKRestProduct::GetID(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(ProductOps::GetID, "?session_signature=%", Sig(SessionInfo)));
}

Json TKRestProduct::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(ProductOps::GetInfo, "?FROM=%&LIMIT=%&session_signature=%", From, Limit, Sig(SessionInfo)));
}

// ---------------------------------------------------------------------------------------
// Clients

Json TKRestClient::Count(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(OpPath(ClientOps::Count, "?session_signature=%", Sig(SessionInfo)), "result");
}

Json TKRestClient::GetID(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(ClientOps::GetID, "?session_signature=%", Sig(SessionInfo)));
}

Json TKRestClient::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(ClientOps::GetInfo, "?FROM=%&LIMIT=%&session_signature=%", From, Limit, Sig(SessionInfo)));
}

Json TKRestClient::GetInfoByID(int32_t ID, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(ClientOps::GetInfoByID, "/%?session_signature=%", ID, Sig(SessionInfo)));
}

Json TKRestClient::GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit,
                                const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(ByTextPath(ClientOps::GetInfoByINN, {INN}, From, Limit, SessionInfo));
}

Json TKRestClient::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                                 const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(ByTextPath(ClientOps::GetInfoByName, {Name}, From, Limit, SessionInfo));
}

Json TKRestClient::GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(ClientOps::GetInfoByGroup, "/%?FROM=%&LIMIT=%&session_signature=%", GroupID, From, Limit,
             Sig(SessionInfo)));
}

Json TKRestClient::CountGroups(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      OpPath(ClientOps::CountGroups, "?session_signature=%", Sig(SessionInfo)), "result");
}

Json TKRestClient::GetGroups(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(ClientOps::GetGroups, "?session_signature=%", Sig(SessionInfo)));
}

// ---------------------------------------------------------------------------------------
// Contacts

namespace {

// The name operations answer a text, which the value normalizer would read as a JSON
// text and lose; a text result is kept as it is, anything else is normalized.
Json TextValue(TKPASConnection& Connection, const std::string& Query) {
  Json A = Connection.GetQuery(Query);
  if (A.is_object()) {
    const TKEnvelope E = TKEnvelope::Read(A);
    if (E.Ok() && E.Result && E.Result->is_string()) return ResultEnvelope(*E.Result);
  }
  return Connection.GetVariantValue(A);
}

}  // namespace

Json TKRestContact::Count(int32_t ClientID, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(OpPath(ContactOps::Count, "/%?session_signature=%", ClientID, Sig(SessionInfo)),
                                      "result");
}

Json TKRestContact::GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(ContactOps::GetInfoByID, "/%?FROM=%&LIMIT=%&session_signature=%", ClientID, From, Limit,
             Sig(SessionInfo)));
}

Json TKRestContact::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                                  const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(ByTextPath(ContactOps::GetInfoByName, {Name}, From, Limit, SessionInfo));
}

Json TKRestContact::GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                   const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(ByTextPath(ContactOps::GetInfoByPhone, {Phone}, From, Limit, SessionInfo));
}

Json TKRestContact::GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit,
                                   const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(ByTextPath(ContactOps::GetInfoByEmail, {Email}, From, Limit, SessionInfo));
}

Json TKRestContact::GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From,
                                          int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  // Two segments or none: the other instance reads both from the inputs when the path has
  // fewer than two.
  return FConnection->GetVariantValue(
      ByTextPath(ContactOps::GetInfoByNameAndPhone, {Name, Phone}, From, Limit, SessionInfo));
}

Json TKRestContact::GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                   const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return TextValue(*FConnection, ByTextPath(ContactOps::GetNameByPhone, {Phone}, From, Limit, SessionInfo));
}

Json TKRestContact::GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                            const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return TextValue(*FConnection, ByTextPath(ContactOps::GetNameAndClientByPhone, {Phone}, From, Limit, SessionInfo));
}

// ---------------------------------------------------------------------------------------
// Security

Json TKRestSecurity::GetUserInfo(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(SecurityOps::GetUserInfo, "?session_signature=%", Sig(SessionInfo)));
}

Json TKRestSecurity::PostUserInfo(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(OpPath(SecurityOps::PostUserInfo, "?session_signature=%", Sig(SessionInfo)),
                             Json(JsonDump(SessionInfo.UserInfo.ToJson()))));
}

Json TKRestSecurity::AddUserInfo(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(OpPath(SecurityOps::AddUserInfo, "?session_signature=%", Sig(SessionInfo)),
                             Json(JsonDump(SessionInfo.UserInfo.ToJson()))));
}

Json TKRestSecurity::Login(const std::string& Login, const std::string& Password, const std::string& PINN) {
  KWEB_NEED_CONNECTION;
  const std::string Query = RestPath("Auth?PINN=%&UserName=%&Password=%", PINN, Login, Password);
  if (auto* Rest = dynamic_cast<TKRestConnection*>(FConnection.get())) return Rest->LogIn(Query);
  return FConnection->GetVariantValue(Query);
}

Json TKRestSecurity::Logout(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  const std::string Query = OpPath(SecurityOps::Logout, "?session_signature=%", Sig(SessionInfo));
  // The other side's session may still serve other sessions of this side.
  if (auto* Rest = dynamic_cast<TKRestConnection*>(FConnection.get())) return Rest->Logout(Query, SessionInfo);
  return FConnection->GetQuery(Query);
}

// ---------------------------------------------------------------------------------------
// Providers: the other instance opens them without a session.

Json TKRestProviders::Count() {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(OpPath(ProvidersOps::Count, ""), "Result");
}

Json TKRestProviders::GetInfo(const std::string& PINN) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(ProvidersOps::GetInfo, "?PINN=%", PINN));
}

Json TKRestProviders::GetDemoInfo(const std::string& PINN) {
  KWEB_NEED_CONNECTION;
  // The same request as GetInfo: the other instance answers its demo provider there.
  return FConnection->GetVariantValue(OpPath(ProvidersOps::GetInfo, "?PINN=%", PINN));
}

Json TKRestProviders::GetDemoUsers(const std::string& PINN) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(ProvidersOps::GetDemoUsers, "?PINN=%", PINN));
}

namespace {
Json CompanyNotSupported() {
  Json J = Json::object();
  J["Status"] = 405;
  J["Result"] = MsgMethodNotSupported;
  return J;
}
}  // namespace

Json TKRestProviders::GetCompany(const TKPASUserInfo&) { return CompanyNotSupported(); }
Json TKRestProviders::PostCompany(const TKPASCompanyInfo&) { return CompanyNotSupported(); }
Json TKRestProviders::PutCompany(const TKPASCompanyInfo&, const TKPASUserInfo&) { return CompanyNotSupported(); }

// ---------------------------------------------------------------------------------------
// Status

Json TKRestStatus::GetInfo(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  Json ConnectionInfo = FConnection->GetConnectionInfo();
  Json Answer = FConnection->GetVariantValue(OpPath(StatusOps::GetInfo, "?session_signature=%", Sig(SessionInfo)));
  Json ProviderInfo = nullptr;
  if (const Json* R = JsonFind(Answer, "result")) ProviderInfo = *R;
  Json Result = Json::object();
  Result["ConnectionInfo"] = std::move(ConnectionInfo);
  Result["ProviderInfo"] = std::move(ProviderInfo);
  return ResultEnvelope(std::move(Result));
}

// ---------------------------------------------------------------------------------------
// Restaurant front

Json TKRestDinova::Halls(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::Halls, "?session_signature=%", Sig(SessionInfo)));
}

Json TKRestDinova::Tables(int32_t AHallId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::Tables, "/%?session_signature=%", AHallId, Sig(SessionInfo)));
}

Json TKRestDinova::TableInfo(int32_t ATableId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::TableInfo, "/%?session_signature=%", ATableId, Sig(SessionInfo)));
}

Json TKRestDinova::Menu(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::Menu, "?session_signature=%", Sig(SessionInfo)));
}

Json TKRestDinova::Groups(int32_t AMenuId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::Groups, "/%?Filter=%&session_signature=%", AMenuId, AFilter, Sig(SessionInfo)));
}

Json TKRestDinova::GroupInfo(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::GroupInfo, "/%?session_signature=%", AGroupId, Sig(SessionInfo)));
}

Json TKRestDinova::GroupImage(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FileValue(*FConnection,
                   OpPath(DinovaOps::GroupImage, "/%?session_signature=%&format=file", AGroupId, Sig(SessionInfo)),
                   false);
}

Json TKRestDinova::Foods(int32_t AGroupId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::Foods, "/%?Filter=%&session_signature=%", AGroupId, AFilter, Sig(SessionInfo)));
}

Json TKRestDinova::FoodInfo(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::FoodInfo, "/%?session_signature=%", AFoodId, Sig(SessionInfo)));
}

Json TKRestDinova::FoodList(const std::string& ASearch, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  // On the Web a search of the whole menu is Foods with a search text.
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::Foods, "?search=%&session_signature=%", ASearch, Sig(SessionInfo)));
}

Json TKRestDinova::FoodImage(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FileValue(*FConnection,
                   OpPath(DinovaOps::FoodImage, "/%?session_signature=%&format=file", AFoodId, Sig(SessionInfo)),
                   false);
}

Json TKRestDinova::FoodMods(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::FoodMods, "/%?session_signature=%", AFoodId, Sig(SessionInfo)));
}

// The Web's Order route (the row of OrderById) reaches every order operation: by the
// order's id in the path, by tableid, by the verb POST, else the user's open order.
Json TKRestDinova::OrderGetHeadId(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::OrderById, "?session_signature=%", Sig(SessionInfo)));
}

Json TKRestDinova::OrderById(int64_t AOrderId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::OrderById, "/%?session_signature=%", AOrderId, Sig(SessionInfo)));
}

Json TKRestDinova::OrdersByTableId(int32_t ATableId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::OrderById, "?tableid=%&session_signature=%", ATableId, Sig(SessionInfo)));
}

Json TKRestDinova::OrdersByUserId(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::OrdersByUserId, "?session_signature=%", Sig(SessionInfo)));
}

Json TKRestDinova::SaveOrder(const Json& AOrderInfo, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(OpPath(DinovaOps::OrderById, "?session_signature=%", Sig(SessionInfo)), AOrderInfo));
}

Json TKRestDinova::PrintForm(int64_t ADocId, const std::string& AFormat, const std::string& APrintedFormType,
                             const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FileValue(*FConnection,
                   OpPath(DinovaOps::PrintForm, "/%?printedformat=%&formtype=%&format=file&session_signature=%", ADocId,
                            AFormat, APrintedFormType, Sig(SessionInfo)),
                   HtmlPrintForm(AFormat));
}

Json TKRestDinova::Smeni(int32_t AFrom, int32_t ALimit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::Smeni, "?from=%&limit=%&session_signature=%", AFrom, ALimit, Sig(SessionInfo)));
}

Json TKRestDinova::RevenueReport(int32_t ATypeID, int32_t ASmenaID, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      OpPath(DinovaOps::RevenueReport, "/%?smenaid=%&session_signature=%", ATypeID, ASmenaID, Sig(SessionInfo)));
}

Json TKRestDinova::DashboardReport(int32_t ATypeID, TDateTime ATime, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(OpPath(DinovaOps::DashboardReport, "/%?ontime=%&session_signature=%", ATypeID,
                                               RestDateTimeText(ATime), Sig(SessionInfo)));
}

void AddRestTables(TKPASKind& Kind) {
  SetTableClasses<TKRestDinova, TKRestProduct, TKRestClient, TKRestContact, TKRestSecurity, TKRestProviders,
                  TKRestStatus>(Kind);
}

}  // namespace kweb
