#pragma once
// Text measuring and page drawing of the report engine over cairo and pango, shared by
// the layout (stretching memos) and the PDF and JPEG exports, so that what the layout
// measured is what the exports draw. Only the engine's own units include this header.
#include <cairo.h>
#include <glib-object.h>
#include <turbojpeg.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/report/Report.h"

namespace kweb {

// Owners of cairo objects: every surface and context of the engine is held by one.
struct TCairoDeleter {
  void operator()(cairo_t* Cr) const { cairo_destroy(Cr); }
  void operator()(cairo_surface_t* S) const { cairo_surface_destroy(S); }
};
using TCairoPtr = std::unique_ptr<cairo_t, TCairoDeleter>;
using TSurfacePtr = std::unique_ptr<cairo_surface_t, TCairoDeleter>;

// Pango's contexts and layouts are GObjects.
struct TGObjectDeleter {
  void operator()(void* O) const { g_object_unref(O); }
};
template <class T>
using TGObjectPtr = std::unique_ptr<T, TGObjectDeleter>;

// libturbojpeg's handles and the buffers it allocates.
struct TTjDeleter {
  void operator()(void* H) const { tjDestroy(H); }
  void operator()(unsigned char* B) const { tjFree(B); }
};
using TTjHandle = std::unique_ptr<void, TTjDeleter>;
using TTjBuffer = std::unique_ptr<unsigned char, TTjDeleter>;

// The font family drawn for a template's font name: the designer's Windows fonts map to
// the metric-compatible fonts of Debian where there are such (Calibri: Carlito, Cambria:
// Caladea, Arial, Times New Roman, Courier New: Liberation); other names go to
// fontconfig as they are, which picks its nearest.
std::string ReportFontFamily(const std::string& TemplateName);

// Height in pixels that a memo needs to show Text within its width (gaps included).
double ReportTextHeight(const TReportObject& Memo, const std::string& Text);

// The lines of a memo's text as it is laid out within its width: where each starts (a byte
// offset into the text) and its top and bottom in pixels from the top of the text, gaps
// not included. The lines from one to another lie as they would in a memo holding only
// their text: the pixels such a memo needs are ReportLinesHeight of them.
struct TReportTextLines {
  std::vector<size_t> Start;
  std::vector<double> Top, Bottom;
  size_t Count() const { return Start.size(); }
};
TReportTextLines ReportTextLines(const TReportObject& Memo, const std::string& Text);
// Height in pixels (gaps included) of a memo that shows lines [First, End) of Lines.
double ReportLinesHeight(const TReportObject& Memo, const TReportTextLines& Lines, size_t First, size_t End);

// Draws a prepared page onto Cr, whose user units are the page's pixels (96 dpi).
void ReportDrawPage(cairo_t* Cr, const TPreparedPage& Page);

}  // namespace kweb
