// Printer installation: makes sure the PDF printer exists, running the driver's installer with
// raised rights when it does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ports.h"

namespace quillet_core {

inline constexpr std::uint32_t INSTALLER_WAIT_STEP_MS = 1000;
inline constexpr int INSTALLER_MAX_WAITS = 120;

// The directory of the running executable, without a trailing separator; false when the path
// cannot be read or has no separator after its first character.
bool GetModuleDirectory(platform::ModuleInfo& module, std::u16string& directory);

// True when the printer can be opened, at once or after a successful installation. Every failure
// but a failing GetModuleDirectory has written its own console line.
bool InstallPrinterIfMissing(platform::Ports& ports, std::u16string_view printerName);

}  // namespace quillet_core
