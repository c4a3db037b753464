#include "common/text_conversion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quillet_test {
namespace {

using quillet_common::Utf8ToWide;
using quillet_common::WideToUtf8;

// Shows code units in hex, so that a failure names the units that differ.
std::string Hex(std::u16string_view text) {
  std::string out;
  // Four digits, a space and the closing 0 take 6 of the 8 bytes.
  char buffer[8];
  for (char16_t unit : text) {
    std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(unit));
    out += buffer;
  }
  return out;
}

std::string Hex(std::string_view text) {
  std::string out;
  char buffer[8];
  for (char byte : text) {
    // Where char is signed, 0xC3 without the cast would widen to a negative int and print as
    // FFFFFFC3, too long for the buffer.
    std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(byte));
    out += buffer;
  }
  return out;
}

struct Utf8Case {
  const char* what;
  std::string utf8;
  std::u16string wide;
};

TEST(Utf8ToWideTest, ConvertsWellFormedAndReplacesEachMaximalInvalidSubpart) {
  const std::u16string fffd = u"\uFFFD";
  // One U+FFFD replaces the longest valid start of a sequence: a final E2 82 gives one, but E0 80
  // AF gives three, because 80 may not follow E0 and each byte then fails alone. The explicit
  // length 5 keeps the bytes after an embedded 0 in the input. In x E2 00 82 AC the 0 cuts E2
  // short, which gives one U+FFFD, and the last two bytes are dropped.
  const std::vector<Utf8Case> cases = {
      {"empty", "", u""},
      {"ascii", "C:/in.doc", u"C:/in.doc"},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"boundaries", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
      {"lone continuation byte", "a\x80z", u"a" + fffd + u"z"},
      {"overlong two-byte", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"bytes never used", "\xF5\xFE\xFF", fffd + fffd + fffd},
      {"truncated at the end", "ab\xE2\x82", u"ab" + fffd},
      {"truncated before ascii", "\xF0\x9F\x98z", fffd + u"z"},
      {"truncated before a new lead", "\xE2\x82\xE2\x82\xAC", fffd + u"\u20AC"},
      {"stops at the first 0", std::string("ab\0cd", 5), u"ab"},
      {"a 0 inside a sequence ends it", std::string("x\xE2\0\x82\xAC", 5), u"x" + fffd},
  };
  for (const Utf8Case& c : cases) {
    const std::u16string got = Utf8ToWide(c.utf8);
    EXPECT_EQ(Hex(got), Hex(c.wide)) << c.what;
  }
}

struct WideCase {
  const char* what;
  std::u16string wide;
  std::string utf8;
};

TEST(WideToUtf8Test, EncodesPairsAndReplacesUnpairedSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A high surrogate is given up only when the next unit is not a low one, and that next unit is
  // then looked at afresh. In D83D D83D DE00 the first becomes EF BF BD and the other two form
  // U+1F600.
  const std::vector<WideCase> cases = {
      {"empty", u"", ""},
      {"boundaries", u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone high surrogate", std::u16string(1, u'\xD800'), fffd},
      {"lone low surrogate", std::u16string(1, u'\xDC00'), fffd},
      {"high then ascii", std::u16string{u'\xDBFF', u'a'}, fffd + "a"},
      {"high at the end", std::u16string{u'a', u'\xD83D'}, "a" + fffd},
      {"pair in the wrong order", std::u16string{u'\xDE00', u'\xD83D'}, fffd + fffd},
      {"two highs then a low", std::u16string{u'\xD83D', u'\xD83D', u'\xDE00'},
       fffd + "\xF0\x9F\x98\x80"},
      {"stops at the first 0", std::u16string(u"ab\0cd", 5), "ab"},
      {"a 0 between the halves of a pair", std::u16string{u'\xD83D', u'\0', u'\xDE00'}, fffd},
  };
  for (const WideCase& c : cases) {
    EXPECT_EQ(Hex(WideToUtf8(c.wide)), Hex(c.utf8)) << c.what;
  }
}

// Every scalar value survives UTF-16 -> UTF-8 -> UTF-16 with the UTF-8 length its range needs.
TEST(TextConversionTest, EveryScalarValueRoundTrips) {
  int failures = 0;
  // Starts at 1 because a 0 unit would end the text and come back empty. The limit of ten failures
  // keeps a broken converter from flooding the log.
  for (char32_t c = 1; c <= 0x10FFFF && failures < 10; ++c) {
    // Surrogates are not scalar values and would come back as U+FFFD.
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    std::u16string wide;
    if (c < 0x10000) {
      wide.push_back(static_cast<char16_t>(c));
    } else {
      // For U+1F600 the difference is 0xF600: its upper bits 0x3D give D83D and its lower ten bits
      // 0x200 give DE00.
      wide.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    const std::string utf8 = WideToUtf8(wide);
    // The round trip alone would pass if both converters agreed on an overlong form. The length
    // rules that out: U+07FF must take 2 bytes and U+0800 must take 3.
    const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (utf8.size() != length || Utf8ToWide(utf8) != wide) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " gave " << Hex(utf8);
      ++failures;
    }
  }
}

}  // namespace
}  // namespace quillet_test
