// Test-case tables name each case in a `what` or a `name` member; GoogleTest prints a parameter
// through PrintTo, and this one prints that name instead of the case's bytes (which would also
// read its padding). A test file takes it into the cases' namespace with
//   using quillet_test::PrintTo;
// where argument-dependent lookup finds it, and it wins over GoogleTest's own for such cases.
#pragma once

#include <concepts>
#include <ostream>
#include <string_view>

namespace quillet_test {

template <typename Case>
concept CaseWithWhat = requires(const Case& c) {
  { c.what } -> std::convertible_to<std::string_view>;
};

template <typename Case>
concept CaseWithName = requires(const Case& c) {
  { c.name } -> std::convertible_to<std::string_view>;
};

template <typename Case>
requires CaseWithWhat<Case> || CaseWithName<Case>
void PrintTo(const Case& c, std::ostream* os) {
  if constexpr (CaseWithWhat<Case>)
    *os << c.what;
  else
    *os << c.name;
}

}  // namespace quillet_test
