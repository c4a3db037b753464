// InterruptWatch: turns SIGINT, SIGTERM and SIGHUP into a cancellation of every conversion. The
// signals are blocked in every thread and read from a signalfd on a thread of its own, so that
// the regions are always cleaned up; the thread also waits on an eventfd, which ends it at once
// when the run is over.
#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "common/posix/unique_fd.h"

namespace quillet_convert {

class InterruptWatch {
 public:
  // Blocks the signals in the calling thread (and so in every thread it starts afterwards).
  explicit InterruptWatch(std::stop_source& stop);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The signal that came, or 0.
  int signal() const { return signal_; }

 private:
  void Watch();

  std::stop_source& stop_;
  sigset_t signals_{};
  quillet_common::posix::UniqueFd signalFd_;
  quillet_common::posix::UniqueFd doneFd_;
  std::atomic<int> signal_{0};
  std::thread thread_;
};

}  // namespace quillet_convert
