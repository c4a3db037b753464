#include "settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/errno_reason.h"
#include "common/posix/atomic_replace.h"
#include "common/posix/file_io.h"
#include "common/posix/user_folders.h"
#include "protocol/user_settings_file.h"

namespace quillet_printer {
namespace {

using quillet_common::SystemError;
using quillet_common::posix::ReadRegularFile;

constexpr mode_t SETTINGS_FOLDER_MODE = 0700;
constexpr mode_t SETTINGS_FILE_MODE = 0600;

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
