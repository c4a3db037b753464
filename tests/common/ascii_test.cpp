/*
 * Checks case folding and comparison that touch ASCII letters only, for narrow and UTF-16 strings,
 * and the texts made from errno values.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include "common/errno_reason.h"

#include <cerrno>

namespace quillet_test {
namespace {

using quillet_common::AsciiEqualsIgnoringCase;
using quillet_common::AsciiLowered;

TEST(AsciiTest, LowersOnlyAsciiCapitals) {
  // '@' and '[' stand right before 'A' and after 'Z', '`' and '{' around the small letters, so a
  // range that is one too wide shows here.
  EXPECT_EQ(AsciiLowered(std::string_view("Text/PLAIN; Ä@[`{")), "text/plain; Ä@[`{");
  // Bytes of UTF-8 sequences and the neighbours of A-Z stay as they are.
  EXPECT_EQ(AsciiLowered(std::string_view("\xC3\x84Z")), "\xC3\x84z");
  EXPECT_EQ(AsciiLowered(std::u16string_view(u"PDF\u00C4\u0130")), u"pdf\u00C4\u0130");
}

TEST(AsciiTest, ComparesIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "dest " differs by its length alone. The last pair is a capital and a small umlaut in UTF-8,
  // equal only to a comparison that folds beyond ASCII.
  for (const Case& c :
       {Case{"Default", "default", true}, Case{"DEST", "dest", true}, Case{"dest", "desk", false},
        Case{"dest", "dest ", false}, Case{"", "", true}, Case{"\xC3\x84", "\xC3\xA4", false}}) {
    EXPECT_EQ(AsciiEqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(AsciiEqualsIgnoringCase(std::u16string_view(u".TXT"), std::u16string_view(u".txt")));
  EXPECT_FALSE(
      AsciiEqualsIgnoringCase(std::u16string_view(u"\u00C4"), std::u16string_view(u"\u00E4")));
}

TEST(ErrnoReasonTest, GivesTheSystemsTextAfterWhatFailed) {
  EXPECT_EQ(quillet_common::ErrnoReason(ENOENT), "No such file or directory");
  // Without a number SystemError reads errno, so it is set right before the call; a number passed
  // in takes its place.
  errno = EACCES;
  EXPECT_EQ(quillet_common::SystemError("cannot open 'x'"), "cannot open 'x': Permission denied");
  EXPECT_EQ(quillet_common::SystemError("cannot start y", ENOEXEC),
            "cannot start y: Exec format error");
}

}  // namespace
}  // namespace quillet_test
