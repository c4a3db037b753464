#include "pool_member.h"

#include <unistd.h>

#include "common/posix/slot_lock.h"
#include "protocol/job_stream_spool.h"
#include "protocol/printer_pool.h"
#include "spool/job_stream.h"

namespace quillet_printer {

PoolMember TakePoolMember(const std::string& queue) {
  const std::string folder = quillet_protocol::ListenerFolderPath(SpoolDirectory(), queue);
  if (folder.empty())
    return {queue, {}};
  // Only the installer (root) makes the lock files; one that anyone else put there is no member.
  quillet_common::posix::SlotChoice slot = quillet_common::posix::TakeFreeSlot(
      [&](int member) { return folder + "/" + quillet_protocol::PoolLockName(member); },
      quillet_protocol::MAX_POOL_MEMBERS, 0, static_cast<unsigned>(::getpid()));
  if (slot.slot == 0)
    return {queue, {}};
  return {quillet_protocol::PoolMemberQueue(queue, slot.slot), std::move(slot.hold)};
}

}  // namespace quillet_printer
