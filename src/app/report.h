// Report: the one routine that writes the module's prefixed console lines ("Quillet " and a
// message). Its formats know two conversions, %s (a UTF-16 string) and %d (a signed 32-bit
// integer), and "%%"; a format whose conversions do not match its arguments does not compile.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/console.h"

namespace quillet_core {

inline constexpr std::string_view REPORT_PREFIX = "Quillet ";

using ReportArg = std::variant<std::u16string_view, std::int32_t>;

// Fills the conversions of `format` with `args` in order; strings are written as UTF-8.
std::string FormatMessage(std::string_view format, std::initializer_list<ReportArg> args);

namespace report_detail {

template <typename T>
consteval char ConversionFor() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const U&, std::u16string_view>) {
    return 's';
  } else if constexpr (std::integral<U> && !std::same_as<U, bool> && sizeof(U) <= 4) {
    return 'd';
  } else {
    return '?';
  }
}

void FormatDoesNotMatchArguments();  // never defined: calling it stops a constant evaluation

}  // namespace report_detail

// A format string checked at compile time against the argument types.
template <typename... Args>
class ReportFormat {
 public:
  template <std::size_t N>
  consteval ReportFormat(const char (&text)[N]) : text_(text, N - 1) {
    constexpr char expected[] = {report_detail::ConversionFor<Args>()..., '\0'};
    std::size_t next = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != '%')
        continue;
      const char c = i + 1 < text_.size() ? text_[i + 1] : '\0';
      ++i;
      if (c == '%')
        continue;
      if ((c != 's' && c != 'd') || next >= sizeof...(Args) || expected[next] != c) {
        report_detail::FormatDoesNotMatchArguments();
      }
      ++next;
    }
    if (next != sizeof...(Args))
      report_detail::FormatDoesNotMatchArguments();
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

namespace report_detail {
template <typename T>
ReportArg ToArg(const T& value) {
  if constexpr (ConversionFor<T>() == 's') {
    return ReportArg(std::u16string_view(value));
  } else {
    return ReportArg(static_cast<std::int32_t>(value));
  }
}
}  // namespace report_detail

// Writes "Quillet " and the formatted message as one write. Messages end in "\n" themselves.
template <typename... Args>
void Report(platform::Console& console, ReportFormat<std::type_identity_t<Args>...> format,
            const Args&... args) {
  std::string line(REPORT_PREFIX);
  line += FormatMessage(format.text(), {report_detail::ToArg(args)...});
  console.Write(line);
}

}  // namespace quillet_core
