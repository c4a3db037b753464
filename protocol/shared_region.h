// The shared region between the host and the module: a 32-byte header, then the settings
// record, in a named object beside a named lock object. Both sides build the objects' names and
// the header from this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/guid.h"
#include "protocol/module_settings.h"

namespace quillet_protocol {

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

// Where a region made by either side keeps its record: right after the header.
inline constexpr std::size_t REGION_RECORD_OFFSET = sizeof(SharedMemHeader);

// The objects' names are these prefixes followed by the GUID's text.
inline constexpr std::u16string_view REGION_NAME_PREFIX = u"atMemMap_";
inline constexpr std::u16string_view LOCK_NAME_PREFIX = u"atMemMapMutex_";

// The header of a new region of SHARED_REGION_SIZE bytes named after `guid`.
SharedMemHeader NewRegionHeader(const GuidBytes& guid);

// "atMemMap_<guid>" and "atMemMapMutex_<guid>".
std::u16string RegionObjectName(const GuidBytes& guid);
std::u16string LockObjectName(const GuidBytes& guid);

}  // namespace quillet_protocol
