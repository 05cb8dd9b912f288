// The suggestions service against a fake suggestions service (HTTPS on loopback with a
// certificate made here) and a fake what-is-my-IP service (plain HTTP), with a real
// history file in a temporary folder.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/KWeb.Model.WebApi.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Orm.h"
#include "suggestion/KWeb.PAS.Suggestion.h"
#include "tests/common/TestCommon.h"

namespace kweb {
namespace {

using namespace kweb::test;

// The value every request to the suggestion service must carry after "Token " in its Authorization
// header; TearDown checks that it never shows up in the log.
const std::string Token = "7f3c1e8b4d2a6f90c5e7b3d1a8f26c4e9b0d7a35";
// Paths that the fake service records. The checks filter recorded requests by these paths, so
// searches of each operation and location detections are counted separately.
const std::string PartyPath = "/suggestions/api/4_1/rs/suggest/party";
const std::string BankPath = "/suggestions/api/4_1/rs/suggest/bank";
const std::string AddressPath = "/suggestions/api/4_1/rs/suggest/address";
const std::string DetectPath = "/suggestions/api/4_1/rs/detectAddressByIp";

// Default detection answer. Its city and region KLADR ids come back, city first, as the
// locations_boost of later party searches.
const std::string Moscow =
    R"({"location":{"value":"г Москва","data":{"country":"Россия","region_with_type":"г Москва",)"
    R"("city":"Москва","region_kladr_id":"7700000000000","city_kladr_id":"7700000000001"}}})";

// One recorded request. Query holds only the "ip" parameter, not the whole query string.
// AuthorizationCount counts the Authorization headers, so a repeated header is caught.
struct TRecorded {
  std::string Method, Path, Query, Ip, ContentType, Accept, Authorization, Body;
  size_t AuthorizationCount = 0;
};

// What a handler returns. The server sends Body as application/json for any status, errors
// included.
struct TReply {
  int Status = 200;
  std::string Body;
};

// A loopback HTTP(S) server that records each request and answers through a handler
// the test may change.
class TFakeService {
 public:
  // With a certificate: HTTPS; without: plain HTTP.
  explicit TFakeService(const std::string& Crt = "", const std::string& Key = "") {
    // An empty certificate path gives a plain HTTP server. Otherwise an SSL server loads the given
    // certificate and key files.
    if (Crt.empty())
      FServer = std::make_unique<httplib::Server>();
    else
      FServer = std::make_unique<httplib::SSLServer>(Crt.c_str(), Key.c_str());
    // The one handler for every GET and POST. It records the request first and then answers
    // through whichever handler the test has set.
    auto Handle = [this](const httplib::Request& Q, httplib::Response& R) {
      TRecorded Rec{Q.method, Q.path, Q.get_param_value("ip"), Q.remote_addr,
                    Q.get_header_value("Content-Type"), Q.get_header_value("Accept"),
                    Q.get_header_value("Authorization"), Q.body, Q.get_header_value_count("Authorization")};
      // The handler is copied under the lock and run outside it. A test can then call Answer, and
      // a blocked handler does not stall Requests() or Answer().
      std::function<TReply(const TRecorded&)> H;
      {
        std::lock_guard G(FLock);
        FRequests.push_back(Rec);
        H = FHandler;
      }
      // With no handler set, the request gets 404 and an empty body.
      TReply A = H ? H(Rec) : TReply{404, ""};
      R.status = A.Status;
      R.set_content(A.Body, "application/json");
      // Counted only after the response is filled in, so Answered stays below the request count
      // while a handler is still blocked; the slow-service case relies on this.
      ++FAnswered;
    };
    // The ".*" pattern sends every path to the one handler, so requests to unexpected paths are
    // recorded too.
    FServer->Get(".*", Handle);
    FServer->Post(".*", Handle);
    // The port is chosen by the system and bound on loopback only. A result of zero or below means
    // the bind failed.
    FPort = FServer->bind_to_any_port("127.0.0.1");
    if (FPort <= 0) throw std::runtime_error("fake service: no port");
    // listen_after_bind runs the accept loop until stop(); the destructor joins this thread.
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    if (!WaitFor([this] { return FServer->is_running(); }, std::chrono::seconds(10))) {
      FServer->stop();
      FThread.join();
      throw std::runtime_error("fake service did not start");
    }
  }
  // stop must come before join; joining a thread still in its accept loop would wait forever.
  ~TFakeService() {
    FServer->stop();
    FThread.join();
  }

  std::string Url(const std::string& Scheme) const { return Scheme + "://127.0.0.1:" + std::to_string(FPort); }
  void Answer(std::function<TReply(const TRecorded&)> H) {
    std::lock_guard G(FLock);
    FHandler = std::move(H);
  }
  // Returns a copy taken under the lock, so the caller can iterate while server threads keep
  // appending.
  std::vector<TRecorded> Requests() {
    std::lock_guard G(FLock);
    return FRequests;
  }
  // Matches the exact path only; query parameters are never part of Path.
  std::vector<TRecorded> Requests(const std::string& Path) {
    std::vector<TRecorded> Out;
    for (auto& R : Requests())
      if (R.Path == Path) Out.push_back(R);
    return Out;
  }
  int Answered() const { return FAnswered; }

 private:
  std::unique_ptr<httplib::Server> FServer;
  int FPort = 0;
  std::thread FThread;
  std::mutex FLock;
  std::vector<TRecorded> FRequests;
  std::function<TReply(const TRecorded&)> FHandler;
  // Atomic because server worker threads increment it while the test thread reads it without
  // taking FLock.
  std::atomic<int> FAnswered{0};
};

// Each test gets a fresh temporary folder, log, history database, self-signed certificate and both
// fake services. The default TKSuggestion is built lazily by S(), so tests that build their own
// with other endpoints never create it.
class Suggestion : public ::testing::Test {
 protected:
  // The log is opened first so anything set up later can log. The history store exists before any
  // TKSuggestion that is given it.
  void SetUp() override {
    LogOpen(TLogSettings{Tmp.File("kweb.log")});
    History = std::make_shared<TOrmServer>(Tmp.File("kweb_history.db3"), CreateHistoryModel());
    Crt = Tmp.File("service.crt");
    const std::string Key = Tmp.File("service.key");
    std::string Out;
    ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                         " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                             Key + "' -out '" + Crt + "'",
                         &Out),
              0)
        << Out;
    // The suggestion service speaks HTTPS with the generated certificate; the external-address
    // service is plain HTTP.
    Service = std::make_unique<TFakeService>(Crt, Key);
    MyIp = std::make_unique<TFakeService>();
    // By default: every location is Moscow, every search finds nothing.
    Service->Answer([](const TRecorded& R) {
      return R.Path == DetectPath ? TReply{200, Moscow} : TReply{200, R"({"suggestions":[]})"};
    });
    // The trailing newline in the body is stripped by the code under test (see the
    // external-address cases).
    MyIp->Answer([](const TRecorded&) { return TReply{200, "198.51.100.7\n"}; });
  }

  // Sugg is destroyed before the log is read and closed, so the token check sees the final log.
  void TearDown() override {
    Sugg.reset();
    // Whatever a test did, the service token never reaches the log.
    EXPECT_EQ(LogText().find(Token), std::string::npos);
    LogClose();
  }

  // CaFile is the generated certificate, which lets the HTTPS exchange verify; the untrusted case
  // clears it and gets status 0. MyIpUrl ends in "/", the path the external-address case asserts.
  TKSuggestionEndpoints Endpoints() const {
    TKSuggestionEndpoints E;
    E.SuggestBaseUrl = Service->Url("https");
    E.MyIpUrl = MyIp->Url("http") + "/";
    E.CaFile = Crt;
    E.ConnectTimeoutMs = 2000;
    E.TotalTimeoutMs = 5000;
    return E;
  }

  // Built on first use; every later call in the same test reuses this instance and whatever state
  // it keeps between calls.
  TKSuggestion& S() {
    if (!Sugg) Sugg = std::make_unique<TKSuggestion>(History, Endpoints());
    return *Sugg;
  }

  // Flushes first so buffered lines reach the file before it is read.
  std::string LogText() {
    LogFlush();
    return ReadFile(Tmp.File("kweb.log"));
  }
  // Counts occurrences, overlapping ones included, because the search restarts one character after
  // each match; "aa" in "aaa" counts 2.
  size_t LogCount(const std::string& Text) {
    std::string L = LogText();
    size_t N = 0;
    for (size_t At = L.find(Text); At != std::string::npos; At = L.find(Text, At + 1)) ++N;
    return N;
  }

  // Every history row, converted through the ORM, in the order List returns them.
  std::vector<TSQLWebApiHistory> Rows() {
    std::vector<TSQLWebApiHistory> Out;
    for (const Json& R : History->List(TSQLWebApiHistory::Table().Name)) Out.push_back(TSQLWebApiHistory::FromRow(R));
    return Out;
  }

  // One call with the query text Q (nullptr: none).
  Json Call(const std::string& Op, const std::string& Search, const std::string* Q, const std::string& Ip) {
    // Any Op other than "address" or "bank", such as "party", goes to GetOrganizationInfo.
    if (Op == "address") return S().GetAddressInfo(Search, Q, Ip);
    if (Op == "bank") return S().GetBankInfo(Search, Q, Ip);
    return S().GetOrganizationInfo(Search, Q, Ip);
  }

  TTempDir Tmp;
  std::string Crt;
  std::shared_ptr<TOrmServer> History;
  std::unique_ptr<TFakeService> Service, MyIp;
  std::unique_ptr<TKSuggestion> Sugg;
};

// --- requests as the service receives them ---------------------------------------

TEST_F(Suggestion, RequestsCarryPathHeadersAndEscapedBody) {
  struct TCase {
    std::string Op;
    std::string Search;
    const char* Query;  // nullptr: no query text
    std::string Path;
    std::string Body;
    std::string LogLine;  // the second monitoring line, empty for none
  };
  // Search text with a quote, a backslash and a line break, which the JSON body must escape.
  const std::string Odd = "Мос\"к\\ва\n";  // quote, backslash and line break must be escaped
  // Cases show how COUNT is read. The key matches in any letter case. A non-number is left out of
  // the body and logged as a full list. A negative number is logged but not sent. count=1 is
  // logged as an exact-address request. Bank ignores COUNT, and party adds the detected location.
  const std::vector<TCase> Cases = {
      {"address", Odd, "COUNT=7&PID=p1", AddressPath, R"({"query":"Мос\"к\\ва\n","count":7})",
       "     [10.0.0.1] Запрос списка из \"7\" адресов PID=p1"},
      {"address", "Тверская", "count=1&PID=p1", AddressPath, R"({"query":"Тверская","count":1})",
       "     [10.0.0.1] Запрос точного адреса PID=p1"},
      {"address", "Тверская", "COUNT=abc&PID=p1", AddressPath, R"({"query":"Тверская"})",
       "     [10.0.0.1] Запрос полного списка адресов PID=p1"},
      {"address", "Тверская", "PID=p1&COUNT=-2", AddressPath, R"({"query":"Тверская"})",
       "     [10.0.0.1] Запрос списка из \"-2\" адресов PID=p1"},
      {"address", "Тверская", nullptr, AddressPath, R"({"query":"Тверская"})",
       "     [10.0.0.1] Запрос полного списка адресов PID="},
      {"bank", "0445", "PID=p1&COUNT=5", BankPath, R"({"query":"0445"})", "     [10.0.0.1] Запрос банка PID=p1"},
      {"party", Odd, "PID=p1", PartyPath,
       R"({"query":"Мос\"к\\ва\n","locations_boost":[{"kladr_id":"7700000000001"},{"kladr_id":"7700000000000"}]})",
       ""},
  };
  // All cases share one TKSuggestion, so a location is detected only once for each caller and PID
  // pair.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Op + " " + (C.Query ? C.Query : "<none>"));
    // Counted per path before the call, because earlier cases already posted to the same path.
    const size_t Before = Service->Requests(C.Path).size();
    std::string Q = C.Query ? C.Query : "";
    // The default answer is an empty suggestion list, and with no FORMAT that maps to the empty
    // text.
    EXPECT_EQ(Call(C.Op, C.Search, C.Query ? &Q : nullptr, "10.0.0.1"), Json(""));
    auto Posts = Service->Requests(C.Path);
    ASSERT_EQ(Posts.size(), Before + 1);
    const TRecorded& R = Posts.back();
    EXPECT_EQ(R.Method, "POST");
    EXPECT_EQ(R.ContentType, "application/json");
    EXPECT_EQ(R.Accept, "application/json");
    EXPECT_EQ(R.Authorization, "Token " + Token);
    // Exactly one Authorization header, not a duplicated one.
    EXPECT_EQ(R.AuthorizationCount, 1u);
    EXPECT_EQ(R.Body, C.Body);
    if (!C.LogLine.empty()) {
      // The "\n" is appended so the expected line is not matched as the prefix of a longer one.
      EXPECT_EQ(LogCount(C.LogLine + "\n"), 1u) << LogText();
    }
  }
  // The first monitoring line names the operation, the caller and the search text.
  EXPECT_EQ(LogCount("==== [10.0.0.1] TKSuggestion.GetBankInfo \"0445\""), 1u);
  // The detection request: the client IP unchanged, with its own two headers.
  auto Detect = Service->Requests(DetectPath);
  // The six cases with PID p1 share one detection; the case with no query has PID "" and needs its
  // own.
  ASSERT_EQ(Detect.size(), 2u);  // one per client and PID ("p1" and none), whatever the operation
  EXPECT_EQ(Detect[0].Method, "GET");
  // Query holds the "ip" parameter, so this checks that the caller's address is passed through
  // unchanged.
  EXPECT_EQ(Detect[0].Query, "10.0.0.1");
  EXPECT_EQ(Detect[0].Accept, "application/json");
  EXPECT_EQ(Detect[0].Authorization, "Token " + Token);
  // A GET with no body carries no Content-Type header.
  EXPECT_EQ(Detect[0].ContentType, "");
}

// "xPID" does not count as PID. Keys match in any letter case, and the last PID wins, so the
// percent-encoded "pid" value replaces "first". Its decoded form, with "+" read as a space, is the
// stored PID.
TEST_F(Suggestion, QueryKeysAreWholeNamesLastWinsAndUrlDecoded) {
  const std::string Q = "xPID=no&PID=first&FORMAT=json&pid=%D0%91+x&other=1";
  // FORMAT=json selects the reduced form, so an empty suggestion list gives an empty array, not
  // the empty text.
  EXPECT_EQ(S().GetBankInfo("b", &Q, "10.0.0.2"), Json::array());  // FORMAT read: the reduced form
  auto R = Rows();
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].PID, "Б x");
}

// --- answers mapped to the three forms -------------------------------------------

const std::string AddressAnswer = R"({"suggestions":[
 {"value":"г Москва; ул Тверская, д 5","unrestricted_value":"125009, г Москва","data":{
   "postal_code":"125009","country":"Россия","fias_id":"f1","fias_level":"8","kladr_id":"7700000000000",
   "region_with_type":"г Москва","city_with_type":"г Москва","street_with_type":"ул Тверская",
   "house_type":"д","house":"5","flat_type":null,"flat":null,"geo_lat":"55.7","geo_lon":"37.6","qc_geo":0,"extra":"x"}},
 {"value":"x","data":null},
 {"unrestricted_value":"no value","data":{"country":"Россия"}},
 {"VALUE":"Upper","Data":{"Postal_Code":"1","flat_type":"кв","flat":";7"}}]})";

// Reduced form. Only a fixed set of keys is copied, nulls and "extra" are dropped, and keys match
// in any letter case ("VALUE", "Data", "Postal_Code"). ";" is removed from value. The entry with
// no value, only unrestricted_value, is left out.
const std::string AddressJson =
    R"([{"value":"г Москва ул Тверская, д 5","fias_id":"f1","fias_level":"8","kladr_id":"7700000000000",)"
    R"("postal_code":"125009","country":"Россия","region_with_type":"г Москва","city_with_type":"г Москва",)"
    R"("street_with_type":"ул Тверская","house_type":"д","house":"5","geo_lat":"55.7","geo_lon":"37.6","qc_geo":0},)"
    R"({"value":"x"},{"value":"Upper","postal_code":"1","flat_type":"кв","flat":";7"}])";

// Text form: one line per kept entry, each field followed by ";", and each line ending in the
// literal "#13#10". House type and house run together ("д5"), and ";" is removed from field values
// (";7" becomes "7").
const std::string AddressText =
    "г Москва ул Тверская, д 5;f1;8;7700000000000;125009;Россия;г Москва;г Москва;ул Тверская;д5;;55.7;37.6;0;#13#10"
    "x;;;;;;;;;;;;;;#13#10"
    "Upper;;;;1;;;;;;кв;7;;;;#13#10";

// The second entry has an address with a null value; the third has no value at all and is dropped
// in both forms below.
const std::string BankAnswer = R"({"suggestions":[
 {"value":"ПАО; СБЕРБАНК","data":{"bic":"044525225","correspondent_account":"30101810400000000225",
   "address":{"value":"г Москва; ул Вавилова, д 19","data":{"postal_code":"117312","city_with_type":"г Москва"}},
   "name":{"payment":"ПАО СБЕРБАНК","full":"ПАО Сбербанк","short":"Сбербанк"}}},
 {"value":"B2","data":{"address":{"value":null,"data":{"postal_code":"101000"}}}},
 {"data":{"bic":"1"}}]})";

// Name keys are renamed, and address becomes "postal code, address value" with the ";" removed.
// The null address value of "B2" leaves it with no fields besides its name.
const std::string BankJson =
    R"([{"name":"ПАО; СБЕРБАНК","bic":"044525225","correspondent_account":"30101810400000000225",)"
    R"("city_with_type":"г Москва","address":"117312, г Москва ул Вавилова, д 19","short_name":"Сбербанк",)"
    R"("full_name":"ПАО Сбербанк","payment_name":"ПАО СБЕРБАНК"},{"name":"B2"}])";

// In the text form, "B2" still gets its postal code followed by ", " even though its address value
// is null.
const std::string BankText =
    "ПАО; СБЕРБАНК;044525225;30101810400000000225;г Москва;117312, г Москва ул Вавилова, д 19;ПАО Сбербанк;"
    "ПАО СБЕРБАНК;#13#10"
    "B2;;;;101000, ;;;#13#10";

// Covers an entry without unrestricted_value, which is dropped; a numeric inn; a null address
// value; and data that is a string rather than an object.
const std::string PartyAnswer = R"J({"suggestions":[
 {"value":"ООО \"Ромашка\"","unrestricted_value":"ООО \"Ромашка\" (Москва)","data":{"ogrn":"1027700000000",
   "inn":"7701000000","kpp":"770101001","type":"LEGAL","address":{"value":"г Москва; ул Ленина, д 1","data":null},
   "management":{"name":"Иванов И И","post":"ДИРЕКТОР"},"opf":{"short":"ООО"},
   "name":{"full_with_opf":"ООО \"РОМАШКА\"","full":"РОМАШКА","short":"Ромашка"}}},
 {"value":"no unrestricted","data":{"inn":"1"}},
 {"value":"ИП Петров","unrestricted_value":"ИП Петров П П","data":{"inn":7701,"address":{"value":null}}},
 {"value":"x;y","unrestricted_value":"u","data":"not an object"}]})J";

// value becomes full_name and unrestricted_value becomes visible_name. A numeric inn stays a
// number, and a null address value gives an empty address string. Data that is not an object
// leaves only the two names.
const std::string PartyJson =
    R"J([{"full_name":"ООО \"Ромашка\"","visible_name":"ООО \"Ромашка\" (Москва)","ogrn":"1027700000000",)J"
    R"J("inn":"7701000000","kpp":"770101001","type":"LEGAL","address":"г Москва ул Ленина, д 1",)J"
    R"J("manager_name":"Иванов И И","manager_post":"ДИРЕКТОР","opf":"ООО","full_opf_name":"ООО \"РОМАШКА\"",)J"
    R"J("name":"РОМАШКА","short_name":"Ромашка"},)J"
    R"J({"full_name":"ИП Петров","visible_name":"ИП Петров П П","inn":7701,"address":""},)J"
    R"J({"full_name":"x;y","visible_name":"u"}])J";

// The numeric inn 7701 is written as its digits; "x;y" keeps its semicolon in this form.
const std::string PartyText =
    "ООО \"Ромашка\";ООО \"Ромашка\" (Москва);1027700000000;7701000000;770101001;LEGAL;г Москва ул Ленина, д 1;"
    "Иванов И И;ДИРЕКТОР;ООО;ООО \"РОМАШКА\";РОМАШКА;Ромашка;#13#10"
    "ИП Петров;ИП Петров П П;;7701;;;;;;;;;;#13#10"
    "x;y;u;;;;;;;;;;;;#13#10";

// FORMAT matches in any letter case. json gives the reduced array, and full gives the suggestions
// array as received. text, any other value, or no FORMAT gives the text form as a JSON string.
TEST_F(Suggestion, AnswersMapToFullReducedAndTextForms) {
  struct TOpCase {
    std::string Op, Answer, Reduced, Text;
  };
  const std::vector<TOpCase> Ops = {{"address", AddressAnswer, AddressJson, AddressText},
                                    {"bank", BankAnswer, BankJson, BankText},
                                    {"party", PartyAnswer, PartyJson, PartyText}};
  for (const TOpCase& O : Ops) {
    // O is captured by reference; it lives for the whole inner loop that uses this handler.
    Service->Answer([&](const TRecorded& R) {
      return R.Path == DetectPath ? TReply{200, Moscow} : TReply{200, O.Answer};
    });
    // The expected full form is the answer's suggestions array re-dumped, so both sides go through
    // the same JSON dump.
    const std::string Full = JsonDump(JsonParse(O.Answer)->at("suggestions"));
    const std::vector<std::pair<std::string, std::string>> Forms = {
        {"FORMAT=Json", O.Reduced}, {"FORMAT=JSON", O.Reduced}, {"FORMAT=FULL", Full},
        {"format=full", Full},      {"FORMAT=text", JsonDump(Json(O.Text))},
        {"FORMAT=TEXT", JsonDump(Json(O.Text))}, {"PID=1", JsonDump(Json(O.Text))},
        {"FORMAT=xml", JsonDump(Json(O.Text))}};
    for (const auto& [Query, Expected] : Forms) {
      SCOPED_TRACE(O.Op + " " + Query);
      EXPECT_EQ(JsonDump(Call(O.Op, "q", &Query, "10.0.0.3")), Expected);
    }
  }
}

// GCC 12 at -O2 reports the clean-up of the partly built case table as reading
// uninitialised strings (a false positive of its flow analysis).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(Suggestion, EmptyOrBadSuggestionsAnswerTheEmptyText) {
  struct TCase {
    std::string Op;
    TReply Reply;
    std::string Query;
    Json Expected;
    std::string LogLine;  // empty: no error line
  };
  // An empty list gives an empty array for json and full, but the empty text by default. A
  // suggestions value that is not an array, missing, null or not JSON gives the empty text and a
  // "Suggestions error" line. A non-200 status is logged with its status and body.
  const std::vector<TCase> Cases = {
      {"bank", {200, R"({"suggestions":[]})"}, "FORMAT=json", Json::array(), ""},
      {"bank", {200, R"({"suggestions":[]})"}, "FORMAT=full", Json::array(), ""},
      {"bank", {200, R"({"suggestions":[]})"}, "", Json(""), ""},
      {"bank", {200, R"({"suggestions":{}})"}, "FORMAT=full", Json(""),
       "GetBankInfo: Suggestions error: {\"suggestions\":{}}"},
      {"address", {200, R"({"other":1})"}, "FORMAT=json", Json(""), "GetAddressInfo: Suggestions error: {\"other\":1}"},
      {"party", {200, R"({"suggestions":null})"}, "", Json(""),
       "GetOrganizationInfo:  Suggestions error: {\"suggestions\":null}"},
      {"party", {200, "<html>not json</html>"}, "FORMAT=full", Json(""),
       "GetOrganizationInfo:  Suggestions error: <html>not json</html>"},
      {"address", {500, "boom"}, "FORMAT=full", Json(""), "GetAddressInfo: Response Error 500: boom"},
      {"party", {403, ""}, "", Json(""), "GetOrganizationInfo: Response Error 403: \n"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Op + " " + C.Reply.Body);
    // C is captured by reference and outlives the call that uses this handler.
    Service->Answer([&](const TRecorded& R) { return R.Path == DetectPath ? TReply{200, Moscow} : C.Reply; });
    const size_t Posts = Service->Requests().size();
    // Counted before the call, so earlier cases that logged the same line do not skew the check.
    const size_t Lines = C.LogLine.empty() ? 0 : LogCount(C.LogLine);
    EXPECT_EQ(Call(C.Op, "q", &C.Query, "10.0.0.4"), C.Expected);
    // One exchange per call at most (the first call also detects): nothing is retried.
    EXPECT_LE(Service->Requests().size() - Posts, Posts == 0 ? 2u : 1u);
    if (!C.LogLine.empty()) {
      EXPECT_EQ(LogCount(C.LogLine), Lines + 1) << LogText();
    }
  }
}
#pragma GCC diagnostic pop

// --- location cache --------------------------------------------------------------

TEST_F(Suggestion, FirstRequestDetectsAndStoresLaterOnesReadAndCount) {
  const std::string Q = "PID=app";
  // The boost lists the city id and then the region id from the Moscow answer.
  const std::string Boost = R"("locations_boost":[{"kladr_id":"7700000000001"},{"kladr_id":"7700000000000"}])";
  // The first call for this IP and PID sends a detection request and stores a row holding the
  // location, with Count 1.
  S().GetOrganizationInfo("a", &Q, "10.1.1.1");
  ASSERT_EQ(Service->Requests(DetectPath).size(), 1u);
  auto R = Rows();
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].IP, "10.1.1.1");
  EXPECT_EQ(R[0].PID, "app");
  EXPECT_EQ(R[0].Count, 1);
  EXPECT_EQ(R[0].ErrorCount, 0);
  EXPECT_EQ(R[0].Country, "Россия");
  EXPECT_EQ(R[0].Region, "г Москва");
  EXPECT_EQ(R[0].City, "Москва");
  EXPECT_EQ(R[0].RegionID, "7700000000000");
  EXPECT_EQ(R[0].CityID, "7700000000001");
  EXPECT_NE(R[0].CreatedTime, 0);

  // Same client, PID in other letter case: the stored row, no new detection.
  const std::string Upper = "PID=APP";
  // PIDs match in any letter case: "APP" finds the row stored as "app".
  S().GetOrganizationInfo("b", &Upper, "10.1.1.1");
  S().GetAddressInfo("c", &Q, "10.1.1.1");
  EXPECT_EQ(Service->Requests(DetectPath).size(), 1u);
  R = Rows();
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Count, 3);
  auto Party = Service->Requests(PartyPath);
  ASSERT_EQ(Party.size(), 2u);
  // The second party search sends the stored location without detecting it again.
  EXPECT_NE(Party[1].Body.find(Boost), std::string::npos) << Party[1].Body;
  // Address and bank requests count the client but send no location.
  EXPECT_EQ(Service->Requests(AddressPath).at(0).Body, R"({"query":"c"})");

  // Another PID, or none: a row and a detection of their own.
  const std::string Other = "PID=other";
  S().GetBankInfo("d", &Other, "10.1.1.1");
  // A null query means PID "", which gets its own row.
  S().GetBankInfo("e", nullptr, "10.1.1.1");
  EXPECT_EQ(Service->Requests(DetectPath).size(), 3u);
  R = Rows();
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(R[1].PID, "other");
  // Rows come back in insertion order here, so index 2 is the PID-less client.
  EXPECT_EQ(R[2].PID, "");
  EXPECT_EQ(R[2].Count, 1);
}

TEST_F(Suggestion, DetectionWithoutLocationIsKeptFailedDetectionIsNot) {
  const std::string Q = "PID=p";
  // A failed detection: no row, no location sent, the next request tries again.
  Service->Answer([](const TRecorded& R) {
    return R.Path == DetectPath ? TReply{502, "down"} : TReply{200, R"({"suggestions":[]})"};
  });
  S().GetOrganizationInfo("a", &Q, "10.2.2.2");
  EXPECT_TRUE(Rows().empty());
  // With no known location, no locations_boost is sent.
  EXPECT_EQ(Service->Requests(PartyPath).back().Body, R"({"query":"a"})");
  // A 200 that is not JSON is no detection either.
  Service->Answer([](const TRecorded& R) {
    return R.Path == DetectPath ? TReply{200, "<html/>"} : TReply{200, R"({"suggestions":[]})"};
  });
  S().GetOrganizationInfo("a", &Q, "10.2.2.2");
  EXPECT_TRUE(Rows().empty());

  // A detection that found nothing: a row with empty fields, kept for good.
  Service->Answer([](const TRecorded& R) {
    // The location is null but the answer is valid JSON, so a row is stored and no further
    // detection happens.
    return R.Path == DetectPath ? TReply{200, R"({"location":null})"} : TReply{200, R"({"suggestions":[]})"};
  });
  S().GetOrganizationInfo("b", &Q, "10.2.2.2");
  S().GetOrganizationInfo("c", &Q, "10.2.2.2");
  // Two failed detections plus the one that found nothing; the fourth call reused the stored row.
  EXPECT_EQ(Service->Requests(DetectPath).size(), 3u);
  auto R = Rows();
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Count, 2);
  EXPECT_EQ(R[0].CityID, "");
  EXPECT_EQ(R[0].Country, "");
  // A row with empty ids still yields a boost, carrying empty kladr_id values.
  EXPECT_EQ(Service->Requests(PartyPath).back().Body,
            R"({"query":"c","locations_boost":[{"kladr_id":""},{"kladr_id":""}]})");
}

// Eight threads make five calls each, 40 in all, for one client through one shared TKSuggestion.
// Exactly one row with Count 40 means no insert is duplicated and no count is lost.
TEST_F(Suggestion, ConcurrentRequestsOfOneClientStoreOneRowAndCountEveryRequest) {
  constexpr int Threads = 8, PerThread = 5;
  const std::string Q = "PID=many";
  // Built on the test thread so the workers only read Sugg and never build it.
  S();
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([&] {
      for (int I = 0; I < PerThread; ++I) Sugg->GetBankInfo("x", &Q, "10.3.3.3");
    });
  for (auto& W : Workers) W.join();
  auto R = Rows();
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Count, Threads * PerThread);
}

// --- external address --------------------------------------------------------------

// GCC 12 at -O2 reports the clean-up of the partly built case table as reading
// uninitialised strings (a false positive of its flow analysis).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(Suggestion, LocalCallerUsesTheServersExternalAddress) {
  struct TCase {
    TReply MyIpReply;
    std::string Expected;  // the client IP used; empty: none is detected
  };
  // With an empty caller IP, the external address is trimmed and IPv6 is accepted. A failing
  // address service falls back to 127.0.0.1. A body that is not an IP literal gives no detection.
  const std::vector<TCase> Cases = {
      {{200, "198.51.100.7\r\n"}, "198.51.100.7"},
      {{200, " 2001:db8::7 \n"}, "2001:db8::7"},
      {{500, "198.51.100.9"}, "127.0.0.1"},
      // Not an IP literal: it would change the detection URL, so nothing is detected.
      {{200, "1.2.3.4&ip=9.9.9.9"}, ""},
      {{200, "<html>portal</html>"}, ""},
  };
  int I = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.MyIpReply.Body);
    MyIp->Answer([&](const TRecorded&) { return C.MyIpReply; });
    // A distinct PID for each case, so each case needs a detection of its own.
    const std::string Q = "PID=ext" + std::to_string(I++);
    const size_t Detects = Service->Requests(DetectPath).size();
    const size_t Asked = MyIp->Requests().size();
    EXPECT_EQ(S().GetBankInfo("x", &Q, ""), Json(""));
    // The external address is fetched again on every call; it is never cached.
    EXPECT_EQ(MyIp->Requests().size(), Asked + 1);  // asked again at every call
    EXPECT_EQ(MyIp->Requests().back().Path, "/");
    auto D = Service->Requests(DetectPath);
    if (C.Expected.empty()) {
      EXPECT_EQ(D.size(), Detects);
    } else {
      ASSERT_EQ(D.size(), Detects + 1);
      EXPECT_EQ(D.back().Query, C.Expected);
      EXPECT_EQ(LogCount("     [" + C.Expected + "] Запрос банка " + Q + "\n"), 1u);
      // substr(4) drops the "PID=" prefix to get the stored PID.
      EXPECT_EQ(History->Count(TSQLWebApiHistory::Table().Name, "IP=? AND PID=?", {C.Expected, Q.substr(4)}), 1);
    }
    // The search itself goes out either way.
    EXPECT_EQ(Service->Requests(BankPath).size(), size_t(I));
  }
  // A client address from the caller is checked the same way.
  EXPECT_EQ(S().GetBankInfo("x", nullptr, "10.0.0.1&ip=1.1.1.1"), Json(""));
  // Three detections, one from each valid case; the query-like caller IP adds none.
  EXPECT_EQ(Service->Requests(DetectPath).size(), 3u);
  EXPECT_EQ(History->Count(TSQLWebApiHistory::Table().Name), 3);
}
#pragma GCC diagnostic pop

// --- failures ----------------------------------------------------------------------

TEST_F(Suggestion, EmptySearchTextAnswersAtOnce) {
  // An empty search text logs only the opening line and returns at once, with no request,
  // external-address lookup or history row.
  const std::string Q = "PID=p&FORMAT=full";
  EXPECT_EQ(S().GetOrganizationInfo("", &Q, ""), Json(""));
  EXPECT_EQ(S().GetAddressInfo("", nullptr, "10.0.0.5"), Json(""));
  EXPECT_TRUE(Service->Requests().empty());
  EXPECT_TRUE(MyIp->Requests().empty());
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(LogCount("==== [] TKSuggestion.GetOrganizationInfo \"\"\n"), 1u);
  EXPECT_EQ(LogCount("==== [10.0.0.5] TKSuggestion.GetAddressInfo \"\"\n"), 1u);
}

TEST_F(Suggestion, UnreachableOrUntrustedServiceAnswersTheEmptyText) {
  const std::string Q = "FORMAT=full";
  // Nothing listens.
  TKSuggestionEndpoints Closed = Endpoints();
  // A port with nothing bound to it, so the connection fails outright.
  Closed.SuggestBaseUrl = "https://127.0.0.1:" + std::to_string(FreePort());
  TKSuggestion Down(History, Closed);
  EXPECT_EQ(Down.GetAddressInfo("a", &Q, "10.0.0.6"), Json(""));
  // A failed connection is logged as status 0 with an empty body.
  EXPECT_EQ(LogCount("GetAddressInfo: Response Error 0: \n"), 1u) << LogText();
  // A certificate nobody vouches for: not accepted.
  TKSuggestionEndpoints Untrusted = Endpoints();
  // Without CaFile the self-signed certificate cannot be verified, and this failure is also logged
  // as status 0.
  Untrusted.CaFile.clear();
  TKSuggestion Strict(History, Untrusted);
  EXPECT_EQ(Strict.GetBankInfo("b", &Q, "10.0.0.6"), Json(""));
  EXPECT_EQ(LogCount("GetBankInfo: Response Error 0: \n"), 1u) << LogText();
  // Neither client got a request through to the handler.
  EXPECT_EQ(Service->Answered(), 0);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(Suggestion, SlowServiceIsGivenUpWithinTheBound) {
  // A known client: the search is the one exchange.
  History->Add(TSQLWebApiHistory::Table().Name, Json{{"IP", "10.0.0.7"}, {"PID", ""}});
  std::mutex M;
  std::condition_variable Cv;
  bool Released = false;
  Service->Answer([&](const TRecorded&) {
    std::unique_lock L(M);
    // The wait is bounded, so a server thread cannot block forever if Released is never set.
    Cv.wait_for(L, std::chrono::seconds(20), [&] { return Released; });
    return TReply{200, R"({"suggestions":[{"value":"late"}]})"};
  });
  TKSuggestionEndpoints E = Endpoints();
  E.ConnectTimeoutMs = 1000;
  E.TotalTimeoutMs = 3000;
  // The 3 s total timeout must end the call long before the handler's 20 s bound.
  TKSuggestion Slow(History, E);
  const std::string Q = "FORMAT=full";
  const Json Result = Slow.GetOrganizationInfo("a", &Q, "10.0.0.7");
  // The call came back while the service still held its answer.
  EXPECT_EQ(Service->Answered(), 0);
  {
    std::lock_guard L(M);
    Released = true;
  }
  Cv.notify_all();
  // The handler uses this test's locals: let it finish first.
  EXPECT_TRUE(WaitFor([&] { return Service->Answered() == int(Service->Requests().size()); },
                      std::chrono::seconds(10)));
  EXPECT_EQ(Result, Json(""));
  EXPECT_EQ(LogCount("GetOrganizationInfo: Response Error 0: \n"), 1u);
}

TEST_F(Suggestion, TokenEchoedByTheServiceIsMaskedInTheLog) {
  // The service echoes the Authorization header back in its body; a 401 for the search gets that
  // body logged.
  Service->Answer([](const TRecorded& R) {
    return TReply{R.Path == DetectPath ? 200 : 401, R"({"location":null,"echo":")" + R.Authorization + "\"}"};
  });
  // The token is also used as the PID and as the search text, so every place it could be logged is
  // masked.
  const std::string Q = "PID=" + Token;
  EXPECT_EQ(S().GetBankInfo(Token, &Q, "10.0.0.8"), Json(""));
  EXPECT_EQ(LogCount("GetBankInfo: Response Error 401: {\"location\":null,\"echo\":\"Token ***\"}"), 1u) << LogText();
  EXPECT_EQ(LogCount("TKSuggestion.GetBankInfo \"***\""), 1u);
  // TearDown checks that the token itself appears nowhere in the log.
}

}  // namespace
}  // namespace kweb
