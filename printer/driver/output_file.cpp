#include "output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/posix/file_rewrite.h"
#include "platform/posix/unique_fd.h"

namespace quillet_printer {
namespace {

using quillet_impl::posix::TemporaryFileGuard;
using quillet_impl::posix::UniqueFd;

constexpr mode_t DEFAULT_UMASK = 022;

// The process's umask, read without changing it (umask() would set it, if only for a moment).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return DEFAULT_UMASK;
}

// `what` and the text of errno, as a reason.
std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

bool WriteOutputFile(const std::string& path, std::string_view content, std::string& error) {
  if (path.empty()) {
    error = "no output file is set";
    return false;
  }
  if (path.back() == '/') {
    error = "the output file " + path + " names a folder";
    return false;
  }
  mode_t mode = 0666 & ~CurrentUmask();
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      error = "the output file " + path + " is a folder";
      return false;
    }
    if (S_ISREG(existing.st_mode))
      mode = existing.st_mode & 07777;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary =
      (slash == std::string::npos ? std::string() : folder) + "." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    error = Reason("cannot create a file in the output folder " + folder);
    return false;
  }
  TemporaryFileGuard guard(temporary);
  if (::fchmod(fd.get(), mode) != 0) {
    error = Reason("cannot set the mode of " + temporary);
    return false;
  }
  if (!quillet_impl::posix::WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
    error = Reason("cannot write " + temporary);
    return false;
  }
  if (::close(fd.release()) != 0) {
    error = Reason("cannot write " + temporary);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = Reason("cannot rename " + temporary + " to " + path);
    return false;
  }
  guard.Keep();
  return true;
}

}  // namespace quillet_printer
