#include "protocol/shared_region.h"

#include <cstring>

namespace quillet_protocol {

SharedMemHeader NewRegionHeader(const GuidBytes& guid) {
  SharedMemHeader header{};
  std::memcpy(header.guid, guid.data(), sizeof header.guid);
  header.regionSize = static_cast<std::uint32_t>(SHARED_REGION_SIZE);
  header.reserved = 0;
  // The record starts at 32 and takes 2664 bytes, which ends it exactly at the regionSize of 2696.
  header.settingsOffset = static_cast<std::uint32_t>(REGION_RECORD_OFFSET);
  header.settingsSize = static_cast<std::uint32_t>(MODULE_SETTINGS_SIZE);
  return header;
}

std::u16string RegionObjectName(const GuidBytes& guid) {
  return std::u16string(REGION_NAME_PREFIX) + GuidText(guid);
}

std::u16string LockObjectName(const GuidBytes& guid) {
  return std::u16string(LOCK_NAME_PREFIX) + GuidText(guid);
}

}  // namespace quillet_protocol
