#include "platform/posix/user_settings_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "common/posix/atomic_replace.h"
#include "common/posix/file_io.h"
#include "common/posix/user_folders.h"
#include "common/text_conversion.h"

namespace quillet_impl::posix {
namespace {

using quillet_common::posix::ConfigFolder;

constexpr std::u16string_view kKeyPrefix = u"Software\\";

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
  mode_t mode = 0;
  if (!quillet_common::posix::ReadRegularFile(path, text, &mode))
    return false;
  bool removed = false;
  const std::string kept = WithoutKeyValues(text, removed);
  if (!removed)
    return true;
  std::string reason;
  // A preference file: replaced whole, without waiting for the disk.
  return quillet_common::posix::ReplaceFileAtomically(path, kept, mode, reason, {},
                                                      quillet_common::posix::Durability::Unflushed);
}

}  // namespace quillet_impl::posix
