#include "platform/OrmCollation.h"

#include <cstdint>

// No SQLite here: the loadable collation module of the sqlite3 shell is built from this
// file too, so the shell compares text exactly as the program does.
namespace kweb {

namespace {

// Invalid UTF-8 bytes keep their own identity: each becomes a value of its own
// (U+DC80..U+DCFF, which a valid sequence can never produce) and is not folded.
constexpr uint32_t InvalidByteBase = 0xDC00;

// Decodes one code point at S[I], advancing I; an invalid or truncated sequence gives
// its first byte alone.
uint32_t NextCodePoint(std::string_view S, size_t& I) {
  const auto B0 = uint8_t(S[I]);
  if (B0 < 0x80) {
    ++I;
    return B0;
  }
  int Len = 0;
  uint32_t Cp = 0, Min = 0;
  if (B0 >= 0xC2 && B0 <= 0xDF) {
    Len = 2, Cp = B0 & 0x1F, Min = 0x80;
  } else if (B0 >= 0xE0 && B0 <= 0xEF) {
    Len = 3, Cp = B0 & 0x0F, Min = 0x800;
  } else if (B0 >= 0xF0 && B0 <= 0xF4) {
    Len = 4, Cp = B0 & 0x07, Min = 0x10000;
  }
  if (Len == 0 || I + Len > S.size()) {
    ++I;
    return InvalidByteBase + B0;
  }
  for (int K = 1; K < Len; ++K) {
    const auto B = uint8_t(S[I + K]);
    if ((B & 0xC0) != 0x80) {
      ++I;
      return InvalidByteBase + B0;
    }
    Cp = (Cp << 6) | (B & 0x3F);
  }
  if (Cp < Min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) {
    ++I;
    return InvalidByteBase + B0;
  }
  I += Len;
  return Cp;
}

uint32_t FoldCase(uint32_t C) {
  if (C >= 'A' && C <= 'Z') return C + 0x20;
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return C + 0x20;  // Latin-1, not "×"
  if (C >= 0x410 && C <= 0x42F) return C + 0x20;             // А..Я
  if (C >= 0x400 && C <= 0x40F) return C + 0x50;             // Ѐ..Џ (Ё among them)
  return C;
}

}  // namespace

int OrmCompareNoCase(std::string_view A, std::string_view B) {
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    const uint32_t CA = NextCodePoint(A, I), CB = NextCodePoint(B, J);
    const uint32_t FA = CA >= InvalidByteBase && CA <= InvalidByteBase + 0xFF ? CA : FoldCase(CA);
    const uint32_t FB = CB >= InvalidByteBase && CB <= InvalidByteBase + 0xFF ? CB : FoldCase(CB);
    if (FA != FB) return FA < FB ? -1 : 1;
  }
  const bool EndA = I >= A.size(), EndB = J >= B.size();
  if (EndA && EndB) return 0;
  return EndA ? -1 : 1;
}

}  // namespace kweb
