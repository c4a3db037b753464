// StepFolder: a private folder (mode 0700) beside a PDF for the files the steps after the print
// write, so that the PDF itself is replaced only by a whole result, by a rename on its own file
// system. Removed with its contents when the object goes away.
#pragma once

#include <string>

namespace quillet_host::detail {

class StepFolder {
 public:
  StepFolder() = default;
  ~StepFolder();
  StepFolder(const StepFolder&) = delete;
  StepFolder& operator=(const StepFolder&) = delete;

  // Makes ".NAME.steps.XXXXXX" in the folder of `pdf`; false with `error` set.
  bool Make(const std::string& pdf, std::string& error);

  // The path of a file `name` in the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Renames `file` (of this folder) over `pdf`, keeping the permission bits `pdf` has.
  bool ReplaceWith(const std::string& file, const std::string& pdf, std::string& error) const;

 private:
  std::string path_;
};

}  // namespace quillet_host::detail
