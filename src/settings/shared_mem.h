// SharedMem: the named region (a 32-byte header, then the settings record) and the named lock
// shared with the SDK process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_memory.h"
#include "settings/module_settings.h"

namespace quillet_impl {

inline constexpr std::size_t SHARED_REGION_SIZE = 2696;

struct SharedMemHeader {
  std::uint8_t guid[16];
  std::uint32_t regionSize;
  std::uint32_t reserved;
  std::uint32_t settingsOffset;
  std::uint32_t settingsSize;
};
static_assert(offsetof(SharedMemHeader, guid) == 0);
static_assert(offsetof(SharedMemHeader, regionSize) == 16);
static_assert(offsetof(SharedMemHeader, reserved) == 20);
static_assert(offsetof(SharedMemHeader, settingsOffset) == 24);
static_assert(offsetof(SharedMemHeader, settingsSize) == 28);
static_assert(sizeof(SharedMemHeader) == 32);
static_assert(SHARED_REGION_SIZE == sizeof(SharedMemHeader) + MODULE_SETTINGS_SIZE);

class SharedMem {
 public:
  explicit SharedMem(platform::SharedMemory& port);
  virtual ~SharedMem();
  SharedMem(const SharedMem&) = delete;
  SharedMem& operator=(const SharedMem&) = delete;

  // The mapping's and the mutex's names for `guid`; false when the GUID has no text form.
  bool BuildNames(const platform::GuidBytes& guid, std::u16string* mappingName,
                  std::u16string* mutexName) const;

  // Makes a new region under a fresh GUID and writes its header.
  bool Create();

  // Opens and maps the existing region of that name.
  bool Open(std::u16string_view name);

  // Runs `operation` while holding the region's named lock; its result, or false when the lock
  // cannot be had.
  bool RunLocked(const std::function<bool()>& operation);

  // The record at the header's settingsOffset, or null unless settingsSize is 2664 and the
  // record lies wholly inside the mapped region. Never aligned: access it with memcpy.
  std::byte* Record();

  // Unmaps the view and releases both objects; safe to call more than once.
  void Close();

  bool IsOpen() const { return region_ != nullptr; }

  // Options; the module itself never changes them.
  bool globalNamespace = false;
  std::int32_t nameSuffix = -1;

 private:
  platform::SharedMemory& port_;
  std::unique_ptr<platform::MappedRegion> region_;
  std::unique_ptr<platform::NamedLock> lock_;
  bool created_ = false;  // the region is our own, so its lock object goes with it
};

// The lower-case 8-4-4-4-12 text of a GUID in its standard byte layout.
std::u16string GuidText(const platform::GuidBytes& guid);

}  // namespace quillet_impl
