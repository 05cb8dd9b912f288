#include "platform/Text.h"

#include "platform/Json.h"

namespace kweb {

std::string TrimControls(std::string_view Text) {
  size_t B = 0, E = Text.size();
  while (B < E && static_cast<unsigned char>(Text[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(Text[E - 1]) <= 32) --E;
  return std::string(Text.substr(B, E - B));
}

std::string SQLText(std::string_view Text) {
  std::string R;
  R.reserve(Text.size() + 8);
  for (char C : Text) {
    if (C == '\'') R += '\'';
    R += C;
  }
  return R;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::string UrlDecode(std::string_view Text) {
  std::string R;
  R.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    char C = Text[I];
    if (C == '+') {
      R += ' ';
    } else if (C == '%' && I + 2 < Text.size() && HexDigit(Text[I + 1]) >= 0 && HexDigit(Text[I + 2]) >= 0) {
      R += char(HexDigit(Text[I + 1]) * 16 + HexDigit(Text[I + 2]));
      I += 2;
    } else {
      R += C;
    }
  }
  return R;
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameTextA(Text.substr(0, Prefix.size()), Prefix);
}

const std::string* FindNamedNoCase(const TNamedValues& List, std::string_view Name) {
  for (const auto& [N, V] : List)
    if (SameTextA(N, Name)) return &V;
  return nullptr;
}

}  // namespace kweb
