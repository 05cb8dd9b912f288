#include "pas/KWeb.PAS.SQL.h"

#include "platform/Log.h"

namespace kweb {

namespace {

bool IsIntegerText(std::string_view Text) {
  size_t I = (!Text.empty() && Text[0] == '-') ? 1 : 0;
  if (I >= Text.size()) return false;
  for (; I < Text.size(); ++I)
    if (Text[I] < '0' || Text[I] > '9') return false;
  return true;
}

}  // namespace

TKSQLStatement SQLBindList(std::string_view Template, const std::vector<std::string>& Args) {
  TKSQLStatement S;
  size_t Next = 0;
  auto Take = [&]() -> const std::string& {
    if (Next >= Args.size()) throw std::logic_error("SQL template with more places than values");
    return Args[Next++];
  };
  for (size_t I = 0; I < Template.size();) {
    const char Ch = Template[I];
    if (Ch == '\'') {
      // The templates' own literals hold no quote of their own.
      const size_t End = Template.find('\'', I + 1);
      if (End == std::string_view::npos) throw std::logic_error("SQL template with an open literal");
      const std::string_view Literal = Template.substr(I + 1, End - I - 1);
      if (Literal.find('%') == std::string_view::npos) {
        S.Text.append(Template.substr(I, End - I + 1));
      } else {
        std::string Value;
        for (char C : Literal) {
          if (C == '%')
            Value += Take();
          else
            Value += C;
        }
        S.Text += '?';
        S.Params.emplace_back(std::move(Value));
      }
      I = End + 1;
    } else if (Ch == '%') {
      // Codes and paging: numbers only ever stand outside a literal.
      const std::string& Value = Take();
      if (!IsIntegerText(Value)) throw std::logic_error("SQL template with a text outside a literal");
      S.Text += Value;
      ++I;
    } else {
      S.Text += Ch;
      ++I;
    }
  }
  if (Next != Args.size()) throw std::logic_error("SQL template with fewer places than values");
  return S;
}

std::optional<Json> RefuseSeparator(const std::vector<std::pair<const char*, const std::string*>>& Texts) {
  for (const auto& [Name, Value] : Texts)
    if (Value && Value->find(',') != std::string::npos)
      return ErrorEnvelope(400, Fmt("Поле \"%\" не может содержать символ \",\"", Name));
  return std::nullopt;
}

namespace {

// The first argument of each provider procedure chooses what it does: its modes.
// SPU_API_GET_PRODUCTS
enum class TProductsMode : int32_t { OfUser = 1 };
// SPU_API_GET_CLIENTS (Companies: the provider's companies, no user)
enum class TClientsMode : int32_t {
  Companies = 1,
  OfUser = 2,
  ByID = 3,
  ByINN = 4,
  ByName = 5,
  ByGroup = 6,
  Groups = 7
};
// SPU_API_GET_CONTACTS
enum class TContactsMode : int32_t { OfClient = 1, ByName = 2, ByPhone = 3, ByEmail = 4, ByNameAndPhone = 23 };
// SPU_API_GET_USERS
enum class TUsersMode : int32_t { Login = 1, OfSession = 2, Demo = 3 };
// SPU_API_POST_USERS
enum class TPostUsersMode : int32_t { Update = 3, Add = 4 };
// SPU_API_CLOUD_COMPANY
enum class TCloudCompanyMode : int32_t { Get = 1, Add = 2, Put = 3 };
// SPU_API_DINOVA_HALLS
enum class THallsMode : int32_t { OfUser = 1 };
// SPU_API_DINOVA_TABLES
enum class TTablesMode : int32_t { OfHall = 1, ByID = 2 };
// SPU_API_DINOVA_MENU
enum class TMenuMode : int32_t { OfUser = 1 };
// SPU_API_DINOVA_GROUPS (other modes are the caller's filter)
enum class TGroupsMode : int32_t { ByID = 20 };
// SPU_API_DINOVA_FOODS (other modes are the caller's filter)
enum class TFoodsMode : int32_t { BySearch = 5, ByID = 20 };
// SPU_API_DINOVA_IMAGE
enum class TImageMode : int32_t { OfGroup = 1, OfFood = 2 };
// SPU_API_DINOVA_FOODMODS
enum class TFoodModsMode : int32_t { OfFood = 1, OfOrderItem = 2 };
// SPU_API_DINOVA_ORDER_ITEMS
enum class TOrderItemsMode : int32_t { OfOrder = 1 };
// SPU_API_DINOVA_ORDERS
enum class TOrdersMode : int32_t { ByID = 1, ByTable = 2, NewHeadID = 3, OfUser = 4 };
// SPU_API_DINOVA_SMENI
enum class TShiftsMode : int32_t { All = 1 };

// SKIP of a 1-based From; 64 bits so that no From overflows.
int64_t Skip(int32_t From) { return int64_t(From) - 1; }

int32_t UID(const TKUserSessionInfo& SessionInfo) { return SessionInfo.UserInfo.UID; }

// What the operations that write hand to PostQuery as the query data.
const Json& NoQueryData() {
  static const Json Empty = "";
  return Empty;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Products

Json TKSQLProduct::Count(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLBind("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_PRODUCTS(%, '%')", TProductsMode::OfUser, UID(SessionInfo)),
      "COUNT_ID");
}

Json TKSQLProduct::GetID(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT ID FROM SPU_API_GET_PRODUCTS(%, '%')", TProductsMode::OfUser, UID(SessionInfo)));
}

Json TKSQLProduct::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLBind("SELECT FIRST % SKIP % * FROM SPU_API_GET_PRODUCTS(%, '%')", Limit,
                                             Skip(From), TProductsMode::OfUser, UID(SessionInfo)));
}

// ---------------------------------------------------------------------------------------
// Clients

namespace {
constexpr const char* ClientsPaged = "SELECT FIRST % SKIP % * FROM SPU_API_GET_CLIENTS(%, '%,%')";
}

Json TKSQLClient::Count(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLBind("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::OfUser, UID(SessionInfo)),
      "COUNT_ID");
}

Json TKSQLClient::GetID(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT ID, GROUP_ID FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::OfUser, UID(SessionInfo)));
}

Json TKSQLClient::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLBind("SELECT FIRST % SKIP % * FROM SPU_API_GET_CLIENTS(%, '%')", Limit,
                                             Skip(From), TClientsMode::OfUser, UID(SessionInfo)));
}

Json TKSQLClient::GetInfoByID(int32_t ID, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT * FROM SPU_API_GET_CLIENTS(%, '%,%')", TClientsMode::ByID, UID(SessionInfo), ID));
}

Json TKSQLClient::GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit,
                               const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind(ClientsPaged, Limit, Skip(From), TClientsMode::ByINN, UID(SessionInfo), INN));
}

Json TKSQLClient::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                                const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind(ClientsPaged, Limit, Skip(From), TClientsMode::ByName, UID(SessionInfo), Name));
}

Json TKSQLClient::GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind(ClientsPaged, Limit, Skip(From), TClientsMode::ByGroup, UID(SessionInfo), GroupID));
}

Json TKSQLClient::CountGroups(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLBind("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::Groups, UID(SessionInfo)),
      "COUNT_ID");
}

Json TKSQLClient::GetGroups(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT ID, GROUP_ID, NAME FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::Groups, UID(SessionInfo)));
}

// ---------------------------------------------------------------------------------------
// Contacts

namespace {
constexpr const char* ContactsPaged = "SELECT FIRST % SKIP % * FROM SPU_API_GET_CONTACTS(%, '%,%')";
}

Json TKSQLContact::Count(int32_t ClientID, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(SQLBind("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CONTACTS(%, '%,%')",
                                             TContactsMode::OfClient, UID(SessionInfo), ClientID),
                                      "COUNT_ID");
}

Json TKSQLContact::GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind(ContactsPaged, Limit, Skip(From), TContactsMode::OfClient, UID(SessionInfo), ClientID));
}

Json TKSQLContact::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit,
                                 const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind(ContactsPaged, Limit, Skip(From), TContactsMode::ByName, UID(SessionInfo), Name));
}

Json TKSQLContact::GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                  const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind(ContactsPaged, Limit, Skip(From), TContactsMode::ByPhone, UID(SessionInfo), Phone));
}

Json TKSQLContact::GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit,
                                  const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind(ContactsPaged, Limit, Skip(From), TContactsMode::ByEmail, UID(SessionInfo), Email));
}

Json TKSQLContact::GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From, int32_t Limit,
                                         const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLBind("SELECT FIRST % SKIP % * FROM SPU_API_GET_CONTACTS(%, '%,%,%')", Limit,
                                             Skip(From), TContactsMode::ByNameAndPhone, UID(SessionInfo), Name, Phone));
}

Json TKSQLContact::GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                  const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetStringValue(SQLBind("SELECT FIRST % SKIP % NAME FROM SPU_API_GET_CONTACTS(%, '%,%')", Limit,
                                            Skip(From), TContactsMode::ByPhone, UID(SessionInfo), Phone),
                                     "NAME");
}

Json TKSQLContact::GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit,
                                           const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetStringValue(
      SQLBind("SELECT FIRST % SKIP % (NAME || coalesce(' (' || CLIENT || ')', '')) as NAME FROM "
             "SPU_API_GET_CONTACTS(%, '%,%')",
             Limit, Skip(From), TContactsMode::ByPhone, UID(SessionInfo), Phone),
      "NAME");
}

// ---------------------------------------------------------------------------------------
// Security

Json TKSQLSecurity::GetUserInfo(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT * FROM SPU_API_GET_USERS(%, '%')", TUsersMode::OfSession, UID(SessionInfo)));
}

Json TKSQLSecurity::PostUserInfo(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  const TKPASUserInfo& U = SessionInfo.UserInfo;
  if (auto Refused = RefuseSeparator({{"LogonName", &U.LogonName},
                                      {"LogonPassword", &U.LogonPassword},
                                      {"UName", &U.UName},
                                      {"Phone", &U.Phone},
                                      {"Email", &U.Email}}))
    return *Refused;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(SQLBind("SELECT * FROM SPU_API_POST_USERS(%, '%,%,%,%,%,%')", TPostUsersMode::Update, U.UID,
                                    U.LogonName, U.LogonPassword, U.UName, U.Phone, U.Email),
                             NoQueryData()));
}

Json TKSQLSecurity::AddUserInfo(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  const TKPASUserInfo& U = SessionInfo.UserInfo;
  if (auto Refused = RefuseSeparator({{"LogonName", &U.LogonName},
                                      {"LogonPassword", &U.LogonPassword},
                                      {"UName", &U.UName},
                                      {"Phone", &U.Phone},
                                      {"Email", &U.Email}}))
    return *Refused;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(SQLBind("SELECT * FROM SPU_API_POST_USERS(%, '%,%,%,%,%')", TPostUsersMode::Add,
                                    U.LogonName, U.LogonPassword, U.UName, U.Phone, U.Email),
                             NoQueryData()));
}

Json TKSQLSecurity::Login(const std::string& Login, const std::string& Password, const std::string&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT * FROM SPU_API_GET_USERS(%, '%,%')", TUsersMode::Login, Login, Password));
}

Json TKSQLSecurity::Logout(const TKUserSessionInfo&) { return ResultEnvelope("Пользователь успешно отключен."); }

// ---------------------------------------------------------------------------------------
// Providers

Json TKSQLProviders::Count() {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLBind("SELECT count(*) as COUNT_ID FROM SPU_API_GET_CLIENTS(%, null)", TClientsMode::Companies), "COUNT_ID");
}

Json TKSQLProviders::GetInfo(const std::string&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(
      SQLBind("SELECT ID, NAME, YUR_NAME as FULLNAME, INN, KPP  , coalesce(INN,NAME) || coalesce(KPP,'') as PINN  , "
             "ISDEMO  FROM SPU_API_GET_CLIENTS(%, null)",
             TClientsMode::Companies));
}

Json TKSQLProviders::GetDemoInfo(const std::string& PINN) { return GetInfo(PINN); }

Json TKSQLProviders::GetDemoUsers(const std::string&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLBind("SELECT * FROM SPU_API_GET_USERS(%, null)", TUsersMode::Demo));
}

Json TKSQLProviders::GetCompany(const TKPASUserInfo& UserInfo) {
  KWEB_NEED_CONNECTION;
  // The password is the user's secret: the line names the user only.
  LogFmt(TLogLevel::Debug, ">>>> GetCloudCompany: Logon=% Pass=%", UserInfo.LogonName, LogMask);
  return FConnection->GetVariantValue(SQLBind("SELECT * FROM SPU_API_CLOUD_COMPANY(%, '%,%')", TCloudCompanyMode::Get,
                                             UserInfo.LogonName, UserInfo.LogonPassword));
}

Json TKSQLProviders::PostCompany(const TKPASCompanyInfo& CompanyInfo) {
  KWEB_NEED_CONNECTION;
  if (auto Refused = RefuseSeparator({{"Name", &CompanyInfo.Name},
                                      {"FullName", &CompanyInfo.FullName},
                                      {"INN", &CompanyInfo.INN},
                                      {"KPP", &CompanyInfo.KPP}}))
    return *Refused;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(SQLBind("SELECT * FROM SPU_API_CLOUD_COMPANY(%, '%,%,%,%')", TCloudCompanyMode::Add,
                                    CompanyInfo.Name, CompanyInfo.FullName, CompanyInfo.INN, CompanyInfo.KPP),
                             NoQueryData()));
}

Json TKSQLProviders::PutCompany(const TKPASCompanyInfo& CompanyInfo, const TKPASUserInfo& UserInfo) {
  KWEB_NEED_CONNECTION;
  if (auto Refused = RefuseSeparator({{"LogonName", &UserInfo.LogonName},
                                      {"LogonPassword", &UserInfo.LogonPassword},
                                      {"Name", &CompanyInfo.Name},
                                      {"FullName", &CompanyInfo.FullName},
                                      {"INN", &CompanyInfo.INN},
                                      {"KPP", &CompanyInfo.KPP}}))
    return *Refused;
  return FConnection->GetVariantValue(FConnection->PostQuery(
      SQLBind("SELECT * FROM SPU_API_CLOUD_COMPANY(%, '%,%,%,%,%,%')", TCloudCompanyMode::Put, UserInfo.LogonName,
             UserInfo.LogonPassword, CompanyInfo.Name, CompanyInfo.FullName, CompanyInfo.INN, CompanyInfo.KPP),
      NoQueryData()));
}

// ---------------------------------------------------------------------------------------
// Status

Json TKSQLStatus::GetInfo(const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  Json ConnectionInfo = FConnection->GetConnectionInfo();
  Json Answer = FConnection->GetVariantValue(
      SQLBind("SELECT NAME,YUR_NAME,INN,KPP FROM SPU_API_GET_CLIENTS(%, null)", TClientsMode::Companies));
  // The first member of the single company row (its NAME), or the first row of several.
  Json ProviderInfo = nullptr;
  if (const Json* R = JsonFind(Answer, "result")) {
    if (R->is_null())
      ProviderInfo = "Not found";  // no company row
    else if ((R->is_object() || R->is_array()) && !R->empty())
      ProviderInfo = R->front();
  }
  Json Result = Json::object();
  Result["ConnectionInfo"] = std::move(ConnectionInfo);
  Result["ProviderInfo"] = std::move(ProviderInfo);
  return ResultEnvelope(std::move(Result));
}

// ---------------------------------------------------------------------------------------
// Restaurant front

namespace {
constexpr const char* TablesTemplate = "SELECT * FROM SPU_API_DINOVA_TABLES(%, '%,%')";
constexpr const char* GroupsTemplate = "SELECT * FROM SPU_API_DINOVA_GROUPS(%, '%,%')";
constexpr const char* FoodsTemplate = "SELECT * FROM SPU_API_DINOVA_FOODS(%, '%,%')";
constexpr const char* ImageTemplate = "SELECT * FROM SPU_API_DINOVA_IMAGE(%, '%,%')";

// The items and modifiers statements of an order; the connection fills the "%s" left in
// them with the order's and the item's keys.
std::string OrderItemsQuery(int32_t UID) {
  return SQLSFormat("SELECT * FROM SPU_API_DINOVA_ORDER_ITEMS(%d, '%d,%%s')", TOrderItemsMode::OfOrder, UID);
}
std::string OrderModsQuery(int32_t UID) {
  return SQLSFormat("SELECT * FROM SPU_API_DINOVA_FOODMODS(%d, '%d,%%s,%%s')", TFoodModsMode::OfOrderItem, UID);
}
}  // namespace

Json TKSQLDinova::Halls(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(
      SQLBind("SELECT * FROM SPU_API_DINOVA_HALLS(%, '%')", THallsMode::OfUser, UID(SessionInfo)));
}

Json TKSQLDinova::Tables(int32_t AHallId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLBind(TablesTemplate, TTablesMode::OfHall, UID(SessionInfo), AHallId));
}

Json TKSQLDinova::TableInfo(int32_t ATableId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLBind(TablesTemplate, TTablesMode::ByID, UID(SessionInfo), ATableId));
}

Json TKSQLDinova::Menu(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT * FROM SPU_API_DINOVA_MENU(%, '%')", TMenuMode::OfUser, UID(SessionInfo)));
}

Json TKSQLDinova::Groups(int32_t AMenuId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLBind(GroupsTemplate, AFilter, UID(SessionInfo), AMenuId));
}

Json TKSQLDinova::GroupInfo(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLBind(GroupsTemplate, TGroupsMode::ByID, UID(SessionInfo), AGroupId));
}

Json TKSQLDinova::GroupImage(int32_t AGroupId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetRawByteStringValue(SQLBind(ImageTemplate, TImageMode::OfGroup, UID(SessionInfo), AGroupId),
                                            "IMAGE");
}

Json TKSQLDinova::Foods(int32_t AGroupId, int32_t AFilter, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLBind(FoodsTemplate, AFilter, UID(SessionInfo), AGroupId));
}

Json TKSQLDinova::FoodInfo(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLBind(FoodsTemplate, TFoodsMode::ByID, UID(SessionInfo), AFoodId));
}

Json TKSQLDinova::FoodList(const std::string& ASearch, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLBind(FoodsTemplate, TFoodsMode::BySearch, UID(SessionInfo), ASearch));
}

Json TKSQLDinova::FoodImage(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetRawByteStringValue(SQLBind(ImageTemplate, TImageMode::OfFood, UID(SessionInfo), AFoodId),
                                            "IMAGE");
}

Json TKSQLDinova::FoodMods(int32_t AFoodId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(
      SQLBind("SELECT * FROM SPU_API_DINOVA_FOODMODS(%, '%,%')", TFoodModsMode::OfFood, UID(SessionInfo), AFoodId));
}

Json TKSQLDinova::OrderGetHeadId(const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLBind("SELECT * FROM SPU_API_DINOVA_ORDERS(%, null)", TOrdersMode::NewHeadID));
}

Json TKSQLDinova::OrderById(int64_t AOrderId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetOrder(
      SQLSFormat("SELECT * FROM SPU_API_DINOVA_ORDERS(%d, '%d,%s')", TOrdersMode::ByID, UID(SessionInfo), AOrderId),
      OrderItemsQuery(UID(SessionInfo)), OrderModsQuery(UID(SessionInfo)));
}

Json TKSQLDinova::OrdersByTableId(int32_t ATableId, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetOrder(
      SQLSFormat("SELECT * FROM SPU_API_DINOVA_ORDERS(%d, '%d,%d')", TOrdersMode::ByTable, UID(SessionInfo), ATableId),
      OrderItemsQuery(UID(SessionInfo)), OrderModsQuery(UID(SessionInfo)));
}

Json TKSQLDinova::OrdersByUserId(const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetOrders(
      SQLSFormat("SELECT * FROM SPU_API_DINOVA_ORDERS(%d, '%d')", TOrdersMode::OfUser, UID(SessionInfo)),
      OrderItemsQuery(UID(SessionInfo)), OrderModsQuery(UID(SessionInfo)));
}

Json TKSQLDinova::SaveOrder(const Json& AOrderInfo, const TKUserSessionInfo& SessionInfo) {
  KWEB_NEED_CONNECTION;
  return FConnection->PostOrder(AOrderInfo, UID(SessionInfo));
}

Json TKSQLDinova::PrintForm(int64_t ADocId, const std::string& AFormat, const std::string& APrintedFormType,
                            const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetPrintForm(
      "select first 1 PARAMS as FORM from u_settings where (UID = 'PUBLIC') and (OBJECT = 'REST_FRONT') and "
      "(SUB_OBJECT = 'SCHET')",
      SQLSFormat("select * from SPU_ZAKAZ_KASSIOWNERS(%s)", ADocId),
      SQLSFormat("select * from SPU_ZAKAZ_ORDERARTICLESGROUPE(%s)", ADocId),
      SQLSFormat("select * from SPU_API_DINOVA_ORDER_VARS(%s)", ADocId), AFormat, APrintedFormType);
}

Json TKSQLDinova::Smeni(int32_t AFrom, int32_t ALimit, const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(
      SQLBind("SELECT FIRST % SKIP % * FROM SPU_API_DINOVA_SMENI(%, null)", ALimit, Skip(AFrom), TShiftsMode::All));
}

Json TKSQLDinova::RevenueReport(int32_t ATypeID, int32_t ASmenaID, const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLBind("SELECT * FROM SPU_API_DINOVA_REP_REVENUE(%, '%')", ATypeID, ASmenaID));
}

Json TKSQLDinova::DashboardReport(int32_t ATypeID, TDateTime ATime, const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLBind("SELECT * FROM SPU_API_DINOVA_REP_DASHBOARD(%, '%')", ATypeID, DateTimeToRu(ATime)));
}

void AddSQLTables(TKPASKind& Kind) {
  SetTableClasses<TKSQLDinova, TKSQLProduct, TKSQLClient, TKSQLContact, TKSQLSecurity, TKSQLProviders, TKSQLStatus>(
      Kind);
}

}  // namespace kweb
