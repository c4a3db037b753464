// Replacing a file's whole content so that no reader ever sees it half written: the new content
// goes into a temporary file beside it, flushed to disk, which is then renamed over it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quillet_common::posix {

// Removes a temporary file unless it was kept (renamed into place).
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// The owner and group a replaced file gets; -1 leaves the one a new file gets (ours).
struct FileOwnership {
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
};

// Whether the new content reaches the disk before the rename. A preference file that only
// this user's programs read need not wait for the disk: a reader still sees the old content or
// the new, whole, and a crash at worst loses the newest change.
enum class Durability { Flushed, Unflushed };

// Puts `content` at `path` with the permission bits `mode` (not less the umask) and the
// ownership. False, with `path` untouched and no temporary file left, on any failure; `reason`
// then says which step failed and why ("cannot write /x/.f.Ab12Cd: No space left on device").
bool ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           std::string& reason, FileOwnership ownership = {},
                           Durability durability = Durability::Flushed);

}  // namespace quillet_common::posix
