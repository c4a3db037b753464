// The driver's per-user settings store on POSIX: one small text file per key.
//
// The key "Software\<name>" lives in $XDG_CONFIG_HOME/quillet/<name>.conf (XDG_CONFIG_HOME
// defaults to ~/.config; a '/' in <name> becomes '_'). The file holds values as "name=value"
// lines; a line "[subkey]" opens a subkey, and the lines after it belong to that subkey. The
// values of the key itself are the "name=value" lines before the first subkey. Lines starting
// with '#' are comments. The file is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quillet_protocol {

// The settings file of the key "Software\<name>", relative to the user's configuration folder
// ("quillet/<name>.conf"); "" for any other key.
std::string UserSettingsFileName(std::u16string_view keyName);

// The file's text without the key's own "name=value" lines; comments, other lines and every
// subkey stay as they were. `removed` tells whether any value went.
std::string WithoutKeyValues(std::string_view text, bool& removed);

}  // namespace quillet_protocol
