#include "platform/report/Picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace kweb {

namespace {

struct TPngReader {
  const std::string* Bytes;
  size_t Pos;
};

cairo_status_t ReadPng(void* Closure, unsigned char* Data, unsigned int Length) {
  auto* R = static_cast<TPngReader*>(Closure);
  if (R->Pos + Length > R->Bytes->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(Data, R->Bytes->data() + R->Pos, Length);
  R->Pos += Length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string ReportPictureKind(const std::string& B) {
  if (B.size() >= 8 && std::memcmp(B.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
  if (B.size() >= 3 && static_cast<unsigned char>(B[0]) == 0xFF && static_cast<unsigned char>(B[1]) == 0xD8 &&
      static_cast<unsigned char>(B[2]) == 0xFF)
    return "jpeg";
  if (B.size() >= 26 && B[0] == 'B' && B[1] == 'M') return "bmp";
  return {};
}

namespace {
// Pictures of a bill are logos and stamps; anything far larger is refused before it is
// decoded, so a bad template cannot make the process allocate gigabytes.
bool SizeAllowed(int64_t W, int64_t H) { return W > 0 && H > 0 && W <= 8192 && H <= 8192 && W * H <= 32 * 1024 * 1024; }

uint32_t Le32(const std::string& B, size_t At) {
  return uint32_t(uint8_t(B[At])) | (uint32_t(uint8_t(B[At + 1])) << 8) | (uint32_t(uint8_t(B[At + 2])) << 16) |
         (uint32_t(uint8_t(B[At + 3])) << 24);
}
uint16_t Le16(const std::string& B, size_t At) { return uint16_t(uint8_t(B[At]) | (uint8_t(B[At + 1]) << 8)); }

// One channel of a 16- or 32-bit pixel under its bit mask, scaled to 0..255.
unsigned MaskChannel(uint32_t Px, uint32_t Mask) {
  if (!Mask) return 0;
  int Shift = __builtin_ctz(Mask);
  uint32_t Max = Mask >> Shift;
  return static_cast<unsigned>(uint64_t((Px & Mask) >> Shift) * 255 / Max);
}

// Where a bitmap's pixels are and how they are coded, read from its headers.
struct TBmpLayout {
  int64_t W = 0, H = 0;
  bool TopDown = false;
  unsigned Bits = 0, Compression = 0;
  uint32_t Masks[3] = {0, 0, 0};
  size_t PaletteAt = 0, PaletteEntry = 4, PaletteSize = 0;
  size_t DataAt = 0, Stride = 0;
};

// Windows bitmaps as the designer stores them: uncompressed 1, 4, 8 (palette), 16, 24
// and 32 bits, bit fields, or run-length coded 8 and 4 bits (RLE8, RLE4); rows bottom-up
// unless the height is negative. False for any other kind, a size out of bounds, or a
// palette or pixels past the end of B.
bool BmpLayout(const std::string& B, TBmpLayout& L) {
  if (B.size() < 26) return false;
  uint32_t DataAt = Le32(B, 10), HeaderSize = Le32(B, 14);
  unsigned Colours = 0;
  L.PaletteAt = 14 + HeaderSize;
  if (HeaderSize == 12) {  // the old core header
    L.W = Le16(B, 18);
    L.H = static_cast<int16_t>(Le16(B, 20));
    L.Bits = Le16(B, 24);
    L.PaletteEntry = 3;
  } else if (HeaderSize >= 40 && B.size() >= 54) {
    L.W = static_cast<int32_t>(Le32(B, 18));
    L.H = static_cast<int32_t>(Le32(B, 22));
    L.Bits = Le16(B, 28);
    L.Compression = Le32(B, 30);
    Colours = Le32(B, 46);
  } else {
    return false;
  }
  L.TopDown = L.H < 0;
  if (L.TopDown) L.H = -L.H;
  if (!SizeAllowed(L.W, L.H)) return false;
  if (L.Compression == 3) {  // bit fields: after the 40-byte header, or inside a larger one
    if (B.size() < 66 || (L.Bits != 16 && L.Bits != 32)) return false;
    for (int I = 0; I < 3; ++I) L.Masks[I] = Le32(B, 54 + 4 * I);
    if (HeaderSize == 40) L.PaletteAt += 12;
  } else if (L.Compression == 1 || L.Compression == 2) {
    if (L.Bits != (L.Compression == 1 ? 8u : 4u) || L.TopDown) return false;
  } else if (L.Compression != 0) {
    return false;
  } else if (L.Bits == 16) {
    L.Masks[0] = 0x7C00, L.Masks[1] = 0x03E0, L.Masks[2] = 0x001F;
  }
  if (L.Bits != 1 && L.Bits != 4 && L.Bits != 8 && L.Bits != 16 && L.Bits != 24 && L.Bits != 32) return false;
  if (L.Bits <= 8) {
    L.PaletteSize = Colours ? Colours : (1u << L.Bits);
    if (L.PaletteSize > 256 || L.PaletteAt + L.PaletteSize * L.PaletteEntry > B.size()) return false;
  }
  L.Stride = ((static_cast<size_t>(L.W) * L.Bits + 31) / 32) * 4;
  if (DataAt > B.size()) return false;
  if (L.Compression != 1 && L.Compression != 2 && (B.size() - DataAt) / L.Stride < static_cast<size_t>(L.H))
    return false;
  L.DataAt = DataAt;
  return true;
}

// The RGB of pixel X of a bitmap row.
uint32_t BmpPixel(const std::string& B, const TBmpLayout& L, const unsigned char* Row, int64_t X) {
  auto Palette = [&](size_t I) -> uint32_t {
    if (I >= L.PaletteSize) return 0;
    size_t At = L.PaletteAt + I * L.PaletteEntry;
    return (uint32_t(uint8_t(B[At + 2])) << 16) | (uint32_t(uint8_t(B[At + 1])) << 8) | uint8_t(B[At]);
  };
  switch (L.Bits) {
    case 1:
      return Palette((Row[X / 8] >> (7 - X % 8)) & 1);
    case 4:
      return Palette((Row[X / 2] >> (X % 2 ? 0 : 4)) & 0xF);
    case 8:
      return Palette(Row[X]);
    case 16: {
      uint32_t Px = Row[2 * X] | (Row[2 * X + 1] << 8);
      return (MaskChannel(Px, L.Masks[0]) << 16) | (MaskChannel(Px, L.Masks[1]) << 8) | MaskChannel(Px, L.Masks[2]);
    }
    case 24:
      return (uint32_t(Row[3 * X + 2]) << 16) | (uint32_t(Row[3 * X + 1]) << 8) | Row[3 * X];
    default: {
      const unsigned char* P = Row + 4 * X;
      uint32_t Px = P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t(P[3]) << 24);
      if (L.Compression != 3) return Px & 0xFFFFFF;
      return (MaskChannel(Px, L.Masks[0]) << 16) | (MaskChannel(Px, L.Masks[1]) << 8) | MaskChannel(Px, L.Masks[2]);
    }
  }
}

// The palette indices of a run-length coded bitmap, one byte a pixel, rows bottom-up as
// stored: runs of one index (RLE4: of two alternating ones), literal runs, ends of line,
// jumps. Pixels a jump passes over keep index 0; runs past the right edge are cut there.
// The walk stops at the end of the bitmap, past its last row or at the end of the data.
std::vector<unsigned char> BmpRleIndices(const std::string& B, const TBmpLayout& L) {
  const size_t W = static_cast<size_t>(L.W), H = static_cast<size_t>(L.H);
  std::vector<unsigned char> Px(W * H, 0);
  const bool Four = L.Compression == 2;
  size_t X = 0, Y = 0, At = L.DataAt;
  auto Put = [&](unsigned V) {
    if (X < W && Y < H) Px[Y * W + X] = static_cast<unsigned char>(V);
    ++X;
  };
  while (At + 1 < B.size() && Y < H) {
    unsigned N = static_cast<unsigned char>(B[At]), V = static_cast<unsigned char>(B[At + 1]);
    At += 2;
    if (N > 0) {  // a run
      for (unsigned I = 0; I < N && X < W; ++I) Put(Four ? (I % 2 ? V & 0xF : V >> 4) : V);
      continue;
    }
    if (V == 0) {  // end of line
      X = 0;
      ++Y;
    } else if (V == 1) {  // end of bitmap
      break;
    } else if (V == 2) {  // jump right and up
      if (At + 1 >= B.size()) break;
      X += static_cast<unsigned char>(B[At]);
      Y += static_cast<unsigned char>(B[At + 1]);
      At += 2;
    } else {  // V pixels as they are, padded to a whole word
      size_t Bytes = Four ? (V + 1) / 2 : V;
      if (At + Bytes > B.size()) break;
      for (unsigned I = 0; I < V; ++I) {
        unsigned char C = static_cast<unsigned char>(B[At + (Four ? I / 2 : I)]);
        Put(Four ? (I % 2 ? C & 0xF : C >> 4) : C);
      }
      At += Bytes + (Bytes % 2);
    }
  }
  return Px;
}

TSurfacePtr BmpSurface(const std::string& B) {
  TBmpLayout L;
  if (!BmpLayout(B, L)) return nullptr;
  const auto* Data = reinterpret_cast<const unsigned char*>(B.data()) + L.DataAt;
  std::vector<unsigned char> Decoded;
  if (L.Compression == 1 || L.Compression == 2) {
    // Decoded to one index a pixel, then read as an uncompressed 8-bit bitmap.
    Decoded = BmpRleIndices(B, L);
    Data = Decoded.data();
    L.Bits = 8;
    L.Compression = 0;
    L.Stride = static_cast<size_t>(L.W);
  }
  TSurfacePtr S(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(L.W), static_cast<int>(L.H)));
  if (cairo_surface_status(S.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(S.get());
  unsigned char* Dst = cairo_image_surface_get_data(S.get());
  int DstStride = cairo_image_surface_get_stride(S.get());
  for (int64_t Y = 0; Y < L.H; ++Y) {
    const unsigned char* Row = Data + L.Stride * static_cast<size_t>(L.TopDown ? Y : L.H - 1 - Y);
    auto* Out = reinterpret_cast<uint32_t*>(Dst + DstStride * Y);
    for (int64_t X = 0; X < L.W; ++X) Out[X] = BmpPixel(B, L, Row, X);
  }
  cairo_surface_mark_dirty(S.get());
  return S;
}
}  // namespace

std::string ReportPictureFault(const std::string& Bytes) {
  if (ReportPictureKind(Bytes) != "bmp") return {};
  TBmpLayout L;
  if (BmpLayout(Bytes, L)) return {};
  if (Bytes.size() >= 54 && Le32(Bytes, 14) >= 40) {
    static const char* const Names[] = {"none", "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields"};
    uint32_t C = Le32(Bytes, 30);
    std::string Name = C < std::size(Names) ? Names[C] : "unknown";
    if (C != 0 && C != 3) return "BMP compression " + std::to_string(C) + " (" + Name + ") is not drawn";
  }
  return "BMP headers are damaged or claim a size beyond a bill's pictures";
}

TReportPicturePlace ReportPicturePlace(const TReportObject& P, double Iw, double Ih) {
  TReportPicturePlace At;
  if (P.Stretched && Iw > 0 && Ih > 0) {
    At.Sx = P.Width / Iw;
    At.Sy = P.Height / Ih;
    if (P.KeepAspectRatio) At.Sx = At.Sy = std::min(At.Sx, At.Sy);
  }
  if (P.Center || (P.Stretched && P.KeepAspectRatio)) {
    At.X = (P.Width - Iw * At.Sx) / 2;
    At.Y = (P.Height - Ih * At.Sy) / 2;
  }
  return At;
}

TSurfacePtr ReportPictureSurface(const std::string& Bytes) {
  std::string Kind = ReportPictureKind(Bytes);
  if (Kind == "png") {
    if (Bytes.size() < 24 || Bytes.compare(12, 4, "IHDR") != 0) return nullptr;
    auto Be32 = [&](size_t At) {
      return (int64_t(uint8_t(Bytes[At])) << 24) | (int64_t(uint8_t(Bytes[At + 1])) << 16) |
             (int64_t(uint8_t(Bytes[At + 2])) << 8) | int64_t(uint8_t(Bytes[At + 3]));
    };
    if (!SizeAllowed(Be32(16), Be32(20))) return nullptr;
    TPngReader R{&Bytes, 0};
    TSurfacePtr S(cairo_image_surface_create_from_png_stream(ReadPng, &R));
    if (cairo_surface_status(S.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return S;
  }
  if (Kind == "jpeg") {
    TTjHandle H(tjInitDecompress());
    if (!H) return nullptr;
    int W = 0, Hh = 0, Sub = 0, Cs = 0;
    auto* Src = reinterpret_cast<const unsigned char*>(Bytes.data());
    if (tjDecompressHeader3(H.get(), Src, static_cast<unsigned long>(Bytes.size()), &W, &Hh, &Sub, &Cs) != 0 ||
        !SizeAllowed(W, Hh))
      return nullptr;
    TSurfacePtr S(cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, Hh));
    if (cairo_surface_status(S.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(S.get());
    // cairo's RGB24 is a native-endian 32-bit word: B, G, R, X in memory here.
    if (tjDecompress2(H.get(), Src, static_cast<unsigned long>(Bytes.size()), cairo_image_surface_get_data(S.get()),
                      W, cairo_image_surface_get_stride(S.get()), Hh, TJPF_BGRX, 0) != 0)
      return nullptr;
    cairo_surface_mark_dirty(S.get());
    return S;
  }
  if (Kind == "bmp") return BmpSurface(Bytes);
  return nullptr;
}

}  // namespace kweb
