#include "platform/win32/clock_win32.h"

#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

Win32Clock::Win32Clock() : startMs_(::GetTickCount64()) {}

// Wraps like a 32-bit millisecond counter; the inactivity check takes a signed difference.
std::int32_t Win32Clock::NowTicks() {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(::GetTickCount64() - startMs_));
}

}  // namespace quillet_core::win32
