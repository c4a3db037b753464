// Clock on POSIX: monotonic milliseconds since the clock was made (at process start).
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace quillet_core::posix {

class PosixClock : public platform::Clock {
 public:
  PosixClock();
  std::int32_t NowTicks() override;

 private:
  std::int64_t startMs_;
};

}  // namespace quillet_core::posix
