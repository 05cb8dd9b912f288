#pragma once
// Reading and setting single members of JSON objects, the same way everywhere.
// Member names match without regard to the case of ASCII letters.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace kweb {

// A value as text (JsonToText), null giving the empty text.
std::string JsonToTextOrEmpty(const Json& Value);

// A member as text (JsonToText): a string its characters, a number its digits; the
// empty text when the member is missing or null.
std::string MemberText(const Json& Obj, std::string_view Name);

// A member as an integer (JsonToInt); Default when the member is missing.
int64_t MemberInt(const Json& Obj, std::string_view Name, int64_t Default = 0);

// The member when it is present and not null; nullptr otherwise (also for no Obj).
const Json* FindSetMember(const Json* Obj, std::string_view Name);

// Sets a member in place when present (its name keeps its case and place), else
// appends it.
void SetMember(Json& Obj, std::string_view Name, Json Value);

// A value as a 32-bit integer: integers and booleans, finite numbers (truncated) and
// whole numeric text (blanks around it allowed) that fit 32 bits; 0 for anything else.
int32_t JsonToInt32(const Json& Value);

}  // namespace kweb
