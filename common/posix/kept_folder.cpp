#include "common/posix/kept_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/posix/slot_lock.h"

namespace quillet_common::posix {
namespace {

// Whether `path` is a folder (not a link to one) that this user owns and nobody else may write.
bool IsOwnFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes the folder (mode 0700) unless it is there; true when it is then a folder of ours.
bool MakeOwnFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  return IsOwnFolder(path);
}

// <base>/<relative>, each part of `relative` made when missing; "" when one cannot be ours.
std::string RowFolder(const std::string& base, std::string_view relative) {
  if (base.empty() || (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST))
    return "";
  std::string folder = base;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty())
      continue;
    folder += "/";
    folder += part;
    if (!MakeOwnFolder(folder))
      return "";
  }
  return folder;
}

}  // namespace

KeptFolder KeptFolder::Take(const std::string& base, std::string_view relative, int count) {
  KeptFolder kept;
  const std::string folder = RowFolder(base, relative);
  if (folder.empty())
    return kept;
  const auto lockOf = [&](int n) { return folder + "/" + std::to_string(n) + ".lock"; };
  // The row of lock files, made the first time.
  for (int n = 1; n <= count; ++n)
    UniqueFd(::open(lockOf(n).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // A slot whose folder is not one of ours stays held while the next free one is looked for.
  std::vector<UniqueFd> passedOver;
  for (;;) {
    SlotChoice slot = TakeFreeSlot(lockOf, count, ::geteuid(), 0);
    if (!slot.hold)
      return kept;  // every one is held
    const std::string path = folder + "/" + std::to_string(slot.slot);
    // Held: the folder is made now, or must be the one a caller before made.
    if (MakeOwnFolder(path)) {
      kept.path_ = path;
      kept.hold_ = std::move(slot.hold);
      return kept;
    }
    passedOver.push_back(std::move(slot.hold));
  }
}

void KeptFolder::Discard() {
  if (path_.empty())
    return;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace quillet_common::posix
