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

}  // namespace quillet_common::posix
