// The queue a conversion prints its file to: a member of the printer's pool that no other
// conversion holds (protocol/printer_pool.h), so that conversions at once each have a queue to
// themselves instead of waiting in line in one; the printer's own queue when it has no pool.
#pragma once

#include <string>

#include "common/posix/unique_fd.h"

namespace quillet_printer {

struct PoolMember {
  std::string queue;
  quillet_common::posix::UniqueFd hold;  // the member's lock, held while it is used
};

// Takes the first free member of the pool of `queue`, else one of the members in turn.
PoolMember TakePoolMember(const std::string& queue);

}  // namespace quillet_printer
