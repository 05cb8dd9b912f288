// The normalizers of the connection base, over every shape an answer can take.
#include <gtest/gtest.h>

#include "pas/KWeb.PAS.Classes.h"

using namespace kweb;

namespace {

Json J(const char* Text) { return *JsonParse(Text); }

// A connection whose GetQuery answers a fixed document, so the Query forms can be seen.
class TFixedConnection : public TKPASConnection {
 public:
  explicit TFixedConnection(Json Answer, RawByteString File = {})
      : TKPASConnection(1), FAnswer(std::move(Answer)), FFile(std::move(File)) {}
  Json GetQuery(const std::string& Q) override {
    LastQuery = Q;
    return FAnswer;
  }
  RawByteString GetFile(const std::string&, const std::string&) override { return FFile; }
  std::string LastQuery;

 private:
  Json FAnswer;
  RawByteString FFile;
};

struct NormCase {
  const char* Answer;  // JSON text; "" for no answer at all
  const char* Field;
  const char* Integer;
  const char* String;
  const char* Array;
  const char* Value;
};

const char* const BadFormat = R"({"Status":400,"Error":"Формат ответа не известен."})";
const char* const NoDb = R"({"Status":403,"Error":"Ошибка доступа к СУБД провайдера!"})";

}  // namespace

TEST(Envelope, NormalizersOverEveryAnswerShape) {
  const NormCase Cases[] = {
      // rows that come as JSON text are parsed
      {R"({"Status":200,"Result":"[{\"COUNT_ID\":5}]"})", "COUNT_ID", R"({"Status":200,"Result":5})",
       R"({"Status":200,"Result":"5"})", R"({"Status":200,"Result":[{"COUNT_ID":5}]})",
       R"({"Status":200,"Result":{"COUNT_ID":5}})"},
      // an error passes through every normalizer unchanged
      {NoDb, "X", NoDb, NoDb, NoDb, NoDb},
      // no result
      {R"({"Status":200})", "X", R"({"Status":200,"Result":0})", R"({"Status":200,"Result":""})",
       R"({"Status":200,"Result":null})", R"({"Status":200,"Result":null})"},
      // one object: an array of one from the array form, the object from the value form
      {R"({"Status":200,"Result":{"X":"a"}})", "X", R"({"Status":200,"Result":0})",
       R"({"Status":200,"Result":"a"})", R"({"Status":200,"Result":[{"X":"a"}]})",
       R"({"Status":200,"Result":{"X":"a"}})"},
      // two rows stay an array; texts are joined with ", "
      {R"({"Status":200,"Result":[{"X":"x"},{"X":"y"}]})", "X", R"({"Status":200,"Result":0})",
       R"({"Status":200,"Result":"x, y"})", R"({"Status":200,"Result":[{"X":"x"},{"X":"y"}]})",
       R"({"Status":200,"Result":[{"X":"x"},{"X":"y"}]})"},
      // rows without the member give the empty text; empty values are kept in between
      {R"({"Status":200,"Result":[{"A":1},{"X":""},{"X":"b"}]})", "X", R"({"Status":200,"Result":0})",
       R"({"Status":200,"Result":"b"})", nullptr, nullptr},
      {R"({"Status":200,"Result":[{"X":"a"},{"X":""},{"X":"c"}]})", "X", nullptr,
       R"({"Status":200,"Result":"a, , c"})", nullptr, nullptr},
      // a top-level member named like the field is used by the integer form
      {R"({"Status":200,"Result":[],"CNT":7})", "CNT", R"({"Status":200,"Result":7})", nullptr, nullptr, nullptr},
      {R"({"Status":500,"CNT":true})", "CNT", R"({"Status":500,"Error":""})", nullptr, nullptr, nullptr},
      // not an object, or nothing at all
      {"[1,2]", "X", BadFormat, BadFormat, BadFormat, BadFormat},
      {"", "X", BadFormat, BadFormat, BadFormat, BadFormat},
      {"\"text\"", "X", BadFormat, BadFormat, BadFormat, BadFormat},
      // missing "Status" is 400 with an empty error
      {R"({"Result":[1]})", "X", R"({"Status":400,"Error":""})", nullptr, nullptr, nullptr},
      // null "Result" and "Error" count as no value / empty text, never a failure
      {R"({"Status":200,"Result":null})", "X", R"({"Status":200,"Result":0})", R"({"Status":200,"Result":""})",
       R"({"Status":200,"Result":null})", R"({"Status":200,"Result":null})"},
      {R"({"Status":404,"Error":null})", "X", R"({"Status":404,"Error":""})", nullptr, nullptr, nullptr},
      // the text null gives an empty object; a plain text is no value
      {R"({"Status":200,"Result":"null"})", "X", nullptr, nullptr, R"({"Status":200,"Result":[{}]})",
       R"({"Status":200,"Result":{}})"},
      {R"({"Status":200,"Result":"plain"})", "X", nullptr, nullptr, R"({"Status":200,"Result":null})", nullptr},
      // member values that are not numbers count as 0; numeric text converts
      {R"({"Status":200,"Result":{"N":"abc"}})", "N", R"({"Status":200,"Result":0})", nullptr, nullptr, nullptr},
      {R"({"Status":200,"Result":{"N":"42"}})", "N", R"({"Status":200,"Result":42})", nullptr, nullptr, nullptr},
      {R"({"Status":200,"Result":{"N":{"a":1}}})", "N", R"({"Status":200,"Result":0})", nullptr, nullptr, nullptr},
      {R"({"Status":200,"Result":{"N":99999999999}})", "N", R"({"Status":200,"Result":0})", nullptr, nullptr,
       nullptr},
      // member names are matched without regard to case
      {R"({"status":200,"result":[{"count_id":3}]})", "COUNT_ID", R"({"Status":200,"Result":3})", nullptr, nullptr,
       nullptr},
  };
  for (const auto& C : Cases) {
    Json A = *C.Answer ? J(C.Answer) : Json();
    SCOPED_TRACE(C.Answer);
    if (C.Integer) {
      EXPECT_EQ(JsonDump(TKPASConnection::NormalizeInteger(A, C.Field)), C.Integer);
    }
    if (C.String) {
      EXPECT_EQ(JsonDump(TKPASConnection::NormalizeString(A, C.Field)), C.String);
    }
    if (C.Array) {
      EXPECT_EQ(JsonDump(TKPASConnection::NormalizeArray(A)), C.Array);
    }
    if (C.Value) {
      EXPECT_EQ(JsonDump(TKPASConnection::NormalizeValue(A)), C.Value);
    }
  }
}

TEST(Envelope, QueryFormsAskTheConnectionFirst) {
  TFixedConnection Conn(J(R"({"Status":200,"Result":[{"COUNT_ID":5}]})"));
  EXPECT_EQ(JsonDump(Conn.GetIntegerValue("SELECT 1", "COUNT_ID")), R"({"Status":200,"Result":5})");
  EXPECT_EQ(Conn.LastQuery, "SELECT 1");
  EXPECT_EQ(JsonDump(Conn.GetVariantValue("q2")), R"({"Status":200,"Result":{"COUNT_ID":5}})");
  EXPECT_EQ(Conn.LastQuery, "q2");
}

TEST(Envelope, FileBytesTravelRawAndEmptyBytesAreNull) {
  TFixedConnection Empty(Json::object());
  EXPECT_EQ(JsonDump(Empty.GetRawByteStringValue("q", "IMG")), R"({"Status":200,"Result":null})");

  std::string Png("\x89PNG\r\n\x1a\n\0\0", 10);
  TFixedConnection Pic(Json::object(), Png);
  Json E = Pic.GetRawByteStringValue("q", "IMG");
  EXPECT_EQ(E["Status"], 200);
  ASSERT_TRUE(JsonIsBytes(E["Result"]));
  EXPECT_EQ(JsonBytes(E["Result"]), Png);
}

TEST(Envelope, OperationsAKindDoesNotOfferRaise) {
  TKPASConnection Base(3);
  EXPECT_EQ(Base.PipeID(), 3);
  EXPECT_THROW(Base.GetQuery("x"), EAbstractError);
  EXPECT_THROW(Base.PostOrder(Json::object(), 1), EAbstractError);
}

TEST(Envelope, AnErrorCarriesACodeOf400To599AndNothingElse) {
  // What a provider's "Status" reads as, through the normalizers and the one reader alike.
  const std::pair<const char*, int64_t> Cases[] = {
      {R"({"Status":302,"Error":"x"})", 502},           {R"({"Status":204,"Error":"x"})", 502},
      {R"({"Status":600,"Error":"x"})", 502},           {R"({"Status":999,"Error":"x"})", 502},
      {R"({"Status":99999999999,"Error":"x"})", 502},   {R"({"Status":-404,"Error":"x"})", 502},
      {R"({"Status":0,"Error":"x"})", 502},             {R"({"Status":"abc","Error":"x"})", 502},
      {R"({"Status":404.5,"Error":"x"})", 502},         {R"({"Status":true,"Error":"x"})", 502},
      {R"({"Status":null,"Error":"x"})", 502},          {R"({"Status":18446744073709551615,"Error":"x"})", 502},
      {R"({"Status":"404","Error":"x"})", 404},         {R"({"Status":599,"Error":"x"})", 599},
      {R"({"Status":400,"Error":"x"})", 400},           {R"({"Error":"x"})", 400},
      {R"({"Status":408,"Error":"x"})", 408},           {R"({"Status":401,"Error":"x"})", 401},
  };
  for (const auto& [Answer, Code] : Cases) {
    SCOPED_TRACE(Answer);
    const Json A = J(Answer);
    EXPECT_EQ(TKEnvelope::Read(A).Status, Code);
    // The text stays with the code.
    EXPECT_EQ(JsonDump(TKPASConnection::NormalizeValue(A)), JsonDump(ErrorEnvelope(Code, "x")));
  }
  // A success reads as one whatever it is written as; anything else is never a success.
  EXPECT_TRUE(TKEnvelope::Read(J(R"({"Status":200,"Result":1})")).Ok());
  EXPECT_TRUE(TKEnvelope::Read(J(R"({"Status":" 200 ","Result":1})")).Ok());
  EXPECT_FALSE(TKEnvelope::Read(J(R"({"Status":201,"Result":1})")).Ok());
  EXPECT_FALSE(TKEnvelope::Read(J(R"({"Result":1})")).Ok());
  EXPECT_FALSE(TKEnvelope::Read(J("[1]")).IsObject);
}
