#pragma once
// Checks of exported bills with the tools a reader of them would use: poppler-utils for
// PDF, libturbojpeg for JPEG.
#include <string>
#include <vector>

namespace kweb::test {

// The SQL script (made by the build from tests/print/templates) that stores the bill
// templates in the provider test database; give it to TProviderDb as an extra script.
std::string PrintTemplatesSql();

struct TPdfInfo {
  std::string Version;  // "1.7"
  std::string Author;
  int Pages = 0;
};

// Runs pdfinfo / pdftotext / pdffonts over the bytes (written into Dir).
TPdfInfo PdfInfo(const std::string& Pdf, const std::string& Dir);
// The text of the PDF, no-break spaces turned into blanks.
std::string PdfText(const std::string& Pdf, const std::string& Dir);
// Font rows of pdffonts: name and whether it is embedded.
struct TPdfFont {
  std::string Name;
  bool Embedded = false;
};
std::vector<TPdfFont> PdfFonts(const std::string& Pdf, const std::string& Dir);

// One JPEG image of a stream of images written one after another.
struct TJpegImage {
  int Width = 0, Height = 0;
  int DensityUnits = -1, XDensity = 0, YDensity = 0;  // of the JFIF header
  bool Decoded = false;                               // every pixel decoded
  std::string Bytes;
};
// Splits the stream at image boundaries and decodes each image. A stream that does not
// consist of whole images gives what could be split, and Complete = false.
std::vector<TJpegImage> SplitJpegs(const std::string& Stream, bool& Complete);

// What zbarimg reads from an image file: "EAN-13:4601234567893", "QR-Code:https://...".
std::vector<std::string> ScanCodes(const std::string& ImageFile);
// The pages of a PDF as PNG files at Dpi (pdftoppm), in page order.
std::vector<std::string> PdfToPng(const std::string& Pdf, const std::string& Dir, int Dpi);
// Pictures a PDF holds (pdfimages -list): width and height of each.
struct TPdfImage {
  int Width = 0, Height = 0;
};
std::vector<TPdfImage> PdfImages(const std::string& Pdf, const std::string& Dir);
// Page sizes of a PDF in points (pdfinfo).
std::vector<std::pair<double, double>> PdfPageSizes(const std::string& Pdf, const std::string& Dir);

// Blanks for no-break spaces, so texts compare as a reader sees them.
std::string PlainSpaces(std::string Text);

}  // namespace kweb::test
