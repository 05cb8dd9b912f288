#pragma once
// Text measuring and page drawing of the report engine over cairo and pango, shared by
// the layout (stretching memos) and the PDF and JPEG exports, so that what the layout
// measured is what the exports draw. Only the engine's own units include this header.
#include <cairo.h>

#include <string>

#include "platform/Report.h"

namespace kweb {

// Height in pixels that a memo needs to show Text within its width (gaps included).
double ReportTextHeight(const TReportObject& Memo, const std::string& Text);

// Draws a prepared page onto Cr, whose user units are the page's pixels (96 dpi).
void ReportDrawPage(cairo_t* Cr, const TPreparedPage& Page);

// A picture's bytes (PNG or JPEG) as a cairo image surface; nullptr when they are
// neither or cannot be decoded. The caller destroys the surface.
cairo_surface_t* ReportPictureSurface(const std::string& Bytes);

// What kind of picture the bytes hold: "png", "jpeg" or "" (unknown).
std::string ReportPictureKind(const std::string& Bytes);

}  // namespace kweb
