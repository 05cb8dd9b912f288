#include "tests/print/PrintTestUtil.h"

#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "tests/common/TestCommon.h"

namespace kweb::test {

namespace {

std::string WriteTemp(const std::string& Bytes, const std::string& Dir, const char* Ext) {
  static std::atomic<int> Counter{0};
  std::string Name = Dir + "/export" + std::to_string(Counter++) + Ext;
  WriteFile(Name, Bytes);
  return Name;
}

std::string Field(const std::string& Text, const std::string& Key) {
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind(Key, 0) != 0) continue;
    std::string V = Line.substr(Key.size());
    size_t B = V.find_first_not_of(' ');
    return B == std::string::npos ? std::string() : V.substr(B);
  }
  return {};
}

// The lines a tool prints, without the first Skip (a heading and its rule).
std::vector<std::string> OutputLines(const std::string& Command, int Skip = 0) {
  std::string Out;
  RunCommand(Command, &Out);
  std::vector<std::string> Lines;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line))
    if (Skip-- <= 0 && !Line.empty()) Lines.push_back(Line);
  return Lines;
}

}  // namespace

std::string PrintTemplatesSql() { return KWEB_PRINT_TEMPLATES_SQL; }

std::string PlainSpaces(std::string Text) {
  std::string R;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (static_cast<unsigned char>(Text[I]) == 0xC2 && I + 1 < Text.size() &&
        static_cast<unsigned char>(Text[I + 1]) == 0xA0) {
      R += ' ';
      ++I;
    } else {
      R += Text[I];
    }
  }
  return R;
}

TPdfInfo PdfInfo(const std::string& Pdf, const std::string& Dir) {
  std::string File = WriteTemp(Pdf, Dir, ".pdf");
  std::string Out;
  RunCommand("pdfinfo '" + File + "'", &Out);
  TPdfInfo I;
  I.Version = Field(Out, "PDF version:");
  I.Author = Field(Out, "Author:");
  I.Pages = std::atoi(Field(Out, "Pages:").c_str());
  return I;
}

std::string PdfText(const std::string& Pdf, const std::string& Dir) {
  std::string File = WriteTemp(Pdf, Dir, ".pdf");
  std::string Out;
  RunCommand("pdftotext -layout -enc UTF-8 '" + File + "' - 2>/dev/null", &Out);
  return PlainSpaces(Out);
}

std::vector<TPdfFont> PdfFonts(const std::string& Pdf, const std::string& Dir) {
  std::string File = WriteTemp(Pdf, Dir, ".pdf");
  std::vector<TPdfFont> Fonts;
  for (const auto& Line : OutputLines("pdffonts '" + File + "' 2>/dev/null", 2)) {
    std::istringstream L(Line);
    std::vector<std::string> Words;
    std::string W;
    while (L >> W) Words.push_back(W);
    // name type [encoding words] emb sub uni object ID: emb is the fifth from the end.
    if (Words.size() < 6) continue;
    Fonts.push_back({Words[0], Words[Words.size() - 5] == "yes"});
  }
  return Fonts;
}

std::vector<std::string> ScanCodes(const std::string& ImageFile) {
  // Only "TYPE:data" lines: without a system bus zbar's library writes its complaints
  // about it ("Connection Error (...)") to the same output.
  std::vector<std::string> Codes;
  for (auto& Line : OutputLines("timeout 30 zbarimg --quiet '" + ImageFile + "' 2>/dev/null")) {
    size_t Colon = Line.find(':');
    if (Colon != std::string::npos && Colon > 0 && Line.find(' ') > Colon) Codes.push_back(std::move(Line));
  }
  return Codes;
}

std::vector<std::string> PdfToPng(const std::string& Pdf, const std::string& Dir, int Dpi) {
  std::string File = WriteTemp(Pdf, Dir, ".pdf");
  std::string Prefix = File.substr(0, File.size() - 4) + "-page";
  RunCommand("timeout 60 pdftoppm -r " + std::to_string(Dpi) + " -png '" + File + "' '" + Prefix + "' 2>/dev/null");
  return OutputLines("ls -1 '" + Prefix + "'-*.png 2>/dev/null | sort -V");
}

std::vector<TPdfImage> PdfImages(const std::string& Pdf, const std::string& Dir) {
  std::string File = WriteTemp(Pdf, Dir, ".pdf");
  std::vector<TPdfImage> Images;
  for (const auto& Line : OutputLines("pdfimages -list '" + File + "' 2>/dev/null", 2)) {
    std::istringstream L(Line);
    std::string Page, Num, Type;
    TPdfImage I;
    if (L >> Page >> Num >> Type >> I.Width >> I.Height) Images.push_back(I);
  }
  return Images;
}

std::vector<std::pair<double, double>> PdfPageSizes(const std::string& Pdf, const std::string& Dir) {
  std::string File = WriteTemp(Pdf, Dir, ".pdf");
  std::string Out;
  RunCommand("pdfinfo -f 1 -l 100000 '" + File + "' 2>/dev/null", &Out);
  std::vector<std::pair<double, double>> Sizes;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("Page", 0) != 0 || Line.find(" size:") == std::string::npos) continue;
    double W = 0, H = 0;
    if (std::sscanf(Line.c_str() + Line.find(" size:") + 6, "%lf x %lf", &W, &H) == 2) Sizes.emplace_back(W, H);
  }
  return Sizes;
}

std::vector<TJpegImage> SplitJpegs(const std::string& S, bool& Complete) {
  std::vector<TJpegImage> Images;
  Complete = true;
  auto U = [&](size_t I) { return static_cast<unsigned char>(S[I]); };
  size_t P = 0;
  while (P < S.size()) {
    if (P + 1 >= S.size() || U(P) != 0xFF || U(P + 1) != 0xD8) {
      Complete = false;
      break;
    }
    size_t Start = P;
    P += 2;
    bool Ended = false;
    while (P + 3 < S.size() && !Ended) {
      if (U(P) != 0xFF) break;
      unsigned M = U(P + 1);
      if (M == 0xD9) {
        P += 2;
        Ended = true;
        break;
      }
      size_t Len = (U(P + 2) << 8) | U(P + 3);
      P += 2 + Len;
      if (M == 0xDA) {  // entropy-coded data up to the next marker that is not a restart
        while (P + 1 < S.size()) {
          if (U(P) == 0xFF && U(P + 1) != 0x00 && !(U(P + 1) >= 0xD0 && U(P + 1) <= 0xD7)) break;
          ++P;
        }
      }
    }
    if (!Ended && P + 1 < S.size() && U(P) == 0xFF && U(P + 1) == 0xD9) {
      P += 2;
      Ended = true;
    }
    if (!Ended) {
      Complete = false;
      break;
    }
    TJpegImage Img;
    Img.Bytes = S.substr(Start, P - Start);
    const std::string& B = Img.Bytes;
    if (B.size() > 18 && static_cast<unsigned char>(B[2]) == 0xFF && static_cast<unsigned char>(B[3]) == 0xE0 &&
        B.compare(6, 5, std::string("JFIF\0", 5)) == 0) {
      Img.DensityUnits = static_cast<unsigned char>(B[13]);
      Img.XDensity = (static_cast<unsigned char>(B[14]) << 8) | static_cast<unsigned char>(B[15]);
      Img.YDensity = (static_cast<unsigned char>(B[16]) << 8) | static_cast<unsigned char>(B[17]);
    }
    tjhandle H = tjInitDecompress();
    int Sub = 0, Cs = 0;
    auto* Src = reinterpret_cast<const unsigned char*>(B.data());
    if (tjDecompressHeader3(H, Src, B.size(), &Img.Width, &Img.Height, &Sub, &Cs) == 0) {
      std::vector<unsigned char> Px(static_cast<size_t>(Img.Width) * Img.Height * 3);
      Img.Decoded = tjDecompress2(H, Src, B.size(), Px.data(), Img.Width, 0, Img.Height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(H);
    Images.push_back(std::move(Img));
  }
  return Images;
}

}  // namespace kweb::test

#if defined(__SANITIZE_ADDRESS__)
// The Firebird client library is loaded with dlopen and keeps thread-local data; the leak
// checker of this compiler misreads such dynamic TLS blocks at exit and crashes while
// scanning them. Not tracking them costs nothing here: none of our memory lives there.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
