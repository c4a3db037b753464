// Elevated launcher on Windows: ShellExecuteExW with the verb "runas", hidden, and the process
// handle it returns.
#pragma once

#include <string>
#include <vector>

#include "platform/elevated_launcher.h"

namespace quillet_core::win32 {

class Win32ElevatedLauncher : public platform::ElevatedLauncher {
 public:
  platform::LaunchOutcome StartElevated(const std::u16string& program,
                                        const std::vector<std::u16string>& arguments) override;
};

// One argument as the C runtime's command-line splitting (CommandLineToArgvW) reads it back:
// in double quotes, a quote inside written as \", and the backslashes before a quote (or
// before the closing quote) doubled.
std::u16string QuoteArgument(std::u16string_view argument);

// The parameter string of `arguments`: a switch ("/s") as it is, every other argument quoted.
std::u16string BuildParameters(const std::vector<std::u16string>& arguments);

}  // namespace quillet_core::win32
