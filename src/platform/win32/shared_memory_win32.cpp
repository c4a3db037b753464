#include "platform/win32/shared_memory_win32.h"

// windows_api.h first: rpc.h and sddl.h need the base types.
#include "platform/win32/windows_api.h"

#include <rpc.h>
#include <sddl.h>

#include <cstring>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_string.h"

namespace quillet_core::win32 {
namespace {

// Security attributes for machine-wide objects, built from the SDDL string; the descriptor is
// freed with the owner.
class GlobalSecurity {
 public:
  GlobalSecurity() {
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(GLOBAL_OBJECTS_SDDL, SDDL_REVISION_1,
                                                               &descriptor_, nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~GlobalSecurity() {
    if (descriptor_ != nullptr)
      ::LocalFree(descriptor_);
  }
  GlobalSecurity(const GlobalSecurity&) = delete;
  GlobalSecurity& operator=(const GlobalSecurity&) = delete;

  bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// A mapped view and its mapping handle; unmapped and closed together.
class Win32MappedRegion : public platform::MappedRegion {
 public:
  Win32MappedRegion(UniqueHandle mapping, void* view, std::size_t size)
      : mapping_(std::move(mapping)), view_(view), size_(size) {}
  ~Win32MappedRegion() override { ::UnmapViewOfFile(view_); }
  Win32MappedRegion(const Win32MappedRegion&) = delete;
  Win32MappedRegion& operator=(const Win32MappedRegion&) = delete;

  std::span<std::byte> Bytes() override { return {static_cast<std::byte*>(view_), size_}; }

 private:
  UniqueHandle mapping_;
  void* view_;
  std::size_t size_;
};

// A named mutex. A mutex whose holder ended without releasing it is handed over abandoned,
// which counts as acquired.
class Win32NamedLock : public platform::NamedLock {
 public:
  explicit Win32NamedLock(UniqueHandle mutex) : mutex_(std::move(mutex)) {}

  bool Acquire() override {
    const DWORD result = ::WaitForSingleObject(mutex_.get(), INFINITE);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }

  void Release() override { ::ReleaseMutex(mutex_.get()); }

 private:
  UniqueHandle mutex_;
};

// A name the system can take: not empty and without a 0 code unit.
bool UsableName(std::u16string_view name) {
  return !name.empty() && !HasEmbeddedNul(name);
}

}  // namespace

bool Win32SharedMemory::NewGuid(platform::GuidBytes& guid) {
  UUID uuid{};
  const RPC_STATUS status = ::UuidCreateSequential(&uuid);
  // A GUID that is unique on this machine only is still a fresh name for our objects.
  if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY)
    return false;
  static_assert(sizeof uuid == sizeof guid);
  std::memcpy(guid.data(), &uuid, sizeof uuid);
  return true;
}

std::unique_ptr<platform::MappedRegion> Win32SharedMemory::CreateRegion(
    std::u16string_view name, std::size_t size, const platform::ObjectOptions& options) {
  if (!UsableName(name) || size == 0 || size > 0xFFFFFFFFu)
    return nullptr;
  GlobalSecurity security;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (options.globalNamespace) {
    if (!security.valid())
      return nullptr;
    attributes = security.attributes();
  }
  const std::wstring mappingName = ToWide(name);
  UniqueHandle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(size), mappingName.c_str()));
  // The name must be new: an existing mapping is somebody else's.
  if (!mapping || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return nullptr;
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr)
    return nullptr;
  return std::make_unique<Win32MappedRegion>(std::move(mapping), view, size);
}

std::unique_ptr<platform::MappedRegion> Win32SharedMemory::OpenRegion(std::u16string_view name,
                                                                      std::size_t minimumSize) {
  if (!UsableName(name))
    return nullptr;
  const std::wstring mappingName = ToWide(name);
  UniqueHandle mapping(
      ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, TRUE, mappingName.c_str()));
  if (!mapping)
    return nullptr;
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr)
    return nullptr;
  // The view's extent is checked before anything in it is touched: a region too small for
  // what the caller reads is refused, never read past its end.
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(view, &info, sizeof info) != sizeof info || info.RegionSize < minimumSize) {
    ::UnmapViewOfFile(view);
    return nullptr;
  }
  return std::make_unique<Win32MappedRegion>(std::move(mapping), view, info.RegionSize);
}

std::unique_ptr<platform::NamedLock> Win32SharedMemory::OpenLock(
    std::u16string_view name, bool /*removeWithHandle*/, const platform::ObjectOptions& options) {
  // A named mutex goes with its last handle, so there is nothing to remove by hand.
  if (!UsableName(name))
    return nullptr;
  GlobalSecurity security;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (options.globalNamespace) {
    if (!security.valid())
      return nullptr;
    attributes = security.attributes();
  }
  const std::wstring mutexName = ToWide(name);
  UniqueHandle mutex(::CreateMutexW(attributes, FALSE, mutexName.c_str()));
  if (!mutex)
    return nullptr;
  return std::make_unique<Win32NamedLock>(std::move(mutex));
}

}  // namespace quillet_core::win32
