// Shared records, captions and the title.
#include <gtest/gtest.h>

#include "model/KWeb.Commons.h"
#include "model/KWeb.PAS.Intf.h"
#include "pas/KWeb.PAS.Classes.h"
#include "platform/Format.h"

using namespace kweb;

TEST(Vocabulary, CaptionsFollowTheWordRule) {
  struct Case {
    const char* Name;
    const char* Caption;
  } Cases[] = {
      {"smLocalMode", "Local mode"},         {"smCloudMode", "Cloud mode"},
      {"ctSQLConnection", "SQL connection"}, {"ctRestConnection", "Rest connection"},
      {"ctOleConnection", "Ole connection"}, {"ctPipeConnection", "Pipe connection"},
      {"webHttpConnection", "Http connection"}, {"dbSQL2Connection", "SQL 2 connection"},
      {"xHTTPServer", "HTTP server"},        {"ABC", "ABC"},
  };
  for (const auto& C : Cases) EXPECT_EQ(EnumCaption(C.Name), C.Caption) << C.Name;
  EXPECT_EQ(EnumCaption(ConnectionTypeName(ctSQLConnection)), "SQL connection");
}

TEST(Vocabulary, TitleNamesTheServerAndItsMode) {
  EXPECT_EQ(ServerTitle(), "Korvex Web Server x64 at the Local mode");
}

TEST(Vocabulary, SessionRecordRoundTripsThroughJson) {
  TKUserSessionInfo S;
  S.UserID = 9000000000LL;
  S.RemoteSessionID = 4000000000u;  // above 2^31: must stay unsigned
  S.UserName = "кассир";
  S.PINN = "7701234567770101001";
  S.RemoteSessionIDHexa8 = Hex8(S.RemoteSessionID);
  S.SessionCreated = 135024823817LL;
  S.LastQuery = 135024823999LL;
  S.UserInfo = {7, "Иванов И.И.", "ivanov", "", "Кассиры", "+7 900 000-00-00", "i@example.org"};

  std::string Text = JsonDump(S.ToJson());
  EXPECT_EQ(Text.find(' '), Text.find("Иванов") + std::string("Иванов").size()) << "no blanks but inside texts";
  EXPECT_NE(Text.find("\"RemoteSessionID\":4000000000"), std::string::npos) << Text;
  EXPECT_EQ(Text.rfind("{\"UserID\":9000000000,\"RemoteSessionID\"", 0), 0u) << "members in field order";

  auto Back = TKUserSessionInfo::FromJson(*JsonParse(Text));
  EXPECT_EQ(Back, S);
  EXPECT_EQ(S.RemoteSessionIDHexa8, "ee6b2800");
}

TEST(Vocabulary, EmptySessionRecordKeepsOnlyPINN) {
  TKUserSessionInfo S;
  S.PINN = "x";
  auto Back = TKUserSessionInfo::FromJson(S.ToJson());
  EXPECT_EQ(Back.UserID, 0);
  EXPECT_EQ(Back.UserName, "");
  EXPECT_EQ(Back.UserInfo, TKPASUserInfo{});
  EXPECT_EQ(Back.PINN, "x");
}

TEST(Vocabulary, CompanyRecordRoundTrips) {
  TKPASCompanyInfo C{12, "Ромашка", "ООО \"Ромашка\"", "7701234567", "770101001", "7701234567770101001"};
  EXPECT_EQ(TKPASCompanyInfo::FromJson(*JsonParse(JsonDump(C.ToJson()))), C);
}

TEST(Vocabulary, TemplatesNeverTreatDataAsTemplate) {
  EXPECT_EQ(Fmt("==== TKPipeLine: CREATE % Pipes", 2), "==== TKPipeLine: CREATE 2 Pipes");
  EXPECT_EQ(Fmt("a % b %", "x"), "a x b ");              // a "%" without argument disappears
  EXPECT_EQ(Fmt("%", "x", "y"), "x");                    // surplus arguments are ignored
  EXPECT_EQ(Fmt("%d", 5), "5d");                         // a letter after "%" stays text
  EXPECT_EQ(Fmt("%", "100% %s"), "100% %s");             // data stays data
  EXPECT_EQ(SFormat("Pipe #%s not found", "%s%d"), "Pipe #%s%d not found");
  EXPECT_EQ(SFormat("%d%% of %s", 5, "x"), "5% of x");
  EXPECT_EQ(Hex8(1234), "000004d2");
}

TEST(Vocabulary, Base64RoundTripsAndRefusesForeignCharacters) {
  const std::pair<std::string, std::string> Cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"admin:пароль", "YWRtaW460L/QsNGA0L7Qu9GM"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [Bytes, Text] : Cases) {
    EXPECT_EQ(Base64Encode(Bytes), Text);
    EXPECT_EQ(Base64Decode(Text), Bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v!"), std::nullopt);
}
