/*
 * Asks the kernel for the running program's path; a result that fills the buffer may be cut short,
 * so it counts as failure.
 */
#include "common/posix/executable_path.h"

#include <unistd.h>

#include <climits>

namespace quillet_common::posix {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
    return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace quillet_common::posix
