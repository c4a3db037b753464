/*
 * Makes a uniquely named folder beside the PDF, moves a finished file over the PDF, and deletes
 * the folder when the object is destroyed.
 */
#include "step_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/errno_reason.h"

namespace quillet_host::detail {

StepFolder::~StepFolder() {
  if (path_.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool StepFolder::Make(const std::string& pdf, std::string& error) {
  const std::filesystem::path target(pdf);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::string pattern = (folder / ("." + target.filename().string() + ".steps.XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a 0
  // byte.
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    error = "cannot make a folder beside '" + pdf + "': " + quillet_common::ErrnoReason(errno);
    return false;
  }
  // Set only on success: an empty path tells the destructor there is nothing to remove.
  path_ = name.data();
  return true;
}

bool StepFolder::ReplaceWith(const std::string& file, const std::string& pdf,
                             std::string& error) const {
  struct stat existing {};
  // Done before the rename, so the PDF never stands under its name with other permission bits.
  // Without an existing PDF, the file keeps its own mode.
  if (::stat(pdf.c_str(), &existing) == 0 && ::chmod(file.c_str(), existing.st_mode & 07777) != 0) {
    error = "cannot set the mode of '" + file + "': " + quillet_common::ErrnoReason(errno);
    return false;
  }
  if (::rename(file.c_str(), pdf.c_str()) != 0) {
    error = "cannot replace '" + pdf + "': " + quillet_common::ErrnoReason(errno);
    return false;
  }
  return true;
}

}  // namespace quillet_host::detail
