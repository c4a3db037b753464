// One of a row of numbered slots, each a lock file, taken with an exclusive flock that is held
// for as long as the caller keeps it; the kernel frees it when its holder dies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/posix/unique_fd.h"

namespace quillet_common::posix {

struct SlotChoice {
  int slot = 0;   // 1 to the row's length; 0: the row is empty
  UniqueFd hold;  // the lock held on the slot's file; closed when every slot was held
  int slots = 0;  // the row's length
};

// Goes through the slots 1, 2, ... up to `maxSlots`, whose lock files are at `pathOf(n)`: the row
// ends at the first file that is missing or is not a regular file owned by `owner` (a link
// counts as missing). The first slot nobody holds is taken; when every one is held, the slot
// `1 + spread % slots` is returned without a hold, so that many callers share them out evenly.
SlotChoice TakeFreeSlot(const std::function<std::string(int)>& pathOf, int maxSlots, uid_t owner,
                        unsigned spread);

}  // namespace quillet_common::posix
