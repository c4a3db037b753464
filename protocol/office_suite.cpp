#include "protocol/office_suite.h"

#include <array>

#include "common/ascii.h"

namespace quillet_protocol {
namespace {

using quillet_common::AsciiLowered;

using Component = OfficeComponent;

constexpr std::string_view kHtmlFilter = "HTML (StarWriter)";

constexpr std::array<OfficeDocumentType, 16> kTypes = {{
    {"odt", "application/vnd.oasis.opendocument.text", Component::Writer, false, {}},
    {"doc", "application/msword", Component::Writer, false, {}},
    {"docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     Component::Writer,
     false,
     {}},
    {"rtf", "application/rtf", Component::Writer, true, {}},
    {"rtf", "text/rtf", Component::Writer, true, {}},
    {"html", "text/html", Component::Writer, true, kHtmlFilter},
    {"htm", "text/html", Component::Writer, true, kHtmlFilter},
    {"xhtml", "application/xhtml+xml", Component::Writer, true, kHtmlFilter},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", Component::Calc, false, {}},
    {"xls", "application/vnd.ms-excel", Component::Calc, false, {}},
    {"xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     Component::Calc,
     false,
     {}},
    {"odp", "application/vnd.oasis.opendocument.presentation", Component::Impress, false, {}},
    {"ppt", "application/vnd.ms-powerpoint", Component::Impress, false, {}},
    {"pps", "application/vnd.ms-powerpoint", Component::Impress, false, {}},
    {"pptx",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     Component::Impress,
     false,
     {}},
    {"ppsx",
     "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
     Component::Impress,
     false,
     {}},
}};

}  // namespace

bool OfficeContentFits(const OfficeDocumentType& type, std::string_view head) {
  const bool rtf = head.starts_with("{\\rtf");
  if (!type.textual) {
    return rtf || head.starts_with(std::string_view("PK\x03\x04", 4)) ||
           head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  }
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))
    return true;
  return head.substr(0, OFFICE_HEAD_BYTES).find('\0') == std::string_view::npos;
}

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

std::string_view OfficeComponentLibrary(Component component) {
  switch (component) {
    case Component::Writer:
      return "libswlo.so";
    case Component::Calc:
      return "libsclo.so";
    case Component::Impress:
      return "libsdlo.so";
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

std::string OfficeProfileOption(const std::string& folder) {
  return "-env:UserInstallation=" + FileUrl(folder);
}

std::vector<std::string> OfficeConvertCommand(const std::string& program,
                                              const OfficeDocumentType& type,
                                              const std::string& workFolder,
                                              const std::string& absoluteInput,
                                              const std::string& profileFolder) {
  const std::string profile = profileFolder.empty() ? workFolder + "/profile" : profileFolder;
  std::vector<std::string> argv = {program, OfficeProfileOption(profile), "--headless",
                                   "--norestore", "--nolockcheck"};
  if (!type.importFilter.empty())
    argv.push_back("--infilter=" + std::string(type.importFilter));
  // The document as a URL: the suite takes no option for it, and reads no ':' in it as a scheme.
  for (std::string word : {std::string("--convert-to"), std::string("pdf"), std::string("--outdir"),
                           workFolder + "/pdf", FileUrl(absoluteInput)})
    argv.push_back(std::move(word));
  return argv;
}

}  // namespace quillet_protocol
