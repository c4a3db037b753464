#include "protocol/driver_values.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text_conversion.h"

namespace quillet_protocol {

using quillet_common::Utf8ToWide;

namespace {

// Joins several lambdas into one callable whose overload set std::visit resolves by the held type.
// An alternative that no handler accepts fails to compile.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

bool ToAbiValue(const DispatchValue& value, qdrv_value& out) {
  // Cleared first, so a refused value leaves QDRV_VT_EMPTY behind.
  out = qdrv_value{};
  return std::visit(
      Overloaded{
          [&](std::monostate) {
            out.type = QDRV_VT_EMPTY;
            return true;
          },
          [&](std::int16_t v) {
            out.type = QDRV_VT_I2;
            out.u.i2 = v;
            return true;
          },
          [&](std::int32_t v) {
            out.type = QDRV_VT_I4;
            out.u.i4 = v;
            return true;
          },
          [&](VariantBool v) {
            out.type = QDRV_VT_BOOL;
            out.u.boolean = v.Raw();
            return true;
          },
          [&](const std::u16string& v) {
            if (v.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
              return false;
            }
            out.type = QDRV_VT_BSTR;
            // Points into the caller's string, which must outlive the ABI value unchanged. Such a
            // value must not go to FreeAbiValue, which would free memory the string owns.
            out.u.str.units = reinterpret_cast<const std::uint16_t*>(v.data());
            out.u.str.length = static_cast<std::int32_t>(v.size());
            return true;
          },
          [&](ByteBufferRef v) {
            out.type = QDRV_VT_BYREF_UI1;
            out.u.bytes.data = v.data;
            out.u.bytes.size = v.size;
            return true;
          },
      },
      value);
}

// On failure `out` keeps its former value, since each case checks before it assigns.
bool FromAbiValue(const qdrv_value& value, DispatchValue& out) {
  switch (value.type) {
    case QDRV_VT_EMPTY:
      out = std::monostate{};
      return true;
    case QDRV_VT_I2:
      out = value.u.i2;
      return true;
    case QDRV_VT_I4:
      out = value.u.i4;
      return true;
    case QDRV_VT_BOOL:
      // Any nonzero counts as true, so a driver's 1 is accepted and goes out again as -1.
      out = VariantBool{value.u.boolean != 0};
      return true;
    case QDRV_VT_BSTR: {
      std::u16string text;
      bool hasZero = false;
      // `hasZero` is not consulted here: text with a 0 unit inside is passed on whole.
      if (!TextArgument(value, text, hasZero))
        return false;
      out = std::move(text);
      return true;
    }
    case QDRV_VT_BYREF_UI1:
      // A null pointer is accepted only with size 0.
      if (value.u.bytes.size < 0 || (value.u.bytes.size > 0 && value.u.bytes.data == nullptr)) {
        return false;
      }
      out = ByteBufferRef{value.u.bytes.data, value.u.bytes.size};
      return true;
    default:
      return false;
  }
}

bool ConvertEventArgument(const qdrv_value& value, std::uint16_t declared, DispatchValue& out) {
  std::int32_t number = 0;
  switch (declared) {
    case QDRV_VT_VARIANT:
      return FromAbiValue(value, out);
    case QDRV_VT_I4:
      if (!IntegerArgument(value, number))
        return false;
      out = number;
      return true;
    case QDRV_VT_I2:
      // The range is checked before narrowing: an I4 of 40000 is refused instead of wrapping to
      // -25536.
      if (!IntegerArgument(value, number) || number < std::numeric_limits<std::int16_t>::min() ||
          number > std::numeric_limits<std::int16_t>::max()) {
        return false;
      }
      out = static_cast<std::int16_t>(number);
      return true;
    case QDRV_VT_BOOL:
      if (!IntegerArgument(value, number))
        return false;
      out = VariantBool{number != 0};
      return true;
    case QDRV_VT_BSTR:
      if (value.type == QDRV_VT_BSTR)
        return FromAbiValue(value, out);
      // IntegerArgument would accept a BOOL as -1, so it is excluded first, or true would become
      // the text "-1". An I4 of 42 becomes "42".
      if (value.type == QDRV_VT_BOOL || !IntegerArgument(value, number))
        return false;
      out = Utf8ToWide(std::to_string(number));
      return true;
    case QDRV_VT_BYREF_UI1:
      return value.type == QDRV_VT_BYREF_UI1 && FromAbiValue(value, out);
    default:
      return false;
  }
}

std::int32_t ToAbiKind(DispatchKind kind) {
  switch (kind) {
    case DispatchKind::Method:
      return QDRV_DISPATCH_METHOD;
    case DispatchKind::PropertyGet:
      return QDRV_DISPATCH_PROPERTYGET;
    case DispatchKind::PropertyPut:
      return QDRV_DISPATCH_PROPERTYPUT;
  }
  // Reached only by a value outside the enumerators.
  return QDRV_DISPATCH_METHOD;
}

std::u16string ErrorDescriptionText(const std::uint16_t* error, std::size_t capacity) {
  std::size_t length = 0;
  // The bound is tested before the unit is read, so a full buffer without a terminator stops at
  // `capacity`.
  while (length < capacity && error[length] != 0)
    ++length;
  return std::u16string(reinterpret_cast<const char16_t*>(error), length);
}

void FreeAbiValue(qdrv_value& value) {
  if (value.type == QDRV_VT_BSTR && value.u.str.units != nullptr)
    std::free(const_cast<std::uint16_t*>(value.u.str.units));
  // Emptying the value makes a second call harmless.
  value = qdrv_value{};
}

bool IntegerArgument(const qdrv_value& value, std::int32_t& out) {
  switch (value.type) {
    case QDRV_VT_I2:
      out = value.u.i2;
      return true;
    case QDRV_VT_I4:
      out = value.u.i4;
      return true;
    case QDRV_VT_BOOL:
      out = value.u.boolean;  // -1 for true, as automation converts it
      return true;
    default:
      return false;
  }
}

bool TextArgument(const qdrv_value& value, std::u16string& out, bool& hasZero) {
  hasZero = false;
  if (value.type != QDRV_VT_BSTR || value.u.str.length < 0 ||
      (value.u.str.length > 0 && value.u.str.units == nullptr)) {
    return false;
  }
  out.clear();
  if (value.u.str.length > 0) {
    out.assign(reinterpret_cast<const char16_t*>(value.u.str.units),
               static_cast<std::size_t>(value.u.str.length));
  }
  hasZero = out.find(u'\0') != std::u16string::npos;
  return true;
}

// Like the other setters, overwrites the old value without freeing it, so `result` must not own a
// string on entry.
void SetI2(qdrv_value* result, std::int16_t value) {
  *result = qdrv_value{};
  result->type = QDRV_VT_I2;
  result->u.i2 = value;
}

void SetI4(qdrv_value* result, std::int32_t value) {
  *result = qdrv_value{};
  result->type = QDRV_VT_I4;
  result->u.i4 = value;
}

void SetBool(qdrv_value* result, bool value) {
  *result = qdrv_value{};
  result->type = QDRV_VT_BOOL;
  result->u.boolean = value ? -1 : 0;
}

bool SetText(qdrv_value* result, std::u16string_view value) {
  // Allocated before `result` is touched, so a failure leaves it as it was. "Done" takes five
  // units, but the length stored is 4, without the terminator.
  auto* copy = static_cast<std::uint16_t*>(std::malloc((value.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr)
    return false;
  std::memcpy(copy, value.data(), value.size() * sizeof(char16_t));
  copy[value.size()] = 0;
  *result = qdrv_value{};
  result->type = QDRV_VT_BSTR;
  result->u.str.units = copy;
  result->u.str.length = static_cast<std::int32_t>(value.size());
  return true;
}

void WriteErrorDescription(const std::string& description, std::uint16_t* error,
                           std::int32_t capacity) {
  if (error == nullptr || capacity <= 0)
    return;
  const std::u16string text = Utf8ToWide(description);
  // One unit is kept for the terminator: with capacity 4, "Error" is cut to "Err" and the 0 goes
  // to index 3.
  std::size_t units = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
  // A cut between the two halves of a surrogate pair would leave half a character.
  if (units < text.size() && units > 0 && text[units - 1] >= 0xD800 && text[units - 1] < 0xDC00)
    --units;
  std::memcpy(error, text.data(), units * sizeof(char16_t));
  error[units] = 0;
}

}  // namespace quillet_protocol
