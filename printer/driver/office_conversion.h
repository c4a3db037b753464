// What the batch path sends to CUPS for a file. The documents of the office suite's types
// (protocol/office_suite.h: OpenDocument, the Microsoft Office formats, RTF, HTML), known by their
// extension or else by their content: CUPS prints none of them itself (HTML would come out as
// its source), so each is turned into a PDF first, in a private folder, and that PDF goes to the
// queue instead. HTML and XHTML are printed by the browser (render/browser_print.h), or by the
// suite's Writer when no browser is installed; either typesets them for the sheet's printable
// area, as the suite does every document without a page format of its own. Text of any kind (a
// script, source code, XML, a README) goes as plain text, which the printer's own filter
// typesets, whatever CUPS would call it. CUPS types the rest.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/page_format.h"
#include "layout/pdf_layout.h"
#include "office_pdf.h"
#include "render/browser_print.h"

namespace quillet_printer {

// The longest the suite is given for one document.
inline constexpr std::chrono::minutes OFFICE_CONVERSION_LIMIT{5};

class DocumentToPrint {
 public:
  // Prepares the file at `path` for CUPS: the file itself for the types CUPS converts and for
  // text, the PDF the browser or the suite made of it, for the sheet of `layout`, for the others.
  // False with `error` (naming the type) when nothing that converts it is installed, or it made
  // no PDF. `warning` says so when HTML went to the suite because there is no browser.
  bool Prepare(const std::string& path, const LayoutSettings& layout, std::string& error,
               std::string& warning);

  // The file to send to CUPS, there until this object goes.
  const std::string& path() const { return path_; }
  // Its MIME type for CUPS; "" for CUPS to type it.
  const std::string& format() const { return format_; }

 private:
  std::string path_;
  std::string format_;
  std::optional<OfficeConversion> conversion_;
  std::optional<render::BrowserPrint> print_;
};

// The page a document without a page format of its own is typeset on: the sheet's printable
// area, with the text filter's margins of 18 mm when the host gave none (the host's margins are
// outside the printable area already).
quillet_common::PageFormat TypesetPage(const LayoutSettings& layout);

}  // namespace quillet_printer
