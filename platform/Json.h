#pragma once
// JSON documents of the system: nlohmann::ordered_json keeps member order, which the
// wire forms depend on. File bytes that travel inside an envelope in the process are
// held as a JSON binary value; written as JSON text they become the system's byte
// string form: U+FFF0 followed by their standard Base64 (with "=" padding), null when
// there are none.
//
// Nesting is bounded: a text nested deeper than JsonMaxDepth is not parsed, and
// nothing here walks a document recursively, so no input can exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kweb {

using Json = nlohmann::ordered_json;
using RawByteString = std::string;

// Deepest nesting of arrays and objects a parsed text may have.
inline constexpr size_t JsonMaxDepth = 256;
// The character U+FFF0 in UTF-8: the first character of a byte string's JSON form.
inline constexpr std::string_view JsonBytesMark = "\xEF\xBF\xB0";

// Compact JSON text (no blanks, no line breaks). Invalid UTF-8 in texts is replaced,
// never thrown. Raw bytes are written in the byte string form.
std::string JsonDump(const Json& Value);

// Parses a JSON text; nullopt when it is not valid JSON or nests deeper than
// JsonMaxDepth.
std::optional<Json> JsonParse(std::string_view Text);
// Reads a CBOR document under the same depth bound; nullopt when it is not valid CBOR
// or nests deeper than JsonMaxDepth.
std::optional<Json> JsonFromCbor(const std::vector<uint8_t>& Cbor);
std::optional<Json> JsonFromCbor(const uint8_t* Data, size_t Size);
// Whether a text opens more than JsonMaxDepth arrays and objects at once (brackets
// inside strings do not count); a quick look that needs no valid JSON.
bool JsonTooDeep(std::string_view Text);

// Member lookup without regard to the case of ASCII letters: "result" finds "Result".
// Nullptr when Value is no object or has no such member.
const Json* JsonFind(const Json& Value, std::string_view Name);
Json* JsonFind(Json& Value, std::string_view Name);
bool JsonHas(const Json& Value, std::string_view Name);
// Removes every member named Name (case-insensitive); answers whether one was removed.
bool JsonErase(Json& Value, std::string_view Name);

// The text of a value as callers show it: a string its characters, null "null",
// a number its decimal text, true/false, an object or array its compact JSON text.
std::string JsonToText(const Json& Value);

// Integer of a value: integers as they are, booleans 1/0, numeric text by its leading
// integer, anything else Default.
int64_t JsonToInt(const Json& Value, int64_t Default = 0);

// Raw bytes held inside a JSON value (binary), and back. JsonBytes of a text gives the
// text's bytes, or the decoded bytes when it is a byte string form (U+FFF0 and Base64).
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
