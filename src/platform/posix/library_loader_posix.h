// Library loader on POSIX: driver plugins loaded with dlopen, their objects reached through the
// versioned C ABI of driver_abi.h.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/driver_object.h"

namespace quillet_impl::posix {

// What the loader needs from the run loop: descriptors a driver asks to have watched.
class FdWatcher {
 public:
  virtual ~FdWatcher() = default;
  // Calls `ready` on the loop's thread whenever `fd` is readable, until Unwatch; false when the
  // descriptor cannot be watched. Watching an fd again replaces its callback.
  virtual bool Watch(int fd, std::function<void()> ready) = 0;
  virtual void Unwatch(int fd) = 0;
};

class PosixLibraryLoader : public platform::LibraryLoader {
 public:
  // `watcher` must outlive every library this loader hands out.
  explicit PosixLibraryLoader(FdWatcher& watcher);

  std::unique_ptr<platform::DriverLibrary> Load(std::u16string_view path) override;

 private:
  FdWatcher& watcher_;
};

}  // namespace quillet_impl::posix
