// The values a dispatch call to the driver carries, as the module's core sees them. Each driver
// ABI (the plugin's C ABI on POSIX, automation on Windows) converts to and from these.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quillet_protocol {

// A boolean as automation carries it (VARIANT_BOOL: -1 true, 0 false).
struct VariantBool {
  bool value = false;
  std::int16_t Raw() const { return value ? -1 : 0; }
  friend bool operator==(VariantBool, VariantBool) = default;
};

// A byte buffer passed by reference (VT_BYREF | VT_UI1); the callee writes into it.
struct ByteBufferRef {
  std::uint8_t* data = nullptr;
  std::int32_t size = 0;
  friend bool operator==(ByteBufferRef, ByteBufferRef) = default;
};

// One argument or result.
using DispatchValue = std::variant<std::monostate, std::int16_t, std::int32_t, VariantBool,
                                   std::u16string, ByteBufferRef>;

enum class DispatchKind { Method, PropertyGet, PropertyPut };

}  // namespace quillet_protocol
