#include "platform/posix/user_settings_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "common/posix/atomic_replace.h"
#include "common/posix/file_io.h"
#include "common/posix/unique_fd.h"
#include "common/posix/user_folders.h"
#include "protocol/user_settings_file.h"

namespace quillet_core::posix {
namespace {

using quillet_common::posix::ConfigFolder;
using quillet_common::posix::UniqueFd;

}  // namespace

// <config>/quillet/<name>.conf for "Software\<name>".
std::string UserSettingsFilePath(std::u16string_view keyName) {
  const std::string name = quillet_protocol::UserSettingsFileName(keyName);
  const std::string folder = ConfigFolder();
  if (name.empty() || folder.empty())
    return {};
  return folder + "/" + name;
}

// Rewrites the key's file without its values; the file itself, with its mode, stays.
bool PosixUserSettings::EmptyKey(std::u16string_view keyName) {
  const std::string named = UserSettingsFilePath(keyName);
  if (named.empty())
    return false;
  // A settings file that is a link is emptied where it really lies.
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(named.c_str(), resolved.data()) == nullptr)
    return false;
  const std::string path(resolved.data());
  std::string text;
  mode_t mode = 0;
  if (!quillet_common::posix::ReadRegularFile(path, text, &mode))
    return false;
  bool removed = false;
  const std::string kept = quillet_protocol::WithoutKeyValues(text, removed);
  if (!removed)
    return true;
  if (kept.empty()) {
    // Nothing is left: the file is emptied in place, which a reader sees whole or not at all,
    // without a new file and a rename.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    return fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::ftruncate(fd.get(), 0) == 0;
  }
  std::string reason;
  // A preference file: replaced whole, without waiting for the disk.
  return quillet_common::posix::ReplaceFileAtomically(path, kept, mode, reason, {},
                                                      quillet_common::posix::Durability::Unflushed);
}

}  // namespace quillet_core::posix
