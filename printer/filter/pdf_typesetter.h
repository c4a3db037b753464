// Typesets lines of text onto the pages of a PDF, the way a text editor prints: a monospace font
// with fallback to whatever installed font has a character (Pango shapes every script, lays out
// right-to-left text and wraps long lines), inside the page's margins, one page after the other.
//
// Each line is laid out on its own and drawn as soon as it comes, so memory does not grow with
// the document; a page ends when its next visual line would cross the bottom margin (a line is
// never split across pages) or at a page break. A document without lines is one blank page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "page_geometry.h"

namespace quillet_printer {

// Takes each piece of the PDF as it is made; false when it could not be written.
using PdfSink = std::function<bool(const unsigned char* data, std::size_t size)>;

class PdfTypesetter {
 public:
  // The font, as fontconfig names it, and its size in points.
  static constexpr const char* FONT_FAMILY = "Monospace";
  static constexpr double FONT_POINTS = 10.0;

  // How lines are drawn. Pango lays out every line with LAID_OUT_ONLY; with ASCII_WITHOUT_LAYOUT
  // a line that is only printable ASCII in the font Pango picks, and fits, is drawn as Pango
  // would draw it without laying it out (see ascii_line_font.h), the same PDF in less time.
  enum class Lines { ASCII_WITHOUT_LAYOUT, LAID_OUT_ONLY };

  // A typesetter writing to `sink`; null, with the reason in `error`, when Cairo cannot start.
  static std::unique_ptr<PdfTypesetter> Create(const PageGeometry& geometry,
                                               const std::string& title, PdfSink sink,
                                               std::string& error,
                                               Lines lines = Lines::ASCII_WITHOUT_LAYOUT);
  ~PdfTypesetter();
  PdfTypesetter(const PdfTypesetter&) = delete;
  PdfTypesetter& operator=(const PdfTypesetter&) = delete;

  // One line of UTF-8 text without its line end, without the blanks at its end; wrapped to the
  // text's width.
  void AddLine(std::string_view text);
  // Ends the page; a page break on a page without lines gives a blank page.
  void BreakPage();
  // Ends the last page and the PDF; false, with the reason, when it could not be written whole.
  bool Finish(std::string& error);

  int pages() const { return pages_; }
  // How many lines were drawn without a layout.
  int asciiLines() const { return asciiLines_; }

 private:
  struct Cairo;
  PdfTypesetter(const PageGeometry& geometry, std::unique_ptr<Cairo> cairo);
  bool AddAsciiLine(std::string_view text);
  void AddLaidOutLine(std::string_view text);
  double StartVisualLine(double height);
  void OpenPage();
  void ClosePage();

  PageGeometry geometry_;
  std::unique_ptr<Cairo> cairo_;
  bool pageOpen_ = false;
  double y_ = 0;  // where the next line's top goes on the open page
  int pages_ = 0;
  int asciiLines_ = 0;
};

}  // namespace quillet_printer
