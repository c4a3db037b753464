// The JSON configuration file: its 21 keys copied into the module's settings copy.
#pragma once

#include <string_view>

#include "settings/module_settings.h"

namespace quillet_impl {

namespace platform {
class Console;
class FileProbe;
}  // namespace platform

// Reads the file at `utf8Path` and applies its keys to `settings`. On failure (the file cannot
// be opened, or it is empty) its own narrow line has been written to `console`.
bool LoadConfigFile(ModuleSettings& settings, std::string_view utf8Path,
                    platform::Console& console, platform::FileProbe& files);

// Parses `text` as strict JSON and applies every known key of the root object, in the key
// table's order. Text that is not a JSON object applies nothing.
void ApplyConfigJson(ModuleSettings& settings, std::string_view text);

}  // namespace quillet_impl
