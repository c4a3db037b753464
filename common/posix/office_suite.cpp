#include "common/posix/office_suite.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/ascii.h"
#include "common/errno_reason.h"
#include "common/posix/child_process.h"
#include "common/posix/file_io.h"
#include "common/posix/kept_office_profile.h"
#include "common/posix/program_search.h"
#include "common/posix/unique_fd.h"

namespace quillet_common::posix {
namespace {

using Component = OfficeComponent;
using quillet_common::PageFormat;

constexpr std::string_view kHtmlFilter = "HTML (StarWriter)";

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

// The library in the suite's program folder that the component brings.
const char* ComponentLibrary(Component component) {
  switch (component) {
    case Component::Writer:
      return "libswlo.so";
    case Component::Calc:
      return "libsclo.so";
    case Component::Impress:
    case Component::Draw:  // one library draws both
      return "libsdlo.so";
  }
  return "";
}

// Whether the installation that `program` (a link into it, usually) belongs to has the component.
bool HasComponent(const std::string& program, Component component) {
  std::error_code ec;
  // Links are followed first because the library lies beside the real program: if /usr/bin/soffice
  // links to /opt/suite/program/soffice, the folder searched is /opt/suite/program, not /usr/bin.
  const std::filesystem::path real = std::filesystem::canonical(program, ec);
  return !ec &&
         std::filesystem::is_regular_file(real.parent_path() / ComponentLibrary(component), ec);
}

// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::string TemporaryFolder() {
  // A relative $TMPDIR is passed over because the folder made here ends up in a file: URL, which
  // needs an absolute path.
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

// The only PDF in the folder; "" when there is none or more than one.
std::string PdfIn(const std::string& folder) {
  // The PDF is found by looking rather than by predicting its name. A folder that was never made
  // sets `ec` and yields no entries, so it gives "" as well.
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
  // Trailing line ends go first, or text such as "a\nb\n" would give an empty last line instead of
  // "b".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  const std::size_t newline = text.find_last_of('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Where the tag `name` ("<head") begins in `lowered` at or after `from` (a whole tag name, not
// the start of a longer one such as "<header"); npos when it is not there.
std::size_t FindTag(const std::string& lowered, std::string_view name, std::size_t from = 0) {
  for (std::size_t at = lowered.find(name, from); at != std::string::npos;
       at = lowered.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (after == lowered.size() ||
        std::string_view("> \t\r\n/").find(lowered[after]) != std::string_view::npos)
      return at;
  }
  return std::string::npos;
}

// Just after the '>' that ends the tag beginning at `at`; npos when it does not end.
std::size_t AfterTag(const std::string& lowered, std::size_t at) {
  const std::size_t end = at == std::string::npos ? at : lowered.find('>', at);
  return end == std::string::npos ? end : end + 1;
}

// A length in points as CSS writes it.
std::string Points(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fpt", value);
  return text;
}

// Writes the suite's copy of an HTML document, typeset for `page`, into the folder "input" of
// `workFolder`, under the document's own name (the PDF's title when it has none); "" when no
// copy can be made, and the document is then read as it is.
std::string HtmlCopyForPage(const std::string& inputPath, const std::string& workFolder,
                            const PageFormat& page) {
  std::string html;
  if (!ReadRegularFile(inputPath, html))
    return {};
  std::error_code ec;
  const std::filesystem::path input = std::filesystem::absolute(inputPath, ec).lexically_normal();
  const std::string copy =
      HtmlWithPageRule(html, page, FileUrl(input.parent_path().string() + "/"));
  const std::string folder = workFolder + "/input";
  if (copy.empty() || ::mkdir(folder.c_str(), 0700) != 0)
    return {};
  const std::string path = folder + "/" + input.filename().string();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return fd && WriteAll(fd.get(), copy) ? path : std::string();
}

}  // namespace

bool OfficeContentFits(const OfficeDocumentType& type, std::string_view head) {
  const bool rtf = head.starts_with("{\\rtf");
  if (!type.textual) {
    return rtf || head.starts_with(std::string_view("PK\x03\x04", 4)) ||
           head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  }
  // This test must come before the search for NUL: UTF-16 stores plain Latin letters with a zero
  // byte each, so such text would be refused below.
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))
    return true;
  return head.substr(0, OFFICE_HEAD_BYTES).find('\0') == std::string_view::npos;
}

bool OfficeFileFits(const OfficeDocumentType& type, const std::string& path) {
  std::string head(OFFICE_HEAD_BYTES, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to what was really read, since the NUL bytes that filled the buffer would make a short
  // text file look binary.
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  // A file shorter than the buffer sets eof along with the fail bit and is still judged; one that
  // could not be opened sets fail alone and is refused.
  return in.good() || in.eof() ? OfficeContentFits(type, head) : false;
}

const OfficeDocumentType* OfficeTypeByExtension(std::string_view extension) {
  const std::string wanted = AsciiLowered(extension);
  for (const OfficeDocumentType& type : kTypes) {
    if (type.extension == wanted)
      return &type;
  }
  return nullptr;
}

// The MIME type must come bare: with a parameter such as "; charset=utf-8" it matches no row.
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
  return std::string("pdf:") + filter +
         ":{\"ExportBookmarks\":{\"type\":\"boolean\",\"value\":\"true\"},"
         "\"ExportBookmarksToPDFDestination\":{\"type\":\"boolean\",\"value\":\"true\"},"
         "\"ConvertOOoTargetToPDFTarget\":{\"type\":\"boolean\",\"value\":\"true\"},"
         "\"ExportLinksRelativeFsys\":{\"type\":\"boolean\",\"value\":\"false\"}}";
}

std::string HtmlWithPageRule(std::string_view html, const PageFormat& page,
                             std::string_view baseUrl) {
  if (html.starts_with("\xFF\xFE") || html.starts_with("\xFE\xFF"))
    return {};
  const std::string lowered = AsciiLowered(html);
  const std::string base = "<base href=\"" + std::string(baseUrl) + "\">";
  const std::string rule = "<style>@page { size: " + Points(page.width) + " " +
                           Points(page.height) + "; margin: " + Points(page.top) + " " +
                           Points(page.right) + " " + Points(page.bottom) + " " +
                           Points(page.left) + " }</style>";
  // The base before anything that has an address, the rule after the document's own styles.
  const std::size_t start = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t basePlace = AfterTag(lowered, FindTag(lowered, "<head"));
  if (basePlace == std::string::npos)
    basePlace = AfterTag(lowered, FindTag(lowered, "<html"));
  if (basePlace == std::string::npos)
    basePlace = start;
  std::size_t rulePlace = FindTag(lowered, "</head", basePlace);
  if (rulePlace == std::string::npos)
    rulePlace = FindTag(lowered, "<body", basePlace);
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
  return {};
}

std::string FindOfficeProgram(Component component) {
  for (const char* name : {"soffice", "libreoffice"}) {
    const std::string program = ResolveProgram(name);
    // The component is checked for each name, so a soffice without it does not keep libreoffice
    // from being tried.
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

PrivateFolder::~PrivateFolder() {
  if (!path_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string may still hold its text, and the other object's destructor would then
  // delete the folder that this one now owns.
  other.path_.clear();
}

bool PrivateFolder::Create() {
  std::string pattern = TemporaryFolder() + "/quillet-office-XXXXXX";
  // mkdtemp writes the name it chose over the X's in `pattern`. path_ is set only after success,
  // so a failed Create leaves the destructor nothing to remove.
  if (::mkdtemp(pattern.data()) == nullptr)  // mkdtemp makes it 0700
    return false;
  path_ = pattern;
  return true;
}

std::string OfficeProfileOption(const std::string& folder) {
  return "-env:UserInstallation=" + FileUrl(folder);
}

std::vector<std::string> OfficeConvertCommand(const std::string& program,
                                              const OfficeDocumentType& type,
                                              const std::string& workFolder,
                                              const std::string& inputPath,
                                              const std::string& profileFolder) {
  const std::string profile = profileFolder.empty() ? workFolder + "/profile" : profileFolder;
  std::vector<std::string> argv = {program, OfficeProfileOption(profile), "--headless",
                                   "--norestore", "--nolockcheck"};
  if (!type.importFilter.empty())
    argv.push_back("--infilter=" + std::string(type.importFilter));
  std::error_code ec;
  const std::filesystem::path input = std::filesystem::absolute(inputPath, ec).lexically_normal();
  // The document as a URL: the suite takes no option for it, and reads no ':' in it as a scheme.
  for (std::string word : {std::string("--convert-to"), OfficePdfExportFilter(type.component),
                           std::string("--outdir"), workFolder + "/pdf", FileUrl(input.string())})
    argv.push_back(std::move(word));
  return argv;
}

namespace {

// Runs the suite on the document with the profile (the work folder's own when "").
RunResult RunSuite(const std::string& program, const OfficeDocumentType& type,
                   const std::string& workFolder, const std::string& inputPath,
                   const std::string& profile, std::chrono::milliseconds limit, pid_t group,
                   const std::function<bool()>& stopRequested) {
  SpawnRequest request;
  request.argv = OfficeConvertCommand(program, type, workFolder, inputPath, profile);
  request.error = ChildStream::Pipe;
  request.output = ChildStream::Pipe;
  // The caller's group, which ends with the caller's run; else its own process group: the suite's
  // launcher starts the suite's real program as a child, which a time limit must end too.
  request.group = group > 0 ? ChildGroup::Join : ChildGroup::Own;
  request.joinGroup = group;
  return RunToEnd(request, limit, stopRequested);
}

}  // namespace

OfficeConversion ConvertToPdf(const std::string& program, const OfficeDocumentType& type,
                              const std::string& inputPath, std::chrono::milliseconds limit,
                              pid_t group, const PageFormat* page,
                              const std::function<bool()>& stopRequested) {
  OfficeConversion result;
  if (!result.folder.Create()) {
    result.error = SystemError("cannot make a private folder for the conversion");
    return result;
  }
  const std::string& work = result.folder.path();
  std::string document = inputPath;
  if (page != nullptr && !OfficeTypeHasOwnPageFormat(type)) {
    if (std::string copy = HtmlCopyForPage(inputPath, work, *page); !copy.empty())
      document = std::move(copy);
  }
  KeptOfficeProfile kept = KeptOfficeProfile::Take();
  const auto started = std::chrono::steady_clock::now();
  RunResult run = RunSuite(program, type, work, document, kept.path(), limit, group, stopRequested);
  if (!kept.path().empty() && run.startError == 0 && PdfIn(work + "/pdf").empty()) {
    // The kept profile may be what failed (a suite ended while writing it leaves it broken): it
    // is made afresh next time, and this document gets one more run, with a new profile of its
    // own, in the time left.
    kept.Discard();
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started);
    if (!run.timedOut && !run.stopped && left > std::chrono::milliseconds(0))
      run = RunSuite(program, type, work, document, "", left, group, stopRequested);
  }
  if (run.startError != 0) {
    result.error = SystemError("cannot start " + program, run.startError);
    return result;
  }
  if (run.stopped) {
    result.error = program + " was ended: the conversion is being stopped";
    return result;
  }
  if (run.timedOut) {
    result.error = program + " did not finish within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                   " seconds";
    return result;
  }
  result.pdfPath = PdfIn(result.folder.path() + "/pdf");
  if (result.pdfPath.empty()) {
    const std::string said = LastLine(run.error.empty() ? run.output : run.error);
    result.error =
        program + " made no PDF of it" + (said.empty() ? "" : " (it said: " + said + ")");
  }
  return result;
}

}  // namespace quillet_common::posix
