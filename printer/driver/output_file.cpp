#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "common/errno_reason.h"
#include "common/posix/file_io.h"

namespace quillet_printer {
namespace {

using quillet_common::SystemError;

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

// The folder part of `path` (with its slash), "." when it has none; and the name part.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}
std::string NameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside `path` that nothing has yet: ".name.XXXXXX" with random letters.
std::string HiddenNameBeside(const std::string& path) {
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return "";
  std::string suffix;
  for (const unsigned char b : bytes)
    suffix += LETTERS[b % (sizeof LETTERS - 1)];
  const std::string folder = FolderOf(path);
  return (folder == "." && path.find('/') == std::string::npos ? "" : folder) + "." + NameOf(path) +
         "." + suffix;
}

// Whether an O_TMPFILE open failed only because the file system (or kernel) has no unnamed
// files, so that a named temporary file may serve instead.
bool NoUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

OutputFile::~OutputFile() {
  if (!temporary_.empty()) {
    const int saved = errno;
    ::unlink(temporary_.c_str());
    errno = saved;
  }
}

bool OutputFile::Open(const std::string& path, std::string& error) {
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
    // A FIFO, socket or device would be replaced by the PDF (a device node gone, say).
    if (!S_ISREG(existing.st_mode)) {
      error = "the output file " + path + " is not a regular file";
      return false;
    }
    mode = existing.st_mode & 07777;
  }
  path_ = path;
  const std::string folder = FolderOf(path);
  fd_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_ && NoUnnamedFiles(errno)) {
    std::string temporary = HiddenNameBeside(path);
    if (!temporary.empty())
      fd_.reset(
          ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_)
      temporary_ = std::move(temporary);
  }
  if (!fd_) {
    error = SystemError("cannot create a file in the folder " + folder);
    return false;
  }
  // The exact mode, whatever the umask did to the one asked for.
  if (::fchmod(fd_.get(), mode) != 0) {
    error = SystemError("cannot set the mode of the new " + path);
    return false;
  }
  return true;
}

bool OutputFile::Write(std::string_view bytes, std::string& error) {
  if (!quillet_common::posix::WriteAll(fd_.get(), bytes)) {
    error = SystemError("cannot write " + path_);
    return false;
  }
  return true;
}

bool OutputFile::Commit(std::string& error) {
  if (::fsync(fd_.get()) != 0) {
    error = SystemError("cannot write " + path_);
    return false;
  }
  if (!temporary_.empty()) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      error = SystemError("cannot rename " + temporary_ + " to " + path_);
      return false;
    }
    temporary_.clear();
    fd_.reset();
    return true;
  }
  // A path that is free takes the file at once; one that is taken gets it through a hidden
  // name renamed over it, which only this instant can leave behind.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    fd_.reset();
    return true;
  }
  if (errno != EEXIST) {
    error = SystemError("cannot put the new file at " + path_);
    return false;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string hidden = HiddenNameBeside(path_);
    if (hidden.empty())
      break;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST)
        continue;
      break;
    }
    if (::rename(hidden.c_str(), path_.c_str()) != 0) {
      error = SystemError("cannot rename " + hidden + " to " + path_);
      ::unlink(hidden.c_str());
      return false;
    }
    fd_.reset();
    return true;
  }
  error = SystemError("cannot put the new file at " + path_);
  return false;
}

bool WriteOutputFile(const std::string& path, std::string_view content, std::string& error) {
  OutputFile file;
  return file.Open(path, error) && file.Write(content, error) && file.Commit(error);
}

}  // namespace quillet_printer
