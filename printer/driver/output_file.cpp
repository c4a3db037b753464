#include "output_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/posix/atomic_replace.h"

namespace quillet_printer {
namespace {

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
  std::string reason;
  if (!quillet_common::posix::ReplaceFileAtomically(path, content, mode, reason)) {
    error = reason;
    return false;
  }
  return true;
}

}  // namespace quillet_printer
