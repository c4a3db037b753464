// The command line: where the settings come from.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillet_core {

class QuilletApp;

inline constexpr std::string_view STANDALONE_NOTICE =
    "This module was not designed to run as a standalone application: its features are "
    "available via the Corvane SDK.\n";

// Reads "--config-file=", "--config-id=" and "--pause=" options (names in any case) into the
// app; `args` holds the whole argument vector, the program's own path first. False when the
// module must stop; the reason has been written.
bool ParseCommandLine(QuilletApp& app, std::span<const std::u16string> args);

}  // namespace quillet_core
