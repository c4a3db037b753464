#include "office_conversion.h"

#include <cstdlib>

#include "common/posix/file_io.h"
#include "common/posix/program_search.h"
#include "protocol/office_suite.h"
#include "protocol/run_group.h"

namespace quillet_printer {
namespace {

using quillet_common::posix::FindProgramBeside;
using quillet_common::posix::ReadRegularFileHead;
using quillet_protocol::OFFICE_HEAD_BYTES;
using quillet_protocol::OFFICE_PROGRAMS;
using quillet_protocol::OfficeComponentLibrary;
using quillet_protocol::OfficeContentFits;
using quillet_protocol::OfficeDocumentType;
using quillet_protocol::OfficePackage;
using quillet_protocol::OfficeTypeByExtension;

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
  const OfficeDocumentType* type = OfficeTypeByExtension(ExtensionOf(path));
  if (type == nullptr) {
    path_ = path;
    return true;
  }
  const std::string what =
      "cannot print '" + path + "', a document of type " + std::string(type->mimeType) + ": ";
  std::string head;
  if (!ReadRegularFileHead(path, OFFICE_HEAD_BYTES, head) || !OfficeContentFits(*type, head)) {
    error = what + "its content is not one";
    return false;
  }
  const std::string program =
      FindProgramBeside(OFFICE_PROGRAMS, OfficeComponentLibrary(type->component));
  if (program.empty()) {
    const std::string package(OfficePackage(type->component));
    error = what + "LibreOffice converts it, and it is not installed with the part it needs " +
            "(Debian package " + package + ")";
    return false;
  }
  // In the module's run group, so that the end of the run ends the suite too.
  const pid_t runGroup = quillet_protocol::RunGroupFromText(
      std::getenv(std::string(quillet_protocol::RUN_GROUP_VARIABLE).c_str()));
  conversion_.emplace(ConvertToPdf(program, *type, path, OFFICE_CONVERSION_LIMIT, runGroup));
  if (conversion_->pdfPath.empty()) {
    error = what + conversion_->error;
    return false;
  }
  path_ = conversion_->pdfPath;
  return true;
}

}  // namespace quillet_printer
