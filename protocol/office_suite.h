// The office suite, run headless, as the module's shell and the printer's driver both run it:
// which document types it prints and converts, how its program and its parts are recognised,
// the command of one conversion, and where the profiles kept between runs live.
//
// A run gets a profile folder (-env:UserInstallation) that no other run uses at the same time
// (the suite hands a second start over to the first one that uses the same profile), and
// nobody's own profile is read or changed: a conversion to PDF takes one of the profiles kept
// between runs when one is free; otherwise, and for the suite that prints, the run makes a
// profile of its own, mode 0700 in the temporary folder, removed afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/page_format.h"

namespace quillet_protocol {

// The part of the suite that opens a kind of document; each comes in a package of its own.
enum class OfficeComponent { Writer, Calc, Impress, Draw };

// A document type that the suite opens.
struct OfficeDocumentType {
  std::string_view extension;  // lower case, no dot
  std::string_view mimeType;
  OfficeComponent component;
  bool textual;  // HTML, RTF and the flat XML documents: text, not a container
  // The suite's import filter ("" when it finds the right one itself): HTML opens as a Writer
  // document, since the web view's PDF export drops the first page's text.
  std::string_view importFilter;
};

// Whether `head`, the first bytes (up to OFFICE_HEAD_BYTES) of a file, can be a document of the
// type: a ZIP or compound file (or RTF, which word processors also save under their own
// extensions) for the binary types; text without NUL bytes (or UTF-16 with its byte-order mark)
// for HTML, RTF and flat XML. The suite opens anything it is given, as text if need be, so this
// keeps it from turning some other file into a PDF of garbage.
inline constexpr std::size_t OFFICE_HEAD_BYTES = 4096;
bool OfficeContentFits(const OfficeDocumentType& type, std::string_view head);

// The type of files with the extension (no dot; any case); null when the suite is not for them.
const OfficeDocumentType* OfficeTypeByExtension(std::string_view extension);
// The type with the MIME type (any case); null when the suite is not for it.
const OfficeDocumentType* OfficeTypeByMimeType(std::string_view mimeType);

// Whether documents of the type carry a page format (paper and margins) of their own, which the
// suite keeps: HTML has none, and is then typeset for the page it is given.
bool OfficeTypeHasOwnPageFormat(const OfficeDocumentType& type);

// The suite's PDF export filter for the component, with the options that keep the document's
// structure: headings become bookmarks (and named destinations), links stay links, a link to a
// local file keeps its absolute path (the PDF is made in a temporary folder, against which a
// relative one would point nowhere), and the document's own anchors become PDF destinations.
std::string OfficePdfExportFilter(OfficeComponent component);

// The HTML document `html` with `page` as its page rule (after the document's own, which it
// overrides) and `baseUrl` as the base of its relative addresses, so that a copy of it in another
// folder still finds its pictures and style sheets and still links where it did. "" when the
// text is not of an encoding the rule can be written into (UTF-16).
std::string HtmlWithPageRule(std::string_view html, const quillet_common::PageFormat& page,
                             std::string_view baseUrl);

// The Debian package that provides the component, headless ("libreoffice-writer-nogui").
std::string_view OfficePackage(OfficeComponent component);

// The names of the suite's program, in the order they are looked for on the search path.
inline constexpr std::array<std::string_view, 2> OFFICE_PROGRAMS = {"soffice", "libreoffice"};
// The library that an installation holding the component has beside the suite's real program.
std::string_view OfficeComponentLibrary(OfficeComponent component);

// The file: URL of an absolute path, with every byte outside the unreserved set and '/'
// percent-encoded.
std::string FileUrl(std::string_view absolutePath);

// The suite's option that makes `folder` its profile.
std::string OfficeProfileOption(const std::string& folder);

// The command that converts the document at `absoluteInput` (an absolute path without "."
// or ".." parts), of the given type, to a PDF in the
// folder "pdf" of `workFolder` (a private folder), with the profile `profileFolder`, or when
// that is "" the profile "profile" beside the PDF's folder; the export keeps links and bookmarks
// (OfficePdfExportFilter).
std::vector<std::string> OfficeConvertCommand(const std::string& program,
                                              const OfficeDocumentType& type,
                                              const std::string& workFolder,
                                              const std::string& absoluteInput,
                                              const std::string& profileFolder = "");

// The start of the name of a conversion's private folder in the temporary folder.
inline constexpr std::string_view OFFICE_FOLDER_PREFIX = "quillet-office-";

// The profiles kept between runs: <cache>/OFFICE_PROFILES_FOLDER/<n> for n = 1 to
// KEPT_OFFICE_PROFILES, each held by one run at a time through the lock file <n>.lock beside it.
// As many runs at once keep their profiles; a run beyond them makes a private one. A suite that
// starts with a profile it made before starts about a fifth sooner than one that must make its
// profile first.
inline constexpr std::string_view OFFICE_PROFILES_FOLDER = "quillet/office-profiles";
inline constexpr int KEPT_OFFICE_PROFILES = 4;

}  // namespace quillet_protocol
