// The path of the running program.
#pragma once

#include <string>

namespace quillet_common::posix {

// The running program's own file, as the kernel names it (/proc/self/exe); "" when it cannot be
// read or does not fit in PATH_MAX.
std::string ExecutablePath();

}  // namespace quillet_common::posix
