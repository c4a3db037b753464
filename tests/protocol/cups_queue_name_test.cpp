#include "protocol/cups_queue_name.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_conversion.h"

namespace quillet_test {
namespace {

using quillet_common::WideToUtf8;
using quillet_protocol::CUPS_QUEUE_NAME_MAX_BYTES;
using quillet_protocol::CupsQueueName;
using quillet_protocol::QueueNameFromUtf8;

// `what` also becomes the test's name in the suite below, so it may hold only letters, digits and
// underscores and must be unique.
struct NameCase {
  const char* what;
  std::u16string printerName;
  std::string queueName;
};

class CupsQueueNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(CupsQueueNameTest, ReplacesWhatCupsRefuses) {
  EXPECT_EQ(CupsQueueName(GetParam().printerName), GetParam().queueName);
}

// Each refused character becomes one underscore, and characters beyond ASCII stay, the no-break
// space included. The limit is 127 bytes of UTF-8, not characters: 126 letters and a two-byte
// character make 128, so that character is dropped whole, while 124 letters and a three-byte one
// make exactly 127 and fit.
INSTANTIATE_TEST_SUITE_P(
    Names, CupsQueueNameTest,
    testing::Values(NameCase{"default_printer", u"Corvane PDF Printer", "Corvane_PDF_Printer"},
                    NameCase{"refused_punctuation", u"a/b\\c?d'e\"f#g@h", "a_b_c_d_e_f_g_h"},
                    NameCase{"control_characters", u"\t\n\r\x01\x1f\x7f", "______"},
                    NameCase{"accepted_punctuation", u"a-b.c_d+e~f!$%&()*,;:<=>[]^`{|}",
                             "a-b.c_d+e~f!$%&()*,;:<=>[]^`{|}"},
                    NameCase{"beyond_ascii_kept", u"Dr\u00fccker \u20ac\u00a0\U0001F5A8",
                             "Dr\xc3\xbc"
                             "cker_\xe2\x82\xac\xc2\xa0\xf0\x9f\x96\xa8"},
                    NameCase{"unpaired_surrogate", std::u16string(u"a") + char16_t(0xd800) + u"b",
                             "a\xef\xbf\xbd"
                             "b"},
                    NameCase{"empty", u"", ""},
                    NameCase{"exactly_the_limit", std::u16string(127, u'a'), std::string(127, 'a')},
                    NameCase{"one_byte_over", std::u16string(128, u'a'), std::string(127, 'a')},
                    NameCase{"two_byte_character_across_the_limit",
                             std::u16string(126, u'a') + u"\u00e9", std::string(126, 'a')},
                    NameCase{"three_byte_character_ending_at_the_limit",
                             std::u16string(124, u'a') + u"\u20ac",
                             std::string(124, 'a') + "\xe2\x82\xac"},
                    NameCase{"four_byte_character_across_the_limit",
                             std::u16string(125, u'a') + u"\U0001F5A8", std::string(125, 'a')}),
    [](const auto& info) { return std::string(info.param.what); });

// For names of every length around the limit, built of characters of 1 to 4 bytes: the queue name
// is the longest prefix of whole characters that fits.
TEST(CupsQueueNameTest, CutsToTheLongestWholeCharacterPrefix) {
  // One pattern is 10 bytes of UTF-8. Twelve make 120, and the next "a", two-byte and three-byte
  // characters bring 126; the four-byte one would reach 130, so longer names are cut at 126. The
  // pattern holds no character that gets replaced, which the prefix comparison needs.
  const std::u16string pattern = u"a\u00e9\u20ac\U0001F5A8";
  std::u16string name;
  for (int i = 0; i < 80; ++i) {
    name += pattern;
    const std::string full = WideToUtf8(name);
    const std::string queue = CupsQueueName(name);
    ASSERT_LE(queue.size(), CUPS_QUEUE_NAME_MAX_BYTES);
    ASSERT_EQ(full.compare(0, queue.size(), queue), 0) << "not a prefix at " << name.size();
    // Only a name that was really cut has a byte at this index to look at.
    if (queue.size() < full.size()) {
      // The next character begins right after the cut and would not have fitted.
      const unsigned char next = static_cast<unsigned char>(full[queue.size()]);
      // UTF-8 continuation bytes have the form 10xxxxxx. Finding one right after the cut would
      // mean that its lead byte was left in the queue name.
      ASSERT_NE(next & 0xc0, 0x80) << "a character was split at " << name.size();
      // The lead byte tells the length of the character: below 0x80 one byte, below 0xE0 two,
      // below 0xF0 three, otherwise four.
      const std::size_t nextLength = next < 0x80 ? 1 : next < 0xe0 ? 2 : next < 0xf0 ? 3 : 4;
      ASSERT_GT(queue.size() + nextLength, CUPS_QUEUE_NAME_MAX_BYTES);
    }
  }
}

TEST(CupsQueueNameTest, AcceptsUtf8Names) {
  EXPECT_EQ(QueueNameFromUtf8("Corvane PDF Printer"), "Corvane_PDF_Printer");
  // The blank and the "#" give two underscores; neighbouring replacements are not merged.
  EXPECT_EQ(QueueNameFromUtf8("Dr\xc3\xbc"
                              "cker #2"),
            "Dr\xc3\xbc"
            "cker__2");
  // Broken UTF-8 is mended, never passed on as broken bytes.
  EXPECT_EQ(QueueNameFromUtf8("a\xff"
                              "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(QueueNameFromUtf8(std::string(200, 'x')), std::string(127, 'x'));
}

TEST(QueueFolderName, OnlyNamesThatStayInsideTheSpoolFolder) {
  using quillet_protocol::IsQueueFolderName;
  for (const std::string_view refused :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("/"), std::string_view("../x"),
        std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsQueueFolderName(refused)) << refused;
  }
  for (const std::string_view accepted : {"Corvane_PDF_Printer", "...", ".a", "a..b"})
    EXPECT_TRUE(IsQueueFolderName(accepted)) << accepted;
  // The queue-name rule alone keeps ".." as it is: the folder rule is what stops it.
  EXPECT_FALSE(IsQueueFolderName(QueueNameFromUtf8("..")));
}

}  // namespace
}  // namespace quillet_test
