#include "platform/posix/console_posix.h"

#include <unistd.h>

#include <cerrno>

namespace quillet_core::posix {

// Each line goes out in one write, straight away: the host reads the lines while the module
// runs, and nothing may sit in a buffer when the process ends.
void PosixConsole::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;  // nobody is reading any more; the run goes on regardless
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quillet_core::posix
