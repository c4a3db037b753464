// The elevated launcher on POSIX: a module running as root starts the program itself; otherwise
// pkexec asks for the rights, or, without pkexec, sudo does.
#pragma once

#include <optional>
#include <string>

#include "platform/elevated_launcher.h"

namespace quillet_core::posix {

class PosixElevatedLauncher : public platform::ElevatedLauncher {
 public:
  // What decides how the rights are obtained.
  struct Environment {
    bool runningAsRoot = false;
    std::string searchPath;  // where pkexec and sudo are looked for, in the form of PATH
  };

  // Reads the effective user and PATH at each start.
  PosixElevatedLauncher() = default;
  // Uses a fixed environment instead (tests use it to reach the pkexec and sudo paths).
  explicit PosixElevatedLauncher(Environment environment) : fixed_(std::move(environment)) {}

  platform::LaunchOutcome StartElevated(const std::u16string& program,
                                        const std::vector<std::u16string>& arguments) override;

 private:
  std::optional<Environment> fixed_;
};

}  // namespace quillet_core::posix
