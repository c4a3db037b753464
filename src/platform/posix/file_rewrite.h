// Replacing a file's whole content so that no reader ever sees it half written: the new content
// goes into a temporary file beside it, which is then renamed over it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/posix/unique_fd.h"

namespace quillet_impl::posix {

// Removes a temporary file unless it was kept (renamed into place).
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  ~TemporaryFileGuard() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Writes all of `data` to `fd`, going on after short writes and interruptions.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts `content` at `path` with the permission bits `mode` and, when given (not -1), the owner
// and group: written to a temporary file in the same folder, flushed to disk and renamed over
// `path`. False, with `path` untouched, on any failure.
inline bool ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                                  uid_t owner = static_cast<uid_t>(-1),
                                  gid_t group = static_cast<gid_t>(-1)) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "/." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd)
    return false;
  TemporaryFileGuard guard(temporary);
  if (::fchown(fd.get(), owner, group) != 0 || ::fchmod(fd.get(), mode) != 0)
    return false;
  if (!WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0)
    return false;
  if (::close(fd.release()) != 0)
    return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return false;
  guard.Keep();
  return true;
}

}  // namespace quillet_impl::posix
