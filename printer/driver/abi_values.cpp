/*
 * Converts between the driver ABI's tagged values and C++ types. The readers test the type tag
 * before they touch the union, and a refused value leaves the caller's number or text as it was.
 * The setters clear the whole result first, so no field of an earlier value survives.
 */
#include "abi_values.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/text_conversion.h"

namespace quillet_printer {

bool IntegerArgument(const qdrv_value& value, std::int32_t& out) {
  switch (value.type) {
    case QDRV_VT_I2:
      out = value.u.i2;
      return true;
    case QDRV_VT_I4:
      out = value.u.i4;
      return true;
    case QDRV_VT_BOOL:
      out = value.u.boolean;
      return true;
    default:
      return false;
  }
}

bool TextArgument(const qdrv_value& value, std::u16string& out, bool& hasZero) {
  hasZero = false;
  // A null pointer with length 0 reads as empty text. A negative length is refused here because
  // the cast to size_t would turn it into a huge count.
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
  // Memory is taken before the result is touched, so a failure leaves it unchanged. The extra unit
  // holds the terminator, which the stored length leaves out: a text of 2 units takes 6 bytes.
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
  const std::u16string text = quillet_impl::Utf8ToWide(description);
  // One unit is kept for the terminator: with capacity 5 and a text of 10 units, 4 are copied, or
  // 3 if the fourth opens a surrogate pair.
  std::size_t units = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
  // A cut between the two halves of a surrogate pair would leave half a character.
  if (units < text.size() && units > 0 && text[units - 1] >= 0xD800 && text[units - 1] < 0xDC00)
    --units;
  std::memcpy(error, text.data(), units * sizeof(char16_t));
  error[units] = 0;
}

}  // namespace quillet_printer
