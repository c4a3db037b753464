// The hidden window's procedure: binds the window to the app, starts the printing method when
// the start message arrives, and on every activity tick ends an idle run or polls the spooler.
#pragma once

#include <cstdint>

#include "platform/run_loop.h"

namespace quillet_core {

class QuilletApp;

inline constexpr std::uint32_t WM_QUILLET_START = 1025;  // WM_USER + 1
inline constexpr std::uintptr_t ACTIVITY_TIMER_ID = 10002;
inline constexpr std::uint32_t ACTIVITY_TIMER_PERIOD_MS = 10000;
inline constexpr float INACTIVITY_LIMIT_SECONDS = 120.0f;

// The window's user-data slot: the app it serves, stored when the window is created.
class AppWindow : public platform::WindowProcedure {
 public:
  explicit AppWindow(platform::RunLoop& loop) : loop_(loop) {}
  std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam) override;

  QuilletApp* userData = nullptr;

 private:
  platform::RunLoop& loop_;
};

// The window procedure's dispatch table.
std::intptr_t AppWindowProc(AppWindow& window, platform::RunLoop& loop, std::uint32_t message,
                            std::uintptr_t wParam, std::intptr_t lParam);

// Ends a run that has been idle for more than the limit; otherwise polls the spooler.
void OnActivityTick(QuilletApp& app);

// Runs the printing method of the settings, once (not once the run was asked to stop).
void OnQuilletStart(QuilletApp& app);

// Ends the run that was asked from outside to stop by `signal`: its line, no more driver
// events, Quit with -1. A second request changes nothing.
void OnStopRequested(QuilletApp& app, std::int32_t signal);

}  // namespace quillet_core
