#pragma once
// Pictures of the report engine: PNG, JPEG and Windows bitmaps (uncompressed, bit fields,
// RLE8 and RLE4) decoded into cairo image surfaces, and where a picture stands in its box.
#include <string>

#include "platform/report/Render.h"
#include "platform/report/Report.h"

namespace kweb {

// A picture's bytes (PNG, JPEG or BMP) as a cairo image surface; nullptr when they are
// none of these, cannot be decoded or claim a size beyond a bill's pictures.
TSurfacePtr ReportPictureSurface(const std::string& Bytes);

// Where a picture of Iw x Ih pixels stands in its object's box, as Stretched,
// KeepAspectRatio and Center ask: its offset from the box's top left corner and its scale.
struct TReportPicturePlace {
  double X = 0, Y = 0, Sx = 1, Sy = 1;
};
TReportPicturePlace ReportPicturePlace(const TReportObject& Picture, double Iw, double Ih);

// Why a picture cannot be drawn, as far as its headers tell (a bitmap's compression this
// engine does not decode, damaged headers); "" when nothing is known against it.
std::string ReportPictureFault(const std::string& Bytes);

// What kind of picture the bytes hold: "png", "jpeg", "bmp" or "" (unknown).
std::string ReportPictureKind(const std::string& Bytes);

}  // namespace kweb
