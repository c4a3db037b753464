// ModuleProcess: the module as a child process, with its standard output and error on pipes.
// A child still running when the object goes away is killed and reaped.
#pragma once

#include <string>
#include <vector>

#include "common/posix/child_process.h"
#include "common/posix/unique_fd.h"

namespace quillet_host::detail {

using quillet_common::posix::UniqueFd;

class ModuleProcess {
 public:
  ModuleProcess() = default;
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;

  // Starts `program` (a path) with `arguments` (argv[1]...); stdin reads /dev/null.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             std::string& error);

  // The read ends of the child's stdout and stderr, handed over once.
  UniqueFd TakeStdout() { return child_.TakeOutput(); }
  UniqueFd TakeStderr() { return child_.TakeError(); }

  // Reaps the child if it has ended, without waiting; true once it has ended.
  bool TryReap() { return child_.TryReap(); }

  // A descriptor that becomes readable when the child ends; -1 on kernels without process
  // descriptors (then TryReap must be asked at a steady pace), and once it has been reaped.
  int pidfd() const { return child_.pidfd(); }

  // Sends `sig` to the child unless it has already been reaped.
  void Signal(int sig) { child_.Signal(sig); }

  bool ended() const { return child_.ended(); }
  // The child's process id (ours until it has been reaped); -1 before Start.
  pid_t pid() const { return child_.pid(); }
  // The wait status of the ended child (for WIFEXITED and friends).
  int waitStatus() const { return child_.waitStatus(); }
  // The child ended but its status was taken by someone else (SIGCHLD ignored, a wait for any
  // child elsewhere in the program).
  bool statusLost() const { return child_.statusLost(); }

 private:
  quillet_common::posix::ChildProcess child_;
};

}  // namespace quillet_host::detail
