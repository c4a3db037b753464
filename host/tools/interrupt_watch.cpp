#include "interrupt_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quillet_convert {

InterruptWatch::InterruptWatch(std::stop_source& stop) : stop_(stop) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  signalFd_ = quillet_common::posix::UniqueFd(::signalfd(-1, &signals_, SFD_CLOEXEC));
  doneFd_ = quillet_common::posix::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // Without both descriptors the signals keep their default action: they end the process.
  if (!signalFd_ || !doneFd_)
    return;
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::thread([this] { Watch(); });
}

InterruptWatch::~InterruptWatch() {
  if (!thread_.joinable())
    return;
  // An eventfd's counter takes the write unless it is about to overflow, which one write never
  // brings about.
  const std::uint64_t one = 1;
  while (::write(doneFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void InterruptWatch::Watch() {
  pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {doneFd_.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0)
      return;
    signalfd_siginfo info{};
    if ((fds[0].revents & POLLIN) != 0 &&
        ::read(signalFd_.get(), &info, sizeof info) == sizeof info && signal_ == 0) {
      signal_ = static_cast<int>(info.ssi_signo);
      stop_.request_stop();
    }
  }
}

}  // namespace quillet_convert
