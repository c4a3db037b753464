#include "support/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix/unique_fd.h"

namespace quillet_test {

// Plain reads: a file of a process that ends meanwhile (/proc) fails to read, which must give
// what was read so far rather than an exception.
std::string ReadFile(const std::string& path) {
  std::string text;
  const quillet_common::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace quillet_test
