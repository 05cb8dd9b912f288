// The shared small rules: text trimming and quoting, and single JSON members.
#include <gtest/gtest.h>

#include <limits>

#include "platform/JsonValue.h"
#include "platform/Text.h"

namespace kweb {
namespace {

TEST(Text, TrimControlsQuotesAndDigits) {
  struct TCase {
    std::string In, Trimmed;
  };
  const std::vector<TCase> Trims = {
      {"", ""},
      {" \t\r\n", ""},
      {std::string("\0\x1f a b \x7f", 8), "a b \x7f"},  // 127 is no blank
      {"  Имя  ", "Имя"},
  };
  for (const auto& C : Trims) EXPECT_EQ(TrimControls(C.In), C.Trimmed) << C.In;

  EXPECT_EQ(SQLText("O'Brien''s"), "O''Brien''''s");
  EXPECT_EQ(SQLText(""), "");

  EXPECT_EQ(HexDigit('0'), 0);
  EXPECT_EQ(HexDigit('a'), 10);
  EXPECT_EQ(HexDigit('F'), 15);
  for (char C : {'g', 'G', ' ', '/', ':'}) EXPECT_EQ(HexDigit(C), -1) << C;

  EXPECT_TRUE(StartsWithNoCase("format=json", "FORMAT="));
  EXPECT_FALSE(StartsWithNoCase("FORM", "FORMAT="));

  const TNamedValues Headers = {{"Content-Type", "a"}, {"X-Id", "1"}, {"content-type", "b"}};
  ASSERT_NE(FindNamedNoCase(Headers, "CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*FindNamedNoCase(Headers, "CONTENT-TYPE"), "a");  // the first of that name
  EXPECT_EQ(FindNamedNoCase(Headers, "X-I"), nullptr);

  EXPECT_EQ(Low32(5), 5);
  EXPECT_EQ(Low32(-1), -1);
  EXPECT_EQ(Low32(0x100000002LL), 2);
  EXPECT_EQ(Low32(0x80000000LL), std::numeric_limits<int32_t>::min());
}

TEST(JsonValue, MembersReadAndSetWithoutRegardToCase) {
  const Json Row = Json::parse(R"({"Name":"Ёж","Count":"12x","Big":1e30,"Flag":true,"None":null,"List":[1]})");
  EXPECT_EQ(MemberText(Row, "name"), "Ёж");
  EXPECT_EQ(MemberText(Row, "none"), "");
  EXPECT_EQ(MemberText(Row, "missing"), "");
  EXPECT_EQ(MemberText(Row, "list"), "[1]");
  EXPECT_EQ(JsonToTextOrEmpty(Json(nullptr)), "");
  EXPECT_EQ(JsonToTextOrEmpty(Json(12)), "12");
  EXPECT_EQ(MemberInt(Row, "COUNT"), 12);
  EXPECT_EQ(MemberInt(Row, "flag"), 1);
  EXPECT_EQ(MemberInt(Row, "missing", -7), -7);

  EXPECT_EQ(FindSetMember(&Row, "none"), nullptr);
  EXPECT_EQ(FindSetMember(nullptr, "Name"), nullptr);
  ASSERT_NE(FindSetMember(&Row, "NAME"), nullptr);

  Json Obj = Json::parse(R"({"items":1,"b":2})");
  SetMember(Obj, "Items", Json::array());  // replaced in place, name as it was
  SetMember(Obj, "c", 3);
  EXPECT_EQ(JsonDump(Obj), R"({"items":[],"b":2,"c":3})");
}

TEST(JsonValue, Int32TakesOnlyWhatFits) {
  struct TCase {
    Json In;
    int32_t Out;
  };
  const std::vector<TCase> Cases = {
      {Json(42), 42},
      {Json(-2147483648LL), std::numeric_limits<int32_t>::min()},
      {Json(2147483648LL), 0},
      {Json(uint64_t(4294967296ULL)), 0},
      {Json(true), 1},
      {Json(12.9), 12},
      {Json(1e12), 0},
      {Json(" 77 "), 77},
      {Json("7x"), 0},
      {Json("99999999999"), 0},
      {Json(nullptr), 0},
      {Json::array({1}), 0},
  };
  for (const auto& C : Cases) EXPECT_EQ(JsonToInt32(C.In), C.Out) << JsonDump(C.In);
}

}  // namespace
}  // namespace kweb
