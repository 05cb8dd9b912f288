#include "platform/Json.h"

#include <charconv>
#include <limits>
#include <vector>

#include "platform/Format.h"

namespace kweb {

namespace {

// The library's own document builder, refusing to open a level beyond JsonMaxDepth
// (its parser keeps its levels on the heap; only the built document could be deep).
class TDepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit TDepthLimitedSax(Json& Root) : Base(Root, false) {}
  bool start_object(std::size_t N) { return ++FDepth <= JsonMaxDepth && Base::start_object(N); }
  bool end_object() {
    --FDepth;
    return Base::end_object();
  }
  bool start_array(std::size_t N) { return ++FDepth <= JsonMaxDepth && Base::start_array(N); }
  bool end_array() {
    --FDepth;
    return Base::end_array();
  }

 private:
  std::size_t FDepth = 0;
};

// Writes a document without recursion: the levels open at a time live on a stack of
// their own.
class TJsonWriter {
 public:
  explicit TJsonWriter(std::string& Out)
      : FOut(Out),
        FScalar(nlohmann::detail::output_adapter<char, std::string>(Out), ' ', Json::error_handler_t::replace) {}

  void Write(const Json& Root) {
    Open(Root);
    while (!FStack.empty()) {
      TLevel& L = FStack.back();
      if (L.It == L.Container->cend()) {
        FOut += L.Container->is_object() ? '}' : ']';
        FStack.pop_back();
        continue;
      }
      if (L.It != L.Container->cbegin()) FOut += ',';
      if (L.Container->is_object()) {
        FScalar.dump(Json(L.It.key()), false, false, 0);
        FOut += ':';
      }
      const Json& Child = *L.It;
      ++L.It;  // before Open: a new level may move the stack
      Open(Child);
    }
  }

 private:
  struct TLevel {
    const Json* Container;
    Json::const_iterator It;
  };

  void Open(const Json& V) {
    if (V.is_object() || V.is_array()) {
      if (V.empty()) {
        FOut += V.is_object() ? "{}" : "[]";
        return;
      }
      FOut += V.is_object() ? '{' : '[';
      FStack.push_back(TLevel{&V, V.cbegin()});
      return;
    }
    if (V.is_binary()) {
      const auto& B = V.get_binary();
      if (B.empty()) {
        FOut += "null";
        return;
      }
      FOut += '"';
      FOut += JsonBytesMark;
      AppendBase64(FOut, std::string_view(reinterpret_cast<const char*>(B.data()), B.size()));
      FOut += '"';
      return;
    }
    FScalar.dump(V, false, false, 0);
  }

  std::string& FOut;
  nlohmann::detail::serializer<Json> FScalar;
  std::vector<TLevel> FStack;
};

}  // namespace

std::string JsonDump(const Json& Value) {
  std::string Out;
  TJsonWriter(Out).Write(Value);
  return Out;
}

std::optional<Json> JsonParse(std::string_view Text) {
  Json J;
  TDepthLimitedSax Sax(J);
  if (!Json::sax_parse(Text.begin(), Text.end(), &Sax) || Sax.is_errored() || J.is_discarded()) return std::nullopt;
  return J;
}

std::optional<Json> JsonFromCbor(const std::vector<uint8_t>& Cbor) { return JsonFromCbor(Cbor.data(), Cbor.size()); }

std::optional<Json> JsonFromCbor(const uint8_t* Data, size_t Size) {
  Json J;
  TDepthLimitedSax Sax(J);
  if (!Json::sax_parse(Data, Data + Size, &Sax, Json::input_format_t::cbor, true) || Sax.is_errored() ||
      J.is_discarded())
    return std::nullopt;
  return J;
}

bool JsonTooDeep(std::string_view Text) {
  size_t Depth = 0;
  bool InString = false;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (InString) {
      if (C == '\\')
        ++I;
      else if (C == '"')
        InString = false;
    } else if (C == '"') {
      InString = true;
    } else if (C == '[' || C == '{') {
      if (++Depth > JsonMaxDepth) return true;
    } else if ((C == ']' || C == '}') && Depth > 0) {
      --Depth;
    }
  }
  return false;
}

static char LowerChar(char C) { return (C >= 'A' && C <= 'Z') ? char(C + 32) : C; }
static char UpperChar(char C) { return (C >= 'a' && C <= 'z') ? char(C - 32) : C; }

bool SameTextA(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (LowerChar(A[I]) != LowerChar(B[I])) return false;
  return true;
}

std::string LowerA(std::string_view Text) {
  std::string R(Text);
  for (auto& C : R) C = LowerChar(C);
  return R;
}

std::string UpperA(std::string_view Text) {
  std::string R(Text);
  for (auto& C : R) C = UpperChar(C);
  return R;
}

const Json* JsonFind(const Json& Value, std::string_view Name) {
  if (!Value.is_object()) return nullptr;
  for (auto It = Value.begin(); It != Value.end(); ++It)
    if (SameTextA(It.key(), Name)) return &It.value();
  return nullptr;
}

Json* JsonFind(Json& Value, std::string_view Name) {
  return const_cast<Json*>(JsonFind(static_cast<const Json&>(Value), Name));
}

bool JsonHas(const Json& Value, std::string_view Name) { return JsonFind(Value, Name) != nullptr; }

bool JsonErase(Json& Value, std::string_view Name) {
  if (!Value.is_object()) return false;
  bool Removed = false;
  for (auto It = Value.begin(); It != Value.end();) {
    if (SameTextA(It.key(), Name)) {
      It = Value.erase(It);
      Removed = true;
    } else {
      ++It;
    }
  }
  return Removed;
}

std::string JsonToText(const Json& Value) {
  if (Value.is_string()) return Value.get_ref<const std::string&>();
  if (Value.is_binary()) {
    const auto& B = Value.get_binary();
    return std::string(B.begin(), B.end());
  }
  return JsonDump(Value);
}

int64_t JsonToInt(const Json& Value, int64_t Default) {
  if (Value.is_number_integer()) return Value.get<int64_t>();
  if (Value.is_number_unsigned()) {
    uint64_t U = Value.get<uint64_t>();
    return U > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(U);
  }
  if (Value.is_boolean()) return Value.get<bool>() ? 1 : 0;
  if (Value.is_number_float()) {
    double D = Value.get<double>();
    if (D >= -9.2e18 && D <= 9.2e18) return int64_t(D);
    return Default;
  }
  if (Value.is_string()) {
    const auto& S = Value.get_ref<const std::string&>();
    size_t I = 0;
    while (I < S.size() && (S[I] == ' ' || S[I] == '\t')) ++I;
    if (I < S.size() && (S[I] == '-' || S[I] == '+')) ++I;
    if (I < S.size() && S[I] >= '0' && S[I] <= '9') return IntAtStart(S);
    return Default;
  }
  return Default;
}

Json JsonFromBytes(const RawByteString& Bytes) {
  return Json::binary(Json::binary_t::container_type(Bytes.begin(), Bytes.end()));
}

bool JsonIsBytes(const Json& Value) { return Value.is_binary(); }

RawByteString JsonBytes(const Json& Value) {
  if (Value.is_binary()) {
    const auto& B = Value.get_binary();
    return RawByteString(B.begin(), B.end());
  }
  if (!Value.is_string()) return {};
  const std::string& S = Value.get_ref<const std::string&>();
  if (S.size() > JsonBytesMark.size() && S.compare(0, JsonBytesMark.size(), JsonBytesMark) == 0)
    if (std::optional<std::string> B = Base64Decode(std::string_view(S).substr(JsonBytesMark.size()))) return *B;
  return S;
}

int64_t IntAtStart(std::string_view Text) {
  size_t I = 0;
  while (I < Text.size() && (Text[I] == ' ' || Text[I] == '\t')) ++I;
  bool Neg = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) {
    Neg = Text[I] == '-';
    ++I;
  }
  int64_t V = 0;
  const int64_t Max = std::numeric_limits<int64_t>::max();
  for (; I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I) {
    int D = Text[I] - '0';
    if (V > (Max - D) / 10) {
      V = Max;
      while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') ++I;
      break;
    }
    V = V * 10 + D;
  }
  return Neg ? -V : V;
}

std::optional<int64_t> IntWhole(std::string_view Text) {
  if (Text.empty()) return std::nullopt;
  int64_t V = 0;
  const char* B = Text.data();
  const char* E = B + Text.size();
  if (*B == '+') ++B;
  auto [Ptr, Ec] = std::from_chars(B, E, V);
  if (Ec != std::errc() || Ptr != E || B == E) return std::nullopt;
  return V;
}

}  // namespace kweb
