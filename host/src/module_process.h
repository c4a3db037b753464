// ModuleProcess: the module as a child process, with its standard output and error on pipes.
// A child still running when the object goes away is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace quillet::host::detail {

using quillet_impl::posix::UniqueFd;

class ModuleProcess {
 public:
  ModuleProcess() = default;
  ~ModuleProcess();
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;

  // Starts `program` (a path) with `arguments` (argv[1]...); stdin reads /dev/null.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             std::string& error);

  // The read ends of the child's stdout and stderr, handed over once.
  UniqueFd TakeStdout() { return std::move(stdout_); }
  UniqueFd TakeStderr() { return std::move(stderr_); }

  // Waits up to `timeout` for the child to end; true once it has ended (and been reaped).
  bool WaitFor(std::chrono::milliseconds timeout);

  // Sends `sig` to the child unless it has already been reaped.
  void Signal(int sig);

  bool ended() const { return waitStatus_.has_value(); }
  // The wait status of the ended child (for WIFEXITED and friends).
  int waitStatus() const { return waitStatus_.value_or(0); }
  // The child ended but its status was taken by someone else (SIGCHLD ignored, a wait for any
  // child elsewhere in the program).
  bool statusLost() const { return statusLost_; }

 private:
  // Reaps the child if it has ended; true when it has.
  bool Reap(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // readable when the child ends; empty where the kernel has none
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> waitStatus_;
  bool statusLost_ = false;
};

}  // namespace quillet::host::detail
