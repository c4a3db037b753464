// ASCII case folding for names that compare without regard to case (MIME types, extensions,
// keywords): bytes outside A-Z and a-z are never changed, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace quillet_common {

// The character in lower case when it is an ASCII capital, else itself.
template <typename Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + (Char('a') - Char('A'))) : c;
}

// The text with its ASCII capitals in lower case.
template <typename Char>
std::basic_string<Char> AsciiLowered(std::basic_string_view<Char> text) {
  std::basic_string<Char> lowered(text);
  for (Char& c : lowered)
    c = AsciiLower(c);
  return lowered;
}
inline std::string AsciiLowered(std::string_view text) {
  return AsciiLowered<char>(text);
}
inline std::u16string AsciiLowered(std::u16string_view text) {
  return AsciiLowered<char16_t>(text);
}

// Whether the texts are equal when ASCII case is ignored.
template <typename Char>
constexpr bool AsciiEqualsIgnoringCase(std::basic_string_view<Char> a,
                                       std::basic_string_view<Char> b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i]))
      return false;
  }
  return true;
}
constexpr bool AsciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  return AsciiEqualsIgnoringCase<char>(a, b);
}
constexpr bool AsciiEqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return AsciiEqualsIgnoringCase<char16_t>(a, b);
}

}  // namespace quillet_common
