// The JSON layer: bounded nesting, a writer without recursion, the byte string form.
#include <gtest/gtest.h>

#include <string>

#include "platform/Format.h"
#include "platform/Json.h"

namespace kweb::test {
namespace {

std::string Nested(size_t Depth, const std::string& Inner = "1") {
  return std::string(Depth, '[') + Inner + std::string(Depth, ']');
}

TEST(JsonDepth, ParseRefusesWhatNestsTooDeepAndKeepsTheRest) {
  struct TCase {
    std::string Name;
    std::string Text;
    bool Parses;
  };
  const TCase Cases[] = {
      {"at the limit", Nested(JsonMaxDepth), true},
      {"one beyond", Nested(JsonMaxDepth + 1), false},
      {"far beyond, unclosed", std::string(100000, '['), false},
      {"objects", std::string(100000, '{'), false},
      {"deep member of an order", R"({"X":)" + Nested(100000) + R"(,"NAME":"a"})", false},
      {"brackets in a string", R"({"A":")" + std::string(5000, '[') + R"("})", true},
      {"not JSON", "{\"a\":", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::optional<Json> J = JsonParse(C.Text);
    EXPECT_EQ(J.has_value(), C.Parses);
    EXPECT_EQ(JsonTooDeep(C.Text), !C.Parses && C.Name != "not JSON");
  }
  // What parses is the document the library itself reads, member order kept.
  const std::string Doc = R"({"b":[1,{"c":null,"a":"т"}],"a":1.5,"e":{},"f":[]})";
  EXPECT_EQ(JsonDump(*JsonParse(Doc)), Doc);
  EXPECT_EQ(JsonDump(*JsonParse(Nested(JsonMaxDepth))), Nested(JsonMaxDepth));
}

// Pipe frames carry CBOR: the same bound holds there (0x81 opens an array of one item).
TEST(JsonDepth, CborRefusesWhatNestsTooDeep) {
  auto NestedCbor = [](size_t Depth) {
    std::vector<uint8_t> B(Depth, 0x81);
    B.push_back(0x00);
    return B;
  };
  EXPECT_TRUE(JsonFromCbor(NestedCbor(JsonMaxDepth)).has_value());
  EXPECT_FALSE(JsonFromCbor(NestedCbor(JsonMaxDepth + 1)).has_value());
  EXPECT_FALSE(JsonFromCbor(NestedCbor(1000000)).has_value());
  EXPECT_FALSE(JsonFromCbor({0x81}).has_value());  // cut short
  const Json M = {{"Method", "Halls"}, {"a", Json::array({1, "т", nullptr})}};
  EXPECT_EQ(*JsonFromCbor(Json::to_cbor(M)), M);
}

TEST(JsonDump, WritesWhatTheLibraryWritesAndBytesInTheByteStringForm) {
  // Built in the process, never parsed: the writer still takes any depth.
  Json Deep = Json::array();
  Json* Inner = &Deep;
  for (int I = 1; I < 100000; ++I) Inner = &Inner->emplace_back(Json::array());
  Inner->push_back(1);
  EXPECT_EQ(JsonDump(Deep).size(), 200001u);
  const Json Plain = {{"s", "a\"b\\c\n\x01"}, {"bad", std::string("\xFF", 1)}, {"n", -3}, {"u", 18446744073709551615u},
                      {"d", 12.5}, {"t", true}, {"z", nullptr}, {"a", Json::array({1, "x", Json::object()})}};
  EXPECT_EQ(JsonDump(Plain), Plain.dump(-1, ' ', false, Json::error_handler_t::replace));

  struct TCase {
    Json Value;
    std::string Text;
  };
  const TCase Cases[] = {
      {JsonFromBytes("abc"), "\"\xEF\xBF\xB0YWJj\""},
      {JsonFromBytes("ab"), "\"\xEF\xBF\xB0YWI=\""},
      {JsonFromBytes(std::string("\0", 1)), "\"\xEF\xBF\xB0" "AA==\""},
      {JsonFromBytes(""), "null"},
      {Json{{"pic", JsonFromBytes("abc")}, {"list", Json::array({JsonFromBytes("")})}},
       "{\"pic\":\"\xEF\xBF\xB0YWJj\",\"list\":[null]}"},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(JsonDump(C.Value), C.Text);
    EXPECT_EQ(JsonToText(C.Value), C.Value.is_binary() ? JsonBytes(C.Value) : C.Text);
  }
  // The form reads back as the bytes; a text that only looks like it stays a text.
  EXPECT_EQ(JsonBytes(Json(std::string(JsonBytesMark) + Base64Encode(std::string("\0\xFF", 2)))),
            std::string("\0\xFF", 2));
  for (const std::string& Text : {std::string(JsonBytesMark) + "not base64!", std::string(JsonBytesMark), std::string("YWJj")})
    EXPECT_EQ(JsonBytes(Json(Text)), Text);
}

}  // namespace
}  // namespace kweb::test
