// InterruptWatch: turns SIGINT, SIGTERM and SIGHUP into a cancellation of every conversion. The
// signals are blocked in every thread and read from a signalfd on a thread of its own, so that
// the regions are always cleaned up. The end of the watch tells the thread through an eventfd and
// does not wait for it: the thread owns what it uses and ends on its own, so the run's end costs
// no thread hand-over.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <stop_token>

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
  int signal() const { return state_ ? state_->signal.load() : 0; }

 private:
  // What the watching thread uses; shared with it, so that it outlives this object when the
  // thread does.
  struct State {
    std::stop_source stop;  // shares the stop state of the caller's source
    quillet_common::posix::UniqueFd signalFd;
    quillet_common::posix::UniqueFd doneFd;
    std::atomic<int> signal{0};
  };
  static void Watch(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  bool watching_ = false;
};

}  // namespace quillet_convert
