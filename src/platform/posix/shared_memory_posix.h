// Shared memory on POSIX: shm_open objects for the region and for the lock (an flock on its own
// object), GUIDs from libuuid's random generator.
#pragma once

#include <string>
#include <string_view>

#include "platform/shared_memory.h"

namespace quillet_core::posix {

class PosixSharedMemory : public platform::SharedMemory {
 public:
  bool NewGuid(platform::GuidBytes& guid) override;
  std::unique_ptr<platform::MappedRegion> CreateRegion(
      std::u16string_view name, std::size_t size, const platform::ObjectOptions& options) override;
  std::unique_ptr<platform::MappedRegion> OpenRegion(std::u16string_view name,
                                                     std::size_t minimumSize) override;
  std::unique_ptr<platform::NamedLock> OpenLock(std::u16string_view name, bool removeWithHandle,
                                                const platform::ObjectOptions& options) override;
  std::u16string RefusalReason() const override;

 private:
  // Notes what became of the object `name` ("is refused: ...", "cannot be opened: ..."), and
  // fails.
  std::nullptr_t Refuse(const std::string& name, const std::string& why);
  // Notes that `name` cannot name an object, and fails.
  std::nullptr_t NotAName(std::u16string_view name);

  std::string refusal_;
};

// The shm_open name for an object name given with or without its leading '/'; empty when the
// name cannot name a shared-memory object (empty, a 0 code unit, or a '/' after the first).
std::string ShmObjectName(std::u16string_view name);

}  // namespace quillet_core::posix
