// The POSIX adapters of every port, made and owned together for one run.
#pragma once

#include <memory>

#include "platform/ports.h"

namespace quillet_core::posix {

class PosixPorts {
 public:
  PosixPorts();
  ~PosixPorts();
  PosixPorts(const PosixPorts&) = delete;
  PosixPorts& operator=(const PosixPorts&) = delete;

  platform::Ports& ports();

 private:
  struct Adapters;
  std::unique_ptr<Adapters> adapters_;
};

}  // namespace quillet_core::posix
