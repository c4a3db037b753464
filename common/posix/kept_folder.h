// One of a row of folders kept between runs of a program that must never share one at a time
// (a program's profile, say): <base>/<relative>/<n> for n = 1 to a count, each held by one
// caller at a time through an exclusive lock on <n>.lock beside it, which the kernel frees when
// its holder dies. Every folder of the row is this user's alone (mode 0700); a link or a folder
// others may write is never used.
#pragma once

#include <string>
#include <string_view>

#include "common/posix/unique_fd.h"

namespace quillet_common::posix {

class KeptFolder {
 public:
  KeptFolder() = default;

  // Takes a folder of the row <base>/<relative> (`relative` may have several '/'-separated
  // parts, each made as a folder of ours when missing; `base` is made when missing) that no
  // other caller holds. An empty one (path() "") when `base` is "", when a folder on the way is
  // not one of this user's alone, or when all `count` are held.
  static KeptFolder Take(const std::string& base, std::string_view relative, int count);

  // The folder, made when it was taken and kept filled by its users; "" for an empty one.
  const std::string& path() const { return path_; }

  // Removes what the folder holds, so that the next user starts afresh (after a run that may
  // have left it broken), and keeps the folder itself.
  void Discard();

 private:
  std::string path_;
  UniqueFd hold_;
};

}  // namespace quillet_common::posix
