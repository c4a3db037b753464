#include "platform/posix/elevated_launcher_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/posix/unique_fd.h"
#include "common/text_conversion.h"

extern char** environ;

namespace quillet_impl::posix {
namespace {

using platform::LaunchedProcess;
using platform::LaunchOutcome;
using WaitResult = LaunchedProcess::WaitResult;
using Clock = std::chrono::steady_clock;

// pkexec's own exit codes: the authentication dialog was dismissed, or the user is not allowed.
constexpr int PKEXEC_DIALOG_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORISED = 127;

// Without a pidfd the wait looks at the child this often.
constexpr std::chrono::milliseconds FALLBACK_POLL_STEP{10};

constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

// The file actions of one spawn, destroyed with the object.
class SpawnActions {
 public:
  SpawnActions() : ok_(posix_spawn_file_actions_init(&actions_) == 0) {}
  ~SpawnActions() {
    if (ok_)
      posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_;
};

// The attributes of one spawn, destroyed with the object.
class SpawnAttributes {
 public:
  SpawnAttributes() : ok_(posix_spawnattr_init(&attributes_) == 0) {}
  ~SpawnAttributes() {
    if (ok_)
      posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_;
};

// How a child is set up.
enum class ChildKind {
  Detached,     // no terminal I/O at all, in its own process group: the program itself
  Interactive,  // in our process group so that it may ask on the terminal (sudo -v)
};

// Starts argv[0], a path, with `argv` and our environment. Returns 0 or an errno value.
int Spawn(const std::vector<std::string>& argv, ChildKind kind, pid_t& pid) {
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok())
    return ENOMEM;

  // Standard output is the module's console: nothing of the child may reach it. The installer
  // writes its own log file instead.
  int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && kind == ChildKind::Detached) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  }
  // Descriptors of ours that lack O_CLOEXEC must not leak into a program running as root.
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0)
    return rc;

  // Our ignored signals (SIGPIPE) and blocked ones must not carry over.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (kind == ChildKind::Detached)
    flags |= POSIX_SPAWN_SETPGROUP;
  rc = posix_spawnattr_setsigmask(attributes.get(), &none);
  if (rc == 0)
    rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (rc == 0)
    rc = posix_spawnattr_setpgroup(attributes.get(), 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attributes.get(), flags);
  if (rc != 0)
    return rc;

  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& s : argv)
    pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return posix_spawn(&pid, pointers[0], actions.get(), attributes.get(), pointers.data(), environ);
}

// A descriptor that becomes readable when the child ends; invalid on kernels without pidfds.
// The system call is made directly: the C library's declaration is not usable from C++ everywhere.
UniqueFd OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

// Waits for a child without a time limit; false when the wait fails.
bool WaitBlocking(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid)
      return true;
    if (errno != EINTR)
      return false;
  }
}

// A started program, followed through a pidfd (or, on old kernels, by looking now and then).
class PosixLaunchedProcess : public LaunchedProcess {
 public:
  PosixLaunchedProcess(pid_t pid, bool throughPkexec)
      : pid_(pid), pidfd_(OpenPidfd(pid)), throughPkexec_(throughPkexec) {}

  // Reaps a program that has ended; one still running is left to run (init reaps it later).
  ~PosixLaunchedProcess() override {
    if (!reaped_) {
      int status = 0;
      ::waitpid(pid_, &status, WNOHANG);
    }
  }

  // Sleeps on the pidfd until the child ends or the time is up.
  WaitResult Wait(std::uint32_t milliseconds) override {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      if (!reaped_ && !TryReap())
        return WaitResult::Failed;
      if (reaped_)
        return Outcome();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return WaitResult::TimedOut;
      if (pidfd_) {
        pollfd fd{pidfd_.get(), POLLIN, 0};
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        if (::poll(&fd, 1, timeout) < 0 && errno != EINTR)
          return WaitResult::Failed;
      } else {
        const auto step = std::min<std::chrono::nanoseconds>(left, FALLBACK_POLL_STEP);
        timespec pause{0, static_cast<long>(step.count())};
        ::nanosleep(&pause, nullptr);
      }
    }
  }

  // The exit code of a reaped child.
  bool ExitCode(std::int32_t& code) override {
    if (!reaped_)
      return false;
    if (WIFEXITED(status_)) {
      code = WEXITSTATUS(status_);
      return true;
    }
    if (WIFSIGNALED(status_)) {
      // The shell's convention: a program killed by a signal reads 128 + the signal's number.
      code = 128 + WTERMSIG(status_);
      return true;
    }
    return false;
  }

 private:
  // Collects the child's status if it has ended; false when the child cannot be waited for.
  bool TryReap() {
    for (;;) {
      int status = 0;
      const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
      if (rc == pid_) {
        reaped_ = true;
        status_ = status;
        pidfd_.reset();
        return true;
      }
      if (rc == 0)
        return true;
      if (errno != EINTR)
        return false;
    }
  }

  // What the ended child's status means for the caller.
  WaitResult Outcome() const {
    if (throughPkexec_ && WIFEXITED(status_)) {
      const int code = WEXITSTATUS(status_);
      if (code == PKEXEC_DIALOG_DISMISSED || code == PKEXEC_NOT_AUTHORISED) {
        return WaitResult::ElevationDeclined;
      }
    }
    return WaitResult::Exited;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  bool throughPkexec_;
  bool reaped_ = false;
  int status_ = 0;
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

// The first executable `name` in an absolute directory of `searchPath`, or "". Relative entries
// (the empty one is the current directory) are skipped: nothing found there may ask for root.
std::string FindOnPath(std::string_view name, std::string_view searchPath) {
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos)
      end = searchPath.size();
    const std::string_view dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/')
      continue;
    std::string candidate(dir);
    if (candidate.back() != '/')
      candidate += '/';
    candidate += name;
    if (CheckExecutable(candidate) == 0 && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Spawns a detached program and wraps it; a spawn error becomes a failed outcome.
LaunchOutcome StartDetached(const std::vector<std::string>& argv, bool throughPkexec) {
  pid_t pid = 0;
  const int rc = Spawn(argv, ChildKind::Detached, pid);
  if (rc != 0)
    return Failure(rc);
  LaunchOutcome outcome;
  outcome.kind = LaunchOutcome::Kind::Started;
  outcome.process = std::make_unique<PosixLaunchedProcess>(pid, throughPkexec);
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
    environment.searchPath = searchPath != nullptr ? searchPath : DEFAULT_SEARCH_PATH;
  }

  std::vector<std::string> argv;
  if (environment.runningAsRoot) {
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return StartDetached(argv, false);
  }

  if (std::string pkexec = FindOnPath("pkexec", environment.searchPath); !pkexec.empty()) {
    // pkexec asks through the desktop's agent and reports a refusal only in its exit code.
    argv = {pkexec, path};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartDetached(argv, true);
  }

  if (std::string sudo = FindOnPath("sudo", environment.searchPath); !sudo.empty()) {
    // sudo -v asks for the password on the terminal, if it needs one; the program then runs
    // without a terminal and must not ask again.
    pid_t pid = 0;
    if (const int rc = Spawn({sudo, "-v"}, ChildKind::Interactive, pid); rc != 0) {
      return Failure(rc);
    }
    int status = 0;
    if (!WaitBlocking(pid, status))
      return Failure(errno);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return Cancellation();
    argv = {sudo, "-n", "--", path};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartDetached(argv, false);
  }

  return Failure(ENOENT);
}

}  // namespace quillet_impl::posix
