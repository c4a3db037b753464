// GUIDs as the module and its peers exchange them: 16 bytes in the standard layout, and the
// lower-case text form that names the shared objects.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quillet_protocol {

// A GUID in its standard 16-byte layout (32-bit, 16-bit and 16-bit little-endian groups, then
// 8 bytes).
using GuidBytes = std::array<std::uint8_t, 16>;

// The lower-case 8-4-4-4-12 text of a GUID in its standard byte layout.
std::u16string GuidText(const GuidBytes& guid);

// A UUID in RFC 4122 byte order (big-endian groups) turned into the standard GUID layout.
GuidBytes GuidFromRfcBytes(const unsigned char (&rfc)[16]);

}  // namespace quillet_protocol
