// The ids the driver plugin answers to: the control object's class and interface (the module's
// driver/dispids.h has the same), and its own event interface and type library, version 1.0.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/posix/driver_abi.h"

namespace quillet_printer {

// {80D3395D-FB98-436E-87D0-637A694201AE}
inline constexpr qdrv_guid DRIVER_CLASS = {{0x5D, 0x39, 0xD3, 0x80, 0x98, 0xFB, 0x6E, 0x43, 0x87,
                                            0xD0, 0x63, 0x7A, 0x69, 0x42, 0x01, 0xAE}};
// {DFDAE0EA-06E5-49D5-A214-DD8C71345F68}
inline constexpr qdrv_guid DRIVER_INTERFACE = {{0xEA, 0xE0, 0xDA, 0xDF, 0xE5, 0x06, 0xD5, 0x49,
                                                0xA2, 0x14, 0xDD, 0x8C, 0x71, 0x34, 0x5F, 0x68}};
// {B79E762C-361F-4CD1-9D74-0CAEA91EB776}: the events, a dispatch interface.
inline constexpr qdrv_guid DRIVER_EVENTS = {{0x2C, 0x76, 0x9E, 0xB7, 0x1F, 0x36, 0xD1, 0x4C, 0x9D,
                                             0x74, 0x0C, 0xAE, 0xA9, 0x1E, 0xB7, 0x76}};
// {684ADD3A-E447-43FC-A058-7B62624D8ACD}: the type library that declares them.
inline constexpr qdrv_guid DRIVER_TYPE_LIBRARY = {{0x3A, 0xDD, 0x4A, 0x68, 0x47, 0xE4, 0xFC, 0x43,
                                                   0xA0, 0x58, 0x7B, 0x62, 0x62, 0x4D, 0x8A, 0xCD}};
inline constexpr std::uint16_t DRIVER_TYPE_LIBRARY_MAJOR = 1;
inline constexpr std::uint16_t DRIVER_TYPE_LIBRARY_MINOR = 0;

// The events are DISPIDs 1 to 9.
inline constexpr std::int32_t FIRST_EVENT = 1;
inline constexpr std::int32_t LAST_EVENT = 9;

// Whether two GUIDs are the same 16 bytes.
inline bool SameGuid(const qdrv_guid& a, const qdrv_guid& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

}  // namespace quillet_printer
