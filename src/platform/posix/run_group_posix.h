// The run's process group on POSIX (protocol/run_group.h): made as the module starts, named in
// its environment, and ended with the module, also when the module is killed outright.
#pragma once

#include <sys/types.h>

#include "common/posix/process_group_keeper.h"

namespace quillet_core::posix {

class RunGroup {
 public:
  // Starts the group's keeper and names the group in the environment, in place of any group
  // named there before (that of a run that started this one); with no keeper the name is
  // removed, and programs get groups of their own as before. Made before any thread starts.
  RunGroup();
  // Ends every program of the group, gently first (ProcessGroupKeeper).
  ~RunGroup() = default;
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

 private:
  quillet_common::posix::ProcessGroupKeeper keeper_;
};

// The run's group as the environment names it; 0 when there is none.
pid_t RunGroupOfThisProcess();

}  // namespace quillet_core::posix
