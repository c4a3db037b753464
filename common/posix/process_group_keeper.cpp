#include "common/posix/process_group_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/posix/child_process.h"

namespace quillet_common::posix {
namespace {

// The keeper's end of the pipe, once it has closed everything else.
constexpr int LIFELINE_FD = 3;
// How often the keeper looks whether the group still has members, once it has told them to end.
constexpr long LOOK_STEP_NS = 10'000'000;
// How much longer than the grace time the owner waits for the keeper.
constexpr std::chrono::milliseconds KEEPER_SLACK{1000};

// What follows runs in the forked keeper, which may be a copy of a process with threads: it
// makes system calls only, with no allocation and no lock.

// The number at the start of `text` (decimal digits up to `end` or a non-digit); -1 for none.
long LeadingNumber(const char*& text, const char* end) {
  long value = -1;
  while (text < end && *text >= '0' && *text <= '9') {
    value = (value < 0 ? 0 : value * 10) + (*text - '0');
    ++text;
  }
  return value;
}

// Whether the process `name` (a /proc entry) is a live member of `group`: its stat line reads
// "pid (comm) state ppid pgrp ...", the command name being anything up to the last ')'. A zombie
// (or a process already gone) runs no more and is no member to wait for.
bool LiveMember(int proc, const char* name, pid_t group) {
  char path[32];
  std::size_t length = 0;
  while (name[length] != '\0' && length + sizeof "/stat" < sizeof path) {
    path[length] = name[length];
    ++length;
  }
  for (const char* tail = "/stat"; *tail != '\0'; ++tail)
    path[length++] = *tail;
  path[length] = '\0';
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char line[512];
  const ssize_t n = ::read(fd, line, sizeof line);
  ::close(fd);
  if (n <= 0)
    return false;
  const char* end = line + n;
  const char* at = end;
  while (at > line && at[-1] != ')')
    --at;
  // ") S ppid pgrp"
  if (at == line || end - at < 4)
    return false;
  const char state = at[1];
  if (state == 'Z' || state == 'X' || state == 'x')
    return false;
  at += 3;
  if (LeadingNumber(at, end) < 0 || at == end || *at != ' ')
    return false;
  ++at;
  return LeadingNumber(at, end) == group;
}

// Whether a process other than the keeper still runs in the keeper's group. When /proc cannot be
// read, it is taken to: the group is then given the whole grace time.
bool OthersInTheGroup(pid_t self) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return true;
  bool found = false;
  alignas(struct dirent64) char entries[8192];
  for (;;) {
    const ssize_t n = ::getdents64(proc, entries, sizeof entries);
    if (n <= 0)
      break;
    for (ssize_t at = 0; at < n && !found;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      const char* digits = name;
      const long pid = LeadingNumber(digits, name + sizeof entry->d_name);
      if (pid <= 0 || *digits != '\0' || pid == self)
        continue;
      found = LiveMember(proc, name, self);
    }
    if (found)
      break;
  }
  ::close(proc);
  return found;
}

std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The keeper's whole life: lead the group until the owner's end of the pipe closes, then end
// every member, gently first.
[[noreturn]] void RunKeeper(int lifeline, int ownersEnd, std::chrono::milliseconds grace) {
  ::close(ownersEnd);
  ::setpgid(0, 0);
  // What ends the group must not end the keeper before it is done; nothing of ours reaches it
  // from a terminal either.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int sig :
       {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
    ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the owner's stays open here: not its output (whoever reads it would wait for the
  // keeper), not its files, not its working folder.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd)
      ::dup2(null, fd);
  }
  ::dup2(lifeline, LIFELINE_FD);
  ::close_range(LIFELINE_FD + 1, UINT_MAX, 0);
  if (::chdir("/") != 0) {
    // The folder stays busy for as long as the group lives; nothing else depends on it.
  }
  ::prctl(PR_SET_NAME, "group-keeper", 0, 0, 0);

  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(LIFELINE_FD, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR))
      break;
  }

  const pid_t self = ::getpid();
  ::kill(0, SIGTERM);
  ::kill(0, SIGCONT);
  const std::int64_t deadline =
      MonotonicNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
  while (OthersInTheGroup(self)) {
    if (MonotonicNs() >= deadline) {
      ::kill(0, SIGKILL);  // the keeper with them: it was the last thing to do
      break;
    }
    const timespec step{0, LOOK_STEP_NS};
    ::nanosleep(&step, nullptr);
  }
  ::_exit(0);
}

}  // namespace

ProcessGroupKeeper::~ProcessGroupKeeper() {
  EndGroup();
}

int ProcessGroupKeeper::Start(std::chrono::milliseconds grace) {
  if (keeper_ > 0)
    return EBUSY;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return errno;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return error;
  }
  if (pid == 0)
    RunKeeper(ends[0], ends[1], grace);
  // Made here too, so that the group exists before anything is started into it.
  ::setpgid(pid, pid);
  ::close(ends[0]);
  lifeline_.reset(ends[1]);
  pidfd_ = OpenPidfd(pid);
  keeper_ = pid;
  grace_ = grace;
  return 0;
}

void ProcessGroupKeeper::EndGroup() {
  if (keeper_ <= 0)
    return;
  lifeline_.reset();
  const auto limit = grace_ + KEEPER_SLACK;
  const std::int64_t deadline =
      MonotonicNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  for (;;) {
    const pid_t r = ::waitpid(keeper_, nullptr, WNOHANG);
    if (r == keeper_ || (r < 0 && errno != EINTR))
      break;  // reaped, or someone else did (ECHILD)
    const std::int64_t left = deadline - MonotonicNs();
    if (left <= 0)
      break;  // a keeper that hangs is left to whoever inherits it
    const int timeoutMs = static_cast<int>(left / 1'000'000) + 1;
    if (pidfd_) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      ::poll(&fd, 1, timeoutMs);
    } else {
      const timespec step{0, 5'000'000};
      ::nanosleep(&step, nullptr);
    }
  }
  pidfd_.reset();
  keeper_ = -1;
}

}  // namespace quillet_common::posix
