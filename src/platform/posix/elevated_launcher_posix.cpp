#include "platform/posix/elevated_launcher_posix.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/posix/child_process.h"
#include "common/posix/program_search.h"
#include "common/text_conversion.h"

namespace quillet_core::posix {
namespace {

using platform::LaunchedProcess;
using platform::LaunchOutcome;
using quillet_common::WideToUtf8;
using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildProcess;
using quillet_common::posix::ChildStream;
using quillet_common::posix::EndPolicy;
using quillet_common::posix::SpawnRequest;
using WaitResult = LaunchedProcess::WaitResult;

// pkexec's own exit codes: the authentication dialog was dismissed, or the user is not allowed.
constexpr int PKEXEC_DIALOG_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORISED = 127;

// How a child is set up.
enum class ChildKind {
  Detached,     // no terminal I/O at all, in its own process group: the program itself
  Interactive,  // in our process group so that it may ask on the terminal (sudo -v)
};

// Starts argv[0], a path, with `argv` and our environment. Returns 0 or an errno value.
// Standard output is the module's console: nothing of the child may reach it (the installer
// writes its own log file instead). A program left running when we end finishes on its own.
int Spawn(const std::vector<std::string>& argv, ChildKind kind, ChildProcess& child) {
  SpawnRequest request;
  request.argv = argv;
  request.output = ChildStream::Null;
  request.error = kind == ChildKind::Detached ? ChildStream::Null : ChildStream::Inherit;
  request.group = kind == ChildKind::Detached ? ChildGroup::Own : ChildGroup::Ours;
  request.endPolicy = EndPolicy::LeaveRunning;
  return child.Start(request);
}

// A started program, followed through the common child owner.
class PosixLaunchedProcess : public LaunchedProcess {
 public:
  PosixLaunchedProcess(ChildProcess child, bool throughPkexec)
      : child_(std::move(child)), throughPkexec_(throughPkexec) {}

  // Sleeps until the child ends or the time is up.
  WaitResult Wait(std::uint32_t milliseconds) override {
    if (!child_.WaitFor(std::chrono::milliseconds(milliseconds)))
      return WaitResult::TimedOut;
    if (child_.statusLost())
      return WaitResult::Failed;
    if (throughPkexec_ && WIFEXITED(child_.waitStatus())) {
      const int code = WEXITSTATUS(child_.waitStatus());
      if (code == PKEXEC_DIALOG_DISMISSED || code == PKEXEC_NOT_AUTHORISED)
        return WaitResult::ElevationDeclined;
    }
    return WaitResult::Exited;
  }

  // The exit code of a reaped child; a program killed by a signal reads 128 + its number.
  bool ExitCode(std::int32_t& code) override {
    const std::optional<int> exitCode = child_.ExitCode();
    if (!exitCode)
      return false;
    code = *exitCode;
    return true;
  }

 private:
  ChildProcess child_;
  bool throughPkexec_;
};

// A launch that could not start anything, with the errno value that says why.
LaunchOutcome Failure(int errorCode) {
  LaunchOutcome outcome;
  outcome.kind = LaunchOutcome::Kind::Failed;
  outcome.errorCode = errorCode;
  return outcome;
}

// A launch stopped because the rights were refused.
LaunchOutcome Cancellation() {
  LaunchOutcome outcome;
  outcome.kind = LaunchOutcome::Kind::Cancelled;
  return outcome;
}

// UTF-8 of one argument; false when it holds a 0 code unit, which no argument vector can carry.
bool ToArgument(std::u16string_view text, std::string& utf8) {
  if (text.find(u'\0') != std::u16string_view::npos)
    return false;
  utf8 = WideToUtf8(text);
  return true;
}

// 0 when `path` is a regular file that someone may execute, else the errno an exec would give.
// Checked before any helper runs it, so that all three ways report a missing program alike.
int CheckExecutable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errno;
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
    return EACCES;
  return 0;
}

// Spawns a detached program and wraps it; a spawn error becomes a failed outcome.
LaunchOutcome StartDetached(const std::vector<std::string>& argv, bool throughPkexec) {
  ChildProcess child;
  const int rc = Spawn(argv, ChildKind::Detached, child);
  if (rc != 0)
    return Failure(rc);
  LaunchOutcome outcome;
  outcome.kind = LaunchOutcome::Kind::Started;
  outcome.process = std::make_unique<PosixLaunchedProcess>(std::move(child), throughPkexec);
  return outcome;
}

}  // namespace

// Starts the program as root: directly, through pkexec, or through sudo, in that order.
LaunchOutcome PosixElevatedLauncher::StartElevated(const std::u16string& program,
                                                   const std::vector<std::u16string>& arguments) {
  std::string path;
  if (!ToArgument(program, path) || path.empty())
    return Failure(EINVAL);
  // A relative path is made explicit, so that no helper takes it for an option or looks it up.
  if (path.front() != '/')
    path.insert(0, "./");
  std::vector<std::string> args;
  args.reserve(arguments.size());
  for (const std::u16string& argument : arguments) {
    if (!ToArgument(argument, args.emplace_back()))
      return Failure(EINVAL);
  }
  if (const int rc = CheckExecutable(path); rc != 0)
    return Failure(rc);

  Environment environment;
  if (fixed_) {
    environment = *fixed_;
  } else {
    environment.runningAsRoot = ::geteuid() == 0;
    const char* searchPath = std::getenv("PATH");
    environment.searchPath = searchPath != nullptr
                                 ? searchPath
                                 : std::string(quillet_common::posix::DEFAULT_SEARCH_PATH);
  }

  std::vector<std::string> argv;
  if (environment.runningAsRoot) {
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return StartDetached(argv, false);
  }

  if (std::string pkexec =
          quillet_common::posix::FindOnSearchPath("pkexec", environment.searchPath);
      !pkexec.empty()) {
    // pkexec asks through the desktop's agent and reports a refusal only in its exit code.
    argv = {pkexec, path};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartDetached(argv, true);
  }

  if (std::string sudo = quillet_common::posix::FindOnSearchPath("sudo", environment.searchPath);
      !sudo.empty()) {
    // sudo -v asks for the password on the terminal, if it needs one; the program then runs
    // without a terminal and must not ask again.
    ChildProcess check;
    if (const int rc = Spawn({sudo, "-v"}, ChildKind::Interactive, check); rc != 0) {
      return Failure(rc);
    }
    check.Wait();
    if (check.statusLost())
      return Failure(ECHILD);
    if (check.ExitCode() != 0)
      return Cancellation();
    argv = {sudo, "-n", "--", path};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartDetached(argv, false);
  }

  return Failure(ENOENT);
}

}  // namespace quillet_core::posix
