// InterruptWatch: turns SIGINT, SIGTERM and SIGHUP into a cancellation of every conversion, so
// that the regions are always cleaned up. The signals are blocked in every thread and wait in a
// signalfd that each conversion polls as its cancel descriptor: no thread has to watch for them,
// and the end of the run waits for none.
#pragma once

#include "common/posix/unique_fd.h"

namespace quillet_host::convert {

class InterruptWatch {
 public:
  // Blocks the signals in the calling thread (and so in every thread it starts afterwards).
  InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The descriptor that becomes readable when one of the signals has come, for
  // RunOptions::cancelFd; -1 when none could be made (then the signals keep their default
  // action: they end the process).
  int cancelFd() const { return signalFd_ ? signalFd_.get() : -1; }

  // The signal that came, or 0. The signals stay blocked: one that came is never delivered.
  int signal();

 private:
  quillet_common::posix::UniqueFd signalFd_;
  int signal_ = 0;
};

}  // namespace quillet_host::convert
