// The Win32 adapters of every port, made and owned together for one run.
#pragma once

#include <memory>

#include "platform/ports.h"

namespace quillet_core::win32 {

class Win32Ports {
 public:
  Win32Ports();
  ~Win32Ports();
  Win32Ports(const Win32Ports&) = delete;
  Win32Ports& operator=(const Win32Ports&) = delete;

  platform::Ports& ports();

 private:
  struct Adapters;
  std::unique_ptr<Adapters> adapters_;
};

}  // namespace quillet_core::win32
