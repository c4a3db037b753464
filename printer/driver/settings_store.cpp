#include "settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/file_rewrite.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/user_settings_posix.h"

namespace quillet_printer {
namespace {

using quillet_impl::posix::UniqueFd;

constexpr mode_t SETTINGS_FOLDER_MODE = 0700;
constexpr mode_t SETTINGS_FILE_MODE = 0600;

// The settings file of the printer's key; "" when the user has no configuration folder.
std::string SettingsPath(std::u16string_view printerName) {
  return quillet_impl::posix::UserSettingsFilePath(u"Software\\" + std::u16string(printerName));
}

// Reads a whole regular file; false when it cannot be opened or read (errno tells).
bool ReadWholeFile(const std::string& path, std::string& text, mode_t& mode) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0)
    return false;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return false;
  }
  mode = info.st_mode & 07777;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Creates the folders of `path` that are missing (mode 0700, the user's own).
bool MakeParentFolders(const std::string& path, std::string& error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), SETTINGS_FOLDER_MODE) != 0 && errno != EEXIST) {
      error = "cannot create the folder " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

bool LoadStoredSettings(std::u16string_view printerName, PropertyValues& values) {
  const std::string path = SettingsPath(printerName);
  std::string text;
  mode_t mode = 0;
  if (path.empty() || !ReadWholeFile(path, text, mode))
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
  if (!ReadWholeFile(path, old, mode)) {
    if (errno != ENOENT) {
      error = "cannot read the settings file " + path + ": " + std::strerror(errno);
      return false;
    }
    old.clear();
    mode = SETTINGS_FILE_MODE;
    if (!MakeParentFolders(path, error))
      return false;
  }
  bool removed = false;
  const std::string kept = quillet_impl::posix::WithoutKeyValues(old, removed);
  if (!quillet_impl::posix::ReplaceFileAtomically(path, values.FileLines() + kept, mode)) {
    error = "cannot write the settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace quillet_printer
