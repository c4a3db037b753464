/*
 * Maps a file extension or MIME type to a row of one constant table and derives from that row what
 * a conversion needs, from the check of the file's first bytes to the finished argument list. The
 * row's textual flag selects the content check; its import filter goes into the command and also
 * marks the types that have no page format of their own. For HTML text, a separate function
 * returns a copy with a base address and a page rule inserted. Nothing here starts a program,
 * opens a file or keeps state between calls.
 */
#include "protocol/office_suite.h"

#include <array>
#include <cstdio>

#include "common/ascii.h"

namespace quillet_protocol {
namespace {

using quillet_common::AsciiLowered;
using quillet_common::PageFormat;

using Component = OfficeComponent;

// Serves two purposes: it is passed to the suite, and OfficeTypeHasOwnPageFormat compares against
// it, so giving a row this filter also declares that its documents have no page format.
constexpr std::string_view kHtmlFilter = "HTML (StarWriter)";

// Lookups return the first matching row, so order matters where a key repeats: the extension rtf
// gives application/rtf, text/html gives html, and application/vnd.ms-powerpoint gives ppt. Keys
// must be in lower case, because only the text being looked up is lowered. The array size must
// equal the number of rows; a larger one would add blank rows, which an empty extension would
// match.
constexpr std::array<OfficeDocumentType, 25> kTypes = {{
    {"odt", "application/vnd.oasis.opendocument.text", Component::Writer, false, {}},
    {"ott", "application/vnd.oasis.opendocument.text-template", Component::Writer, false, {}},
    {"fodt", "application/vnd.oasis.opendocument.text-flat-xml", Component::Writer, true, {}},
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
    {"ots", "application/vnd.oasis.opendocument.spreadsheet-template", Component::Calc, false, {}},
    {"fods", "application/vnd.oasis.opendocument.spreadsheet-flat-xml", Component::Calc, true, {}},
    {"xls", "application/vnd.ms-excel", Component::Calc, false, {}},
    {"xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     Component::Calc,
     false,
     {}},
    {"odp", "application/vnd.oasis.opendocument.presentation", Component::Impress, false, {}},
    {"otp",
     "application/vnd.oasis.opendocument.presentation-template",
     Component::Impress,
     false,
     {}},
    {"fodp",
     "application/vnd.oasis.opendocument.presentation-flat-xml",
     Component::Impress,
     true,
     {}},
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
    {"odg", "application/vnd.oasis.opendocument.graphics", Component::Draw, false, {}},
    {"otg", "application/vnd.oasis.opendocument.graphics-template", Component::Draw, false, {}},
    {"fodg", "application/vnd.oasis.opendocument.graphics-flat-xml", Component::Draw, true, {}},
}};

// Where the tag `name` ("<head") begins in `lowered` at or after `from` (a whole tag name, not
// the start of a longer one such as "<header"); npos when it is not there.
std::size_t FindTag(const std::string& lowered, std::string_view name, std::size_t from = 0) {
  // In "<header><head>" the hit at 0 is followed by 'e', so the search resumes one byte later and
  // returns 8.
  for (std::size_t at = lowered.find(name, from); at != std::string::npos;
       at = lowered.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    // A name that ends exactly at the end of the text counts as a whole name; testing this first
    // keeps the index below in range.
    if (after == lowered.size() ||
        std::string_view("> \t\r\n/").find(lowered[after]) != std::string_view::npos)
      return at;
  }
  return std::string::npos;
}

// Just after the '>' that ends the tag beginning at `at`; npos when it does not end.
std::size_t AfterTag(const std::string& lowered, std::size_t at) {
  // Lets npos pass through, so the result of FindTag can be handed in directly and the caller has
  // just one value to test.
  const std::size_t end = at == std::string::npos ? at : lowered.find('>', at);
  return end == std::string::npos ? end : end + 1;
}

// A length in points as CSS writes it.
std::string Points(double value) {
  char text[32];
  // Rounds to three decimals: 595.2756 becomes "595.276pt".
  std::snprintf(text, sizeof text, "%.3fpt", value);
  return text;
}

}  // namespace

bool OfficeContentFits(const OfficeDocumentType& type, std::string_view head) {
  const bool rtf = head.starts_with("{\\rtf");
  // An empty head fits no binary type, since each accepted signature needs bytes, but it fits
  // every textual one, as it holds no NUL.
  if (!type.textual) {
    return rtf || head.starts_with(std::string_view("PK\x03\x04", 4)) ||
           head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  }
  // UTF-16 stores ASCII letters with a zero byte each, so its mark has to be accepted before the
  // NUL test, which would refuse such text.
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))
    return true;
  return head.substr(0, OFFICE_HEAD_BYTES).find('\0') == std::string_view::npos;
}

// The pointer leads into the constant table: it stays valid for the whole run, and the caller must
// not free it.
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

bool OfficeTypeHasOwnPageFormat(const OfficeDocumentType& type) {
  return type.importFilter != kHtmlFilter;
}

std::string OfficePdfExportFilter(Component component) {
  const char* filter = component == Component::Calc      ? "calc_pdf_Export"
                       : component == Component::Impress ? "impress_pdf_Export"
                                                         : "writer_pdf_Export";
  // Format, filter name and JSON options are joined by colons into a single argument; the quotes
  // are part of the JSON, not shell quoting.
  return std::string("pdf:") + filter +
         ":{\"ExportBookmarks\":{\"type\":\"boolean\",\"value\":\"true\"},"
         "\"ExportBookmarksToPDFDestination\":{\"type\":\"boolean\",\"value\":\"true\"},"
         "\"ConvertOOoTargetToPDFTarget\":{\"type\":\"boolean\",\"value\":\"true\"},"
         "\"ExportLinksRelativeFsys\":{\"type\":\"boolean\",\"value\":\"false\"}}";
}

// Finds both insertion places in the lowered copy but cuts the original text at them, so lowering
// must keep every byte at its position. For "<head><title>x</title></head>" the base goes in at 6
// and the rule at 22, just before "</head".
std::string HtmlWithPageRule(std::string_view html, const PageFormat& page,
                             std::string_view baseUrl) {
  if (html.starts_with("\xFF\xFE") || html.starts_with("\xFE\xFF"))
    return {};
  const std::string lowered = AsciiLowered(html);
  const std::string base = "<base href=\"" + std::string(baseUrl) + "\">";
  // The margins follow the order of the CSS shorthand: top, right, bottom, left.
  const std::string rule = "<style>@page { size: " + Points(page.width) + " " +
                           Points(page.height) + "; margin: " + Points(page.top) + " " +
                           Points(page.right) + " " + Points(page.bottom) + " " +
                           Points(page.left) + " }</style>";
  // The base before anything that has an address, the rule after the document's own styles.
  const std::size_t start = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t basePlace = AfterTag(lowered, FindTag(lowered, "<head"));
  if (basePlace == std::string::npos)
    basePlace = AfterTag(lowered, FindTag(lowered, "<html"));
  // With neither tag present the base goes to the front of the text, though behind a UTF-8
  // byte-order mark, which must remain the first three bytes.
  if (basePlace == std::string::npos)
    basePlace = start;
  // Searching from basePlace keeps rulePlace at or after it; otherwise the unsigned length
  // rulePlace - basePlace, used for the middle piece, could wrap around.
  std::size_t rulePlace = FindTag(lowered, "</head", basePlace);
  if (rulePlace == std::string::npos)
    rulePlace = FindTag(lowered, "<body", basePlace);
  // A fragment without these tags gets the base and the rule side by side.
  if (rulePlace == std::string::npos)
    rulePlace = basePlace;
  std::string copy(html.substr(0, basePlace));
  copy += base;
  copy += html.substr(basePlace, rulePlace - basePlace);
  copy += rule;
  copy += html.substr(rulePlace);
  return copy;
}

std::string_view OfficePackage(Component component) {
  switch (component) {
    case Component::Writer:
      return "libreoffice-writer-nogui";
    case Component::Calc:
      return "libreoffice-calc-nogui";
    case Component::Impress:
      return "libreoffice-impress-nogui";
    case Component::Draw:
      return "libreoffice-draw-nogui";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new component lacks a case.
  return {};
}

std::string_view OfficeComponentLibrary(Component component) {
  switch (component) {
    case Component::Writer:
      return "libswlo.so";
    case Component::Calc:
      return "libsclo.so";
    case Component::Impress:
    case Component::Draw:  // one library draws both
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
  // Without a given profile, the run's profile lies inside workFolder, so it shares that folder's
  // lifetime.
  const std::string profile = profileFolder.empty() ? workFolder + "/profile" : profileFolder;
  // Each element is one argument of the program, so spaces in paths need no quoting as long as the
  // list is not joined into a shell line.
  std::vector<std::string> argv = {program, OfficeProfileOption(profile), "--headless",
                                   "--norestore", "--nolockcheck"};
  if (!type.importFilter.empty())
    argv.push_back("--infilter=" + std::string(type.importFilter));
  // The document as a URL: the suite takes no option for it, and reads no ':' in it as a scheme.
  for (std::string word : {std::string("--convert-to"), OfficePdfExportFilter(type.component),
                           std::string("--outdir"), workFolder + "/pdf", FileUrl(absoluteInput)})
    argv.push_back(std::move(word));
  return argv;
}

}  // namespace quillet_protocol
