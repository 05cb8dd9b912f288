#pragma once
// A record's members described once: each with the name it is stored and sent under and,
// for a table's record, its column type. The table's columns, the record's JSON and the
// reading back all come from that one list, so a member's name is spelled in one place.
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/Json.h"
#include "platform/JsonValue.h"
#include "platform/Orm.h"

namespace kweb::fields {

template <class R, class T>
struct TField {
  const char* Name;
  T R::*Member;
  TOrmFieldType Type;
};

// The column type a member's type gets unless its field names another (a reference, a
// creation or modification time).
template <class T>
constexpr TOrmFieldType ColumnTypeOf() {
  if constexpr (std::is_same_v<T, bool>)
    return TOrmFieldType::Boolean;
  else if constexpr (std::is_enum_v<T>)
    return TOrmFieldType::Enum;
  else if constexpr (std::is_integral_v<T>)
    return TOrmFieldType::Integer;
  else
    return TOrmFieldType::Text;
}

template <class R, class T>
constexpr TField<R, T> Field(const char* Name, T R::*Member, TOrmFieldType Type = ColumnTypeOf<T>()) {
  return {Name, Member, Type};
}

// A member as JSON: an enumeration as its ordinal, a nested record as its own JSON.
template <class T>
Json ValueOf(const T& Value) {
  if constexpr (std::is_enum_v<T>)
    return int32_t(Value);
  else if constexpr (requires { Value.ToJson(); })
    return Value.ToJson();
  else
    return Json(Value);
}

// A member read back from the object's member Name: what is absent or does not read as
// the member's type gives its empty value (0, "", false); a nested record is read only
// from an object and stays as it is otherwise.
template <class T>
void ReadMember(const Json& Obj, const char* Name, T& Value) {
  if constexpr (std::is_same_v<T, std::string>) {
    Value = MemberText(Obj, Name);
  } else if constexpr (std::is_same_v<T, bool>) {
    Value = MemberInt(Obj, Name) != 0;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    // The whole unsigned range is read as it is, not through a signed value.
    const Json* V = JsonFind(Obj, Name);
    Value = !V ? 0 : V->is_number_unsigned() ? uint32_t(V->get<uint64_t>()) : uint32_t(JsonToInt(*V));
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    Value = T(MemberInt(Obj, Name));
  } else {
    const Json* V = JsonFind(Obj, Name);
    if (V && V->is_object()) Value = T::FromJson(*V);
  }
}

// The members of Fields, in their order, into the object J.
template <class R, class... F>
void WriteMembers(Json& J, const R& Record, const std::tuple<F...>& Fields) {
  std::apply([&](const auto&... Field) { ((J[Field.Name] = ValueOf(Record.*Field.Member)), ...); }, Fields);
}

template <class R, class... F>
void ReadMembers(const Json& J, R& Record, const std::tuple<F...>& Fields) {
  std::apply([&](const auto&... Field) { (ReadMember(J, Field.Name, Record.*Field.Member), ...); }, Fields);
}

// A record's JSON object: its members in their order.
template <class R, class... F>
Json ToJson(const R& Record, const std::tuple<F...>& Fields) {
  Json J = Json::object();
  WriteMembers(J, Record, Fields);
  return J;
}

template <class R, class... F>
R FromJson(const Json& J, const std::tuple<F...>& Fields) {
  R Record;
  ReadMembers(J, Record, Fields);
  return Record;
}

// A table record's row: "ID" first, then its columns.
template <class R, class... F>
Json ToRow(const R& Record, const std::tuple<F...>& Fields) {
  Json J = Json::object();
  J["ID"] = Record.ID;
  WriteMembers(J, Record, Fields);
  return J;
}

template <class R, class... F>
R FromRow(const Json& Row, const std::tuple<F...>& Fields) {
  R Record;
  Record.ID = MemberInt(Row, "ID");
  ReadMembers(Row, Record, Fields);
  return Record;
}

// The table's columns ("ID" is every table's own and is not among them).
template <class... F>
std::vector<TOrmField> Columns(const std::tuple<F...>& Fields) {
  return std::apply([](const auto&... Field) { return std::vector<TOrmField>{{Field.Name, Field.Type}...}; }, Fields);
}

}  // namespace kweb::fields
