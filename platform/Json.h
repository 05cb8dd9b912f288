#pragma once
// JSON documents of the system: nlohmann::ordered_json keeps member order, which the
// wire forms depend on. File bytes that travel inside an envelope in the process are
// held as a JSON binary value (never written to the wire as JSON).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kweb {

using Json = nlohmann::ordered_json;
using RawByteString = std::string;

// Compact JSON text (no blanks, no line breaks). Invalid UTF-8 in texts is replaced,
// never thrown.
std::string JsonDump(const Json& Value);

// Parses a JSON text; nullopt when it is not valid JSON.
std::optional<Json> JsonParse(std::string_view Text);

// Member lookup without regard to the case of ASCII letters: "result" finds "Result".
// Nullptr when Value is no object or has no such member.
const Json* JsonFind(const Json& Value, std::string_view Name);
Json* JsonFind(Json& Value, std::string_view Name);
bool JsonHas(const Json& Value, std::string_view Name);
// Removes every member named Name (case-insensitive); answers whether one was removed.
bool JsonErase(Json& Value, std::string_view Name);

// The text of a value as the framework gives it: a string its characters, null "null",
// a number its decimal text, true/false, an object or array its compact JSON text.
std::string JsonToText(const Json& Value);

// Integer of a value: integers as they are, booleans 1/0, numeric text by its leading
// integer, anything else Default.
int64_t JsonToInt(const Json& Value, int64_t Default = 0);

// Raw bytes held inside a JSON value (binary), and back.
Json JsonFromBytes(const RawByteString& Bytes);
bool JsonIsBytes(const Json& Value);
RawByteString JsonBytes(const Json& Value);

// The integer at the start of a text: leading blanks skipped, optional sign, digits up
// to the first non-digit; 0 when there is none. Saturates instead of overflowing.
int64_t IntAtStart(std::string_view Text);
// The whole text as an integer; nullopt when anything but digits (and a sign) is there.
std::optional<int64_t> IntWhole(std::string_view Text);

// ASCII case-insensitive comparison.
bool SameTextA(std::string_view A, std::string_view B);
std::string LowerA(std::string_view Text);
std::string UpperA(std::string_view Text);

}  // namespace kweb
