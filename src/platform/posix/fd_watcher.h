// FdWatcher: descriptors watched on the run loop's thread, for driver plugins.
#pragma once

#include <functional>

namespace quillet_core::posix {

// What the plugin loader needs from the run loop: descriptors a driver asks to have watched.
class FdWatcher {
 public:
  virtual ~FdWatcher() = default;
  // Calls `ready` on the loop's thread whenever `fd` is readable, until Unwatch; false when the
  // descriptor cannot be watched. Watching an fd again replaces its callback.
  virtual bool Watch(int fd, std::function<void()> ready) = 0;
  virtual void Unwatch(int fd) = 0;
};

}  // namespace quillet_core::posix
