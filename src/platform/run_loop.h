// Run loop port: the hidden window and its message loop. One thread delivers three sources in
// order: posted messages (the start message, the quit), the window timer, and the driver's
// events; and, where the machine has such a thing, a request from outside to stop the run.
#pragma once

#include <cstdint>

namespace quillet_core::platform {

// Window messages the core handles, by their system numbers.
inline constexpr std::uint32_t MESSAGE_CREATE = 0x0001;
inline constexpr std::uint32_t MESSAGE_DESTROY = 0x0002;
inline constexpr std::uint32_t MESSAGE_TIMER = 0x0113;
// Delivered to the window like the other sources when the process is asked from outside to stop
// (POSIX: SIGTERM, SIGINT or SIGHUP, the host's death included); wParam is the signal number.
// In the application range (WM_APP + 1), so it never meets a system message; the Windows
// adapter never delivers it.
inline constexpr std::uint32_t MESSAGE_STOP_REQUESTED = 0x8001;

// Receives the window's messages (the window procedure). `parameter` of MESSAGE_CREATE is the
// creation parameter given to CreateHiddenWindow.
class WindowProcedure {
 public:
  virtual ~WindowProcedure() = default;
  virtual std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wParam,
                                      std::intptr_t lParam) = 0;
};

// (The names avoid the Windows headers' macros CreateWindow and PostMessage.)
class RunLoop {
 public:
  virtual ~RunLoop() = default;

  // Creates the hidden window whose messages go to `procedure`; MESSAGE_CREATE is delivered
  // before this returns, with `creationParameter` as lParam. False when no window was made.
  virtual bool CreateHiddenWindow(WindowProcedure& procedure, std::intptr_t creationParameter) = 0;

  // Whether the window exists (it may have been destroyed).
  virtual bool IsWindow() = 0;

  // Destroys the window; MESSAGE_DESTROY is delivered before this returns.
  virtual void DestroyWindow() = 0;

  // Queues a message for the window; it is delivered by Run, in the order posted. False when
  // the window does not exist (or is being destroyed).
  virtual bool PostWindowMessage(std::uint32_t message, std::uintptr_t wParam,
                                 std::intptr_t lParam) = 0;

  // Starts (or restarts) the window timer `id`: MESSAGE_TIMER with wParam `id` every period.
  virtual bool SetTimer(std::uintptr_t id, std::uint32_t periodMs) = 0;
  virtual void KillTimer(std::uintptr_t id) = 0;

  // Asks the loop to end once no posted message is left (those that the remaining handlers post
  // included); timer ticks that come due from now on are not delivered.
  virtual void PostQuit(std::int32_t code) = 0;

  // Delivers messages, timer ticks and driver events until the quit is taken; returns at once
  // when no window exists and nothing is queued.
  virtual void Run() = 0;

  // What the system does with a message the window procedure leaves alone.
  virtual std::intptr_t DefaultProcedure(std::uint32_t /*message*/, std::uintptr_t /*wParam*/,
                                         std::intptr_t /*lParam*/) {
    return 0;
  }
};

}  // namespace quillet_core::platform
