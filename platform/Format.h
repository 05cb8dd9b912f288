#pragma once
// Two template styles. Data is only ever an argument, never a template.
//  - Fmt: "%" templates. Each "%" takes the next argument as text; a "%" without an
//    argument left disappears; surplus arguments are ignored; a letter after "%" stays
//    plain text ("%d" gives the argument followed by "d").
//  - SFormat: printf-like "%s", "%d" (also "%u", "%x"), "%%" for a literal "%"; any
//    argument prints as its text whatever the letter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kweb {

// The text of one argument.
inline std::string ToText(const std::string& V) { return V; }
inline std::string ToText(std::string_view V) { return std::string(V); }
inline std::string ToText(const char* V) { return V ? std::string(V) : std::string(); }
inline std::string ToText(char V) { return std::string(1, V); }
inline std::string ToText(bool V) { return V ? "True" : "False"; }
std::string ToText(double V);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
std::string ToText(T V) {
  return std::to_string(V);
}
template <class T>
  requires std::is_enum_v<T>
std::string ToText(T V) {
  return std::to_string(static_cast<std::underlying_type_t<T>>(V));
}

std::string FmtList(std::string_view Template, const std::vector<std::string>& Args);
std::string SFormatList(std::string_view Template, const std::vector<std::string>& Args);

template <class... A>
std::string Fmt(std::string_view Template, const A&... Args) {
  return FmtList(Template, std::vector<std::string>{ToText(Args)...});
}

template <class... A>
std::string SFormat(std::string_view Template, const A&... Args) {
  return SFormatList(Template, std::vector<std::string>{ToText(Args)...});
}

// Eight lower-case hexadecimal digits, most significant first (1234 -> "000004d2").
std::string Hex8(uint32_t V);

}  // namespace kweb

namespace kweb {

// Base64 (standard alphabet, "=" padding).
void AppendBase64(std::string& Out, std::string_view Bytes);
std::string Base64Encode(std::string_view Bytes);
// nullopt when the text holds a character outside the alphabet.
std::optional<std::string> Base64Decode(std::string_view Text);

}  // namespace kweb
