// Shared memory on POSIX: shm_open objects for the region and for the lock (an flock on its own
// object), GUIDs from libuuid's random generator.
#pragma once

#include <string>
#include <string_view>

#include "platform/shared_memory.h"

namespace quillet_core::posix {

// The largest region OpenRegion maps.
inline constexpr std::size_t MAX_OPENED_REGION_SIZE = 1024 * 1024;

class PosixSharedMemory : public platform::SharedMemory {
 public:
  bool NewGuid(platform::GuidBytes& guid) override;
  std::unique_ptr<platform::MappedRegion> CreateRegion(
      std::u16string_view name, std::size_t size, const platform::ObjectOptions& options) override;
  std::unique_ptr<platform::MappedRegion> OpenRegion(std::u16string_view name,
                                                     std::size_t minimumSize) override;
  std::unique_ptr<platform::NamedLock> OpenLock(std::u16string_view name, bool removeWithHandle,
                                                const platform::ObjectOptions& options) override;
};

// The shm_open name for an object name given with or without its leading '/'; empty when the
// name cannot name a shared-memory object (empty, a 0 code unit, or a '/' after the first).
std::string ShmObjectName(std::u16string_view name);

}  // namespace quillet_core::posix
