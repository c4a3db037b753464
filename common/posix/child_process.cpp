#include "common/posix/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <new>
#include <thread>

extern char** environ;

namespace quillet_common::posix {
namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor a wait looks at the child this often.
constexpr std::chrono::milliseconds FALLBACK_POLL_STEP{5};

// The file actions of one start, destroyed with the object.
class FileActions {
 public:
  FileActions() : ok_(::posix_spawn_file_actions_init(&actions_) == 0) {}
  ~FileActions() {
    if (ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_;
};

// The attributes of one start, destroyed with the object.
class SpawnAttributes {
 public:
  SpawnAttributes() : ok_(::posix_spawnattr_init(&attributes_) == 0) {}
  ~SpawnAttributes() {
    if (ok_)
      ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_;
};

// A pipe whose both ends close on exec, so that no other child inherits them.
int MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return 0;
}

// Sets up the child's descriptor `target` (1 or 2) for `stream`; a pipe's read end goes to
// `readEnd` and its write end, kept until the start, to `writeEnd`.
int AddOutputAction(posix_spawn_file_actions_t* actions, int target, ChildStream stream, int given,
                    UniqueFd& readEnd, UniqueFd& writeEnd) {
  switch (stream) {
    case ChildStream::Given:
      return given >= 0 ? ::posix_spawn_file_actions_adddup2(actions, given, target) : EBADF;
    case ChildStream::Null:
      return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    case ChildStream::Inherit:
      return 0;
    case ChildStream::Pipe:
      if (const int rc = MakePipe(readEnd, writeEnd); rc != 0)
        return rc;
      // dup2 clears close-on-exec on the child's copy; the original is closed there.
      return ::posix_spawn_file_actions_adddup2(actions, writeEnd.get(), target);
    case ChildStream::Output:
      return target == STDERR_FILENO
                 ? ::posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO)
                 : EINVAL;
  }
  return EINVAL;
}

// The name of an environment entry, "NAME" of "NAME=value".
std::string_view EntryName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  // Each override replaces the entry of its name (so a later one wins over an earlier one).
  for (const std::string& entry : overrides) {
    const auto same = std::find_if(environment.begin(), environment.end(),
                                   [&](const auto& e) { return EntryName(e) == EntryName(entry); });
    if (same != environment.end())
      *same = entry;
    else
      environment.push_back(entry);
  }
  return environment;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || ended())
    return;
  if (endPolicy_ == EndPolicy::Kill) {
    Kill();
  } else {
    TryReap();  // a program meant to outlive us is left to run; init reaps it later
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      waitStatus_(std::exchange(other.waitStatus_, std::nullopt)),
      statusLost_(other.statusLost_),
      endPolicy_(other.endPolicy_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

int ChildProcess::Start(const SpawnRequest& request) {
  if (pid_ > 0 || request.argv.empty() ||
      (request.group == ChildGroup::Join && request.joinGroup <= 0))
    return EINVAL;
  const std::string& program = request.program.empty() ? request.argv[0] : request.program;
  if (program.empty())
    return EINVAL;
  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok())
    return ENOMEM;

  UniqueFd outputWrite, errorWrite;
  const char* input = request.inputFile.empty() ? "/dev/null" : request.inputFile.c_str();
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, input, O_RDONLY, 0);
  if (rc == 0)
    rc = AddOutputAction(actions.get(), STDOUT_FILENO, request.output, request.outputFd, output_,
                         outputWrite);
  if (rc == 0)
    rc = AddOutputAction(actions.get(), STDERR_FILENO, request.error, request.errorFd, error_,
                         errorWrite);
  // The passed descriptors are copied above the range they go to first, so that putting one in
  // place never overwrites another that is still to come.
  const int firstFree = STDERR_FILENO + 1 + static_cast<int>(request.passedFds.size());
  std::vector<UniqueFd> passed;
  for (const int fd : request.passedFds) {
    passed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, firstFree));
    if (!passed.back()) {
      rc = errno;
      break;
    }
  }
  for (std::size_t i = 0; rc == 0 && i < passed.size(); ++i)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), passed[i].get(),
                                            STDERR_FILENO + 1 + static_cast<int>(i));
  // Descriptors of ours that lack O_CLOEXEC must not leak into the program.
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), firstFree);
  if (rc == 0 && !request.workingDirectory.empty())
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), request.workingDirectory.c_str());

  // Whatever we ignore (SIGPIPE, often) or block must not carry over.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.group == ChildGroup::Own || request.group == ChildGroup::Join)
    flags |= POSIX_SPAWN_SETPGROUP;
  if (request.group == ChildGroup::NewSession)
    flags |= POSIX_SPAWN_SETSID;
  if (rc == 0)
    rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (rc == 0)
    rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (rc == 0)
    rc = ::posix_spawnattr_setpgroup(attributes.get(),
                                     request.group == ChildGroup::Join ? request.joinGroup : 0);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(attributes.get(), flags);
  if (rc != 0) {
    output_.reset();
    error_.reset();
    return rc;
  }

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& argument : request.argv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.environment) {
    envp.reserve(request.environment->size() + 1);
    for (const std::string& entry : *request.environment)
      envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                     request.environment ? envp.data() : environ);
  if (rc != 0) {
    output_.reset();
    error_.reset();
    return rc;
  }
  pid_ = pid;
  pidfd_ = OpenPidfd(pid);
  waitStatus_.reset();
  statusLost_ = false;
  endPolicy_ = request.endPolicy;
  return 0;
}

bool ChildProcess::Reap(bool block) {
  if (ended())
    return true;
  if (pid_ <= 0)
    return false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      waitStatus_ = status;
      pidfd_.reset();
      return true;
    }
    if (r == 0)
      return false;
    if (errno == EINTR)
      continue;
    // Someone else reaped it (ECHILD): it has ended, how is unknown.
    waitStatus_ = 0;
    statusLost_ = true;
    pidfd_.reset();
    return true;
  }
}

bool ChildProcess::TryReap() {
  return Reap(false);
}

bool ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (Reap(false))
      return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    if (pidfd_) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      // A signal or the time being up only means: look again.
      ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, FALLBACK_POLL_STEP));
    }
  }
}

void ChildProcess::Wait() {
  Reap(true);
}

void ChildProcess::Signal(int signal) {
  if (pid_ <= 0 || ended())
    return;
#ifdef SYS_pidfd_send_signal
  if (pidfd_ && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0)
    return;
#endif
  ::kill(pid_, signal);
}

void ChildProcess::Kill() {
  Signal(SIGKILL);
  Reap(true);
}

std::optional<int> ChildProcess::ExitCode() const {
  if (!ended() || statusLost_)
    return std::nullopt;
  if (WIFEXITED(*waitStatus_))
    return WEXITSTATUS(*waitStatus_);
  if (WIFSIGNALED(*waitStatus_))
    return 128 + WTERMSIG(*waitStatus_);
  return std::nullopt;
}

bool RunResult::Succeeded() const {
  return startError == 0 && !timedOut && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

// Reads the pipes as they fill; once the child has ended, what is left in them is taken without
// waiting for a descendant that may still hold them open.
bool StopSignalPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0)
    return false;
  return ::sigismember(&pending, SIGTERM) == 1 || ::sigismember(&pending, SIGINT) == 1 ||
         ::sigismember(&pending, SIGHUP) == 1;
}

RunResult RunToEnd(SpawnRequest request, std::chrono::milliseconds limit,
                   const std::function<bool()>& stopRequested) {
  RunResult result;
  ChildProcess child;
  result.startError = child.Start(request);
  if (result.startError != 0)
    return result;
  UniqueFd pipes[2] = {child.TakeOutput(), child.TakeError()};
  std::string* sinks[2] = {&result.output, &result.error};
  const Clock::time_point deadline = Clock::now() + limit;
  bool childEnded = false;
  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]) {
        index[i] = static_cast<int>(count);
        fds[count++] = {pipes[i].get(), POLLIN, 0};
      }
    }
    if (count == 0 && childEnded)
      break;
    const int pidfdIndex = child.pidfd() >= 0 && !childEnded ? static_cast<int>(count) : -1;
    if (pidfdIndex >= 0)
      fds[count++] = {child.pidfd(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const bool stop = !childEnded && stopRequested && stopRequested();
    if ((left.count() <= 0 || stop) && !childEnded) {
      (stop ? result.stopped : result.timedOut) = true;
      // A child in a group of its own takes what it started along (the child is not reaped
      // yet, so the group is still its own).
      if (request.group == ChildGroup::Own || request.group == ChildGroup::NewSession)
        ::kill(-child.pid(), SIGKILL);
      child.Kill();
      childEnded = true;
      continue;
    }
    int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    if (childEnded)
      timeout = 0;
    else if (child.pidfd() < 0)
      timeout = std::min<int>(timeout, static_cast<int>(FALLBACK_POLL_STEP.count()));
    if (stopRequested)
      timeout = std::min<int>(timeout, static_cast<int>(STOP_CHECK_STEP.count()));
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0 && errno != EINTR)
      break;
    bool readSomething = false;
    for (int i = 0; i < 2; ++i) {
      if (index[i] < 0 || fds[index[i]].revents == 0)
        continue;
      std::array<char, 16384> buffer{};
      const ssize_t n = ::read(pipes[i].get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
        readSomething = true;
      } else {
        pipes[i].reset();
      }
    }
    if (!childEnded)
      childEnded = child.TryReap();
    else if (!readSomething && ready <= 0)
      break;  // ended, and nothing more is waiting in the pipes
  }
  child.Wait();
  result.waitStatus = child.waitStatus();
  return result;
}

// The system call is made directly: the C library's declaration is not usable from C++
// everywhere.
UniqueFd OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

}  // namespace quillet_common::posix
