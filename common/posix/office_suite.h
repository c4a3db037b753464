// The office suite, run headless: which document types it prints and converts, where it is, and
// the profile folder of each run.
//
// A run gets a profile folder (-env:UserInstallation) that no other run uses at the same time
// (the suite hands a second start over to the first one that uses the same profile), and
// nobody's own profile is read or changed: a conversion to PDF takes one of the profiles kept
// between runs (kept_office_profile.h) when one is free; otherwise, and for the suite that
// prints, the run makes a profile of its own, mode 0700 in the temporary folder, removed
// afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/page_format.h"

namespace quillet_common::posix {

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

// Whether `head`, the first bytes (up to HEAD_BYTES) of a file, can be a document of the type:
// a ZIP or compound file (or RTF, which word processors also save under their own extensions)
// for the binary types; text without NUL bytes (or UTF-16 with its byte-order mark) for HTML,
// RTF and flat XML. The suite opens anything it is given, as text if need be, so this keeps it
// from turning some other file into a PDF of garbage.
inline constexpr std::size_t OFFICE_HEAD_BYTES = 4096;
bool OfficeContentFits(const OfficeDocumentType& type, std::string_view head);
// The same for the file at `path` (false when it cannot be read).
bool OfficeFileFits(const OfficeDocumentType& type, const std::string& path);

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

// The suite's program (soffice, else libreoffice) on $PATH when its installation holds the
// component; "" when there is none.
std::string FindOfficeProgram(OfficeComponent component);

// The file: URL of an absolute path, with every byte outside the unreserved set and '/'
// percent-encoded.
std::string FileUrl(std::string_view absolutePath);

// A private temporary folder (mode 0700), removed with all it holds with the object, unless
// Release()d.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Makes the folder in $TMPDIR (else /tmp); false (errno tells) when it cannot be made.
  bool Create();
  const std::string& path() const { return path_; }
  // Hands the removal over to someone else (a command that removes it when it ends).
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The suite's option that makes `folder` its profile.
std::string OfficeProfileOption(const std::string& folder);

// The command that converts the document at `inputPath`, of the given type, to a PDF in the
// folder "pdf" of `workFolder` (a private folder), with the profile `profileFolder`, or when
// that is "" the profile "profile" beside the PDF's folder; the export keeps links and bookmarks
// (OfficePdfExportFilter).
std::vector<std::string> OfficeConvertCommand(const std::string& program,
                                              const OfficeDocumentType& type,
                                              const std::string& workFolder,
                                              const std::string& inputPath,
                                              const std::string& profileFolder = "");

// What one conversion to PDF gave.
struct OfficeConversion {
  PrivateFolder folder;  // the conversion's own folder, which holds the PDF
  std::string pdfPath;   // "" when there is none
  std::string error;     // why there is none
};

// Converts the document at `inputPath` to a PDF with the suite's `program` (OfficeConvertCommand),
// killing the suite (with whatever it started) when `limit` is up. The suite runs with a kept
// profile when one is free (kept_office_profile.h); a run with one that makes no PDF empties it
// and is run once more with a profile of its own, in what is left of `limit`. With a `group`
// (a ProcessGroupKeeper's) the suite joins it, and the time limit then ends the suite's launcher
// alone, the rest going with the group; with 0 it runs in a process group of its own. With a
// `page`, a document whose type has no page format of its own is typeset for it (the suite reads
// a copy of it in the conversion's folder with the page rule of HtmlWithPageRule); one that has
// its own keeps it. When `stopRequested` says yes the suite is ended as at the limit (see
// RunToEnd).
OfficeConversion ConvertToPdf(const std::string& program, const OfficeDocumentType& type,
                              const std::string& inputPath, std::chrono::milliseconds limit,
                              pid_t group = 0, const quillet_common::PageFormat* page = nullptr,
                              const std::function<bool()>& stopRequested = {});

}  // namespace quillet_common::posix
