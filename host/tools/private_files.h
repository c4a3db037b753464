// PrivateFiles: a folder of the run's own (mode 0700) for what passes through standard input and
// output: the document read from stdin, and the PDF the module writes before it is copied to
// stdout. Removed with its contents when the object goes away.
#pragma once

#include <cstddef>
#include <string>

namespace quillet_host::convert {

class PrivateFiles {
 public:
  PrivateFiles() = default;
  ~PrivateFiles();
  PrivateFiles(const PrivateFiles&) = delete;
  PrivateFiles& operator=(const PrivateFiles&) = delete;

  // Copies standard input into a file of the folder (mode 0600), named with the extension its
  // content shows (an office document's own, .odt, .docx, ...; .pdf, .ps, .png, .jpg, ...; .txt
  // otherwise), so that the printer knows its type; the file's path, or "" with `error` set.
  std::string SpoolStandardInput(std::string& error);

  // Writes `content` into the file `name` of the folder (mode 0600); its path, or "" with
  // `error` set.
  std::string Write(const std::string& name, const std::string& content, std::string& error);

  // A path in the folder for the module to write the PDF into; "" with `error` set.
  std::string OutputPath(std::string& error);

  // A path in the folder for the PDF of the document `index` of a merge; "" with `error` set.
  std::string PartPath(std::size_t index, std::string& error);

 private:
  bool MakeFolder(std::string& error);

  std::string folder_;
};

// Copies the file to standard output; false with `error` set when it cannot.
bool CopyToStandardOutput(const std::string& path, std::string& error);

}  // namespace quillet_host::convert
