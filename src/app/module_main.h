// The module's run from start to exit code, on whatever platform the ports stand for.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/ports.h"

namespace quillet_core {

class CATLQuilletModule;

// Exit codes of the process. As process statuses on POSIX: 255, 254, 253.
inline constexpr std::int32_t EXIT_STAGE_FAILED = -1;     // command line, and most run failures
inline constexpr std::int32_t EXIT_SETTINGS_FAILED = -2;  // LoadSettings
inline constexpr std::int32_t EXIT_SETUP_FAILED = -3;     // SetUpPrinterAndDriver

// Brings the module up, runs it and tears it down; returns the exit code. `args` is the whole
// argument vector, the program's own path first.
std::int32_t RunModule(platform::Ports& ports, std::span<const std::u16string> args);

// The same with the event sink given (tests give their own).
std::int32_t RunModule(platform::Ports& ports, CATLQuilletModule& module,
                       std::span<const std::u16string> args);

}  // namespace quillet_core
