#pragma once
// The operation tables of the provider contracts. Every operation that travels as a pipe
// query message has one row: its wire name ("Method"), its arguments with the names they
// travel under and how each is written and read back, and the contract member that
// carries it out. The pipe kind builds its messages from these rows and the provider side
// answers them from the same rows, so a name is spelled in one place only.
//
// The Web API routes its sub-methods by the same rows: a row's Web name is its wire name
// unless the row gives its own (OnWeb), and a row reached on the Web only through another
// row's route has none (NoWebRoute). The REST kind calls another instance's Web API by
// the same names: the contract's service (WebService), then the row's Web name.
//
// A query message is a JSON object: "Method" first, the arguments in the member's order,
// "SessionInfo" (the session record's JSON text as a string) last for session-bound
// operations. The message travels as its JSON text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include "model/KWeb.PAS.Intf.h"

namespace kweb {

// "OnTime" of a query message: "", "YYYY-MM-DD", "Thh:mm:ss" or "YYYY-MM-DDThh:mm:ss".
std::string PipeDateTimeText(TDateTime V);

// An argument of a received message that does not read as its type.
class EConvert : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A received query message.
class TPipeQuery {
 public:
  explicit TPipeQuery(const Json& Doc);
  bool HasMethod() const { return FHasMethod; }
  // The wire name, compared without regard to case.
  bool Is(const char* Wire) const;
  const Json* Find(const char* Name) const;
  // A number, a boolean or a text holding a whole number; EConvert otherwise.
  int64_t Int64(const char* Name, int64_t Default) const;
  // Absent or null: "".
  std::string Text(const char* Name) const;
  // Reads "SessionInfo" (a JSON text or an object); what could not be read stays empty.
  void ReadSession();
  const TKUserSessionInfo& Session() const { return FSession; }

 private:
  Json FDoc;
  std::string FMethod;
  bool FHasMethod = false;
  TKUserSessionInfo FSession;
};

namespace ops {

// The default of an argument kept as a constant: a text as its characters; a JSON value's
// default is null.
template <class T>
struct TDefaultOf {
  using Type = T;
};
template <>
struct TDefaultOf<std::string> {
  using Type = const char*;
};
template <>
struct TDefaultOf<Json> {
  using Type = std::nullptr_t;
};

// An argument travelling under Name; read back as Default when the message lacks it.
template <class T>
struct TArg {
  const char* Name;
  typename TDefaultOf<T>::Type Default{};
};
// The caller's session record ("SessionInfo").
struct TSession {};
// A parameter that does not travel (the routing PINN of a log-in); read back empty.
template <class T>
struct TUnsent {};

inline constexpr TSession Session{};
inline constexpr TArg<int32_t> From{"From", 1};
inline constexpr TArg<int32_t> Limit{"Limit", 10};

// ---- writing an argument into a message

inline void Write(Json& M, const TArg<int32_t>& A, int32_t V) { M[A.Name] = V; }
inline void Write(Json& M, const TArg<int64_t>& A, int64_t V) { M[A.Name] = V; }
inline void Write(Json& M, const TArg<std::string>& A, const std::string& V) { M[A.Name] = V; }
inline void Write(Json& M, const TArg<Json>& A, const Json& V) { M[A.Name] = V; }
inline void Write(Json& M, const TArg<TDateTime>& A, TDateTime V) { M[A.Name] = PipeDateTimeText(V); }
void Write(Json& M, const TSession&, const TKUserSessionInfo& S);
template <class T>
void Write(Json&, const TUnsent<T>&, const T&) {}

// ---- reading it back

int32_t Read(const TPipeQuery& Q, const TArg<int32_t>& A);
int64_t Read(const TPipeQuery& Q, const TArg<int64_t>& A);
std::string Read(const TPipeQuery& Q, const TArg<std::string>& A);
Json Read(const TPipeQuery& Q, const TArg<Json>& A);
TDateTime Read(const TPipeQuery& Q, const TArg<TDateTime>& A);
inline const TKUserSessionInfo& Read(const TPipeQuery& Q, const TSession&) { return Q.Session(); }
template <class T>
T Read(const TPipeQuery&, const TUnsent<T>&) {
  return T{};
}

// Whether a first argument names something: a positive number, a non-empty text, a value.
inline bool IsSet(int64_t V) { return V > 0; }
inline bool IsSet(const std::string& V) { return !V.empty(); }
inline bool IsSet(const Json& V) { return !V.is_null(); }

// What a row needs of its message beyond the wire name. Several rows may share a wire
// name: the first one whose need is met carries the message out.
enum class TNeed { Nothing, FirstPresent, FirstSet };

// The Web name of a row that has no Web route of its own.
inline constexpr const char* NoWebRoute = "";

template <class T>
bool Meets(const TPipeQuery& Q, const TArg<T>& A, TNeed N) {
  if (N == TNeed::FirstSet) return IsSet(Read(Q, A));
  if (N == TNeed::FirstPresent) return Q.Find(A.Name) != nullptr;
  return true;
}
template <class Spec>
bool Meets(const TPipeQuery&, const Spec&, TNeed) {
  return true;
}

template <class I, class M, class... A>
struct TOp {
  using Contract = I;
  const char* Wire;
  M Member;
  std::tuple<A...> Args;
  bool File = false;  // answered with raw bytes on the file callback
  TNeed Need = TNeed::Nothing;
  const char* Web = nullptr;  // the Web API's sub-method when it is not Wire

  constexpr TOp AsFile() const {
    TOp R = *this;
    R.File = true;
    return R;
  }
  constexpr TOp Needs(TNeed N) const {
    TOp R = *this;
    R.Need = N;
    return R;
  }
  constexpr TOp OnWeb(const char* Name) const {
    TOp R = *this;
    R.Web = Name;
    return R;
  }
  // The sub-method the Web API routes to this row; "" when none.
  constexpr const char* WebName() const { return Web ? Web : Wire; }

  // The message as it travels (a JSON text value); Values in the member's order.
  template <class... V>
  Json Message(const V&... Values) const {
    static_assert(sizeof...(V) == sizeof...(A), "one value per argument");
    Json J = Json::object();
    J["Method"] = Wire;
    std::apply([&](const auto&... Spec) { (Write(J, Spec, Values), ...); }, Args);
    return Json(JsonDump(J));
  }
  // Reads every argument in order: a malformed one raises EConvert.
  void Check(const TPipeQuery& Q) const {
    std::apply([&](const auto&... Spec) { (void(Read(Q, Spec)), ...); }, Args);
  }
  bool Selects(const TPipeQuery& Q) const {
    if (!Q.Is(Wire)) return false;
    if constexpr (sizeof...(A) > 0) return Meets(Q, std::get<0>(Args), Need);
    return true;
  }
  Json Call(I& Impl, const TPipeQuery& Q) const {
    return std::apply([&](const auto&... Spec) { return (Impl.*Member)(Read(Q, Spec)...); }, Args);
  }
};

template <class I, class... P, class... A>
constexpr auto Op(const char* Wire, Json (I::*Member)(P...), A... Args) {
  static_assert(sizeof...(P) == sizeof...(A), "one argument description per parameter");
  return TOp<I, Json (I::*)(P...), A...>{Wire, Member, std::tuple<A...>(Args...)};
}

// Carries out the message on the row of Rows it names (rows answered on the file callback
// when File, else the others). Every argument those rows know is read first, so a
// malformed one fails the message whatever it names. Contract() gives the contract object
// and is asked only when a row matches. False when no row takes the message.
template <class... R, class Get>
bool Decode(const std::tuple<const R&...>& Rows, TPipeQuery& Q, bool File, Get&& Contract, Json& Answer) {
  std::apply([&](const auto&... Row) { ((Row.File == File ? Row.Check(Q) : void()), ...); }, Rows);
  Q.ReadSession();
  bool Done = false;
  auto Try = [&](const auto& Row) {
    if (Done || Row.File != File || !Row.Selects(Q)) return;
    Done = true;
    Answer = Row.Call(*Contract(), Q);
  };
  std::apply([&](const auto&... Row) { (Try(Row), ...); }, Rows);
  return Done;
}

// The Web API service that serves a contract: the first segment of its operations' paths.
template <class I>
inline constexpr const char* WebService =
    std::is_same_v<I, IPASStatus>      ? "Status"
    : std::is_same_v<I, IPASSecurity>  ? "Security"
    : std::is_same_v<I, IPASProviders> ? "Providers"
    : std::is_same_v<I, IProduct>      ? "Products"
    : std::is_same_v<I, IClient>       ? "Clients"
    : std::is_same_v<I, IContact>      ? "Contacts"
    : std::is_same_v<I, IDinova>       ? "Dinova"
                                       : nullptr;

}  // namespace ops

// ---- the tables

namespace StatusOps {
using namespace ops;
inline constexpr auto Callback = &IPipeClient::Status;
inline constexpr auto GetInfo = Op("GetInfo", &IPASStatus::GetInfo, Session);
inline constexpr auto All = std::tie(GetInfo);
}  // namespace StatusOps

namespace SecurityOps {
using namespace ops;
inline constexpr auto Callback = &IPipeClient::Security;
inline constexpr auto GetUserInfo = Op("GetUserInfo", &IPASSecurity::GetUserInfo, Session);
inline constexpr auto PostUserInfo = Op("PostUserInfo", &IPASSecurity::PostUserInfo, Session);
inline constexpr auto AddUserInfo = Op("AddUserInfo", &IPASSecurity::AddUserInfo, Session);
inline constexpr auto Login = Op("Login", &IPASSecurity::Login, TArg<std::string>{"Login"},
                                 TArg<std::string>{"Password"}, TUnsent<std::string>{});
inline constexpr auto Logout = Op("Logout", &IPASSecurity::Logout, Session);
inline constexpr auto All = std::tie(GetUserInfo, PostUserInfo, AddUserInfo, Login, Logout);
}  // namespace SecurityOps

namespace ProvidersOps {
using namespace ops;
inline constexpr TArg<std::string> PINN{"PINN"};
inline constexpr auto Callback = &IPipeClient::Providers;
inline constexpr auto GetDemoUsers =
    Op("GetDemoUsers", &IPASProviders::GetDemoUsers, PINN).Needs(TNeed::FirstSet).OnWeb("DemoUsers");
inline constexpr auto All = std::tie(GetDemoUsers);
// Operations that never travel: the pipe kind answers them from the pipe line's own
// provider rows. The Web API routes them beside the one above; a company is read, added
// or changed by the request's verb under one name.
inline constexpr auto Count = Op("Count", &IPASProviders::Count);
inline constexpr auto GetInfo = Op("GetInfo", &IPASProviders::GetInfo, PINN);
inline constexpr auto GetDemoInfo = Op("GetDemoInfo", &IPASProviders::GetDemoInfo, PINN).OnWeb("DemoInfo");
inline constexpr auto GetCompany =
    Op("GetCompany", &IPASProviders::GetCompany, TUnsent<TKPASUserInfo>{}).OnWeb("Company");
inline constexpr auto WebRoutes = std::tie(Count, GetInfo, GetDemoInfo, GetDemoUsers, GetCompany);
}  // namespace ProvidersOps

namespace ProductOps {
using namespace ops;
inline constexpr auto Callback = &IPipeClient::Products;
inline constexpr auto Count = Op("Count", &IProduct::Count, Session);
inline constexpr auto GetID = Op("GetID", &IProduct::GetID, Session);
inline constexpr auto GetInfo = Op("GetInfo", &IProduct::GetInfo, From, Limit, Session);
inline constexpr auto All = std::tie(Count, GetID, GetInfo);
}  // namespace ProductOps

namespace ClientOps {
using namespace ops;
inline constexpr auto Callback = &IPipeClient::Clients;
inline constexpr auto Count = Op("Count", &IClient::Count, Session);
inline constexpr auto GetID = Op("GetID", &IClient::GetID, Session);
inline constexpr auto GetInfo = Op("GetInfo", &IClient::GetInfo, From, Limit, Session);
inline constexpr auto GetInfoByID = Op("GetInfoByID", &IClient::GetInfoByID, TArg<int32_t>{"ID"}, Session);
inline constexpr auto GetInfoByINN =
    Op("GetInfoByINN", &IClient::GetInfoByINN, TArg<std::string>{"INN"}, From, Limit, Session);
inline constexpr auto GetInfoByName =
    Op("GetInfoByName", &IClient::GetInfoByName, TArg<std::string>{"Name"}, From, Limit, Session);
inline constexpr auto GetInfoByGroup =
    Op("GetInfoByGroup", &IClient::GetInfoByGroup, TArg<int32_t>{"GroupID"}, From, Limit, Session);
inline constexpr auto CountGroups = Op("CountGroups", &IClient::CountGroups, Session);
inline constexpr auto GetGroups = Op("GetGroups", &IClient::GetGroups, Session);
inline constexpr auto All = std::tie(Count, GetID, GetInfo, GetInfoByID, GetInfoByINN, GetInfoByName,
                                     GetInfoByGroup, CountGroups, GetGroups);
}  // namespace ClientOps

namespace ContactOps {
using namespace ops;
inline constexpr TArg<int32_t> ClientID{"ClientID"};
inline constexpr TArg<std::string> Name{"Name"};
inline constexpr TArg<std::string> Phone{"Phone"};
inline constexpr auto Callback = &IPipeClient::Contacts;
inline constexpr auto Count = Op("Count", &IContact::Count, ClientID, Session);
inline constexpr auto GetInfoByID = Op("GetInfoByID", &IContact::GetInfoByID, ClientID, From, Limit, Session);
inline constexpr auto GetInfoByName = Op("GetInfoByName", &IContact::GetInfoByName, Name, From, Limit, Session);
inline constexpr auto GetInfoByPhone =
    Op("GetInfoByPhone", &IContact::GetInfoByPhone, Phone, From, Limit, Session);
inline constexpr auto GetInfoByEmail =
    Op("GetInfoByEmail", &IContact::GetInfoByEmail, TArg<std::string>{"Email"}, From, Limit, Session);
inline constexpr auto GetInfoByNameAndPhone =
    Op("GetInfoByNameAndPhone", &IContact::GetInfoByNameAndPhone, Name, Phone, From, Limit, Session);
inline constexpr auto GetNameByPhone =
    Op("GetNameByPhone", &IContact::GetNameByPhone, Phone, From, Limit, Session);
inline constexpr auto GetNameAndClientByPhone =
    Op("GetNameAndClientByPhone", &IContact::GetNameAndClientByPhone, Phone, From, Limit, Session);
inline constexpr auto All = std::tie(Count, GetInfoByID, GetInfoByName, GetInfoByPhone, GetInfoByEmail,
                                     GetInfoByNameAndPhone, GetNameByPhone, GetNameAndClientByPhone);
}  // namespace ContactOps

namespace DinovaOps {
using namespace ops;
// Operations taking 32 bits get the low 32 bits of "Id".
inline constexpr TArg<int32_t> Id{"Id"};
inline constexpr TArg<int64_t> Id64{"Id"};
inline constexpr TArg<int32_t> Filter{"Filter"};
inline constexpr TArg<int32_t> TableId{"TableId"};
inline constexpr TArg<std::string> Search{"Search"};
inline constexpr TArg<TDateTime> OnTime{"OnTime"};
inline constexpr auto Callback = &IPipeClient::Dinova;
inline constexpr auto FileCallback = &IPipeClient::DinovaFile;
inline constexpr auto Halls = Op("Halls", &IDinova::Halls, Session);
inline constexpr auto Tables = Op("Tables", &IDinova::Tables, Id, Session);
inline constexpr auto TableInfo = Op("TableInfo", &IDinova::TableInfo, Id, Session);
inline constexpr auto Menu = Op("Menu", &IDinova::Menu, Session);
inline constexpr auto Groups = Op("Groups", &IDinova::Groups, Id, Filter, Session);
inline constexpr auto GroupInfo = Op("GroupInfo", &IDinova::GroupInfo, Id, Session);
inline constexpr auto GroupImage =
    Op("GroupImage", &IDinova::GroupImage, Id, Session).AsFile().Needs(TNeed::FirstPresent);
inline constexpr auto Foods = Op("Foods", &IDinova::Foods, Id, Filter, Session);
inline constexpr auto FoodInfo = Op("FoodInfo", &IDinova::FoodInfo, Id, Session);
// A search of the whole menu: on the Web, Foods with a search text.
inline constexpr auto FoodList = Op("FoodList", &IDinova::FoodList, Search, Session).OnWeb(NoWebRoute);
inline constexpr auto FoodImage =
    Op("FoodImage", &IDinova::FoodImage, Id, Session).AsFile().Needs(TNeed::FirstPresent);
inline constexpr auto FoodMods = Op("FoodMods", &IDinova::FoodMods, Id, Session);
// One wire name, three operations: the order's id, else a table's id, else the order.
// The Web's "Order" route reaches them all, and OrderGetHeadId when none of them applies.
inline constexpr auto OrderGetHeadId = Op("OrderGetHeadId", &IDinova::OrderGetHeadId, Session).OnWeb(NoWebRoute);
inline constexpr auto OrderById = Op("Order", &IDinova::OrderById, Id64, Session).Needs(TNeed::FirstSet);
inline constexpr auto OrdersByTableId =
    Op("Order", &IDinova::OrdersByTableId, TableId, Session).Needs(TNeed::FirstSet).OnWeb(NoWebRoute);
inline constexpr auto SaveOrder =
    Op("Order", &IDinova::SaveOrder, TArg<Json>{"OrderInfo"}, Session).Needs(TNeed::FirstSet).OnWeb(NoWebRoute);
inline constexpr auto OrdersByUserId = Op("Orders", &IDinova::OrdersByUserId, Session);
inline constexpr auto PrintForm = Op("PrintForm", &IDinova::PrintForm, Id64, TArg<std::string>{"Format", "TXT"},
                                     TArg<std::string>{"FormType", "default"}, Session)
                                      .AsFile()
                                      .Needs(TNeed::FirstPresent);
inline constexpr auto Smeni = Op("Smeni", &IDinova::Smeni, From, Limit, Session);
inline constexpr auto RevenueReport =
    Op("RevenueReport", &IDinova::RevenueReport, Id, TArg<int32_t>{"SmenaID"}, Session);
inline constexpr auto DashboardReport =
    Op("DashboardReport", &IDinova::DashboardReport, Id, OnTime, Session);
inline constexpr auto All =
    std::tie(Halls, Tables, TableInfo, Menu, Groups, GroupInfo, GroupImage, Foods, FoodInfo, FoodList, FoodImage,
             FoodMods, OrderGetHeadId, OrderById, OrdersByTableId, SaveOrder, OrdersByUserId, PrintForm, Smeni,
             RevenueReport, DashboardReport);
}  // namespace DinovaOps

}  // namespace kweb
