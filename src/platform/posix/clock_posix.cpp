#include "platform/posix/clock_posix.h"

#include <time.h>

namespace quillet_core::posix {
namespace {

// CLOCK_MONOTONIC: wall time that no clock change moves (clock() would count CPU time here).
std::int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

PosixClock::PosixClock() : startMs_(MonotonicMs()) {}

std::int32_t PosixClock::NowTicks() {
  // Wraps like a 32-bit millisecond counter; the inactivity check takes a signed difference.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(MonotonicMs() - startMs_));
}

}  // namespace quillet_core::posix
