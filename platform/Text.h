#pragma once
// Small text rules shared by every layer, each named after what it does.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kweb {

// Text without the characters up to and including the blank (codes 0..32) at either end.
std::string TrimControls(std::string_view Text);

// Text for the inside of an SQL string literal: every single quote doubled.
std::string SQLText(std::string_view Text);

// Value of one hexadecimal digit (either case); -1 for any other character.
int HexDigit(char C);

// "%" and two hexadecimal digits give that byte, "+" a blank; anything else (a "%"
// without two hex digits included) stays as it is.
std::string UrlDecode(std::string_view Text);

// Whether Text starts with Prefix, ASCII letters compared without regard to case.
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix);

// Name-value lists (HTTP headers, request inputs) looked up by name, ASCII letters
// compared without regard to case: the value of the first pair of that name, nullptr
// when there is none.
using TNamedValues = std::vector<std::pair<std::string, std::string>>;
const std::string* FindNamedNoCase(const TNamedValues& List, std::string_view Name);

// The low 32 bits of a 64-bit integer, read as a signed 32-bit integer (what a 32-bit
// parameter of an operation takes from a 64-bit identifier).
constexpr int32_t Low32(int64_t V) { return int32_t(uint32_t(uint64_t(V))); }

}  // namespace kweb
