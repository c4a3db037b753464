#include "common/posix/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quillet_common::posix {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

namespace {

// $`variable` when it holds an absolute path (a relative one is ignored, as the base directory
// rules say), else <home>/`fallback`; "" when there is no home folder.
std::string BaseFolder(const char* variable, const char* fallback) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/')
    return xdg;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/" + fallback;
}

}  // namespace

std::string ConfigFolder() {
  return BaseFolder("XDG_CONFIG_HOME", ".config");
}

std::string CacheFolder() {
  return BaseFolder("XDG_CACHE_HOME", ".cache");
}

}  // namespace quillet_common::posix
