#include "platform/win32/variant_conversion.h"

#include <type_traits>

#include "platform/win32/wide_string.h"

namespace quillet_core::win32 {

// Initialising does not free earlier content, so a string already held in `variant` would leak.
bool ToVariant(const platform::DispatchValue& value, VARIANT& variant) {
  ::VariantInit(&variant);
  return std::visit(
      [&variant](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          variant.vt = VT_EMPTY;
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          variant.vt = VT_I2;
          variant.iVal = v;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          variant.vt = VT_I4;
          variant.lVal = v;
        } else if constexpr (std::is_same_v<T, platform::VariantBool>) {
          variant.vt = VT_BOOL;
          variant.boolVal = v.value ? VARIANT_TRUE : VARIANT_FALSE;
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          BSTR text = ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(v.data()),
                                          static_cast<UINT>(v.size()));
          // The type is still VT_EMPTY here, so clearing the variant after a failure is harmless.
          if (text == nullptr)
            return false;
          variant.vt = VT_BSTR;
          variant.bstrVal = text;
        } else {
          static_assert(std::is_same_v<T, platform::ByteBufferRef>);
          // Nothing is copied: the variant points at the caller's bytes, which must outlive it,
          // and clearing it does not free them.
          variant.vt = VT_BYREF | VT_UI1;
          variant.pbVal = v.data;
        }
        return true;
      },
      value);
}

platform::DispatchValue FromVariant(const VARIANT& variant) {
  switch (variant.vt) {
    case VT_I2:
      return std::int16_t{variant.iVal};
    case VT_I4:
      return std::int32_t{variant.lVal};
    case VT_BOOL:
      return platform::VariantBool{variant.boolVal != VARIANT_FALSE};
    case VT_BSTR:
      if (variant.bstrVal == nullptr)
        return std::u16string();
      // The stored length is used, so zeros inside the text survive.
      return FromWide(std::wstring_view(variant.bstrVal, ::SysStringLen(variant.bstrVal)));
    case VT_EMPTY:
    case VT_NULL:
      return std::monostate{};
    default: {
      OwnedVariant converted;
      // Converts into a separate variant, leaving the source unchanged. A VT_UI1 of 7 becomes 7; a
      // VT_UI4 of 3000000000 overflows and gives no value.
      if (SUCCEEDED(::VariantChangeType(converted.get(), const_cast<VARIANT*>(&variant), 0, VT_I4)))
        return std::int32_t{converted.get()->lVal};
      return std::monostate{};
    }
  }
}

}  // namespace quillet_core::win32
