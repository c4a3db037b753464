// ProcessGroupKeeper: one process group for everything a program starts, ended as a whole when
// the program ends, however it ends (its own end, a signal, SIGKILL).
//
// Start forks a small keeper process that leads a new process group and waits on a pipe whose
// only writer is the owner. Children started with ChildGroup::Join and group() join that group.
// When the pipe closes (EndGroup, or the kernel closing it when the owner dies), the keeper
// sends SIGTERM and SIGCONT (for members that are stopped) to the group, gives its members up to
// the grace time to end, kills what is left with SIGKILL and ends itself. Since the keeper leads
// the group for as long as the group has members, the group's id can never name another group.
//
// A process group catches every descendant that does not leave it on purpose (setsid, setpgid);
// programs that make a session of their own are not caught.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "common/posix/unique_fd.h"

namespace quillet_common::posix {

class ProcessGroupKeeper {
 public:
  // How long the members are given to end on SIGTERM before they are killed.
  static constexpr std::chrono::milliseconds DEFAULT_GRACE{800};

  ProcessGroupKeeper() = default;
  // Ends the group (EndGroup).
  ~ProcessGroupKeeper();
  ProcessGroupKeeper(const ProcessGroupKeeper&) = delete;
  ProcessGroupKeeper& operator=(const ProcessGroupKeeper&) = delete;

  // Forks the keeper; 0, or the errno value that says why there is none (then group() is -1).
  // The keeper itself makes only system calls, so the process may have threads, but a keeper
  // forked before any thread starts copies the least.
  int Start(std::chrono::milliseconds grace = DEFAULT_GRACE);

  // The group's id (the keeper's process id); -1 when there is no keeper.
  pid_t group() const { return keeper_; }

  // Tells the keeper to end the group and waits until it has (at most the grace time and a
  // little more); a second call does nothing.
  void EndGroup();

 private:
  pid_t keeper_ = -1;
  UniqueFd lifeline_;  // the pipe's write end: while it is open, the group lives
  UniqueFd pidfd_;     // the keeper's process descriptor, for a wait with a limit
  std::chrono::milliseconds grace_{DEFAULT_GRACE};
};

}  // namespace quillet_common::posix
