#include "pas/KWeb.PAS.SQL.h"

#include "platform/Log.h"

namespace kweb {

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

int32_t UID(const TKUserSessionInfo& S) { return S.UserInfo.UID; }

// What the operations that write hand to PostQuery as the query data.
const Json& NoQueryData() {
  static const Json Empty = "";
  return Empty;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Products

Json TKSQLProduct::Count(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLFmt("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_PRODUCTS(%, '%')", TProductsMode::OfUser, UID(S)),
      "COUNT_ID");
}

Json TKSQLProduct::GetID(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLFmt("SELECT ID FROM SPU_API_GET_PRODUCTS(%, '%')", TProductsMode::OfUser, UID(S)));
}

Json TKSQLProduct::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt("SELECT FIRST % SKIP % * FROM SPU_API_GET_PRODUCTS(%, '%')", Limit,
                                             Skip(From), TProductsMode::OfUser, UID(S)));
}

// ---------------------------------------------------------------------------------------
// Clients

namespace {
constexpr const char* ClientsPaged = "SELECT FIRST % SKIP % * FROM SPU_API_GET_CLIENTS(%, '%,%')";
}

Json TKSQLClient::Count(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLFmt("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::OfUser, UID(S)),
      "COUNT_ID");
}

Json TKSQLClient::GetID(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLFmt("SELECT ID, GROUP_ID FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::OfUser, UID(S)));
}

Json TKSQLClient::GetInfo(int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt("SELECT FIRST % SKIP % * FROM SPU_API_GET_CLIENTS(%, '%')", Limit,
                                             Skip(From), TClientsMode::OfUser, UID(S)));
}

Json TKSQLClient::GetInfoByID(int32_t ID, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLFmt("SELECT * FROM SPU_API_GET_CLIENTS(%, '%,%')", TClientsMode::ByID, UID(S), ID));
}

Json TKSQLClient::GetInfoByINN(const std::string& INN, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(ClientsPaged, Limit, Skip(From), TClientsMode::ByINN, UID(S), INN));
}

Json TKSQLClient::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(ClientsPaged, Limit, Skip(From), TClientsMode::ByName, UID(S), Name));
}

Json TKSQLClient::GetInfoByGroup(int32_t GroupID, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(ClientsPaged, Limit, Skip(From), TClientsMode::ByGroup, UID(S), GroupID));
}

Json TKSQLClient::CountGroups(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLFmt("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::Groups, UID(S)),
      "COUNT_ID");
}

Json TKSQLClient::GetGroups(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLFmt("SELECT ID, GROUP_ID, NAME FROM SPU_API_GET_CLIENTS(%, '%')", TClientsMode::Groups, UID(S)));
}

// ---------------------------------------------------------------------------------------
// Contacts

namespace {
constexpr const char* ContactsPaged = "SELECT FIRST % SKIP % * FROM SPU_API_GET_CONTACTS(%, '%,%')";
}

Json TKSQLContact::Count(int32_t ClientID, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(SQLFmt("SELECT COUNT(ID) as COUNT_ID FROM SPU_API_GET_CONTACTS(%, '%,%')",
                                             TContactsMode::OfClient, UID(S), ClientID),
                                      "COUNT_ID");
}

Json TKSQLContact::GetInfoByID(int32_t ClientID, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLFmt(ContactsPaged, Limit, Skip(From), TContactsMode::OfClient, UID(S), ClientID));
}

Json TKSQLContact::GetInfoByName(const std::string& Name, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(ContactsPaged, Limit, Skip(From), TContactsMode::ByName, UID(S), Name));
}

Json TKSQLContact::GetInfoByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(ContactsPaged, Limit, Skip(From), TContactsMode::ByPhone, UID(S), Phone));
}

Json TKSQLContact::GetInfoByEmail(const std::string& Email, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(ContactsPaged, Limit, Skip(From), TContactsMode::ByEmail, UID(S), Email));
}

Json TKSQLContact::GetInfoByNameAndPhone(const std::string& Name, const std::string& Phone, int32_t From, int32_t Limit,
                                         const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt("SELECT FIRST % SKIP % * FROM SPU_API_GET_CONTACTS(%, '%,%,%')", Limit,
                                             Skip(From), TContactsMode::ByNameAndPhone, UID(S), Name, Phone));
}

Json TKSQLContact::GetNameByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetStringValue(SQLFmt("SELECT FIRST % SKIP % NAME FROM SPU_API_GET_CONTACTS(%, '%,%')", Limit,
                                            Skip(From), TContactsMode::ByPhone, UID(S), Phone),
                                     "NAME");
}

Json TKSQLContact::GetNameAndClientByPhone(const std::string& Phone, int32_t From, int32_t Limit, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetStringValue(
      SQLFmt("SELECT FIRST % SKIP % (NAME || coalesce(' (' || CLIENT || ')', '')) as NAME FROM "
             "SPU_API_GET_CONTACTS(%, '%,%')",
             Limit, Skip(From), TContactsMode::ByPhone, UID(S), Phone),
      "NAME");
}

// ---------------------------------------------------------------------------------------
// Security

Json TKSQLSecurity::GetUserInfo(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt("SELECT * FROM SPU_API_GET_USERS(%, '%')", TUsersMode::OfSession, UID(S)));
}

Json TKSQLSecurity::PostUserInfo(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  const TKPASUserInfo& U = S.UserInfo;
  if (auto Refused = RefuseSeparator({{"LogonName", &U.LogonName},
                                      {"LogonPassword", &U.LogonPassword},
                                      {"UName", &U.UName},
                                      {"Phone", &U.Phone},
                                      {"Email", &U.Email}}))
    return *Refused;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(SQLFmt("SELECT * FROM SPU_API_POST_USERS(%, '%,%,%,%,%,%')", TPostUsersMode::Update, U.UID,
                                    U.LogonName, U.LogonPassword, U.UName, U.Phone, U.Email),
                             NoQueryData()));
}

Json TKSQLSecurity::AddUserInfo(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  const TKPASUserInfo& U = S.UserInfo;
  if (auto Refused = RefuseSeparator({{"LogonName", &U.LogonName},
                                      {"LogonPassword", &U.LogonPassword},
                                      {"UName", &U.UName},
                                      {"Phone", &U.Phone},
                                      {"Email", &U.Email}}))
    return *Refused;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(SQLFmt("SELECT * FROM SPU_API_POST_USERS(%, '%,%,%,%,%')", TPostUsersMode::Add,
                                    U.LogonName, U.LogonPassword, U.UName, U.Phone, U.Email),
                             NoQueryData()));
}

Json TKSQLSecurity::Login(const std::string& Login, const std::string& Password, const std::string&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLFmt("SELECT * FROM SPU_API_GET_USERS(%, '%,%')", TUsersMode::Login, Login, Password));
}

Json TKSQLSecurity::Logout(const TKUserSessionInfo&) { return ResultEnvelope("Пользователь успешно отключен."); }

// ---------------------------------------------------------------------------------------
// Providers

Json TKSQLProviders::Count() {
  KWEB_NEED_CONNECTION;
  return FConnection->GetIntegerValue(
      SQLFmt("SELECT count(*) as COUNT_ID FROM SPU_API_GET_CLIENTS(%, null)", TClientsMode::Companies), "COUNT_ID");
}

Json TKSQLProviders::GetInfo(const std::string&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(
      SQLFmt("SELECT ID, NAME, YUR_NAME as FULLNAME, INN, KPP  , coalesce(INN,NAME) || coalesce(KPP,'') as PINN  , "
             "ISDEMO  FROM SPU_API_GET_CLIENTS(%, null)",
             TClientsMode::Companies));
}

Json TKSQLProviders::GetDemoInfo(const std::string& PINN) { return GetInfo(PINN); }

Json TKSQLProviders::GetDemoUsers(const std::string&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLFmt("SELECT * FROM SPU_API_GET_USERS(%, null)", TUsersMode::Demo));
}

Json TKSQLProviders::GetCompany(const TKPASUserInfo& UserInfo) {
  KWEB_NEED_CONNECTION;
  // The password is the user's secret: the line names the user only.
  LogFmt(TLogLevel::Debug, ">>>> GetCloudCompany: Logon=% Pass=%", UserInfo.LogonName, LogMask);
  return FConnection->GetVariantValue(SQLFmt("SELECT * FROM SPU_API_CLOUD_COMPANY(%, '%,%')", TCloudCompanyMode::Get,
                                             UserInfo.LogonName, UserInfo.LogonPassword));
}

Json TKSQLProviders::PostCompany(const TKPASCompanyInfo& C) {
  KWEB_NEED_CONNECTION;
  if (auto Refused = RefuseSeparator({{"Name", &C.Name}, {"FullName", &C.FullName}, {"INN", &C.INN}, {"KPP", &C.KPP}}))
    return *Refused;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(SQLFmt("SELECT * FROM SPU_API_CLOUD_COMPANY(%, '%,%,%,%')", TCloudCompanyMode::Add, C.Name,
                                    C.FullName, C.INN, C.KPP),
                             NoQueryData()));
}

Json TKSQLProviders::PutCompany(const TKPASCompanyInfo& C, const TKPASUserInfo& U) {
  KWEB_NEED_CONNECTION;
  if (auto Refused = RefuseSeparator({{"LogonName", &U.LogonName},
                                      {"LogonPassword", &U.LogonPassword},
                                      {"Name", &C.Name},
                                      {"FullName", &C.FullName},
                                      {"INN", &C.INN},
                                      {"KPP", &C.KPP}}))
    return *Refused;
  return FConnection->GetVariantValue(
      FConnection->PostQuery(SQLFmt("SELECT * FROM SPU_API_CLOUD_COMPANY(%, '%,%,%,%,%,%')", TCloudCompanyMode::Put,
                                    U.LogonName, U.LogonPassword, C.Name, C.FullName, C.INN, C.KPP),
                             NoQueryData()));
}

// ---------------------------------------------------------------------------------------
// Status

Json TKSQLStatus::GetInfo(const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  Json ConnectionInfo = FConnection->GetConnectionInfo();
  Json Answer = FConnection->GetVariantValue(
      SQLFmt("SELECT NAME,YUR_NAME,INN,KPP FROM SPU_API_GET_CLIENTS(%, null)", TClientsMode::Companies));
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

Json TKSQLDinova::Halls(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLFmt("SELECT * FROM SPU_API_DINOVA_HALLS(%, '%')", THallsMode::OfUser, UID(S)));
}

Json TKSQLDinova::Tables(int32_t AHallId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLFmt(TablesTemplate, TTablesMode::OfHall, UID(S), AHallId));
}

Json TKSQLDinova::TableInfo(int32_t ATableId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(TablesTemplate, TTablesMode::ByID, UID(S), ATableId));
}

Json TKSQLDinova::Menu(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt("SELECT * FROM SPU_API_DINOVA_MENU(%, '%')", TMenuMode::OfUser, UID(S)));
}

Json TKSQLDinova::Groups(int32_t AMenuId, int32_t AFilter, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLFmt(GroupsTemplate, AFilter, UID(S), AMenuId));
}

Json TKSQLDinova::GroupInfo(int32_t AGroupId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(GroupsTemplate, TGroupsMode::ByID, UID(S), AGroupId));
}

Json TKSQLDinova::GroupImage(int32_t AGroupId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetRawByteStringValue(SQLFmt(ImageTemplate, TImageMode::OfGroup, UID(S), AGroupId), "IMAGE");
}

Json TKSQLDinova::Foods(int32_t AGroupId, int32_t AFilter, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLFmt(FoodsTemplate, AFilter, UID(S), AGroupId));
}

Json TKSQLDinova::FoodInfo(int32_t AFoodId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt(FoodsTemplate, TFoodsMode::ByID, UID(S), AFoodId));
}

Json TKSQLDinova::FoodList(const std::string& ASearch, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLFmt(FoodsTemplate, TFoodsMode::BySearch, UID(S), ASearch));
}

Json TKSQLDinova::FoodImage(int32_t AFoodId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetRawByteStringValue(SQLFmt(ImageTemplate, TImageMode::OfFood, UID(S), AFoodId), "IMAGE");
}

Json TKSQLDinova::FoodMods(int32_t AFoodId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(
      SQLFmt("SELECT * FROM SPU_API_DINOVA_FOODMODS(%, '%,%')", TFoodModsMode::OfFood, UID(S), AFoodId));
}

Json TKSQLDinova::OrderGetHeadId(const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(SQLFmt("SELECT * FROM SPU_API_DINOVA_ORDERS(%, null)", TOrdersMode::NewHeadID));
}

Json TKSQLDinova::OrderById(int64_t AOrderId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetOrder(
      SQLSFormat("SELECT * FROM SPU_API_DINOVA_ORDERS(%d, '%d,%s')", TOrdersMode::ByID, UID(S), AOrderId),
      OrderItemsQuery(UID(S)), OrderModsQuery(UID(S)));
}

Json TKSQLDinova::OrdersByTableId(int32_t ATableId, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetOrder(
      SQLSFormat("SELECT * FROM SPU_API_DINOVA_ORDERS(%d, '%d,%d')", TOrdersMode::ByTable, UID(S), ATableId),
      OrderItemsQuery(UID(S)), OrderModsQuery(UID(S)));
}

Json TKSQLDinova::OrdersByUserId(const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetOrders(
      SQLSFormat("SELECT * FROM SPU_API_DINOVA_ORDERS(%d, '%d')", TOrdersMode::OfUser, UID(S)), OrderItemsQuery(UID(S)),
      OrderModsQuery(UID(S)));
}

Json TKSQLDinova::SaveOrder(const Json& AOrderInfo, const TKUserSessionInfo& S) {
  KWEB_NEED_CONNECTION;
  return FConnection->PostOrder(AOrderInfo, UID(S));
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
      SQLFmt("SELECT FIRST % SKIP % * FROM SPU_API_DINOVA_SMENI(%, null)", ALimit, Skip(AFrom), TShiftsMode::All));
}

Json TKSQLDinova::RevenueReport(int32_t ATypeID, int32_t ASmenaID, const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantArray(SQLFmt("SELECT * FROM SPU_API_DINOVA_REP_REVENUE(%, '%')", ATypeID, ASmenaID));
}

Json TKSQLDinova::DashboardReport(int32_t ATypeID, TDateTime ATime, const TKUserSessionInfo&) {
  KWEB_NEED_CONNECTION;
  return FConnection->GetVariantValue(
      SQLFmt("SELECT * FROM SPU_API_DINOVA_REP_DASHBOARD(%, '%')", ATypeID, DateTimeToRu(ATime)));
}

void AddSQLTables(TKPASKind& K) {
  K.Dinova = [](TKPASConnectionPtr C) -> std::shared_ptr<IDinova> { return std::make_shared<TKSQLDinova>(C); };
  K.Products = [](TKPASConnectionPtr C) -> std::shared_ptr<IProduct> { return std::make_shared<TKSQLProduct>(C); };
  K.Clients = [](TKPASConnectionPtr C) -> std::shared_ptr<IClient> { return std::make_shared<TKSQLClient>(C); };
  K.Contacts = [](TKPASConnectionPtr C) -> std::shared_ptr<IContact> { return std::make_shared<TKSQLContact>(C); };
  K.Security = [](TKPASConnectionPtr C) -> std::shared_ptr<IPASSecurity> { return std::make_shared<TKSQLSecurity>(C); };
  K.Providers = [](TKPASConnectionPtr C) -> std::shared_ptr<IPASProviders> {
    return std::make_shared<TKSQLProviders>(C);
  };
  K.Status = [](TKPASConnectionPtr C) -> std::shared_ptr<IPASStatus> { return std::make_shared<TKSQLStatus>(C); };
}

}  // namespace kweb
