// Run loop on Windows: the hidden window of class "QuilletApp", its timers, and the thread's
// message loop (which also delivers the driver's COM events of the single-threaded apartment).
#pragma once

#include <cstdint>

#include "platform/run_loop.h"
#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

inline constexpr wchar_t WINDOW_CLASS_NAME[] = L"QuilletApp";
inline constexpr wchar_t WINDOW_TITLE[] = L"Corvane Quillet module";
inline constexpr int WINDOW_WIDTH = 400;
inline constexpr int WINDOW_HEIGHT = 300;

// Every member is called on the thread that created the window.
class Win32RunLoop : public platform::RunLoop {
 public:
  Win32RunLoop() = default;
  ~Win32RunLoop() override;
  Win32RunLoop(const Win32RunLoop&) = delete;
  Win32RunLoop& operator=(const Win32RunLoop&) = delete;

  bool CreateHiddenWindow(platform::WindowProcedure& procedure,
                          std::intptr_t creationParameter) override;
  bool IsWindow() override;
  void DestroyWindow() override;
  bool PostWindowMessage(std::uint32_t message, std::uintptr_t wParam,
                         std::intptr_t lParam) override;
  bool SetTimer(std::uintptr_t id, std::uint32_t periodMs) override;
  void KillTimer(std::uintptr_t id) override;
  void PostQuit(std::int32_t code) override;
  void Run() override;
  std::intptr_t DefaultProcedure(std::uint32_t message, std::uintptr_t wParam,
                                 std::intptr_t lParam) override;

  // The window, or null.
  HWND window() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  platform::WindowProcedure* procedure_ = nullptr;
  std::intptr_t creationParameter_ = 0;
};

}  // namespace quillet_core::win32
