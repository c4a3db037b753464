// Clock port: the process clock that the inactivity limit measures from.
#pragma once

#include <cstdint>

namespace quillet_core::platform {

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since the process started (1000 ticks per second); it may wrap around.
  virtual std::int32_t NowTicks() = 0;
};

}  // namespace quillet_core::platform
