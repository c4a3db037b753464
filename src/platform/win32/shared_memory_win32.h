// Shared memory on Windows: named file mappings backed by the paging file, named mutexes, and
// GUIDs from UuidCreateSequential.
#pragma once

#include "platform/shared_memory.h"

namespace quillet_core::win32 {

// The security descriptor of machine-wide objects: generic all, read and write for every
// authenticated user.
inline constexpr wchar_t GLOBAL_OBJECTS_SDDL[] = L"D:(A;;GAFRFW;;;AU)";

class Win32SharedMemory : public platform::SharedMemory {
 public:
  bool NewGuid(platform::GuidBytes& guid) override;
  std::unique_ptr<platform::MappedRegion> CreateRegion(
      std::u16string_view name, std::size_t size, const platform::ObjectOptions& options) override;
  std::unique_ptr<platform::MappedRegion> OpenRegion(std::u16string_view name,
                                                     std::size_t minimumSize) override;
  std::unique_ptr<platform::NamedLock> OpenLock(std::u16string_view name, bool removeWithHandle,
                                                const platform::ObjectOptions& options) override;
};

}  // namespace quillet_core::win32
