// The current user's folders.
#pragma once

#include <string>

namespace quillet_common::posix {

// The home folder: $HOME when set and not empty, else the password database's entry for our
// real user; "" when neither names one.
std::string HomeFolder();

// The folder of the user's configuration files: $XDG_CONFIG_HOME when it is an absolute path
// (a relative one is ignored, as the base directory rules say), else <home>/.config; "" when
// there is no home folder.
std::string ConfigFolder();

// The folder of the user's cached files: $XDG_CACHE_HOME when it is an absolute path, else
// <home>/.cache; "" when there is no home folder.
std::string CacheFolder();

}  // namespace quillet_common::posix
