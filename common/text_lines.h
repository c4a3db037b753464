// Reading line-oriented text files (configuration files such as PPDs and lpoptions): lines with
// their own line ends, and the blanks C's isspace knows in the "C" locale, whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillet_common {

// The lines of a text, each with its own line end (the last one may have none).
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// Whether the byte is a blank: space, tab, CR, LF, VT or FF.
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The first position from `at` that is not a blank (the line's size when there is none).
constexpr std::size_t SkipBlanks(std::string_view line, std::size_t at) {
  while (at < line.size() && IsBlank(line[at]))
    ++at;
  return at;
}

}  // namespace quillet_common
