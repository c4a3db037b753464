// The office suite, run headless: which document types it prints and converts, where it is, and
// a private profile folder for each run.
//
// Every run gets a profile folder of its own (-env:UserInstallation), made mode 0700 in the
// temporary folder and removed afterwards: runs at the same time never meet in one profile (the
// suite hands a second start over to the first one that uses the same profile), and nobody's own
// profile is read or changed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillet_common::posix {

// The part of the suite that opens a kind of document; each comes in a package of its own.
enum class OfficeComponent { Writer, Calc, Impress };

// A document type that the suite opens.
struct OfficeDocumentType {
  std::string_view extension;  // lower case, no dot
  std::string_view mimeType;
  OfficeComponent component;
};

// The type of files with the extension (no dot; any case); null when the suite is not for them.
const OfficeDocumentType* OfficeTypeByExtension(std::string_view extension);
// The type with the MIME type (any case); null when the suite is not for it.
const OfficeDocumentType* OfficeTypeByMimeType(std::string_view mimeType);

// The Debian package that provides the component, headless ("libreoffice-writer-nogui").
std::string_view OfficePackage(OfficeComponent component);

// The suite's program (soffice, else libreoffice) on $PATH when its installation holds the
// component; "" when there is none.
std::string FindOfficeProgram(OfficeComponent component);

// The file: URL of an absolute path, with every byte outside the unreserved set and '/'
// percent-encoded.
std::string FileUrl(std::string_view absolutePath);

// A private profile folder, removed with the object (unless Release()d).
class OfficeProfile {
 public:
  OfficeProfile() = default;
  ~OfficeProfile();
  OfficeProfile(OfficeProfile&& other) noexcept;
  OfficeProfile& operator=(OfficeProfile&&) = delete;
  OfficeProfile(const OfficeProfile&) = delete;
  OfficeProfile& operator=(const OfficeProfile&) = delete;

  // Makes the folder ($TMPDIR, else /tmp); false (errno tells) when it cannot be made.
  bool Create();
  const std::string& path() const { return path_; }
  // The suite's option that points it at this profile.
  std::string Option() const;
  // Hands the removal over to someone else (a command that removes it when it ends).
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// What one conversion to PDF gave.
struct OfficeConversion {
  bool converted = false;
  std::string pdfPath;  // the PDF, in the folder given
  std::string error;    // why there is none
};

// Converts the document at `inputPath` to a PDF in `outputFolder` (an existing private folder,
// empty) with the suite's `program` and a private profile, killing the suite (with whatever it
// started) when `limit` is up.
OfficeConversion ConvertToPdf(const std::string& program, const std::string& inputPath,
                              const std::string& outputFolder, std::chrono::milliseconds limit);

}  // namespace quillet_common::posix
