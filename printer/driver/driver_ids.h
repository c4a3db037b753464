// The protocol's driver ABI under the plugin's names: the ids it answers to, in the ABI's form
// (the one table of them is protocol/dispids.h), its error codes and its value marshalling.
#pragma once

#include <cstdint>
#include <cstring>

#include "protocol/dispids.h"
#include "protocol/driver_abi.h"
#include "protocol/driver_values.h"

namespace quillet_printer {

// A GUID of the table as the ABI carries it (the same 16 bytes).
constexpr qdrv_guid AbiGuid(const quillet_protocol::GuidBytes& guid) {
  qdrv_guid out{};
  for (std::size_t i = 0; i < guid.size(); ++i)
    out.bytes[i] = guid[i];
  return out;
}

inline constexpr qdrv_guid DRIVER_CLASS = AbiGuid(quillet_protocol::DRIVER_CLASS_ID);
inline constexpr qdrv_guid DRIVER_INTERFACE = AbiGuid(quillet_protocol::DRIVER_INTERFACE_ID);
inline constexpr qdrv_guid DRIVER_EVENTS = AbiGuid(quillet_protocol::DRIVER_EVENTS_ID);
inline constexpr qdrv_guid DRIVER_TYPE_LIBRARY = AbiGuid(quillet_protocol::DRIVER_TYPE_LIBRARY_ID);
using quillet_protocol::DRIVER_TYPE_LIBRARY_MAJOR;
using quillet_protocol::DRIVER_TYPE_LIBRARY_MINOR;
using quillet_protocol::dispid::FIRST_EVENT;
using quillet_protocol::dispid::LAST_EVENT;

inline constexpr std::int32_t DRIVER_E_OUTOFMEMORY = QDRV_E_OUTOFMEMORY;
inline constexpr std::int32_t DRIVER_E_OVERFLOW = QDRV_DISP_E_OVERFLOW;
// A call that needs a printer session before one was begun.
inline constexpr std::int32_t DRIVER_E_UNEXPECTED = QDRV_E_UNEXPECTED;

using quillet_protocol::IntegerArgument;
using quillet_protocol::SetBool;
using quillet_protocol::SetI2;
using quillet_protocol::SetI4;
using quillet_protocol::SetText;
using quillet_protocol::TextArgument;
using quillet_protocol::WriteErrorDescription;

// Whether two GUIDs are the same 16 bytes.
inline bool SameGuid(const qdrv_guid& a, const qdrv_guid& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

}  // namespace quillet_printer
