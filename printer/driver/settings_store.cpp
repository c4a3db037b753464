#include "settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/errno_reason.h"
#include "common/posix/atomic_replace.h"
#include "common/posix/file_io.h"
#include "common/posix/unique_fd.h"
#include "common/posix/user_folders.h"
#include "protocol/user_settings_file.h"

namespace quillet_printer {
namespace {

using quillet_common::SystemError;
using quillet_common::posix::ReadRegularFile;

constexpr mode_t SETTINGS_FOLDER_MODE = 0700;
constexpr mode_t SETTINGS_FILE_MODE = 0600;
// Values that fit in one page go into an emptied file in place (see WriteIntoEmptyFile).
constexpr std::size_t IN_PLACE_MAX_BYTES = 4096;

// The settings file of the printer's key; "" when the user has no configuration folder.
std::string SettingsPath(std::u16string_view printerName) {
  const std::string name =
      quillet_protocol::UserSettingsFileName(u"Software\\" + std::u16string(printerName));
  const std::string folder = quillet_common::posix::ConfigFolder();
  if (name.empty() || folder.empty())
    return {};
  return folder + "/" + name;
}

// Creates the folders of `path` that are missing (mode 0700, the user's own).
bool MakeParentFolders(const std::string& path, std::string& error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), SETTINGS_FOLDER_MODE) != 0 && errno != EEXIST) {
      error = SystemError("cannot create the folder " + folder);
      return false;
    }
  }
  return true;
}

// Writes `text` into the file at `path` if it is a regular file and still empty, with one write
// under the file's lock: a reader sees it empty or whole, and a second writer that finds it no
// longer empty replaces it whole instead. False, with the file left empty, when it is not such
// a file or the write fails.
bool WriteIntoEmptyFile(const std::string& path, std::string_view text) {
  const quillet_common::posix::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &info) != 0 ||
      !S_ISREG(info.st_mode) || info.st_size != 0) {
    return false;
  }
  const ssize_t written = ::pwrite(fd.get(), text.data(), text.size(), 0);
  if (written == static_cast<ssize_t>(text.size()))
    return true;
  if (written > 0 && ::ftruncate(fd.get(), 0) != 0) {
    // Left as it is: the replacement that follows puts a whole file in its place.
  }
  return false;
}

}  // namespace

bool LoadStoredSettings(std::u16string_view printerName, PropertyValues& values) {
  const std::string path = SettingsPath(printerName);
  std::string text;
  if (path.empty() || !ReadRegularFile(path, text))
    return false;
  values.ReadFileLines(text);
  return true;
}

bool StoreSettings(std::u16string_view printerName, const PropertyValues& values,
                   std::string& error) {
  std::string path = SettingsPath(printerName);
  if (path.empty()) {
    error = "the user has no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";
    return false;
  }
  // A settings file that is a link is written where it really lies, as it is emptied.
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(path.c_str(), resolved.data()) != nullptr)
    path = resolved.data();
  std::string old;
  mode_t mode = SETTINGS_FILE_MODE;
  if (!ReadRegularFile(path, old, &mode)) {
    if (errno != ENOENT) {
      error = SystemError("cannot read the settings file " + path);
      return false;
    }
    old.clear();
    mode = SETTINGS_FILE_MODE;
    if (!MakeParentFolders(path, error))
      return false;
  }
  bool removed = false;
  const std::string text = values.FileLines() + quillet_protocol::WithoutKeyValues(old, removed);
  if (text == old)
    return true;  // already stored as they are
  // The key emptied at the end of the last run left the file empty: the values go into it in
  // place rather than into a new file renamed over it, so that the file, emptied again at this
  // run's end, never has to reach the disk.
  if (old.empty() && text.size() <= IN_PLACE_MAX_BYTES && WriteIntoEmptyFile(path, text))
    return true;
  // A preference file: replaced whole, without waiting for the disk.
  std::string reason;
  if (!quillet_common::posix::ReplaceFileAtomically(path, text, mode, reason, {},
                                                    quillet_common::posix::Durability::Unflushed)) {
    error = "cannot write the settings file " + path + ": " + reason;
    return false;
  }
  return true;
}

}  // namespace quillet_printer
