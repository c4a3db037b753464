#include "common/posix/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/posix/unique_fd.h"

namespace quillet_common::posix {

bool ReadAll(int fd, std::string& text) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0) {
      errno = EIO;  // a write that takes nothing would never end
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// The regular file at `path` opened for reading, with its status in `info`; closed (errno tells,
// EINVAL for anything but a regular file) otherwise. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer and O_NOCTTY a terminal from becoming ours before fstat refuses them;
// reads of a regular file never block anyway.
UniqueFd OpenRegularFile(const std::string& path, struct stat& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &info) != 0)
    return UniqueFd();
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

}  // namespace

bool ReadRegularFile(const std::string& path, std::string& text, mode_t* mode,
                     std::size_t maxBytes) {
  struct stat info {};
  const UniqueFd fd = OpenRegularFile(path, info);
  if (!fd)
    return false;
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    errno = EFBIG;
    return false;
  }
  if (mode != nullptr)
    *mode = info.st_mode & 07777;
  text.clear();
  std::array<char, 65536> buffer{};
  for (;;) {
    // Room for one byte past the limit, which tells a file that grew while it was read.
    const std::size_t left = maxBytes - text.size();
    const std::size_t room = left < buffer.size() ? left + 1 : buffer.size();
    const ssize_t n = ::read(fd.get(), buffer.data(), room);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (static_cast<std::size_t>(n) > left) {
      text.clear();
      errno = EFBIG;
      return false;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

bool ReadRegularFileHead(const std::string& path, std::size_t maxBytes, std::string& head) {
  struct stat info {};
  const UniqueFd fd = OpenRegularFile(path, info);
  if (!fd)
    return false;
  head.assign(maxBytes, '\0');
  std::size_t filled = 0;
  while (filled < maxBytes) {
    const ssize_t n = ::read(fd.get(), head.data() + filled, maxBytes - filled);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      head.clear();
      return false;
    }
    if (n == 0)
      break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return true;
}

}  // namespace quillet_common::posix
