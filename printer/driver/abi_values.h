// Reading arguments and writing results in the form of the driver C ABI (driver_abi.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix/driver_abi.h"

namespace quillet_printer {

// DISP_E_OVERFLOW: a number that does not fit the property's type.
inline constexpr std::int32_t DRIVER_E_OVERFLOW = static_cast<std::int32_t>(0x8002000Au);
// E_UNEXPECTED: a call that needs a printer session before one was begun.
inline constexpr std::int32_t DRIVER_E_UNEXPECTED = static_cast<std::int32_t>(0x8000FFFFu);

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

}  // namespace quillet_printer
