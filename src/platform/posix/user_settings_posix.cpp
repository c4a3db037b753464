#include "platform/posix/user_settings_posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/posix/file_rewrite.h"
#include "platform/posix/unique_fd.h"
#include "common/text_conversion.h"

namespace quillet_impl::posix {
namespace {

constexpr std::u16string_view kKeyPrefix = u"Software\\";

// The folder of the user's configuration files: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config; "" when there is no home folder.
std::string ConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/')
    return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    return std::string(home) + "/.config";
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0')
    return std::string(entry->pw_dir) + "/.config";
  return {};
}

// Reads a whole open file.
bool ReadAll(int fd, std::string& text) {
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

// Maps "Software\<name>" to <config>/quillet/<name>.conf.
std::string UserSettingsFilePath(std::u16string_view keyName) {
  if (!keyName.starts_with(kKeyPrefix) || keyName.size() == kKeyPrefix.size())
    return {};
  std::string name = WideToUtf8(keyName.substr(kKeyPrefix.size()));
  for (char& c : name) {
    if (c == '/')
      c = '_';
  }
  const std::string folder = ConfigFolder();
  if (folder.empty())
    return {};
  return folder + "/quillet/" + name + ".conf";
}

// Drops the value lines that come before the first subkey.
std::string WithoutKeyValues(std::string_view text, bool& removed) {
  removed = false;
  std::string kept;
  kept.reserve(text.size());
  bool inSubkey = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    if (line.starts_with('['))
      inSubkey = true;
    const bool isValue =
        !inSubkey && !line.starts_with('#') && line.find('=') != std::string_view::npos;
    if (isValue) {
      removed = true;
      continue;
    }
    kept += line;
  }
  return kept;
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
  struct stat info {};
  {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !ReadAll(fd.get(), text))
      return false;
  }
  bool removed = false;
  const std::string kept = WithoutKeyValues(text, removed);
  if (!removed)
    return true;
  return ReplaceFileAtomically(path, kept, info.st_mode & 07777);
}

}  // namespace quillet_impl::posix
