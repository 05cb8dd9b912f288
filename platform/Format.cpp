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

namespace kweb {

void AppendBase64(std::string& Out, std::string_view B) {
  static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Out.reserve(Out.size() + (B.size() + 2) / 3 * 4);
  size_t I = 0;
  for (; I + 3 <= B.size(); I += 3) {
    uint32_t V = (uint8_t(B[I]) << 16) | (uint8_t(B[I + 1]) << 8) | uint8_t(B[I + 2]);
    Out += A[V >> 18];
    Out += A[(V >> 12) & 63];
    Out += A[(V >> 6) & 63];
    Out += A[V & 63];
  }
  if (I < B.size()) {
    uint32_t V = uint8_t(B[I]) << 16;
    if (I + 1 < B.size()) V |= uint8_t(B[I + 1]) << 8;
    Out += A[V >> 18];
    Out += A[(V >> 12) & 63];
    Out += I + 1 < B.size() ? A[(V >> 6) & 63] : '=';
    Out += '=';
  }
}

std::string Base64Encode(std::string_view Bytes) {
  std::string Out;
  AppendBase64(Out, Bytes);
  return Out;
}

std::optional<std::string> Base64Decode(std::string_view In) {
  auto Val = [](char C) -> int {
    if (C >= 'A' && C <= 'Z') return C - 'A';
    if (C >= 'a' && C <= 'z') return C - 'a' + 26;
    if (C >= '0' && C <= '9') return C - '0' + 52;
    if (C == '+') return 62;
    if (C == '/') return 63;
    return -1;
  };
  while (!In.empty() && In.back() == '=') In.remove_suffix(1);
  std::string Out;
  uint32_t Acc = 0;
  int Bits = 0;
  for (char C : In) {
    int V = Val(C);
    if (V < 0) return std::nullopt;
    Acc = (Acc << 6) | uint32_t(V);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out += char((Acc >> Bits) & 0xFF);
    }
  }
  return Out;
}

}  // namespace kweb
