// Builds a region the way the SDK lays it out (a 32-byte header, then the settings record), with
// every header field open to tampering, for tests and the SDK stand-in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/module_settings.h"
#include "settings/shared_mem.h"

namespace quillet_test {

struct SdkRegionLayout {
  quillet_core::platform::GuidBytes guid{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                         0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
  std::uint32_t regionSizeField = quillet_protocol::SHARED_REGION_SIZE;
  std::uint32_t settingsOffset = sizeof(quillet_protocol::SharedMemHeader);
  std::uint32_t settingsSize = quillet_protocol::MODULE_SETTINGS_SIZE;
  quillet_protocol::ModuleSettings record = quillet_protocol::DefaultModuleSettings();
};

// Writes the header and, as far as it fits, the record at settingsOffset into `bytes`.
inline void WriteSdkRegion(std::span<std::byte> bytes, const SdkRegionLayout& layout) {
  std::byte header[sizeof(quillet_protocol::SharedMemHeader)] = {};
  std::memcpy(header, layout.guid.data(), layout.guid.size());
  std::memcpy(header + 16, &layout.regionSizeField, 4);
  std::memcpy(header + 24, &layout.settingsOffset, 4);
  std::memcpy(header + 28, &layout.settingsSize, 4);
  std::memcpy(bytes.data(), header, std::min(bytes.size(), sizeof header));
  if (layout.settingsOffset < bytes.size()) {
    const std::size_t room = bytes.size() - layout.settingsOffset;
    std::memcpy(bytes.data() + layout.settingsOffset, &layout.record,
                std::min(room, sizeof layout.record));
  }
}

// A region of exactly `size` bytes laid out as `layout` says.
inline std::vector<std::byte> MakeSdkRegion(
    const SdkRegionLayout& layout, std::size_t size = quillet_protocol::SHARED_REGION_SIZE) {
  std::vector<std::byte> bytes(size, std::byte{0});
  WriteSdkRegion(bytes, layout);
  return bytes;
}

// Reads a 32-bit little-endian value at `offset` (which need not be aligned).
inline std::int32_t ReadI32(std::span<const std::byte> bytes, std::size_t offset) {
  std::int32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace quillet_test
