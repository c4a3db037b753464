// The batch path's documents of the office suite's types (protocol/office_suite.h: OpenDocument,
// the Microsoft Office formats, RTF, HTML): CUPS prints none of them itself (HTML would come out as
// its source), so the suite turns each into a PDF first, in a private folder, and that PDF goes
// to the queue instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "office_pdf.h"

namespace quillet_printer {

// The longest the suite is given for one document.
inline constexpr std::chrono::minutes OFFICE_CONVERSION_LIMIT{5};

class DocumentToPrint {
 public:
  // Prepares the file at `path` for CUPS: the file itself for the types CUPS converts, the PDF
  // the suite made of it for the suite's types. False with `error` (naming the type) when the
  // suite, or the part of it the type needs, is not installed, or when it made no PDF.
  bool Prepare(const std::string& path, std::string& error);

  // The file to send to CUPS, there until this object goes.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<OfficeConversion> conversion_;
};

}  // namespace quillet_printer
