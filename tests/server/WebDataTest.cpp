// The data services and the restaurant front of a Web API server, called in process with
// a facade that writes down every contract call: which operation each path reaches with
// which arguments and session record, and the forms of the answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pas/KWeb.PAS.SQLConn.h"
#include "platform/FirebirdPool.h"
#include "platform/Format.h"
#include "platform/Version.h"
#include "server/KWeb.Server.PipeLine.h"
#include "tests/server/RecordingPAS.h"
#include "tests/server/ServerTestKit.h"

namespace kweb::test {
namespace {

constexpr const char* Root = "pipeapi/v1";
constexpr const char* SupervisorName = "super";
constexpr const char* SupervisorPassword = "Sup-Pa55-word";
constexpr const char* MsgNotAuthorized = "Пользователь с данным именем не авторизован!";

const std::string Png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string("\0\x01\xFFpixels", 9);

class WebData : public ::testing::Test {
 protected:
  void SetUp() override {
    Pas = std::make_shared<TRecordingPAS>();
    TServerFixture::TWebRow W;
    W.Port = "1";
    W.User = SupervisorName;
    W.Password = SupervisorPassword;
    PipeID = Fx.AddPipe("Pipe #1", &W);
    TKWebApiServerOptions O;
    O.Settings = Fx.Settings();
    O.Folder = Fx.Folder();
    std::shared_ptr<IPAS> Facade = Pas;
    O.CreatePAS = [Facade](const TSQLPASettings&) { return Facade; };
    Server = std::make_unique<TKWebApiServer>(PipeID, TRestModel{Root}, O);
    TKPipeChannel::SetupWebApiServer(*Server, 0);
    Sid = LogIn("ivan");
    Pas->Clear();
  }

  uint32_t LogIn(const std::string& Name) {
    THttpResponse R = Call(*Server, std::string("/") + Root + "/Auth?PINN=7701&UserName=" + Name + "&Password=pw");
    EXPECT_EQ(R.Status, 200) << R.Body;
    return BodyJson(R)["Result"].value("SessionID", uint32_t(0));
  }

  // A request below the root, with the session signature when Session is not 0.
  THttpResponse Req(const std::string& Path, uint32_t Session, const std::string& Method = "GET",
                    const std::string& Body = {}, const std::string& Ip = "127.0.0.1") {
    std::string Url = std::string("/") + Root + "/" + Path;
    if (Session)
      Url += (Path.find('?') == std::string::npos ? "?" : "&") + std::string("session_signature=") + Hex8(Session);
    return Call(*Server, Url, Ip, Method, Body);
  }
  THttpResponse Get(const std::string& Path) { return Req(Path, Sid); }

  std::vector<std::string> CallLines() {
    std::vector<std::string> L;
    for (const auto& C : Pas->Calls()) L.push_back(C.Text);
    return L;
  }

  TServerFixture Fx;
  std::shared_ptr<TRecordingPAS> Pas;
  int64_t PipeID = 0;
  std::unique_ptr<TKWebApiServer> Server;
  uint32_t Sid = 0;
};

struct TCase {
  const char* Method;
  const char* Path;
  const char* Body;
  const char* Expected;  // the one call made; nullptr: none
};

// Every sub-method of every data method reaches its operation with its arguments; an
// unknown one calls nothing and answers 405.
TEST_F(WebData, SubMethodsReachTheirOperations) {
  const TCase Cases[] = {
      {"GET", "Products/Count", "", "Products.Count()"},
      {"GET", "products/getid", "", "Products.GetID()"},
      {"GET", "Products/GetInfo?FROM=3&LIMIT=7", "", "Products.GetInfo(3,7)"},
      {"GET", "Products/GetInfo?FROM=0&LIMIT=-5", "", "Products.GetInfo(1,10)"},
      {"GET", "Products/GetInfo?from=abc&limit=4x", "", "Products.GetInfo(1,4)"},
      {"GET", "Products/Nothing", "", nullptr},

      {"GET", "Clients/Count", "", "Clients.Count()"},
      {"GET", "Clients/GetID", "", "Clients.GetID()"},
      {"GET", "Clients/GetInfo?FROM=2", "", "Clients.GetInfo(2,10)"},
      {"GET", "Clients/GetInfoByID/15", "", "Clients.GetInfoByID(15)"},
      {"GET", "Clients/GetInfoByID?ID=15", "", "Clients.GetInfoByID(15)"},
      {"GET", "Clients/GetInfoByID/15x", "", "Clients.GetInfoByID(0)"},
      {"GET", "Clients/GetInfoByID?ID=15x", "", "Clients.GetInfoByID(15)"},
      {"GET", "Clients/GetInfoByID/%20-4?ID=9", "", "Clients.GetInfoByID(-4)"},
      {"GET", "Clients/GetInfoByINN/7701/x?INN=1&FROM=2&LIMIT=5", "", "Clients.GetInfoByINN(7701,2,5)"},
      {"GET", "Clients/GetInfoByINN?INN=7702", "", "Clients.GetInfoByINN(7702,1,10)"},
      {"GET", "Clients/GetInfoByName/%D0%98%D0%B2%20%D0%BD", "", "Clients.GetInfoByName(Ив н,1,10)"},
      {"GET", "Clients/GetInfoByName//x?NAME=ignored", "", "Clients.GetInfoByName(,1,10)"},
      {"GET", "Clients/GetInfoByGroup/3?LIMIT=2", "", "Clients.GetInfoByGroup(3,1,2)"},
      {"GET", "Clients/GetInfoByGroup?GROUPID=4", "", "Clients.GetInfoByGroup(4,1,10)"},
      {"GET", "Clients/CountGroups", "", "Clients.CountGroups()"},
      {"GET", "Clients/GetGroups", "", "Clients.GetGroups()"},
      {"GET", "Clients/GetInfoByPhone/1", "", nullptr},

      {"GET", "Contacts/Count/4", "", "Contacts.Count(4)"},
      {"GET", "Contacts/Count?CLIENTID=5", "", "Contacts.Count(5)"},
      {"GET", "Contacts/GetInfoByID/4?FROM=2", "", "Contacts.GetInfoByID(4,2,10)"},
      {"GET", "Contacts/GetInfoByName?NAME=Ivan", "", "Contacts.GetInfoByName(Ivan,1,10)"},
      {"GET", "Contacts/GetInfoByPhone/123", "", "Contacts.GetInfoByPhone(123,1,10)"},
      {"GET", "Contacts/GetInfoByEmail?EMAIL=a%40b.ru", "", "Contacts.GetInfoByEmail(a@b.ru,1,10)"},
      {"GET", "Contacts/GetInfoByNameAndPhone/Ivan?NAME=N&PHONE=P", "", "Contacts.GetInfoByNameAndPhone(N,P,1,10)"},
      {"GET", "Contacts/GetInfoByNameAndPhone/Ivan/555", "", "Contacts.GetInfoByNameAndPhone(Ivan,555,1,10)"},
      {"GET", "Contacts/GetNameByPhone/1", "", "Contacts.GetNameByPhone(1,1,10)"},
      {"GET", "Contacts/GetNameAndClientByPhone?PHONE=2&LIMIT=3", "", "Contacts.GetNameAndClientByPhone(2,1,3)"},
      {"GET", "Contacts/Halls", "", nullptr},

      {"GET", "Security/GetUserInfo", "", "Security.GetUserInfo()"},
      {"GET", "Security/Login?UserName=u&Password=p&PINN=1", "", "Security.Login(u,p,1)"},
      {"GET", "Security/Other", "", nullptr},
      {"GET", "security/LOGIN/x/y?username=u&password=p&pinn=1", "", "Security.Login(u,p,1)"},

      {"GET", "Providers/Count", "", "Providers.Count()"},
      {"GET", "Providers/GetInfo?PINN=7701", "", "Providers.GetInfo(7701)"},
      {"GET", "Providers/DemoInfo?PINN=1", "", "Providers.GetDemoInfo(1)"},
      {"GET", "Providers/DemoUsers?PINN=2", "", "Providers.GetDemoUsers(2)"},
      {"GET", "Providers/Company?UserName=a&Password=b", "", "Providers.GetCompany(a,b)"},
      {"POST", "Providers/Company?UserName=a", R"({"inn":"7701","KPP":"01","Name":"N","Other":1})",
       R"(Providers.PostCompany({"ID":0,"Name":"N","FullName":"","INN":"7701","KPP":"01","PINN":"770101"}))"},
      {"POST", "Providers/Company", R"({"INN":"7701"})",
       R"(Providers.PostCompany({"ID":0,"Name":"","FullName":"","INN":"7701","KPP":"","PINN":"7701"}))"},
      {"POST", "Providers/Company", "[1]",
       R"(Providers.PostCompany({"ID":0,"Name":"","FullName":"","INN":"","KPP":"","PINN":""}))"},
      {"PUT", "Providers/Company?UserName=a&Password=b", R"({"FULLNAME":"F","kpp":"02"})",
       R"(Providers.PutCompany({"ID":0,"Name":"","FullName":"F","INN":"","KPP":"02","PINN":"02"},a,b))"},
      {"DELETE", "Providers/Company", "", nullptr},
      {"GET", "Providers/Nothing", "", nullptr},
      // Providers read their inputs only, and answer by their Web names only.
      {"GET", "Providers/GetInfo/123?PINN=7701", "", "Providers.GetInfo(7701)"},
      {"GET", "Providers/DemoUsers/5", "", "Providers.GetDemoUsers()"},
      {"GET", "Providers/GetDemoUsers?PINN=2", "", nullptr},
      {"GET", "Providers/GetDemoInfo?PINN=2", "", nullptr},
      {"GET", "Providers/GetCompany?UserName=a&Password=b", "", nullptr},
      {"GET", "Providers/", "", nullptr},

      {"GET", "Dinova/Halls", "", "Dinova.Halls()"},
      {"GET", "Dinova/Tables/7", "", "Dinova.Tables(7)"},
      {"GET", "Dinova/Tables?Id=7", "", "Dinova.Tables(7)"},
      {"GET", "Dinova/Tables/x?Id=7", "", "Dinova.Tables(7)"},
      {"GET", "Dinova/Tables/4294967303", "", "Dinova.Tables(7)"},
      {"GET", "Dinova/TableInfo/3", "", "Dinova.TableInfo(3)"},
      {"GET", "Dinova/Menu", "", "Dinova.Menu()"},
      {"GET", "Dinova/Groups/2?Filter=1", "", "Dinova.Groups(2,1)"},
      {"GET", "Dinova/GroupInfo/4", "", "Dinova.GroupInfo(4)"},
      {"GET", "Dinova/GroupImage/4", "", "Dinova.GroupImage(4)"},
      {"GET", "Dinova/Foods?search=soup&Id=3", "", "Dinova.FoodList(soup)"},
      {"GET", "Dinova/Foods/3?Filter=1", "", "Dinova.Foods(3,1)"},
      {"GET", "Dinova/FoodInfo/5", "", "Dinova.FoodInfo(5)"},
      {"GET", "Dinova/FoodImage/5", "", "Dinova.FoodImage(5)"},
      {"GET", "Dinova/FoodMods/5", "", "Dinova.FoodMods(5)"},
      {"GET", "Dinova/Order?HeadId=5&TableId=2", "", "Dinova.OrderById(5)"},
      {"GET", "Dinova/Order?TableId=2", "", "Dinova.OrdersByTableId(2)"},
      {"GET", "Dinova/Order", "", "Dinova.OrderGetHeadId()"},
      {"GET", "Dinova/Order?HeadId=0&TableId=-1", "", "Dinova.OrderGetHeadId()"},
      {"GET", "Dinova/Order/9", "", "Dinova.OrderById(9)"},
      {"POST", "Dinova/Order?HeadId=5", R"({"HeadId":1, "x":"й"})",
       R"(Dinova.SaveOrder(string,"{\"HeadId\":1, \"x\":\"й\"}"))"},
      {"POST", "Dinova/Order", "", nullptr},
      {"GET", "Dinova/Orders", "", "Dinova.OrdersByUserId()"},
      {"GET", "Dinova/PrintForm/12?PrintedFormat=text", "", "Dinova.PrintForm(12,TXT,)"},
      {"GET", "Dinova/PrintForm/12?PrintedFormat=Jpeg&FormType=bill", "", "Dinova.PrintForm(12,JPG,bill)"},
      {"GET", "Dinova/PrintForm/12?PrintedFormat=pdf", "", "Dinova.PrintForm(12,pdf,)"},
      {"GET", "Dinova/PrintForm/4294967308", "", "Dinova.PrintForm(4294967308,HTML,)"},
      {"GET", "Dinova/Smeni?FROM=0&LIMIT=0", "", "Dinova.Smeni(1,10)"},
      {"GET", "Dinova/Smeni?FROM=3&LIMIT=4", "", "Dinova.Smeni(3,4)"},
      {"GET", "Dinova/RevenueReport/3?SmenaID=4", "", "Dinova.RevenueReport(3,4)"},
      {"GET", "Dinova/DashboardReport/2?OnTime=2023-02-04T13:05:09", "",
       "Dinova.DashboardReport(2,04.02.2023 13:05:09)"},
      {"GET", "Dinova/DashboardReport/2?OnTime=2023-02-04", "", "Dinova.DashboardReport(2,04.02.2023 00:00:00)"},
      {"GET", "Dinova/DashboardReport/2?OnTime=soon", "", "Dinova.DashboardReport(2,30.12.1899 00:00:00)"},
      // Where each argument of the restaurant front comes from: only "Id" from the path.
      {"GET", "dinova/HALLS", "", "Dinova.Halls()"},
      {"GET", "Dinova/Groups/2/5?Filter=1", "", "Dinova.Groups(2,1)"},
      {"GET", "Dinova/Tables?Id=4294967303", "", "Dinova.Tables(7)"},
      {"GET", "Dinova/Tables?Id=12abc", "", "Dinova.Tables(12)"},
      {"GET", "Dinova/FoodMods/-4294967291", "", "Dinova.FoodMods(5)"},
      {"GET", "Dinova/Foods/3?Search=soup", "", "Dinova.FoodList(soup)"},
      {"GET", "Dinova/Foods?Id=3&Filter=2&search=", "", "Dinova.Foods(3,2)"},
      {"GET", "Dinova/Order?TableId=99999999999", "", "Dinova.OrdersByTableId(2147483647)"},
      {"GET", "Dinova/Order?HeadId=4294967305", "", "Dinova.OrderById(4294967305)"},
      {"GET", "Dinova/Order/4294967305?TableId=2", "", "Dinova.OrdersByTableId(2)"},
      {"GET", "Dinova/Order/4294967305", "", "Dinova.OrderById(4294967305)"},
      {"GET", "Dinova/Order?Id=9", "", "Dinova.OrderGetHeadId()"},
      {"GET", "Dinova/Order/0", "", "Dinova.OrderGetHeadId()"},
      {"PUT", "Dinova/Order/9", "{}", "Dinova.OrderById(9)"},
      {"GET", "Dinova/PrintForm?Id=4294967308&PrintedFormat=JPG&Format=PDF", "", "Dinova.PrintForm(4294967308,JPG,)"},
      {"GET", "Dinova/PrintForm/x?Id=5&PrintedFormat=TXT&FormType=a", "", "Dinova.PrintForm(5,TXT,a)"},
      {"GET", "Dinova/RevenueReport?Id=3&SmenaID=99999999999", "", "Dinova.RevenueReport(3,2147483647)"},
      {"GET", "Dinova/Smeni/5/6", "", "Dinova.Smeni(1,10)"},
      {"GET", "Dinova/DashboardReport?Id=4&OnTime=2023-02-04T13:05:09", "",
       "Dinova.DashboardReport(4,04.02.2023 13:05:09)"},
  };
  Pas->OnCall = [](const std::string& Line) { return ResultEnvelope(Line); };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Method) + " " + C.Path);
    Pas->Clear();
    THttpResponse R = Req(C.Path, Sid, C.Method, C.Body);
    if (C.Expected) {
      EXPECT_EQ(R.Status, 200) << R.Body;
      EXPECT_EQ(CallLines(), std::vector<std::string>{C.Expected});
      EXPECT_EQ(BodyJson(R)["result"], C.Expected);
    } else {
      EXPECT_EQ(R.Status, 405) << R.Body;
      EXPECT_TRUE(CallLines().empty());
      EXPECT_EQ(BodyJson(R)["errorText"], MsgMethodNotSupported);
    }
  }
}

TEST_F(WebData, OperationsGetTheSessionsRecord) {
  Get("Clients/Count");
  Get("Dinova/Halls");
  Get("Contacts/Count");
  Get("Security/GetUserInfo");
  auto Calls = Pas->Calls();
  ASSERT_EQ(Calls.size(), 4u);
  for (const auto& C : Calls) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(C.Session.UserID, 1);
    EXPECT_EQ(C.Session.UserName, "ivan");
    EXPECT_EQ(C.Session.PINN, "7701");
    EXPECT_EQ(C.Session.UserInfo.UID, 7);
    EXPECT_EQ(C.Session.UserInfo.UName, "Иван");
    EXPECT_TRUE(C.Session.UserInfo.LogonPassword.empty());
  }
}

TEST_F(WebData, SecurityBodyChangesOnlyTheMembersItHolds) {
  Get("Security/GetUserInfo");
  const TKPASUserInfo Before = Pas->Calls().at(0).Session.UserInfo;
  Pas->Clear();

  Req("Security/PostUserInfo", Sid, "POST", R"({"uname":"Пётр"})");
  // The user's own record is stored whole: the password of the log-in goes with it.
  TKPASUserInfo Stored = Before;
  Stored.LogonPassword = "pw";
  TKPASUserInfo Expected = Stored;
  Expected.UName = "Пётр";
  EXPECT_EQ(Pas->Calls().at(0).Session.UserInfo, Expected);

  Pas->Clear();
  Req("Security/AddUserInfo", Sid, "POST",
      R"({"UNAME":"A","LogonName":"b","LOGONPASSWORD":"c","Phone":"+7","email":"e@x","UID":99,"GroupName":"g"})");
  Expected = Before;
  Expected.UName = "A";
  Expected.LogonName = "b";
  Expected.LogonPassword = "c";
  Expected.Phone = "+7";
  Expected.Email = "e@x";
  EXPECT_EQ(Pas->Calls().at(0).Session.UserInfo, Expected);

  // A body that is not an object, or a GET's body, changes nothing.
  for (const auto& [Method, Body] :
       {std::pair{"POST", "[1,2]"}, std::pair{"POST", "not json"}, std::pair{"GET", R"({"UNAME":"x"})"}}) {
    Pas->Clear();
    Req("Security/PostUserInfo", Sid, Method, Body);
    EXPECT_EQ(Pas->Calls().at(0).Session.UserInfo, Stored) << Method << " " << Body;
  }
  // Nothing of the session's own row changed.
  Pas->Clear();
  Get("Security/GetUserInfo");
  EXPECT_EQ(Pas->Calls().at(0).Session.UserInfo, Before);
}

// An edit of the user's own record without a password keeps the one of the log-in (or of
// the last edit that set one); the password reaches no other operation, no answer and no
// log line.
TEST_F(WebData, UserEditWithoutPasswordKeepsTheStoredOne) {
  struct TStep {
    const char* Body;
    const char* Sent;  // the password PostUserInfo gets
  };
  const TStep Steps[] = {{R"({"PHONE":"1"})", "pw"},
                         {R"({"LOGONPASSWORD":"n3w-Secret"})", "n3w-Secret"},
                         {R"({"EMAIL":"a@b"})", "n3w-Secret"},
                         {"not json", "n3w-Secret"}};
  for (const TStep& S : Steps) {
    SCOPED_TRACE(S.Body);
    Pas->Clear();
    Pas->OnCall = [](const std::string&) { return ResultEnvelope("ok"); };
    THttpResponse R = Req("Security/PostUserInfo", Sid, "POST", S.Body);
    EXPECT_EQ(R.Status, 200) << R.Body;
    EXPECT_EQ(Pas->Calls().at(0).Session.UserInfo.LogonPassword, S.Sent);
    EXPECT_EQ(R.Body.find(S.Sent), std::string::npos);
  }
  // A refused edit does not change what is kept.
  Pas->OnCall = [](const std::string&) { return ErrorEnvelope(409, "taken"); };
  Req("Security/PostUserInfo", Sid, "POST", R"({"LOGONPASSWORD":"refused"})");
  Pas->Clear();
  Pas->OnCall = nullptr;
  Req("Security/PostUserInfo", Sid, "POST", "{}");
  EXPECT_EQ(Pas->Calls().at(0).Session.UserInfo.LogonPassword, "n3w-Secret");
  Pas->Clear();
  Get("Security/GetUserInfo");
  Get("Clients/Count");
  for (const auto& C : Pas->Calls()) EXPECT_TRUE(C.Session.UserInfo.LogonPassword.empty()) << C.Text;
  EXPECT_EQ(Fx.LogCount("n3w-Secret"), 0u);
}

// Bytes asked for without FORMAT=file travel as the system's byte string: U+FFF0 and
// Base64 with padding; none give null. The text of such a result turns back into the
// bytes when a file is asked for.
TEST_F(WebData, BytesInTheResultFormAreTheByteStringForm) {
  struct TBytes {
    Json Result;
    std::string Path;
    std::string Body;
  };
  const TBytes Cases[] = {
      {JsonFromBytes("abc"), "GroupImage/4", "{\"result\":\"\xEF\xBF\xB0YWJj\"}"},
      {JsonFromBytes(std::string("\0\xFF", 2)), "FoodImage/4", "{\"result\":\"\xEF\xBF\xB0" "AP8=\"}"},
      {JsonFromBytes(Png), "PrintForm/12?PrintedFormat=PNG", "{\"result\":\"\xEF\xBF\xB0" + Base64Encode(Png) + "\"}"},
      {JsonFromBytes(""), "GroupImage/4", "{\"result\":null}"},
      {Json{{"pic", JsonFromBytes("ab")}, {"n", 1}}, "GroupImage/4", "{\"result\":{\"pic\":\"\xEF\xBF\xB0YWI=\",\"n\":1}}"},
      {Json("\xEF\xBF\xB0YWJj"), "GroupImage/4?FORMAT=file", "abc"},
  };
  for (const TBytes& C : Cases) {
    SCOPED_TRACE(C.Path);
    Pas->OnCall = [&](const std::string&) { return ResultEnvelope(C.Result); };
    THttpResponse R = Get("Dinova/" + C.Path);
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(R.Body, C.Body);
  }
}

// An envelope's code, message and result decide the answer.
TEST_F(WebData, EnvelopesGiveTheAnswer) {
  struct TEnv {
    Json Envelope;
    int Status;
    std::string Body;
  };
  const TEnv Cases[] = {
      {Json{{"Status", 200}, {"Result", Json{{"a", 1}}}}, 200, R"({"result":{"a":1}})"},
      {Json{{"status", 200}, {"result", "x"}}, 200, R"({"result":"x"})"},
      {Json{{"Status", 200}}, 200, R"({"result":null})"},
      {Json{{"Status", 404}, {"Error", "Нет"}}, 404, "{\r\n\"errorCode\":404,\r\n\"errorText\":\"Нет\"\r\n}"},
      {Json{{"Status", 400}}, 400,
       "{\r\n\"errorCode\":400,\r\n\"errorText\":\"Удаленный метод не поддерживается\"\r\n}"},
      // No "Status" is no success: the Web API's methods read it as their default, 405.
      {Json{{"Result", 5}}, 405, "{\r\n\"errorCode\":405,\r\n\"errorText\":\"Удаленный метод не поддерживается\"\r\n}"},
      {Json{{"Status", 302}, {"Error", "Туда"}}, 502, "{\r\n\"errorCode\":502,\r\n\"errorText\":\"Туда\"\r\n}"},
      {Json{{"Status", 204}, {"Error", "Пусто"}}, 502, "{\r\n\"errorCode\":502,\r\n\"errorText\":\"Пусто\"\r\n}"},
      {Json::array({1}), 405, "{\r\n\"errorCode\":405,\r\n\"errorText\":\"Удаленный метод не поддерживается\"\r\n}"},
      {Json{{"Status", 409}, {"Error", R"({"code":1})"}}, 409,
       "{\r\n\"errorCode\":409,\r\n\"error\":\r\n{\"code\":1}\r\n}"},
  };
  for (const TEnv& C : Cases) {
    SCOPED_TRACE(JsonDump(C.Envelope));
    Pas->OnCall = [&](const std::string&) { return C.Envelope; };
    for (const char* Path : {"Clients/GetInfo", "Dinova/Halls", "Providers/Count"}) {
      THttpResponse R = Get(Path);
      EXPECT_EQ(R.Status, C.Status) << Path;
      EXPECT_EQ(R.Body, C.Body) << Path;
    }
  }
}

TEST_F(WebData, FormatTextAnswersTheBareValue) {
  struct TText {
    Json Result;  // null: the envelope has none
    std::string Data;
    std::string Dinova;
  };
  const TText Cases[] = {
      {"Привет", "Привет", "Привет"},
      {Json{{"a", Json::array({1, "b"})}}, R"({"a":[1,"b"]})", R"({"a":[1,"b"]})"},
      {12.5, "12.5", "12.5"},
      {nullptr, "null", ""},
  };
  for (const TText& C : Cases) {
    SCOPED_TRACE(JsonDump(C.Result));
    Pas->OnCall = [&](const std::string&) {
      return C.Result.is_null() ? Json{{"Status", 200}} : ResultEnvelope(C.Result);
    };
    THttpResponse P = Get("Products/Count?FORMAT=text");
    EXPECT_EQ(P.Status, 200);
    EXPECT_EQ(P.Header("Content-Type"), HtmlContentType);
    EXPECT_EQ(P.Body, C.Data);
    THttpResponse D = Get("Dinova/Menu?format=TEXT");
    EXPECT_EQ(D.Status, 200);
    EXPECT_EQ(D.Header("Content-Type"), HtmlContentType);
    EXPECT_EQ(D.Body, C.Dinova);
  }
  // The file form is the restaurant front's only.
  Pas->OnCall = [](const std::string&) { return ResultEnvelope("x"); };
  THttpResponse F = Get("Clients/Count?FORMAT=file");
  EXPECT_EQ(F.Body, R"({"result":"x"})");
  EXPECT_EQ(F.Header("Content-Type"), JsonContentType);
}

TEST_F(WebData, DinovaPostWithFormatTextLogsTheResult) {
  Pas->OnCall = [](const std::string&) { return ResultEnvelope(Json{{"HeadId", 31}}); };
  THttpResponse R = Req("Dinova/Order?FORMAT=text", Sid, "POST", R"({"HeadId":0})");
  EXPECT_EQ(R.Body, R"({"HeadId":31})");
  EXPECT_EQ(Fx.LogCount(R"(RESULT:{"HeadId":31})"), 1u);
}

TEST_F(WebData, DinovaFileAnswers) {
  struct TFile {
    std::string Path;
    Json Result;  // null: none
    int Status;
    std::string ContentType;
    std::string Body;
  };
  const Json PngBytes = JsonFromBytes(Png);
  const TFile Cases[] = {
      {"GroupImage/4?FORMAT=file", PngBytes, 200, "image/png", Png},
      {"FoodImage/4?FORMAT=FILE", PngBytes, 200, "image/png", Png},
      {"GroupImage/4?FORMAT=file", JsonFromBytes(""), 204, TextContentType, ""},
      {"GroupImage/4?FORMAT=file", nullptr, 204, TextContentType, ""},
      {"GroupImage/4?FORMAT=file", "", 204, TextContentType, ""},
      {"GroupImage/4?FORMAT=file", JsonFromBytes("plain words"), 200, BinaryContentType, "plain words"},
      // JPEG becomes JPG for PrintForm only.
      {"GroupImage/4?FORMAT=file&PrintedFormat=JPEG", PngBytes, 200, HtmlContentType, Png},
      {"GroupImage/4?FORMAT=file&PrintedFormat=png", PngBytes, 200, "image/png", Png},
      {"PrintForm/12?PrintedFormat=text&FORMAT=file", "Счёт", 200, "text/plain; charset=windows-1251", "Счёт"},
      {"PrintForm/12?FORMAT=file", "<html/>", 200, HtmlContentType, "<html/>"},
      {"PrintForm/12?FORMAT=file&PrintedFormat=jpeg", JsonFromBytes("\xFF\xD8\xFF"), 200, "image/jpeg", "\xFF\xD8\xFF"},
      {"PrintForm/12?FORMAT=file&PrintedFormat=PDF", "%PDF-1.4", 200, "application/pdf", "%PDF-1.4"},
      {"PrintForm/12?FORMAT=file&PrintedFormat=xls", "x", 200, "application/vnd.ms-excel", "x"},
      {"PrintForm/12?FORMAT=file&PrintedFormat=Doc", "x", 200, "application/msword", "x"},
      {"PrintForm/12?FORMAT=file&PrintedFormat=XML", "x", 200, "application/xml", "x"},
      {"PrintForm/12?FORMAT=file&PrintedFormat=odt", "x", 200, HtmlContentType, "x"},
  };
  for (const TFile& C : Cases) {
    SCOPED_TRACE(C.Path + " " + JsonDump(C.Result));
    Pas->OnCall = [&](const std::string&) {
      return C.Result.is_null() ? Json{{"Status", 200}, {"Result", nullptr}} : ResultEnvelope(C.Result);
    };
    THttpResponse R = Get("Dinova/" + C.Path);
    EXPECT_EQ(R.Status, C.Status);
    EXPECT_EQ(R.Header("Content-Type"), C.ContentType);
    EXPECT_EQ(R.Body, C.Body);
  }
  EXPECT_GE(Fx.LogCount("     [localhost] TKWebApiServer/GroupImage Content-Type: image/png (25)"), 1u);
  EXPECT_GE(Fx.LogCount("     [localhost] TKWebApiServer/GroupImage Content-Type: text/plain; charset=UTF-8 (0)"), 1u);

  // A failed bill is an error answer even in the file form.
  Pas->OnCall = [](const std::string&) { return ErrorEnvelope(400, "Нет формы"); };
  THttpResponse E = Get("Dinova/PrintForm/12?FORMAT=file");
  EXPECT_EQ(E.Status, 400);
  EXPECT_EQ(BodyJson(E)["errorText"], "Нет формы");
}

TEST_F(WebData, DinovaUnknownSubMethodNamesTheVersion) {
  THttpResponse R = Get("Dinova/Halls2");
  EXPECT_EQ(R.Status, 405);
  EXPECT_EQ(BodyJson(R)["errorText"],
            std::string("Метод <Halls2> не поддерживается! Обновите web-сервер до версии ") + KWEB_VERSION_TEXT);
  // Operations reached through another route have no name of their own on the Web.
  for (const char* Name : {"FoodList", "OrderGetHeadId", "OrdersByTableId", "SaveOrder", "OrderById", ""}) {
    SCOPED_TRACE(Name);
    R = Get(std::string("Dinova/") + Name + "?Search=x&TableId=2&HeadId=3&Id=4");
    EXPECT_EQ(R.Status, 405);
    EXPECT_EQ(BodyJson(R)["errorText"], std::string("Метод <") + Name +
                                            "> не поддерживается! Обновите web-сервер до версии " + KWEB_VERSION_TEXT);
  }
  // A sub-method is data, never a template.
  R = Get("Dinova/%25s%25");
  EXPECT_EQ(BodyJson(R)["errorText"],
            std::string("Метод <%s%> не поддерживается! Обновите web-сервер до версии ") + KWEB_VERSION_TEXT);
  EXPECT_TRUE(Pas->Calls().empty());
}

TEST_F(WebData, DinovaLogLines) {
  Req("Dinova/DashboardReport/2?OnTime=2023-02-04T13:05:09", Sid, "GET", "", "10.1.2.3");
  EXPECT_EQ(
      Fx.LogCount("==== [10.1.2.3] TKWebApiServer/pipeapi/v1/Dinova/DashboardReport/2?OnTime=2023-02-04T13:05:09"), 1u);
  EXPECT_EQ(Fx.LogCount("         IsoInput=2023-02-04T13:05:09, DateInput=04.02.2023 13:05:09, IsoNow="), 1u);
  Get("Clients/GetInfoByINN/77?FROM=2");
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer.Clients.GetInfoByINN(77) from IP <localhost>"), 1u);
  Req("Providers/Count", 0, "GET", "", "10.0.0.9");
  EXPECT_EQ(Fx.LogCount("==== TKWebApiServer.Providers.Count from <10.0.0.9>"), 1u);
}

TEST_F(WebData, SecretsStayOutOfTheLog) {
  const std::string Secrets[] = {"Tайна-1", "Tайна-2", "Tайна-3", "Tайна-4", "Tайна-5", "Tайна-6"};
  Req("Contacts/Count?UserName=super&Password=" + Secrets[0], 0);
  Req("Security/PostUserInfo", Sid, "POST", R"({"LOGONPASSWORD":")" + Secrets[1] + "\"}");
  Get("Security/Login?UserName=a&Password=" + Secrets[2]);
  Get("Dinova/Halls?Password=" + Secrets[3] + "&LogonPassword=" + Secrets[4] + "&x=1");
  Get("Providers/Company?UserName=a&Password=" + Secrets[5]);
  const std::string Log = Fx.LogText();
  for (const std::string& S : Secrets) EXPECT_EQ(Log.find(S), std::string::npos) << S;
  EXPECT_NE(Log.find("TKWebApiServer/pipeapi/v1/Dinova/Halls?Password=***&LogonPassword=***&x=1"), std::string::npos);
}

TEST_F(WebData, SuggestionsCallTheSuggestionsObject) {
  struct TSug {
    std::string Url;
    std::string Ip;
    std::string Call;
  };
  const TSug Cases[] = {
      {"Suggestions/GetAddressInfo/Moscow?query=x&COUNT=5", "127.0.0.1",
       "Suggestions.GetAddressInfo(Moscow,query=x&COUNT=5,)"},
      {"Suggestions/getaddressinfo", "10.1.2.3", "Suggestions.GetAddressInfo(getaddressinfo,<none>,10.1.2.3)"},
      {"Suggestions/GetBankInfo/a/%D0%91%D0%B0%D0%BD%D0%BA?PID=%D0%91", "127.0.0.1",
       "Suggestions.GetBankInfo(Банк,PID=%D0%91,)"},
      {"Suggestions/GetOrganizationInfo/7701", "192.168.0.5",
       "Suggestions.GetOrganizationInfo(7701,<none>,192.168.0.5)"},
  };
  for (const TSug& C : Cases) {
    SCOPED_TRACE(C.Url);
    Pas->Clear();
    THttpResponse R = Req(C.Url, 0, "GET", "", C.Ip);
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(CallLines(), std::vector<std::string>{C.Call});
    EXPECT_EQ(BodyJson(R)["result"], C.Call);
  }
  // The bare value with FORMAT=text; no log line of its own.
  Pas->OnCall = [](const std::string&) { return ResultEnvelope(Json::array({Json{{"value", "Москва"}}})); };
  THttpResponse T = Req("Suggestions/GetAddressInfo/Mos?FORMAT=text", 0);
  EXPECT_EQ(T.Body, R"([{"value":"Москва"}])");
  EXPECT_EQ(Fx.LogCount("TKWebApiServer.Suggestions"), 0u);

  Pas->Clear();
  THttpResponse N = Req("Suggestions/GetPersonInfo/x", 0);
  EXPECT_EQ(N.Status, 501);
  EXPECT_EQ(BodyJson(N)["errorText"], "Удаленный метод не реализован!");
  EXPECT_TRUE(Pas->Calls().empty());
}

TEST_F(WebData, ProvidersIsOpenAndSessionBoundMethodsAreNot) {
  EXPECT_EQ(Req("Providers/Count", 0).Status, 200);
  for (const char* P : {"Products/Count", "Clients/Count", "Security/GetUserInfo", "Dinova/Halls"})
    EXPECT_EQ(Req(P, 0).Status, 403) << P;
  EXPECT_EQ(CallLines(), std::vector<std::string>{"Providers.Count()"});
}

// The supervisor pair opens the contacts of an SQL provider only.
TEST_F(WebData, ContactsWithoutASession) {
  TTempDir FbFolder;
  TFbConnectionManager Manager(FbFolder.Path());
  auto Sql = std::make_shared<TKSQLConnection>(PipeID, Fx.Settings(), Manager);

  struct TSup {
    bool SqlKind;
    std::string Query;
    bool Runs;
  };
  const std::string Pair = std::string("UserName=") + SupervisorName + "&Password=" + SupervisorPassword;
  const TSup Cases[] = {
      {true, Pair, true},
      {true, std::string("UserName=") + SupervisorName + "&Password=Sup-Pa55-worD", false},
      {true, std::string("UserName=") + SupervisorName + "&Password=Sup-Pa55-wor", false},
      {true, std::string("UserName=Super&Password=") + SupervisorPassword, false},
      {true, std::string("Password=") + SupervisorPassword, false},
      {true, "", false},
      {false, Pair, false},
  };
  for (const TSup& C : Cases) {
    SCOPED_TRACE(C.Query + (C.SqlKind ? " sql" : " other"));
    Pas->Conn = C.SqlKind ? Sql : nullptr;
    Pas->Clear();
    THttpResponse R = Req("Contacts/GetInfoByPhone/555?" + C.Query, 0);
    if (C.Runs) {
      EXPECT_EQ(R.Status, 200) << R.Body;
      auto Calls = Pas->Calls();
      ASSERT_EQ(Calls.size(), 1u);
      EXPECT_EQ(Calls[0].Text, "Contacts.GetInfoByPhone(555,1,10)");
      EXPECT_EQ(Calls[0].Session.UserID, -1);
      EXPECT_EQ(Calls[0].Session.UserName, SupervisorName);
      EXPECT_EQ(Calls[0].Session.UserInfo.UID, 0);
    } else {
      EXPECT_EQ(R.Status, 403);
      EXPECT_EQ(BodyJson(R)["errorText"], MsgNotAuthorized);
      EXPECT_TRUE(Pas->Calls().empty());
    }
  }
  // With a session, the session's record, whatever pair is given.
  Pas->Conn = Sql;
  Pas->Clear();
  Req("Contacts/Count/1?" + Pair, Sid);
  ASSERT_EQ(Pas->Calls().size(), 1u);
  EXPECT_EQ(Pas->Calls()[0].Session.UserID, 1);
  EXPECT_EQ(Pas->Calls()[0].Session.UserName, "ivan");
  // An unknown sub-method is refused before it is looked at.
  EXPECT_EQ(Req("Contacts/Nothing", 0).Status, 403);
  EXPECT_EQ(Req("Contacts/Nothing?" + Pair, 0).Status, 405);
  Pas->Conn = nullptr;
}

TEST_F(WebData, LogoutEndsTheSessionWhenTheProviderAgrees) {
  // A refused log-out keeps the session.
  Pas->OnCall = [](const std::string& C) {
    return C == "Security.Logout()" ? ErrorEnvelope(400, "Нет") : ResultEnvelope(C);
  };
  THttpResponse No = Get("Security/Logout");
  EXPECT_EQ(No.Status, 400);
  EXPECT_EQ(Get("Products/Count").Status, 200);
  EXPECT_EQ(Server->UserCount(), 1u);

  Pas->OnCall = [](const std::string& C) {
    return C == "Security.Logout()" ? Json{{"Status", 200}, {"Result", "Пользователь успешно отключен."}}
                                    : ResultEnvelope(C);
  };
  THttpResponse Ok = Get("Security/Logout");
  EXPECT_EQ(Ok.Status, 200);
  EXPECT_EQ(Ok.Body, R"({"result":"Пользователь успешно отключен."})");
  EXPECT_EQ(Server->UserCount(), 0u);
  EXPECT_EQ(Fx.LogCount("DELETE closed SESSION: ID=1 Name \"ivan\" PINN \"7701\" SessionID \"***\""), 1u);
  THttpResponse After = Get("Products/Count");
  EXPECT_EQ(After.Status, 403);
}

// Log-outs change the session list while other requests search it.
TEST_F(WebData, LogoutsRunAlongsideOtherRequests) {
  Pas->OnCall = [](const std::string& C) {
    if (C.rfind("Security.Login(", 0) == 0) {
      return ResultEnvelope(Json::array({Json{{"UID", 7}, {"LOGONNAME", "x"}}}));
    }
    return ResultEnvelope(C);
  };
  std::atomic<int> Failures{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 6; ++T) {
    Threads.emplace_back([&, T] {
      for (int N = 0; N < 25; ++N) {
        uint32_t S = LogIn("user" + std::to_string(T));
        if (S == 0 || Req("Clients/Count", S).Status != 200 || Req("Security/Logout", S).Status != 200 ||
            Req("Clients/Count", S).Status != 403)
          ++Failures;
        Req("Products/Count", Sid);
      }
    });
  }
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Failures.load(), 0);
  EXPECT_EQ(Server->UserCount(), 1u);  // ivan's own
  EXPECT_EQ(Get("Products/Count").Status, 200);
}

TEST_F(WebData, ChannelWithoutFacadeAnswers403) {
  TServerFixture::TWebRow W;
  W.Port = "2";
  const int64_t Bare = Fx.AddPipe("Pipe #2", &W, false);
  TKWebApiServerOptions O;
  O.Settings = Fx.Settings();
  TKWebApiServer S(Bare, TRestModel{"api"}, O);
  TKPipeChannel::SetupWebApiServer(S, 0);
  for (const char* P : {"/api/Providers/Count", "/api/Suggestions/GetBankInfo/1"}) {
    THttpResponse R = Call(S, P);
    EXPECT_EQ(R.Status, 403) << P;
    EXPECT_EQ(BodyJson(R)["errorText"], MsgNoProviderDB) << P;
  }
  THttpResponse C = Call(S, "/api/Contacts/Count");
  EXPECT_EQ(C.Status, 403);
  EXPECT_EQ(BodyJson(C)["errorText"], MsgNotAuthorized);
}

}  // namespace
}  // namespace kweb::test
