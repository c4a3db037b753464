#include "platform/win32/run_loop_win32.h"

namespace quillet_core::win32 {
namespace {

// Registers the window class once per process; a failed registration shows up as a failed
// window creation.
void RegisterWindowClass(WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = WINDOW_CLASS_NAME;
  ::RegisterClassExW(&windowClass);
}

}  // namespace

Win32RunLoop::~Win32RunLoop() {
  if (window_ != nullptr && ::IsWindow(window_))
    ::DestroyWindow(window_);
}

// The loop object rides in the creation data; WM_NCCREATE stores it in the user-data slot, and
// the window's procedure sees MESSAGE_CREATE with the caller's own parameter.
bool Win32RunLoop::CreateHiddenWindow(platform::WindowProcedure& procedure,
                                      std::intptr_t creationParameter) {
  if (window_ != nullptr && ::IsWindow(window_))
    return false;
  procedure_ = &procedure;
  creationParameter_ = creationParameter;
  RegisterWindowClass(&Win32RunLoop::WindowProc);
  HWND window = ::CreateWindowExW(0, WINDOW_CLASS_NAME, WINDOW_TITLE, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, WINDOW_WIDTH, WINDOW_HEIGHT,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (window == nullptr || !::IsWindow(window)) {
    window_ = nullptr;
    return false;
  }
  window_ = window;
  ::ShowWindow(window_, SW_HIDE);
  return true;
}

bool Win32RunLoop::IsWindow() {
  return window_ != nullptr && ::IsWindow(window_);
}

void Win32RunLoop::DestroyWindow() {
  if (IsWindow())
    ::DestroyWindow(window_);
  window_ = nullptr;
}

bool Win32RunLoop::PostWindowMessage(std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam) {
  return IsWindow() && ::PostMessageW(window_, message, wParam, lParam);
}

bool Win32RunLoop::SetTimer(std::uintptr_t id, std::uint32_t periodMs) {
  return IsWindow() && ::SetTimer(window_, id, periodMs, nullptr) != 0;
}

void Win32RunLoop::KillTimer(std::uintptr_t id) {
  if (IsWindow())
    ::KillTimer(window_, id);
}

void Win32RunLoop::PostQuit(std::int32_t code) {
  ::PostQuitMessage(code);
}

// GetMessageW for every window of the thread; the quit message (0) or an error (-1) ends it.
// Without a window nothing could ever arrive, so there is nothing to wait for.
void Win32RunLoop::Run() {
  if (!IsWindow())
    return;
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

std::intptr_t Win32RunLoop::DefaultProcedure(std::uint32_t message, std::uintptr_t wParam,
                                             std::intptr_t lParam) {
  return window_ != nullptr ? ::DefWindowProcW(window_, message, wParam, lParam) : 0;
}

LRESULT CALLBACK Win32RunLoop::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* loop = reinterpret_cast<Win32RunLoop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (loop == nullptr || loop->procedure_ == nullptr)
    return ::DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCCREATE) {
    loop->window_ = window;  // the procedure may use the window from MESSAGE_CREATE on
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  if (message == WM_CREATE) {
    // -1 would make the creation fail; every other answer lets it go on.
    const std::intptr_t result =
        loop->procedure_->HandleMessage(platform::MESSAGE_CREATE, 0, loop->creationParameter_);
    return result == -1 ? -1 : 0;
  }
  return loop->procedure_->HandleMessage(message, wParam, lParam);
}

}  // namespace quillet_core::win32
