#include "module_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillet::host::detail {

namespace {

// Owns a posix_spawn_file_actions_t for one start.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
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
  bool ok_ = false;
};

// Owns a posix_spawnattr_t for one start.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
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
  bool ok_ = false;
};

// A pipe whose both ends close on exec, so that no other child inherits them.
bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

}  // namespace

ModuleProcess::~ModuleProcess() {
  if (pid_ > 0 && !ended()) {
    Signal(SIGKILL);
    Reap(true);
  }
}

bool ModuleProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          std::string& error) {
  UniqueFd outWrite, errWrite;
  if (!MakePipe(stdout_, outWrite) || !MakePipe(stderr_, errWrite)) {
    error = std::string("could not make the module's pipes: ") + std::strerror(errno);
    return false;
  }
  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    error = "could not prepare the module's start";
    return false;
  }
  // dup2 clears close-on-exec on the child's copies; the originals stay closed there.
  ::posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), 2);
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // Whatever the host ignores or blocks (a tool often ignores SIGPIPE) must not carry over.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (std::string& a : argStrings)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) {
    error = "could not start the module '" + program + "': " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  // The process descriptor lets a wait wake the moment the child ends.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0)
    pidfd_.reset(static_cast<int>(fd));
  return true;
}

bool ModuleProcess::Reap(bool block) {
  if (ended())
    return true;
  if (pid_ <= 0)
    return false;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      waitStatus_ = status;
      return true;
    }
    if (r == 0)
      return false;
    if (errno == EINTR)
      continue;
    // Someone else reaped it (ECHILD): it has ended, how is unknown.
    waitStatus_ = 0;
    statusLost_ = true;
    return true;
  }
}

bool ModuleProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (Reap(false))
    return true;
  if (pidfd_) {
    pollfd fd{pidfd_.get(), POLLIN, 0};
    const int r = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    (void)r;  // a signal or a timeout only means: look again
  } else {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
  }
  return Reap(false);
}

void ModuleProcess::Signal(int sig) {
  if (pid_ <= 0 || ended())
    return;
  // Through the process descriptor where there is one: it can never reach a reused pid.
  if (pidfd_ && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0)
    return;
  ::kill(pid_, sig);
}

}  // namespace quillet::host::detail
