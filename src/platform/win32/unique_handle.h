// Owners of the kernel and spooler handles the adapters hold for the length of one operation.
#pragma once

#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

// A kernel handle (process, mapping, mutex, file), closed when the owner goes.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Gives up ownership without closing.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

  // Closes the handle held, then holds `handle`.
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr)
      ::CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A printer handle from OpenPrinterW, closed with ClosePrinter.
class UniquePrinter {
 public:
  UniquePrinter() = default;
  ~UniquePrinter() {
    if (handle_ != nullptr)
      ::ClosePrinter(handle_);
  }
  UniquePrinter(const UniquePrinter&) = delete;
  UniquePrinter& operator=(const UniquePrinter&) = delete;

  // Opens the printer of that name with no defaults; false (and nothing held) on failure,
  // including a success that hands back no handle.
  bool Open(const wchar_t* name) {
    HANDLE handle = nullptr;
    const BOOL opened = ::OpenPrinterW(const_cast<wchar_t*>(name), &handle, nullptr);
    if (!opened || handle == nullptr) {
      if (handle != nullptr)
        ::ClosePrinter(handle);
      return false;
    }
    handle_ = handle;
    return true;
  }

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// A registry key, closed with RegCloseKey.
class UniqueKey {
 public:
  UniqueKey() = default;
  ~UniqueKey() {
    if (key_ != nullptr)
      ::RegCloseKey(key_);
  }
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;

  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace quillet_core::win32
