#include "interrupt_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace quillet_convert {

InterruptWatch::InterruptWatch(std::stop_source& stop) : state_(std::make_shared<State>()) {
  state_->stop = stop;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  state_->signalFd = quillet_common::posix::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  state_->doneFd = quillet_common::posix::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // Without both descriptors the signals keep their default action: they end the process.
  if (!state_->signalFd || !state_->doneFd)
    return;
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &signals, &before);
  try {
    std::thread([state = state_] { Watch(state); }).detach();
    watching_ = true;
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);  // no watch: the signals end the process
  }
}

InterruptWatch::~InterruptWatch() {
  if (!watching_)
    return;
  // An eventfd's counter takes the write unless it is about to overflow, which one write never
  // brings about.
  const std::uint64_t one = 1;
  while (::write(state_->doneFd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void InterruptWatch::Watch(const std::shared_ptr<State>& state) {
  pollfd fds[2] = {{state->signalFd.get(), POLLIN, 0}, {state->doneFd.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0)
      return;
    signalfd_siginfo info{};
    if ((fds[0].revents & POLLIN) != 0 &&
        ::read(state->signalFd.get(), &info, sizeof info) == sizeof info && state->signal == 0) {
      state->signal = static_cast<int>(info.ssi_signo);
      state->stop.request_stop();
    }
  }
}

}  // namespace quillet_convert
