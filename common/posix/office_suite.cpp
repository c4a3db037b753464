#include "common/posix/office_suite.h"

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "common/ascii.h"
#include "common/errno_reason.h"
#include "common/posix/child_process.h"
#include "common/posix/program_search.h"

namespace quillet_common::posix {
namespace {

using Component = OfficeComponent;

constexpr std::array<OfficeDocumentType, 16> kTypes = {{
    {"odt", "application/vnd.oasis.opendocument.text", Component::Writer},
    {"doc", "application/msword", Component::Writer},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     Component::Writer},
    {"rtf", "application/rtf", Component::Writer},
    {"rtf", "text/rtf", Component::Writer},
    {"html", "text/html", Component::Writer},
    {"htm", "text/html", Component::Writer},
    {"xhtml", "application/xhtml+xml", Component::Writer},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", Component::Calc},
    {"xls", "application/vnd.ms-excel", Component::Calc},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Component::Calc},
    {"odp", "application/vnd.oasis.opendocument.presentation", Component::Impress},
    {"ppt", "application/vnd.ms-powerpoint", Component::Impress},
    {"pps", "application/vnd.ms-powerpoint", Component::Impress},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     Component::Impress},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
     Component::Impress},
}};

// The library in the suite's program folder that the component brings.
const char* ComponentLibrary(Component component) {
  switch (component) {
    case Component::Writer:
      return "libswlo.so";
    case Component::Calc:
      return "libsclo.so";
    case Component::Impress:
      return "libsdlo.so";
  }
  return "";
}

// Whether the installation that `program` (a link into it, usually) belongs to has the component.
bool HasComponent(const std::string& program, Component component) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(program, ec);
  return !ec &&
         std::filesystem::is_regular_file(real.parent_path() / ComponentLibrary(component), ec);
}

// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

// The only PDF in the folder; "" when there is none or more than one.
std::string PdfIn(const std::string& folder) {
  std::string found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".pdf" || !entry.is_regular_file(ec))
      continue;
    if (!found.empty())
      return {};
    found = entry.path();
  }
  return found;
}

// The last line the suite wrote on its error stream, for a message.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  const std::size_t newline = text.find_last_of('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

const OfficeDocumentType* OfficeTypeByExtension(std::string_view extension) {
  const std::string wanted = AsciiLowered(extension);
  for (const OfficeDocumentType& type : kTypes) {
    if (type.extension == wanted)
      return &type;
  }
  return nullptr;
}

const OfficeDocumentType* OfficeTypeByMimeType(std::string_view mimeType) {
  const std::string wanted = AsciiLowered(mimeType);
  for (const OfficeDocumentType& type : kTypes) {
    if (type.mimeType == wanted)
      return &type;
  }
  return nullptr;
}

std::string_view OfficePackage(Component component) {
  switch (component) {
    case Component::Writer:
      return "libreoffice-writer-nogui";
    case Component::Calc:
      return "libreoffice-calc-nogui";
    case Component::Impress:
      return "libreoffice-impress-nogui";
  }
  return {};
}

std::string FindOfficeProgram(Component component) {
  for (const char* name : {"soffice", "libreoffice"}) {
    const std::string program = ResolveProgram(name);
    if (!program.empty() && HasComponent(program, component))
      return program;
  }
  return {};
}

std::string FileUrl(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : absolutePath) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xF];
    }
  }
  return url;
}

OfficeProfile::~OfficeProfile() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

OfficeProfile::OfficeProfile(OfficeProfile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

bool OfficeProfile::Create() {
  std::string pattern = TemporaryFolder() + "/quillet-office-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)  // mkdtemp makes it 0700
    return false;
  path_ = pattern;
  return true;
}

std::string OfficeProfile::Option() const {
  return "-env:UserInstallation=" + FileUrl(path_);
}

OfficeConversion ConvertToPdf(const std::string& program, const std::string& inputPath,
                              const std::string& outputFolder, std::chrono::milliseconds limit) {
  OfficeConversion result;
  OfficeProfile profile;
  if (!profile.Create()) {
    result.error = SystemError("cannot make a private office profile folder");
    return result;
  }
  std::error_code ec;
  const std::filesystem::path input = std::filesystem::absolute(inputPath, ec);
  SpawnRequest request;
  // The document as a URL: the suite takes no option for it, and reads no ':' in it as a scheme.
  request.argv = {program,         profile.Option(),       "--headless", "--norestore",
                  "--nolockcheck", "--convert-to",         "pdf",        "--outdir",
                  outputFolder,    FileUrl(input.string())};
  request.error = ChildStream::Pipe;
  request.output = ChildStream::Pipe;
  // Its own process group: the suite's launcher starts the suite's real program as a child,
  // which a time limit must end too.
  request.group = ChildGroup::Own;
  const RunResult run = RunToEnd(request, limit);
  if (run.startError != 0) {
    result.error = SystemError("cannot start " + program, run.startError);
    return result;
  }
  result.pdfPath = PdfIn(outputFolder);
  if (run.timedOut) {
    result.error = program + " did not finish within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                   " seconds";
  } else if (result.pdfPath.empty()) {
    const std::string said = LastLine(run.error.empty() ? run.output : run.error);
    result.error =
        program + " made no PDF of it" + (said.empty() ? "" : " (it said: " + said + ")");
  } else {
    result.converted = true;
  }
  return result;
}

}  // namespace quillet_common::posix
