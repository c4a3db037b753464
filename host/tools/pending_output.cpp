/*
 * Reserves an unused hidden name beside the output path, for a conversion to write its PDF to, and
 * moves the finished file into place. Make must succeed before path() is handed out, and Place
 * comes after the file is written. Until Place succeeds path_ stays set, so the destructor removes
 * whatever finished file is left over.
 */
#include "pending_output.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/errno_reason.h"

namespace quillet_host::convert {
namespace {

constexpr mode_t kDefaultUmask = 022;

// The process's umask, read without setting it: umask() would change it for every thread.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel prints the value in octal, so "Umask:\t0022" yields 022; strtoul skips the tab
    // after the six characters of the label.
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return kDefaultUmask;
}

// `count` random letters and digits, "" when the system has no randomness to give.
std::string RandomLetters(std::size_t count) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string bytes(count, '\0');
  // A short read counts as failure too, so a name is never built from bytes that were not filled.
  if (::getrandom(bytes.data(), count, 0) != static_cast<ssize_t>(count))
    return "";
  for (char& c : bytes)
    c = kLetters[static_cast<unsigned char>(c) % (sizeof kLetters - 1)];
  return bytes;
}

std::string Reason() {
  return quillet_common::ErrnoReason(errno);
}

}  // namespace

PendingOutput::~PendingOutput() {
  if (Written())
    ::unlink(path_.c_str());
}

bool PendingOutput::Make(const std::string& output, std::string& error) {
  const std::filesystem::path target(output);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // Only ENOENT proves a name free. Any other lstat failure, such as a folder that cannot be
  // searched, uses up an attempt; lstat also counts a dangling symbolic link as taken.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string suffix = RandomLetters(12);
    if (suffix.empty())
      break;
    const std::string path = (folder / ("." + target.filename().string() + "." + suffix)).string();
    struct stat taken {};
    if (::lstat(path.c_str(), &taken) != 0 && errno == ENOENT) {
      output_ = output;
      path_ = path;
      return true;
    }
  }
  error = "cannot find a free name beside '" + output + "' for its PDF: " + Reason();
  return false;
}

bool PendingOutput::Written() const {
  struct stat info {};
  return !path_.empty() && ::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_uid == ::geteuid() && info.st_size > 0;
}

bool PendingOutput::Place(std::string& error) {
  // A file that was there keeps its mode; a symbolic link is replaced, not written through.
  struct stat existing {};
  const mode_t mode = ::lstat(output_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                          ? existing.st_mode & 07777
                          : 0666 & ~CurrentUmask();
  // The mode is set before the rename, so the output never appears with the wrong permissions.
  // Both names are in one folder, which lets rename replace the old file in one step.
  if (::chmod(path_.c_str(), mode) != 0 || ::rename(path_.c_str(), output_.c_str()) != 0) {
    error = "cannot put the PDF at '" + output_ + "': " + Reason();
    return false;
  }
  // With path_ empty, Written() is false and the destructor has nothing to unlink.
  path_.clear();
  return true;
}

}  // namespace quillet_host::convert
