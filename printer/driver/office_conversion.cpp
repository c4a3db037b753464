#include "office_conversion.h"

#include <cstdlib>

#include "common/posix/child_process.h"
#include "protocol/run_group.h"
#include "render/office_pool_client.h"

namespace quillet_printer {
namespace {

using quillet_common::posix::OfficeDocumentType;

// The extension of the path's file name, without its dot ("" when it has none).
std::string ExtensionOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return {};
  return path.substr(dot + 1);
}

}  // namespace

bool DocumentToPrint::Prepare(const std::string& path, std::string& error) {
  const OfficeDocumentType* type = quillet_common::posix::OfficeTypeByExtension(ExtensionOf(path));
  if (type == nullptr) {
    path_ = path;
    return true;
  }
  const std::string what =
      "cannot print '" + path + "', a document of type " + std::string(type->mimeType) + ": ";
  if (!quillet_common::posix::OfficeFileFits(*type, path)) {
    error = what + "its content is not one";
    return false;
  }
  const std::string program = quillet_common::posix::FindOfficeProgram(type->component);
  if (program.empty()) {
    const std::string package(quillet_common::posix::OfficePackage(type->component));
    error = what + "LibreOffice converts it, and it is not installed with the part it needs " +
            "(Debian package " + package + ")";
    return false;
  }
  // The user's warm office pool converts in a fraction of a suite's start; without one, a suite
  // is started for this document alone.
  if (auto pooled = ConvertWithOfficePool(*type, path, OFFICE_CONVERSION_LIMIT,
                                          quillet_common::posix::StopSignalPending)) {
    conversion_.emplace(std::move(*pooled));
  } else {
    // In the module's run group, so that the end of the run ends the suite too.
    const pid_t runGroup = quillet_protocol::RunGroupFromText(
        std::getenv(std::string(quillet_protocol::RUN_GROUP_VARIABLE).c_str()));
    conversion_.emplace(
        quillet_common::posix::ConvertToPdf(program, *type, path, OFFICE_CONVERSION_LIMIT, runGroup,
                                            quillet_common::posix::StopSignalPending));
  }
  if (conversion_->pdfPath.empty()) {
    error = what + conversion_->error;
    return false;
  }
  path_ = conversion_->pdfPath;
  return true;
}

}  // namespace quillet_printer
