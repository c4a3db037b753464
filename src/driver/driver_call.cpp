#include "driver/driver_call.h"

#include <vector>

namespace quillet_core {

platform::DispatchOutcome CallDriver(platform::DriverObject& driver, std::int32_t dispid,
                                     platform::DispatchKind kind,
                                     std::initializer_list<platform::DispatchValue> args) {
  // The vector keeps the arguments alive until Invoke returns.
  const std::vector<platform::DispatchValue> arguments(args);
  return driver.Invoke(dispid, kind, arguments);
}

std::u16string DescribeFailure(const platform::DispatchOutcome& outcome) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text = u"0x";
  // Unsigned, so that the shifts below bring in zeros for negative codes: -2147467259 becomes
  // 0x80004005.
  const auto code = static_cast<std::uint32_t>(outcome.code);
  // Shifts 28 down to 0 give eight digits, leading zeros included: 5 becomes 0x00000005.
  for (int shift = 28; shift >= 0; shift -= 4)
    text.push_back(kDigits[(code >> shift) & 0xF]);
  if (!outcome.errorDescription.empty())
    text += u" (" + outcome.errorDescription + u")";
  return text;
}

std::int32_t ResultAsInt32(const platform::DispatchValue& value) {
  if (const auto* i4 = std::get_if<std::int32_t>(&value))
    return *i4;
  // A 16-bit result is widened with its sign, so -1 stays -1.
  if (const auto* i2 = std::get_if<std::int16_t>(&value))
    return *i2;
  return 0;
}

}  // namespace quillet_core
