#include "app/report.h"

#include <gtest/gtest.h>

#include "support/fake_ports.h"

namespace quillet_test {
namespace {

using quillet_core::FormatMessage;
using quillet_core::Report;

TEST(ReportTest, WritesThePrefixAndTheFilledMessageAsOneLine) {
  FakeConsole console;
  Report(console, "Status: %s, JobID: %d, Pages printed: %d\n", std::u16string(u"Done"), 42, 3);
  EXPECT_EQ(console.text, "Quillet Status: Done, JobID: 42, Pages printed: 3\n");
}

// Covers the limits of a 32-bit integer, the escaped percent sign, conversion to UTF-8 and
// incomplete formats.
TEST(ReportTest, FormatsEachKindOfArgument) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  // The lone surrogate 0xD800 has no UTF-8 form and comes out as U+FFFD, bytes EF BF BD, whereas
  // U+1F600, a surrogate pair in UTF-16, becomes one four-byte sequence.
  const Case cases[] = {
      {"a 'b' c", FormatMessage("a '%s' c", {std::u16string_view(u"b")})},
      {"-2147483648 2147483647", FormatMessage("%d %d", {INT32_MIN, INT32_MAX})},
      {"100% 7", FormatMessage("100%% %d", {7})},
      {"\xe2\x82\xac \xf0\x9f\x98\x80",
       FormatMessage("%s %s",
                     {std::u16string_view(u"\u20ac"), std::u16string_view(u"\U0001F600")})},
      {"\xef\xbf\xbd", FormatMessage("%s", {std::u16string_view(u"\xd800", 1)})},
      {"", FormatMessage("%s", {std::u16string_view()})},
      {"trailing %", FormatMessage("trailing %", {})},
      // A format that names more conversions than it is given keeps them as written.
      {"%s", FormatMessage("%s", {})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.expected);
}

// An owned string, a bare pointer and a view must all work in the same call.
TEST(ReportTest, TakesEveryStringForm) {
  FakeConsole console;
  const std::u16string owned = u"x";
  const char16_t* pointer = u"y";
  Report(console, "%s%s%s\n", owned, pointer, std::u16string_view(u"z"));
  EXPECT_EQ(console.text, "Quillet xyz\n");
}

}  // namespace
}  // namespace quillet_test
