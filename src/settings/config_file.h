// The configuration file: read through the file probe, its keys applied to the module's settings
// copy (the keys themselves: protocol/config_json.h).
#pragma once

#include <string_view>

#include "protocol/config_json.h"
#include "protocol/module_settings.h"

namespace quillet_core {

namespace platform {
class Console;
class FileProbe;
}  // namespace platform

// Reads the file at `utf8Path` and applies its keys to `settings`. On failure (the file cannot
// be opened, or it is empty) its own narrow line has been written to `console`.
bool LoadConfigFile(quillet_protocol::ModuleSettings& settings, std::string_view utf8Path,
                    platform::Console& console, platform::FileProbe& files);

}  // namespace quillet_core
