#include "platform/JsonValue.h"

#include <cmath>
#include <limits>

namespace kweb {

std::string JsonToTextOrEmpty(const Json& Value) { return Value.is_null() ? std::string() : JsonToText(Value); }

std::string MemberText(const Json& Obj, std::string_view Name) {
  const Json* V = JsonFind(Obj, Name);
  return V ? JsonToTextOrEmpty(*V) : std::string();
}

int64_t MemberInt(const Json& Obj, std::string_view Name, int64_t Default) {
  const Json* V = JsonFind(Obj, Name);
  return V ? JsonToInt(*V) : Default;
}

const Json* FindSetMember(const Json* Obj, std::string_view Name) {
  if (!Obj) return nullptr;
  const Json* V = JsonFind(*Obj, Name);
  return V && !V->is_null() ? V : nullptr;
}

void SetMember(Json& Obj, std::string_view Name, Json Value) {
  if (Json* M = JsonFind(Obj, Name))
    *M = std::move(Value);
  else
    Obj[std::string(Name)] = std::move(Value);
}

int32_t JsonToInt32(const Json& V) {
  constexpr int64_t Lo = std::numeric_limits<int32_t>::min(), Hi = std::numeric_limits<int32_t>::max();
  if (V.is_boolean()) return V.get<bool>() ? 1 : 0;
  if (V.is_number_unsigned()) return V.get<uint64_t>() > uint64_t(Hi) ? 0 : int32_t(V.get<uint64_t>());
  if (V.is_number_integer()) {
    const int64_t I = V.get<int64_t>();
    return (I < Lo || I > Hi) ? 0 : int32_t(I);
  }
  if (V.is_number_float()) {
    const double D = V.get<double>();
    return (std::isfinite(D) && D >= double(Lo) && D <= double(Hi)) ? int32_t(D) : 0;
  }
  if (V.is_string()) {
    std::string_view S = V.get_ref<const std::string&>();
    while (!S.empty() && S.front() == ' ') S.remove_prefix(1);
    while (!S.empty() && S.back() == ' ') S.remove_suffix(1);
    const auto I = IntWhole(S);
    return (I && *I >= Lo && *I <= Hi) ? int32_t(*I) : 0;
  }
  return 0;
}

}  // namespace kweb
