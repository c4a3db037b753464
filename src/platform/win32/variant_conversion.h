// The core's dispatch values as automation VARIANTs, and back.
#pragma once

#include "platform/driver_object.h"
#include "platform/win32/windows_api.h"

#include <oleauto.h>

namespace quillet_core::win32 {

// A VARIANT that is cleared (its string freed) when the owner goes.
class OwnedVariant {
 public:
  OwnedVariant() { ::VariantInit(&value_); }
  ~OwnedVariant() { ::VariantClear(&value_); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  OwnedVariant(OwnedVariant&& other) noexcept {
    value_ = other.value_;
    ::VariantInit(&other.value_);
  }

  VARIANT* get() { return &value_; }
  const VARIANT* get() const { return &value_; }

 private:
  VARIANT value_;
};

// Fills `variant` (empty) with `value`: I2, I4, BOOL, BSTR or a byte buffer by reference.
// False when a string cannot be allocated.
bool ToVariant(const platform::DispatchValue& value, VARIANT& variant);

// The core's form of a result or an event argument: I2, I4, BOOL and BSTR as themselves, other
// integer types as I4 when they convert, anything else as no value.
platform::DispatchValue FromVariant(const VARIANT& variant);

}  // namespace quillet_core::win32
