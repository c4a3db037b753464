#include "common/posix/slot_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace quillet_common::posix {
namespace {

// The slot's lock file, opened for reading alone (flock needs no more); closed when it is not
// a regular file of `owner`.
UniqueFd OpenSlot(const std::string& path, uid_t owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner)
    return {};
  return fd;
}

}  // namespace

SlotChoice TakeFreeSlot(const std::function<std::string(int)>& pathOf, int maxSlots, uid_t owner,
                        unsigned spread) {
  SlotChoice choice;
  for (int slot = 1; slot <= maxSlots; ++slot) {
    UniqueFd fd = OpenSlot(pathOf(slot), owner);
    if (!fd)
      break;
    choice.slots = slot;
    if (choice.slot != 0)
      continue;  // taken already: only counting the row
    int locked = 0;
    do {
      locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
      choice.slot = slot;
      choice.hold = std::move(fd);
    }
  }
  if (choice.slot == 0 && choice.slots > 0)
    choice.slot = 1 + static_cast<int>(spread % static_cast<unsigned>(choice.slots));
  return choice;
}

}  // namespace quillet_common::posix
