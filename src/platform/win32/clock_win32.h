// Clock on Windows: milliseconds since the clock was made (at process start), from the tick
// count, which no change of the wall clock moves.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace quillet_core::win32 {

class Win32Clock : public platform::Clock {
 public:
  Win32Clock();
  std::int32_t NowTicks() override;

 private:
  std::uint64_t startMs_;
};

}  // namespace quillet_core::win32
