// Elevated launcher port: start a program with raised rights and follow it to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillet_core::platform {

// A started program. Destroying the handle releases it; the program itself is left running.
class LaunchedProcess {
 public:
  enum class WaitResult {
    Exited,             // the program has ended; ExitCode() tells how
    TimedOut,           // still running after the wait
    ElevationDeclined,  // the rights were refused before the program itself ran
    Failed,             // the wait itself failed
  };

  virtual ~LaunchedProcess() = default;

  // Waits up to `milliseconds` for the program to end.
  virtual WaitResult Wait(std::uint32_t milliseconds) = 0;

  // The exit code of a program that has ended; false when it cannot be read.
  virtual bool ExitCode(std::int32_t& code) = 0;
};

struct LaunchOutcome {
  enum class Kind {
    Started,    // `process` is set, unless the system handed back no process
    Cancelled,  // the user refused or dismissed the request for raised rights
    Failed,     // could not be started; `errorCode` says why
  };
  Kind kind = Kind::Failed;
  std::int32_t errorCode = 0;
  std::unique_ptr<LaunchedProcess> process;
};

class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;

  // Starts `program` with raised rights, hidden, with `arguments` as separate arguments (no
  // shell ever sees them).
  virtual LaunchOutcome StartElevated(const std::u16string& program,
                                      const std::vector<std::u16string>& arguments) = 0;
};

}  // namespace quillet_core::platform
