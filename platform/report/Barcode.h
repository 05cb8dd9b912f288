#pragma once
// Barcodes of the report engine (libzint): the designer's 1D codes (EAN-13, EAN-8,
// UPC, Code 128, Code 39, Code 93, 2 of 5, Codabar, MSI, PostNet, GS1-128) and its 2D
// codes (QR, Data Matrix, PDF417, Aztec, MaxiCode), drawn as rectangles: vectors on a
// PDF surface, whole device pixels per module on an image surface, so that a scanner
// reads the JPEG and HTML pictures as well as the printout.
#include <cairo.h>

#include <string>
#include <vector>

#include "platform/report/Report.h"

namespace kweb {

// A code laid out in module units (one unit = the narrowest bar).
struct TBarcodeSymbol {
  struct TBar {
    double X, Y, W, H;
  };
  struct TLabel {
    double X, Y, Size;  // Y is the baseline
    int HAlign;         // 0 centre, 1 left, 2 right of X
    std::string Text;
  };
  double Width = 0, Height = 0;
  std::vector<TBar> Bars;
  std::vector<TLabel> Labels;
  bool TwoD = false;
  // Quarter turns clockwise (0, 90, 180 or 270) the level layout above is drawn with.
  int Rotation = 0;
};

// Encodes the object's Text under its BarType. Answers an empty text, or why the data
// cannot be encoded (unknown type, digits missing, wrong check digit, too long).
std::string ReportBarcodeEncode(const TReportObject& Code, TBarcodeSymbol& Out);

// Draws a barcode object (page pixels as user units); a code that cannot be encoded
// leaves its box empty.
void ReportDrawBarcode(cairo_t* Cr, const TReportObject& Code);

}  // namespace kweb
