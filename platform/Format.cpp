#include "platform/Format.h"

#include <cstdio>

namespace kweb {

std::string ToText(double V) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.15g", V);
  return Buf;
}

std::string FmtList(std::string_view Template, const std::vector<std::string>& Args) {
  std::string R;
  R.reserve(Template.size() + 16 * Args.size());
  size_t Next = 0;
  for (char C : Template) {
    if (C == '%') {
      if (Next < Args.size()) R += Args[Next++];
    } else {
      R += C;
    }
  }
  return R;
}

std::string SFormatList(std::string_view Template, const std::vector<std::string>& Args) {
  std::string R;
  R.reserve(Template.size() + 16 * Args.size());
  size_t Next = 0;
  for (size_t I = 0; I < Template.size(); ++I) {
    char C = Template[I];
    if (C != '%' || I + 1 >= Template.size()) {
      R += C;
      continue;
    }
    char L = Template[I + 1];
    if (L == '%') {
      R += '%';
      ++I;
    } else if (L == 's' || L == 'd' || L == 'u' || L == 'x' || L == 'g' || L == 'f') {
      if (Next < Args.size()) R += Args[Next++];
      ++I;
    } else {
      R += C;
    }
  }
  return R;
}

std::string Hex8(uint32_t V) {
  char Buf[9];
  std::snprintf(Buf, sizeof Buf, "%08x", V);
  return Buf;
}

}  // namespace kweb
