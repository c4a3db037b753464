// Values across the driver plugin's C ABI (protocol/driver_abi.h), in both directions: what the
// module's loader sends and reads back, and what the plugin reads and answers. Everything that
// comes from the other side of the ABI is checked here before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/dispatch_value.h"
#include "protocol/driver_abi.h"

namespace quillet_protocol {

// --- The module's side: DispatchValue to and from the ABI.

// Fills `out` with `value` as the ABI carries it; the ABI value borrows the string's or the
// buffer's memory. False for a string too long for the ABI's length.
bool ToAbiValue(const DispatchValue& value, qdrv_value& out);

// A value the driver handed over, as a DispatchValue (strings copied); false when it is
// malformed or of a type that has no DispatchValue.
bool FromAbiValue(const qdrv_value& value, DispatchValue& out);

// Converts one event argument to the type its event declares (a QDRV_VT_* number); false when
// it cannot be.
bool ConvertEventArgument(const qdrv_value& value, std::uint16_t declared, DispatchValue& out);

// The ABI's number for a kind of dispatch call.
std::int32_t ToAbiKind(DispatchKind kind);

// The driver's description of a failure from its error buffer of `capacity` units, which it
// may have filled without a terminator.
std::u16string ErrorDescriptionText(const std::uint16_t* error, std::size_t capacity);

// Frees a string result the callee allocated, and empties the value.
void FreeAbiValue(qdrv_value& value);

// --- The plugin's side: arguments read, results written.

// The integer in an I2, I4 or BOOL argument (a BOOL as -1 or 0); false for any other type.
bool IntegerArgument(const qdrv_value& value, std::int32_t& out);

// The text of a BSTR argument. False for another type or a malformed string; `hasZero` tells
// a string that holds a 0 unit (which no path or name can).
bool TextArgument(const qdrv_value& value, std::u16string& out, bool& hasZero);

// Results; a string is copied into memory the caller frees with free(). False when that
// memory cannot be had.
void SetI2(qdrv_value* result, std::int16_t value);
void SetI4(qdrv_value* result, std::int32_t value);
void SetBool(qdrv_value* result, bool value);
bool SetText(qdrv_value* result, std::u16string_view value);

// Writes `description` (UTF-8) into the caller's error buffer, cut to fit and 0-terminated.
void WriteErrorDescription(const std::string& description, std::uint16_t* error,
                           std::int32_t capacity);

}  // namespace quillet_protocol
