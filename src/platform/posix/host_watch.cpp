#include "platform/posix/host_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/posix/run_loop_posix.h"
#include "platform/posix/unique_fd.h"
#include "protocol/host_watch.h"

namespace quillet_core::posix {
namespace {

// Stops the run: a SIGTERM that the run loop tells from any other by the value it carries.
void StopTheRun() {
  sigval value{};
  value.sival_int = HOST_ENDED_SIGNAL_VALUE;
  ::sigqueue(::getpid(), SIGTERM, value);  // blocked: the run loop (or a driver call) takes it
}

// The watching thread: waits for the host's process descriptor to become readable.
void* WaitForTheHost(void* descriptor) {
  const int pidfd = static_cast<int>(reinterpret_cast<std::intptr_t>(descriptor));
  pollfd ended{pidfd, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  StopTheRun();
  ::close(pidfd);
  return nullptr;
}

}  // namespace

pid_t HostToStopWith() {
  const std::string variable(quillet_protocol::STOP_WITH_HOST_VARIABLE);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr)
    return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(value, &end, 10);
  const bool valid = *value != '\0' && *end == '\0' && errno == 0 && pid > 1 &&
                     pid <= std::numeric_limits<pid_t>::max();
  ::unsetenv(variable.c_str());
  return valid ? static_cast<pid_t>(pid) : 0;
}

void StopWithTheHost(pid_t host) {
#ifdef SYS_pidfd_open
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, host, 0)));
  const bool noDescriptors = !pidfd && errno == ENOSYS;
#else
  UniqueFd pidfd;
  const bool noDescriptors = true;
#endif
  // Where the kernel has no process descriptors, the parent-death signal stands in (it follows
  // the thread that started the module).
  if (noDescriptors) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() != host)
      StopTheRun();
    return;
  }
  if (!pidfd || ::getppid() != host) {
    StopTheRun();
    return;
  }
  pthread_t thread;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0)
    return;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // A small stack: the thread only waits.
  ::pthread_attr_setstacksize(&attributes, 64 * 1024);
  void* descriptor = reinterpret_cast<void*>(static_cast<std::intptr_t>(pidfd.get()));
  if (::pthread_create(&thread, &attributes, &WaitForTheHost, descriptor) == 0)
    pidfd.release();
  ::pthread_attr_destroy(&attributes);
}

}  // namespace quillet_core::posix
