/*
 * Builds the new content in a uniquely named sibling file and renames it over the target as the
 * last step. From creation until that rename succeeds, the guard unlinks the sibling on every
 * return.
 */
#include "common/posix/atomic_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_reason.h"
#include "common/posix/file_io.h"
#include "common/posix/unique_fd.h"

namespace quillet_common::posix {

TemporaryFileGuard::~TemporaryFileGuard() {
  if (!path_.empty()) {
    const int saved = errno;  // a failure being reported keeps its errno
    ::unlink(path_.c_str());
    errno = saved;
  }
}

// The temporary file is ".<name>.XXXXXX" in the same folder, so that rename never crosses file
// systems; its mode and owner are set before any content goes in.
bool ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           std::string& reason, FileOwnership ownership, Durability durability) {
  const std::size_t slash = path.find_last_of('/');
  // "/a/b.conf" gives "/a/" and "b.conf", so "/a/.b.conf.XXXXXX"; a bare "b.conf" gives
  // ".b.conf.XXXXXX", with "." used only in the message.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary =
      (slash == std::string::npos ? std::string() : folder) + "." + base + ".XXXXXX";
  // Replaces the X's in place, so `temporary` holds the real name from here on.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    reason = SystemError("cannot create a file in the folder " + folder);
    return false;
  }
  TemporaryFileGuard guard(temporary);
  // Goes before fchmod because a change of owner can clear set-user-ID and set-group-ID bits.
  if (::fchown(fd.get(), ownership.owner, ownership.group) != 0) {
    reason = SystemError("cannot set the owner of " + temporary);
    return false;
  }
  if (::fchmod(fd.get(), mode) != 0) {
    reason = SystemError("cannot set the mode of " + temporary);
    return false;
  }
  // A late write error may surface only at close, so close is checked too; release() keeps `fd`
  // from closing the descriptor again.
  if (!WriteAll(fd.get(), content) ||
      (durability == Durability::Flushed && ::fsync(fd.get()) != 0) || ::close(fd.release()) != 0) {
    reason = SystemError("cannot write " + temporary);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    reason = SystemError("cannot rename " + temporary + " to " + path);
    return false;
  }
  // The temporary name is gone after the rename, so the guard must not unlink it.
  guard.Keep();
  return true;
}

}  // namespace quillet_common::posix
