/*
 * Blocks the signals and reads them from a descriptor.
 */
#include "interrupt_watch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quillet_host::convert {

InterruptWatch::InterruptWatch() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  signalFd_ = quillet_common::posix::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  // Blocked only once the descriptor exists; otherwise Ctrl+C would be held back with nothing to
  // read it.
  if (signalFd_)
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int InterruptWatch::signal() {
  signalfd_siginfo info{};
  // Reading takes the signal off the descriptor, so the first is kept for later calls. A
  // nonblocking read returns at once when none came.
  if (signal_ == 0 && signalFd_ && ::read(signalFd_.get(), &info, sizeof info) == sizeof info)
    signal_ = static_cast<int>(info.ssi_signo);
  return signal_;
}

}  // namespace quillet_host::convert
