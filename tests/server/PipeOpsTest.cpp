// Every operation of every contract's table crosses the pipe: the message the pipe kind
// builds from the row is read back by the provider-side callback, and the call it makes
// on the local contract must equal the same member called directly with the same values.
#include <gtest/gtest.h>

#include "model/KWeb.PAS.Ops.h"
#include "platform/Time.h"
#include "server/KWeb.Server.PipeProvider.h"
#include "tests/server/RecordingPAS.h"

namespace kweb {
namespace {

using test::TRecordingPAS;

TKUserSessionInfo SampleSession() {
  TKUserSessionInfo S;
  S.UserID = 42;
  S.RemoteSessionID = 0x0A0B0C0D;
  S.RemoteSessionIDHexa8 = "0A0B0C0D";
  S.UserName = "Анна";
  S.PINN = "7701234567770101001";
  S.SessionCreated = 135000000001;
  S.LastQuery = 135000000002;
  S.UserInfo.UID = 5;
  S.UserInfo.UName = "Анна Петрова";
  S.UserInfo.LogonName = "anna";
  S.UserInfo.LogonPassword = "секрет \"1\"";
  S.UserInfo.Email = "a@example.org";
  return S;
}

// A distinct value for each parameter of the contract's member, so a swapped, lost or
// narrowed argument shows; every value "names something" so rows sharing a wire name pick
// their own.
struct TSamples {
  int N = 0;
  TKUserSessionInfo Session = SampleSession();

  template <class T>
  T Make();
};
template <>
int32_t TSamples::Make() {
  return 1000 + 17 * ++N;
}
template <>
int64_t TSamples::Make() {
  return 5'000'000'000LL + ++N;
}
template <>
std::string TSamples::Make() {
  return "Знач, \"" + std::to_string(++N) + "\" {x}";
}
template <>
Json TSamples::Make() {
  return Json{{"Lines", Json::array({++N, 2})}, {"Note", "Щи"}};
}
template <>
TDateTime TSamples::Make() {
  return DateTimePack({2024, 3, 5, 7, 8, 9 + ++N});
}
template <>
TKUserSessionInfo TSamples::Make() {
  return Session;
}

template <class M>
struct TParams;
template <class I, class... P>
struct TParams<Json (I::*)(P...)> {
  using Type = std::tuple<std::decay_t<P>...>;
};

// What the far side receives for a value: a parameter that does not travel arrives empty.
template <class T>
T Arrives(const ops::TUnsent<T>&, const T&) {
  return T{};
}
template <class Spec, class T>
T Arrives(const Spec&, const T& V) {
  return V;
}

// "Method:Key,Key... [file]" of a message as it travels.
std::string Shape(const Json& Message, bool File) {
  auto Doc = JsonParse(Message.get<std::string>());
  if (!Doc || !Doc->is_object() || !Doc->contains("Method")) return "not a message";
  std::string R;
  for (const auto& [Key, Value] : Doc->items()) {
    if (Key == "Method") {
      if (!R.empty()) return "Method not first";
      R = Value.get<std::string>() + ":";
    } else {
      R += (R.back() == ':' ? "" : ",") + Key;
    }
  }
  return File ? R + " file" : R;
}

template <class Op, class Callback, class Getter>
void RoundTrip(const char* Contract, const Op& O, Callback Cb, Getter Get, std::vector<std::string>& Shapes) {
  SCOPED_TRACE(std::string(Contract) + " " + O.Wire);
  TSamples Sm;
  using TValues = typename TParams<decltype(O.Member)>::Type;
  TValues Values = std::apply(
      [&](const auto&... V) { return TValues{Sm.Make<std::decay_t<decltype(V)>>()...}; }, TValues{});

  auto Expected = std::make_shared<TRecordingPAS>();
  std::apply(
      [&](const auto&... Spec) {
        std::apply([&](const auto&... V) { ((*(Expected.get()->*Get)()).*O.Member)(Arrives(Spec, V)...); }, Values);
      },
      O.Args);

  Json Message = std::apply([&](const auto&... V) { return O.Message(V...); }, Values);
  ASSERT_TRUE(Message.is_string());
  Shapes.push_back(Shape(Message, O.File));
  auto Received = std::make_shared<TRecordingPAS>();
  TKClientPipe Callee(Received, "Канал");
  if (O.File) {
    EXPECT_FALSE(Callee.DinovaFile(Message.get<std::string>()).empty());
  } else {
    Json Answer = (Callee.*Cb)(Message.get<std::string>());
    EXPECT_EQ(JsonToInt(Answer["Status"], 0), 200) << JsonDump(Answer);
  }

  auto Want = Expected->Calls(), Got = Received->Calls();
  ASSERT_EQ(Want.size(), 1u);
  ASSERT_EQ(Got.size(), 1u) << Message.get<std::string>();
  EXPECT_EQ(Got[0].Text, Want[0].Text) << Message.get<std::string>();
  EXPECT_EQ(Got[0].Session, Want[0].Session) << Message.get<std::string>();
}

template <class Rows, class Callback, class Getter>
std::vector<std::string> Walk(const char* Contract, const Rows& Table, Callback Cb, Getter Get) {
  std::vector<std::string> Shapes;
  std::apply([&](const auto&... O) { (RoundTrip(Contract, O, Cb, Get, Shapes), ...); }, Table);
  return Shapes;
}

// The messages as the far side has always read them: names, order, and which operations
// travel on the file callback.
TEST(PipeOps, EveryOperationOfEveryContractCrossesThePipeIntact) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Walk("Status", StatusOps::All, StatusOps::Callback, &IPAS::Status), V({"GetInfo:SessionInfo"}));
  EXPECT_EQ(Walk("Security", SecurityOps::All, SecurityOps::Callback, &IPAS::Security),
            V({"GetUserInfo:SessionInfo", "PostUserInfo:SessionInfo", "AddUserInfo:SessionInfo",
               "Login:Login,Password", "Logout:SessionInfo"}));
  EXPECT_EQ(Walk("Providers", ProvidersOps::All, ProvidersOps::Callback, &IPAS::Providers), V({"GetDemoUsers:PINN"}));
  EXPECT_EQ(Walk("Products", ProductOps::All, ProductOps::Callback, &IPAS::Products),
            V({"Count:SessionInfo", "GetID:SessionInfo", "GetInfo:From,Limit,SessionInfo"}));
  EXPECT_EQ(Walk("Clients", ClientOps::All, ClientOps::Callback, &IPAS::Clients),
            V({"Count:SessionInfo", "GetID:SessionInfo", "GetInfo:From,Limit,SessionInfo",
               "GetInfoByID:ID,SessionInfo", "GetInfoByINN:INN,From,Limit,SessionInfo",
               "GetInfoByName:Name,From,Limit,SessionInfo", "GetInfoByGroup:GroupID,From,Limit,SessionInfo",
               "CountGroups:SessionInfo", "GetGroups:SessionInfo"}));
  EXPECT_EQ(Walk("Contacts", ContactOps::All, ContactOps::Callback, &IPAS::Contacts),
            V({"Count:ClientID,SessionInfo", "GetInfoByID:ClientID,From,Limit,SessionInfo",
               "GetInfoByName:Name,From,Limit,SessionInfo", "GetInfoByPhone:Phone,From,Limit,SessionInfo",
               "GetInfoByEmail:Email,From,Limit,SessionInfo", "GetInfoByNameAndPhone:Name,Phone,From,Limit,SessionInfo",
               "GetNameByPhone:Phone,From,Limit,SessionInfo", "GetNameAndClientByPhone:Phone,From,Limit,SessionInfo"}));
  EXPECT_EQ(Walk("Dinova", DinovaOps::All, DinovaOps::Callback, &IPAS::Dinova),
            V({"Halls:SessionInfo", "Tables:Id,SessionInfo", "TableInfo:Id,SessionInfo", "Menu:SessionInfo",
               "Groups:Id,Filter,SessionInfo", "GroupInfo:Id,SessionInfo", "GroupImage:Id,SessionInfo file",
               "Foods:Id,Filter,SessionInfo", "FoodInfo:Id,SessionInfo", "FoodList:Search,SessionInfo",
               "FoodImage:Id,SessionInfo file", "FoodMods:Id,SessionInfo", "OrderGetHeadId:SessionInfo",
               "Order:Id,SessionInfo", "Order:TableId,SessionInfo", "Order:OrderInfo,SessionInfo",
               "Orders:SessionInfo", "PrintForm:Id,Format,FormType,SessionInfo file",
               "Smeni:From,Limit,SessionInfo", "RevenueReport:Id,SmenaID,SessionInfo",
               "DashboardReport:Id,OnTime,SessionInfo"}));
}

// The values as they travel: the session record as its JSON text, a moment as its ISO
// text, an order document as it is, a 64-bit id whole.
TEST(PipeOps, ValuesTravelInTheirKinds) {
  const TKUserSessionInfo S = SampleSession();
  auto Doc = [](const Json& Message) { return JsonParse(Message.get<std::string>()).value_or(Json()); };
  Json Dash = Doc(DinovaOps::DashboardReport.Message(3, DateTimePack({2024, 3, 5, 7, 8, 9}), S));
  EXPECT_EQ(Dash["OnTime"], "2024-03-05T07:08:09");
  ASSERT_TRUE(Dash["SessionInfo"].is_string());
  EXPECT_EQ(Dash["SessionInfo"].get<std::string>(), JsonDump(S.ToJson()));
  const Json Order = {{"Lines", Json::array({1, 2})}};
  EXPECT_EQ(Doc(DinovaOps::SaveOrder.Message(Order, S))["OrderInfo"], Order);
  EXPECT_EQ(Doc(DinovaOps::OrderById.Message(int64_t(4294967301), S))["Id"], 4294967301);
}

}  // namespace
}  // namespace kweb
