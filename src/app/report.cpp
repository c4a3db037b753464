#include "app/report.h"

#include "common/text_conversion.h"

namespace quillet_core {

using quillet_common::WideToUtf8;

std::string FormatMessage(std::string_view format, std::initializer_list<ReportArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A '%' at the very end has no conversion after it and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char conversion = format[++i];
    if (conversion == '%') {
      out.push_back('%');
    } else if (next == args.end()) {
      out.push_back('%');
      out.push_back(conversion);
    } else if (conversion == 's' && std::holds_alternative<std::u16string_view>(*next)) {
      out += WideToUtf8(std::get<std::u16string_view>(*next++));
    } else if (conversion == 'd' && std::holds_alternative<std::int32_t>(*next)) {
      out += std::to_string(std::get<std::int32_t>(*next++));
    } else {
      // A mismatch stays in the text and uses up no argument: "%d %s" with the single string "a"
      // gives "%d a".
      out.push_back('%');
      out.push_back(conversion);
    }
  }
  return out;
}

}  // namespace quillet_core
