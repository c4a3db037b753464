// Library loader on POSIX: driver plugins loaded with dlopen, their objects reached through the
// versioned C ABI of driver_abi.h.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/driver_object.h"
#include "platform/posix/fd_watcher.h"

namespace quillet_core::posix {

class PosixLibraryLoader : public platform::LibraryLoader {
 public:
  // `watcher` must outlive every library this loader hands out.
  explicit PosixLibraryLoader(FdWatcher& watcher);

  std::unique_ptr<platform::DriverLibrary> Load(std::u16string_view path) override;

 private:
  FdWatcher& watcher_;
};

}  // namespace quillet_core::posix
