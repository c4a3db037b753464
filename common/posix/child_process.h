// ChildProcess: one started program, owned until it has been reaped.
//
// The child gets exactly the descriptors 0, 1 and 2, and those it is handed as 3, 4, ...
// (nothing else of ours leaks into it, whether or not it was opened close-on-exec), the default
// disposition of every signal and an empty signal mask. A child still running when its owner goes
// away is killed and reaped, unless it was started to outlive us (EndPolicy::LeaveRunning); either
// way no zombie is left behind by a child that has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/posix/unique_fd.h"

namespace quillet_common::posix {

// Where one of the child's standard streams goes.
enum class ChildStream {
  Null,     // /dev/null
  Inherit,  // ours
  Pipe,     // a pipe whose other end the owner takes (TakeOutput, TakeError)
  Output,   // standard error only: the same as standard output (one pipe for both)
  Given,    // a descriptor of ours (SpawnRequest::outputFd or errorFd), which stays ours too
};

// The child's process group: ours, its own (no terminal signals of ours reach it), a new
// session (no controlling terminal at all), or an existing group of our session
// (SpawnRequest::joinGroup, a ProcessGroupKeeper's, which then ends it with the rest).
enum class ChildGroup { Ours, Own, NewSession, Join };

// What happens to a child still running when the owner goes away.
enum class EndPolicy { Kill, LeaveRunning };

struct SpawnRequest {
  std::vector<std::string> argv;
  // The file to run (see ResolveProgram); "": argv[0], which is then a path.
  std::string program;
  // The whole environment ("NAME=value"); nullopt: ours.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;  // "": ours
  std::string inputFile;         // standard input reads this file; "": /dev/null
  ChildStream output = ChildStream::Null;
  ChildStream error = ChildStream::Null;
  int outputFd = -1;  // for ChildStream::Given
  int errorFd = -1;
  ChildGroup group = ChildGroup::Ours;
  pid_t joinGroup = 0;  // for ChildGroup::Join
  EndPolicy endPolicy = EndPolicy::Kill;
  // Descriptors of ours that the child gets as 3, 4, ... in this order (a program spoken to
  // over pipes of its own, beside its standard streams); they stay ours too.
  std::vector<int> passedFds;
};

// Our environment with `overrides` ("NAME=value") put in place of, or added to, our entries;
// of two overrides of one name the later wins.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; 0, or the errno value that says why nothing was started (an exec that
  // failed, for a missing program or one we may not run, is reported here too).
  int Start(const SpawnRequest& request);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child ends (for poll and run loops); -1 on
  // kernels without process descriptors, and once the child has been reaped.
  int pidfd() const { return pidfd_.get(); }

  // The read ends of the pipes of standard output and error, handed over once.
  UniqueFd TakeOutput() { return std::move(output_); }
  UniqueFd TakeError() { return std::move(error_); }

  // Reaps the child if it has ended, without waiting; true once it has ended.
  bool TryReap();
  // Waits up to `limit` for the child to end; true once it has ended (and been reaped).
  bool WaitFor(std::chrono::milliseconds limit);
  // Waits for the child to end, however long that takes.
  void Wait();

  // Sends `signal` to the child unless it has already been reaped; through the process
  // descriptor where there is one, so that it can never reach a process that reused the pid.
  void Signal(int signal);
  // Kills the child and reaps it.
  void Kill();

  bool ended() const { return waitStatus_.has_value(); }
  // The wait status of the ended child (WIFEXITED and friends); 0 while it runs.
  int waitStatus() const { return waitStatus_.value_or(0); }
  // The ended child's exit code, with the shell's convention for a signal (128 + its number);
  // nullopt while it runs or when its status was lost.
  std::optional<int> ExitCode() const;
  // The child ended but its status was taken by someone else (SIGCHLD ignored, a wait for any
  // child elsewhere in the program).
  bool statusLost() const { return statusLost_; }

 private:
  bool Reap(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd output_;
  UniqueFd error_;
  std::optional<int> waitStatus_;
  bool statusLost_ = false;
  EndPolicy endPolicy_ = EndPolicy::Kill;
};

// What a program run to its end did.
struct RunResult {
  int startError = 0;     // errno value when it could not be started; then nothing else holds
  bool timedOut = false;  // it was killed when the time limit was up
  bool stopped = false;   // it was killed because the caller was asked to stop
  int waitStatus = 0;     // how it ended (WIFEXITED and friends)
  std::string output;     // standard output (with standard error, for ChildStream::Output)
  std::string error;      // standard error
  // Whether it was started, finished in time and exited with 0.
  bool Succeeded() const;
};

// Starts the request, collects what it writes to the streams set to ChildStream::Pipe until it
// ends, and kills it when `limit` is up (with its whole process group when it was started in one
// of its own; a child that joined a group shared with others is killed alone). What a descendant
// that outlives it writes later, on a pipe it inherited, is not waited for. `stopRequested`, when
// given, is asked every STOP_CHECK_STEP while the child runs; when it says yes the child is ended
// as at the time limit, so that a caller asked to stop is not held by a long program.
inline constexpr std::chrono::milliseconds STOP_CHECK_STEP{100};
RunResult RunToEnd(SpawnRequest request, std::chrono::milliseconds limit,
                   const std::function<bool()>& stopRequested = {});

// Whether a stop signal (SIGTERM, SIGINT or SIGHUP) waits for the process or this thread: a
// program that blocks them for its own loop sees them here while a long call holds that loop.
bool StopSignalPending();

// A descriptor of the process `pid` (a child of ours, so that the number cannot be reused before
// it is reaped) that becomes readable when it ends; invalid on kernels without pidfds.
UniqueFd OpenPidfd(pid_t pid);

}  // namespace quillet_common::posix
