// SharedMem: the module's side of the named region (protocol/shared_region.h) and of the named
// lock shared with the SDK process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_memory.h"
#include "protocol/module_settings.h"
#include "protocol/shared_region.h"

namespace quillet_core {

class SharedMem {
 public:
  explicit SharedMem(platform::SharedMemory& port);
  virtual ~SharedMem();
  SharedMem(const SharedMem&) = delete;
  SharedMem& operator=(const SharedMem&) = delete;

  // The mapping's and the mutex's names for `guid`; false when the GUID has no text form.
  bool BuildNames(const platform::GuidBytes& guid, std::u16string* mappingName,
                  std::u16string* mutexName) const;

  // Makes a new region under a fresh GUID, writes its header and opens its lock; both names
  // are taken off the system at once (only this process uses them, through its handles).
  bool Create();

  // Opens and maps the existing region of that name, and opens the lock named after the GUID
  // in its header (at once, so that the SDK may remove both names from then on).
  bool Open(std::u16string_view name);

  // Runs `operation` while holding the region's named lock; its result, or false when the lock
  // cannot be had (one that could not be opened with the region is tried again here).
  bool RunLocked(const std::function<bool()>& operation);

  // The record at the header's settingsOffset, or null unless settingsSize is 2664 and the
  // record lies wholly inside the mapped region as the object is now (it may have shrunk since
  // it was mapped). Call it under the lock, before each access. Never aligned: use memcpy.
  std::byte* Record();

  // Unmaps the view and releases both objects; safe to call more than once.
  void Close();

  bool IsOpen() const { return region_ != nullptr; }

  // Options; the module itself never changes them.
  bool globalNamespace = false;
  std::int32_t nameSuffix = -1;

 private:
  // Opens the lock named after the GUID in the region's header; false when it cannot.
  bool OpenLockNamedInHeader();

  platform::SharedMemory& port_;
  std::unique_ptr<platform::MappedRegion> region_;
  std::unique_ptr<platform::NamedLock> lock_;
  bool created_ = false;  // the region is our own, so its lock object goes with it
};

}  // namespace quillet_core
