// Page layout of the PDF printer's driver: places the pages of a job's PDF on sheets of the
// driver's paper, with its orientation, margins and scaling, and writes the result as a new PDF.
//
// Units: the settings' lengths are tenths of a millimetre; the PDF's are points, 1 mm = 72/25.4
// pt (Letter is exactly 612 x 792 pt).
//
// The sheet: paper code 1 is Letter (215.9 x 279.4 mm); code 256 is paperWidth x paperHeight,
// where a value of 0 or less takes Letter's value for that side; every other code is Letter.
// Orientation 1 makes the sheet portrait (width <= height), 2 landscape (width >= height), by
// swapping its sides when needed, for every sheet. Any other value leaves the orientation open:
// each sheet takes that of the first page it holds (a landscape page or a slide goes on the
// sheet turned to landscape, a portrait page on a portrait one, a square page on the sheet as
// the paper gives it), the fit paper and the margins turning with it.
//
// The printable area: the sheet minus marginHorizontal on the left and on the right and
// marginVertical at the top and at the bottom (negative margins count as 0), centred on the
// sheet. Margins that would leave less than 1 pt leave 1 pt (or the whole side of a sheet that
// is itself narrower than 1 pt).
//
// Each source page is the part of its crop box that lies inside its media box (a page whose
// boxes are unusable counts as Letter), shown as a viewer shows it: turned clockwise by its
// /Rotate (inherited through the page tree; taken modulo 360, values that are not a multiple
// of 90 count as 0) and scaled by its /UserUnit. Everything a placed page draws is clipped to
// its area (below). Its annotations (links, notes, form fields' widgets) go with it, moved by
// the same placement, except those wholly outside its area; the document's outlines, named
// destinations, form, XMP metadata, language, attachments and viewer settings are kept, their
// destinations pointing at the sheet and place of their page; page labels and the structure
// tree are kept while the pages keep a one-to-one order (not in a grid of several). Scripts run
// by the document itself (its opening script, its named scripts) are left out.
//
// scaleOption (any value other than 1, 2 or 3 counts as 0), one source page per sheet except
// for 3. Options 0 and 3, and 1 with a fit paper no larger than the sheet (as the module sets
// it), show every page whole; only what the host asked for loses part of a page (a percentage
// too large for the sheet, a fit paper larger than it):
// - 0 none: each page at 100 % when it fits the printable area, else scaled down, keeping its
//   aspect ratio, until it just fits; centred in the printable area. Each page is judged on its
//   own, so a document of mixed sizes keeps its small pages at 100 %.
// - 1 fit: each page scaled up or down, keeping its aspect ratio, so that it just fits the
//   printable area of the fit paper (fitPaperCode/Width/Height, read with the same rules as the
//   sheet, including the orientation and the margins); centred in the sheet's printable area and
//   clipped to it. With the fit paper equal to the sheet's paper this fits the printable area.
// - 2 percentage: each page at scalePercentage % (a value of 0 or less means 100), centred in
//   the printable area, clipped to it.
// - 3 grid: the printable area is cut into rows x columns equal cells (values below 1 mean 1);
//   the pages fill the cells in reading order (left to right, then top to bottom), each scaled
//   up or down to fit its cell keeping its aspect ratio, centred in it and clipped to it.
//   The number of sheets is ceil(pages / (rows * columns)); the last sheet may have empty cells.
//
// The output shares the source's resources between sheets (each font, image and so on once),
// keeps the source's document information (title, author...) and optional-content set-up, and
// uses at least the source's PDF version. The library throws nothing and writes nothing to
// standard output or standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quillet_printer {

// The driver's page settings, as the driver's properties hold them.
struct LayoutSettings {
  std::int32_t paperCode = 1;      // 1 Letter (215.9 x 279.4 mm), 256 user-defined size
  std::int32_t paperWidth = 2159;  // tenths of a millimetre, used with paper code 256
  std::int32_t paperHeight = 2794;
  std::int32_t orientation = 0;       // 0 open (each sheet as its page), 1 portrait, 2 landscape
  std::int32_t marginHorizontal = 0;  // tenths of a millimetre, left and right
  std::int32_t marginVertical = 0;    // top and bottom
  std::int32_t scaleOption = 0;       // 0 none (shrink to fit), 1 fit to the fit paper,
                                      // 2 percentage, 3 grid
  std::int32_t scalePercentage = 100;
  std::int32_t rows = 1, columns = 1;
  std::int32_t fitPaperCode = 1, fitPaperWidth = 2159, fitPaperHeight = 2794;  // for option 1
};

// The laid-out PDF (a whole file's bytes) and its number of sheets.
struct LayoutResult {
  std::string pdf;
  int pages = 0;
  // The layout would have changed nothing: the output is the input, byte for byte (in `pdf`
  // as well when the input was given in memory).
  bool unchanged = false;
};

// The size, in points, of the printable area of the settings' sheet (the sheet after its
// orientation, less the margins): a document typeset for this size is placed whole, at 100 %.
void PrintableSize(const LayoutSettings& settings, double& width, double& height);

// Lays out every page of `input` (a whole PDF file's bytes) on sheets of the settings' paper.
// On success fills `result` and returns true. On failure returns false with a sentence in
// `error` (input that is not a PDF, a PDF that cannot be read or has no pages, one beyond the
// layout's budgets of layout/document_budget.h, a failure while writing); `result` is then left
// empty.
//
// A document whose every page already is the sheet (within 0.1 pt, from the origin), shown
// (or, with the orientation open, is the sheet turned), shown unturned and unscaled, with no
// annotations or actions, under settings without margins that
// keep such a page at 100 % (no scaling, 100 %, a 1 x 1 grid), goes out as it came: its bytes
// are not rewritten (`unchanged`), provided it needed no repair, is not encrypted and its
// catalog holds nothing the laid-out copy would leave out; when it stores a picture or content
// of more than 64 KiB raw, it is written again as it is, only compressed. Otherwise streams that
// are compressed already are copied as they are and raw ones compressed.
bool LayOutPdf(std::string_view input, const LayoutSettings& settings, LayoutResult& result,
               std::string& error);

// The same for the PDF file at `path`, read from there rather than from memory. When the result
// is `unchanged`, `result.pdf` stays empty: the file itself is the output.
bool LayOutPdfFile(const std::string& path, const LayoutSettings& settings, LayoutResult& result,
                   std::string& error);

// The same, with the laid-out PDF written to `output` as it is made (flushed, not closed;
// `result.pdf` stays empty), so that memory stays flat in the document's size. When the result
// is `unchanged` nothing is written: the file at `path` is the output. On failure `output` may
// hold part of a PDF.
bool LayOutPdfFileTo(const std::string& path, const LayoutSettings& settings, std::FILE* output,
                     LayoutResult& result, std::string& error);

}  // namespace quillet_printer
