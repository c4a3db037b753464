// Small helpers for dispatch calls into the driver control object.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/driver_object.h"

namespace quillet_core {

// One call by DISPID with positional arguments.
platform::DispatchOutcome CallDriver(platform::DriverObject& driver, std::int32_t dispid,
                                     platform::DispatchKind kind,
                                     std::initializer_list<platform::DispatchValue> args = {});

// A failed call's code in hexadecimal ("0x80004005"), followed by the driver's own description
// in parentheses when it gave one.
std::u16string DescribeFailure(const platform::DispatchOutcome& outcome);

// A result as a signed 32-bit count (0 unless it is an integer).
std::int32_t ResultAsInt32(const platform::DispatchValue& value);

}  // namespace quillet_core
