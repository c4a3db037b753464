// LoadSettings: opens the SDK's region or makes a private one, fills the module's settings copy
// (from the region or the configuration file), then normalises and validates it.
#pragma once

#include <string_view>

#include "protocol/module_settings.h"

namespace quillet_core {

class QuilletApp;

namespace platform {
class Console;
class FileProbe;
}  // namespace platform

// On failure exactly the load's console lines have been written; the run ends with -2.
bool LoadSettings(QuilletApp& app);

// Checks that the printing methods that need an input file have one that exists. On failure the
// console line has been written.
bool ValidateSettings(const quillet_protocol::ModuleSettings& settings, platform::Console& console,
                      platform::FileProbe& files);

// Whether a path (possibly empty) names a file that can be opened for reading. An empty path
// gives false without touching the file system.
bool FileExists(platform::FileProbe& files, std::u16string_view path);

}  // namespace quillet_core
