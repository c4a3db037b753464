#include "office_conversion.h"

#include <algorithm>
#include <cstdlib>

#include "common/posix/child_process.h"
#include "common/posix/content_type.h"
#include "common/posix/file_io.h"
#include "common/posix/program_search.h"
#include "protocol/office_suite.h"
#include "protocol/run_group.h"
#include "render/office_pool_client.h"

namespace quillet_printer {
namespace {

using quillet_common::PageFormat;
using quillet_common::posix::ContentType;
using quillet_common::posix::ContentTypeOfFile;
using quillet_common::posix::FindProgramBeside;
using quillet_common::posix::PrintsAsText;
using quillet_common::posix::ReadRegularFileHead;
using quillet_common::posix::StopSignalPending;
using quillet_protocol::OFFICE_HEAD_BYTES;
using quillet_protocol::OFFICE_PROGRAMS;
using quillet_protocol::OfficeComponentLibrary;
using quillet_protocol::OfficeContentFits;
using quillet_protocol::OfficeDocumentType;
using quillet_protocol::OfficePackage;
using quillet_protocol::OfficeTypeByExtension;
using quillet_protocol::OfficeTypeByMimeType;

// The margin on every side of a page typeset without the host's margins.
constexpr double DEFAULT_MARGIN_POINTS = 18.0 * 72.0 / 25.4;

// The extension of the path's file name, without its dot ("" when it has none).
std::string ExtensionOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a folder: "/a.b/report" gives "", "/a/x.tar.odt" gives
  // "odt".
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return {};
  return path.substr(dot + 1);
}

// The suite's type that the content shows. A container (ZIP, compound file) is one whatever its
// name; a text document (HTML, flat XML) only in a file whose name says nothing, since a ".txt"
// holding HTML is meant to print as it reads.
const OfficeDocumentType* OfficeTypeByContent(const ContentType& content,
                                              const std::string& extension) {
  const OfficeDocumentType* type = OfficeTypeByMimeType(content.mimeType);
  return type != nullptr && (!type->textual || extension.empty()) ? type : nullptr;
}

}  // namespace

PageFormat TypesetPage(const LayoutSettings& layout) {
  PageFormat page;
  PrintableSize(layout, page.width, page.height);
  if (layout.marginHorizontal <= 0 && layout.marginVertical <= 0) {
    // At most a quarter of each side, so that a small sheet keeps room for text.
    page.left = page.right = std::min(DEFAULT_MARGIN_POINTS, page.width / 4);
    page.top = page.bottom = std::min(DEFAULT_MARGIN_POINTS, page.height / 4);
  }
  return page;
}

bool DocumentToPrint::Prepare(const std::string& path, const LayoutSettings& layout,
                              std::string& error, std::string& warning) {
  const ContentType content = ContentTypeOfFile(path);
  const std::string extension = ExtensionOf(path);
  const OfficeDocumentType* type = OfficeTypeByExtension(extension);
  if (type == nullptr)
    type = OfficeTypeByContent(content, extension);
  if (type == nullptr) {
    path_ = path;
    if (PrintsAsText(content))
      format_ = "text/plain";
    return true;
  }
  const std::string what =
      "cannot print '" + path + "', a document of type " + std::string(type->mimeType) + ": ";
  std::string head;
  if (!ReadRegularFileHead(path, OFFICE_HEAD_BYTES, head) || !OfficeContentFits(*type, head)) {
    error = what + "its content is not one";
    return false;
  }
  // In the module's run group, so that the end of the run ends the browser or the suite too.
  const pid_t runGroup = quillet_protocol::RunGroupFromText(
      std::getenv(std::string(quillet_protocol::RUN_GROUP_VARIABLE).c_str()));
  const PageFormat page = TypesetPage(layout);
  const bool browsable = render::BrowserPrintsExtension(extension);
  if (browsable) {
    if (const std::string browser = render::FindBrowserProgram(); !browser.empty()) {
      print_.emplace(
          render::PrintWithBrowser(browser, path, page, OFFICE_CONVERSION_LIMIT, runGroup));
      if (print_->pdfPath.empty()) {
        error = what + print_->error;
        return false;
      }
      path_ = print_->pdfPath;
      return true;
    }
  }
  const std::string program =
      FindProgramBeside(OFFICE_PROGRAMS, OfficeComponentLibrary(type->component));
  if (program.empty()) {
    const std::string package(OfficePackage(type->component));
    error = what + "LibreOffice converts it, and it is not installed with the part it needs " +
            "(Debian package " + package + ")" +
            (browsable ? "; nor is the browser that prints it (Debian package chromium)" : "");
    return false;
  }
  if (browsable)
    warning = "'" + path + "' is printed by LibreOffice Writer, not as a browser prints it: " +
              "no browser is installed (Debian package chromium)";
  // The user's warm office pool converts in a fraction of a suite's start, a document with a page
  // format of its own (the pool does not typeset for the sheet); else a suite is started for this
  // document alone.
  if (quillet_protocol::OfficeTypeHasOwnPageFormat(*type)) {
    if (auto pooled =
            ConvertWithOfficePool(*type, path, OFFICE_CONVERSION_LIMIT, StopSignalPending))
      conversion_.emplace(std::move(*pooled));
  }
  if (!conversion_) {
    conversion_.emplace(ConvertToPdf(program, *type, path, OFFICE_CONVERSION_LIMIT, runGroup, &page,
                                     StopSignalPending));
  }
  if (conversion_->pdfPath.empty()) {
    error = what + conversion_->error;
    return false;
  }
  path_ = conversion_->pdfPath;
  format_ = "application/pdf";
  return true;
}

}  // namespace quillet_printer
