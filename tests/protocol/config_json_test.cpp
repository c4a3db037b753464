#include "protocol/config_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillet_test {
namespace {

using quillet_protocol::ApplyConfigJson;
using quillet_protocol::DefaultModuleSettings;
using quillet_protocol::FieldText;
using quillet_protocol::ModuleSettings;
using quillet_protocol::SetFieldText;
using quillet_protocol::SETTINGS_STRING_UNITS;

using StringField = char16_t (ModuleSettings::*)[SETTINGS_STRING_UNITS];
using ByteField = std::uint8_t ModuleSettings::*;
using IntField = std::int32_t ModuleSettings::*;

// `base` after the text has been applied to it.
ModuleSettings Applied(std::string_view text, ModuleSettings base = DefaultModuleSettings()) {
  // `base` is a by-value copy, so a caller can apply many texts to the same preset without one
  // case leaking into the next. The outcome is judged by the record alone.
  ApplyConfigJson(base, text);
  return base;
}

// Names the first differing byte, so that a key that fills the wrong field shows which.
testing::AssertionResult SameRecord(const ModuleSettings& expected, const ModuleSettings& actual) {
  // Comparing raw bytes rather than named fields means that fields no key reaches, such as
  // `reserved`, are checked too, and that a field added to the record is covered without a change
  // here.
  const auto* e = reinterpret_cast<const std::uint8_t*>(&expected);
  const auto* a = reinterpret_cast<const std::uint8_t*>(&actual);
  for (std::size_t i = 0; i < sizeof(ModuleSettings); ++i) {
    if (e[i] != a[i]) {
      return testing::AssertionFailure() << "first difference at offset " << i << ": expected "
                                         << int(e[i]) << ", got " << int(a[i]);
    }
  }
  return testing::AssertionSuccess();
}

// Replaces every "$" in `pattern` by `key`.
std::string WithKey(std::string_view pattern, std::string_view key) {
  // Text put in for a "$" is not scanned again. With the key "page-width", the pattern
  // {"$-mmby10": 1} becomes {"page-width-mmby10": 1}, which is how one pattern can address both
  // the millimetre key and its tenths key.
  std::string out;
  for (char c : pattern) {
    if (c == '$') {
      out += key;
    } else {
      out += c;
    }
  }
  return out;
}

// `text` between double quotes, a JSON string as written.
std::string JsonString(std::string_view text) {
  // Nothing is escaped here: the text must already be valid between JSON quotes. The string table
  // relies on this when it passes surrogate escapes through as written.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

// `count` copies of `piece`.
std::string Repeat(std::string_view piece, std::size_t count) {
  // The size is reserved up front because the document tests ask for 100000 copies at a time.
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i)
    out += piece;
  return out;
}

// `expect` is a plain function pointer, so the lambdas in the table must not capture anything.
struct KeyCase {
  const char* json;
  void (*expect)(ModuleSettings&);  // turns the default record into the expected one
};

// Each key fills its own field and nothing else.
TEST(ConfigKeyTableTest, EachKeyFillsItsFieldOnly) {
  // The plain size and margin keys count in millimetres and share a field with their -mmby10
  // counterparts, which count in tenths: 210 is stored as 2100. A row's value has to differ from
  // the field's default, or a key that does nothing would pass unnoticed.
  const std::vector<KeyCase> cases = {
      {R"({"get-output-pdf-inmemory": true})",
       [](ModuleSettings& s) { s.getOutputPdfInmemory = 1; }},
      {R"({"printer-name": "PDF Out"})",
       [](ModuleSettings& s) { SetFieldText(s.printerName, u"PDF Out"); }},
      {R"({"output-file": "/tmp/out.pdf"})",
       [](ModuleSettings& s) { SetFieldText(s.outputFile, u"/tmp/out.pdf"); }},
      {R"({"input-file": "/tmp/in.doc"})",
       [](ModuleSettings& s) { SetFieldText(s.inputFile, u"/tmp/in.doc"); }},
      {R"({"printing-method": 3})", [](ModuleSettings& s) { s.printingMethod = 3; }},
      {R"({"embed-standard-fonts": true})", [](ModuleSettings& s) { s.embedStandardFonts = 1; }},
      {R"({"colors-to-grayscale": true})", [](ModuleSettings& s) { s.colorsToGrayscale = 1; }},
      {R"({"convert-hyperlinks": true})", [](ModuleSettings& s) { s.convertHyperlinks = 1; }},
      {R"({"page-width-mmby10": 2159})", [](ModuleSettings& s) { s.pageWidthMmby10 = 2159; }},
      {R"({"page-height-mmby10": 2794})", [](ModuleSettings& s) { s.pageHeightMmby10 = 2794; }},
      {R"({"page-margin-horizontal-mmby10": 55})",
       [](ModuleSettings& s) { s.pageMarginHorizontalMmby10 = 55; }},
      {R"({"page-margin-vertical-mmby10": 66})",
       [](ModuleSettings& s) { s.pageMarginVerticalMmby10 = 66; }},
      {R"({"page-width": 210})", [](ModuleSettings& s) { s.pageWidthMmby10 = 2100; }},
      {R"({"page-height": 297})", [](ModuleSettings& s) { s.pageHeightMmby10 = 2970; }},
      {R"({"page-margin-horizontal": 5})",
       [](ModuleSettings& s) { s.pageMarginHorizontalMmby10 = 50; }},
      {R"({"page-margin-vertical": 7})",
       [](ModuleSettings& s) { s.pageMarginVerticalMmby10 = 70; }},
      {R"({"page-orientation": 2})", [](ModuleSettings& s) { s.pageOrientation = 2; }},
      {R"({"scale-option": 3})", [](ModuleSettings& s) { s.scaleOption = 3; }},
      {R"({"scale-percentage": 150})", [](ModuleSettings& s) { s.scalePercentage = 150; }},
      {R"({"scale-rows": 4})", [](ModuleSettings& s) { s.scaleRows = 4; }},
      {R"({"scale-columns": 5})", [](ModuleSettings& s) { s.scaleColumns = 5; }},
  };
  // Both sides start from the same default record, so a difference can come only from the key or
  // from `expect`. A key that also touched a second field would fail at that field's offset.
  for (const KeyCase& c : cases) {
    ModuleSettings expected = DefaultModuleSettings();
    c.expect(expected);
    EXPECT_TRUE(SameRecord(expected, Applied(c.json))) << c.json;
  }
}

// Both unit variants of the size and margin keys appear in one document. A non-zero tenths value
// takes precedence, so the width stays 2159 although "page-width" offers 2100; the horizontal
// margin shows the opposite case, with a tenths value of 0.
TEST(ConfigKeyTableTest, AFullConfigurationFillsEveryField) {
  const char* json = R"({
    "get-output-pdf-inmemory": true, "printer-name": "Office PDF",
    "output-file": "/srv/out/r\u00e9sum\u00e9.pdf", "input-file": "/srv/in/r\u00e9sum\u00e9.odt",
    "printing-method": 1, "embed-standard-fonts": true, "colors-to-grayscale": false,
    "convert-hyperlinks": true, "page-width-mmby10": 2159, "page-height-mmby10": 2794,
    "page-margin-horizontal-mmby10": 0, "page-margin-vertical-mmby10": 127,
    "page-width": 210, "page-height": 297, "page-margin-horizontal": 10, "page-margin-vertical": 20,
    "page-orientation": 1, "scale-option": 2, "scale-percentage": 80, "scale-rows": 2,
    "scale-columns": 3
  })";
  // colorsToGrayscale is not set below: the JSON gives false, which is stored as 0, and the
  // comparison holds because the default is 0 as well.
  ModuleSettings expected = DefaultModuleSettings();
  expected.getOutputPdfInmemory = 1;
  SetFieldText(expected.printerName, u"Office PDF");
  SetFieldText(expected.outputFile, u"/srv/out/r\u00E9sum\u00E9.pdf");
  SetFieldText(expected.inputFile, u"/srv/in/r\u00E9sum\u00E9.odt");
  expected.printingMethod = 1;
  expected.embedStandardFonts = 1;
  expected.convertHyperlinks = 1;
  expected.pageWidthMmby10 = 2159;
  expected.pageHeightMmby10 = 2794;
  expected.pageMarginHorizontalMmby10 = 100;  // the -mmby10 key gave 0, so millimetres count
  expected.pageMarginVerticalMmby10 = 127;
  expected.pageOrientation = 1;
  expected.scaleOption = 2;
  expected.scalePercentage = 80;
  expected.scaleRows = 2;
  expected.scaleColumns = 3;
  EXPECT_TRUE(SameRecord(expected, Applied(json)));
}

// `stored` is 64 bits wide so that the same row type serves the byte fields and the full range of
// the 32-bit fields.
struct ValueCase {
  const char* value;  // JSON text of the value
  std::int64_t stored;
};

// A value of another type is not ignored here, unlike with the integer and string keys: it stores
// 0. Even the number 1 and the string "true" switch the option off.
TEST(ConfigConversionTest, BooleanKeysStoreOneOnlyForTrue) {
  const std::vector<std::pair<const char*, ByteField>> keys = {
      {"get-output-pdf-inmemory", &ModuleSettings::getOutputPdfInmemory},
      {"embed-standard-fonts", &ModuleSettings::embedStandardFonts},
      {"colors-to-grayscale", &ModuleSettings::colorsToGrayscale},
      {"convert-hyperlinks", &ModuleSettings::convertHyperlinks},
  };
  const std::vector<ValueCase> values = {
      {"true", 1}, {"false", 0},  {"1", 0},  {"-1", 0},           {"1.0", 0},  {"\"true\"", 0},
      {"null", 0}, {"[true]", 0}, {"{}", 0}, {"{\"a\":true}", 0}, {"\"\"", 0},
  };
  for (const auto& [key, field] : keys) {
    for (const ValueCase& v : values) {
      // A preset that neither 0 nor 1 equals, so that every store shows.
      ModuleSettings base = DefaultModuleSettings();
      // 0x55 would survive if a value such as null were skipped instead of stored, and the
      // comparison with 0 would then fail.
      base.*field = 0x55;
      // The value is appended after the key has been filled in, so a "$" inside a value would stay
      // as it is.
      const std::string json = WithKey("{\"$\": ", key) + v.value + "}";
      EXPECT_EQ((Applied(json, base).*field), v.stored) << json;
    }
  }
}

// The form in the text decides, not the numeric value: 1.0 and 1e3 are whole numbers but are
// written as floating-point numbers, so they are ignored. Out-of-range integers are ignored too,
// neither clamped nor wrapped.
TEST(ConfigConversionTest, IntegerKeysStoreOnlyJsonIntegersOfThirtyTwoBits) {
  const std::vector<std::pair<const char*, IntField>> keys = {
      {"printing-method", &ModuleSettings::printingMethod},
      {"page-width-mmby10", &ModuleSettings::pageWidthMmby10},
      {"page-height-mmby10", &ModuleSettings::pageHeightMmby10},
      {"page-margin-horizontal-mmby10", &ModuleSettings::pageMarginHorizontalMmby10},
      {"page-margin-vertical-mmby10", &ModuleSettings::pageMarginVerticalMmby10},
      {"page-orientation", &ModuleSettings::pageOrientation},
      {"scale-option", &ModuleSettings::scaleOption},
      {"scale-percentage", &ModuleSettings::scalePercentage},
      {"scale-rows", &ModuleSettings::scaleRows},
      {"scale-columns", &ModuleSettings::scaleColumns},
  };
  // A preset that no accepted row stores, so a kept field cannot be mistaken for a written one. It
  // also exposes truncation: 4294967296 is 2^32, whose low 32 bits are 0, and cutting it down
  // would replace the preset with 0.
  constexpr std::int64_t kKept = 0x5A5A5A5A;
  const std::vector<ValueCase> values = {
      {"123", 123},
      {"-7", -7},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      // Not a JSON integer within 32 bits: the field keeps its value.
      {"2147483648", kKept},
      {"-2147483649", kKept},
      {"4294967296", kKept},
      {"99999999999999999999999999", kKept},
      {"1.0", kKept},
      {"1e3", kKept},
      {"2.5", kKept},
      {"\"5\"", kKept},
      {"true", kKept},
      {"null", kKept},
      {"[1]", kKept},
      {"{\"value\": 1}", kKept},
  };
  for (const auto& [key, field] : keys) {
    for (const ValueCase& v : values) {
      ModuleSettings base = DefaultModuleSettings();
      // The cast loses nothing, since 0x5A5A5A5A lies below 0x7FFFFFFF and stays positive in 32
      // bits.
      base.*field = static_cast<std::int32_t>(kKept);
      const std::string json = WithKey("{\"$\": ", key) + v.value + "}";
      EXPECT_EQ((Applied(json, base).*field), v.stored) << json;
    }
  }
}

struct MillimetreCase {
  const char* json;  // "$" stands for the millimetre key, "$-mmby10" for its tenths key
  std::int32_t stored;
};

// A millimetre value is multiplied by ten and stored only if the tenths field is still 0 once the
// tenths key has had its turn. The order of the two keys in the text therefore makes no
// difference.
TEST(ConfigConversionTest, MillimetreKeysFillOnlyAnEmptyTenthsField) {
  const std::vector<std::pair<const char*, IntField>> keys = {
      {"page-width", &ModuleSettings::pageWidthMmby10},
      {"page-height", &ModuleSettings::pageHeightMmby10},
      {"page-margin-horizontal", &ModuleSettings::pageMarginHorizontalMmby10},
      {"page-margin-vertical", &ModuleSettings::pageMarginVerticalMmby10},
  };
  // Any non-zero tenths value blocks the millimetre key, even -5, while a tenths value of the
  // wrong type leaves the field at 0 and lets it through. The range ends where the product does:
  // 214748364 gives 2147483640, which fits, but 214748365 would give 2147483650, above the maximum
  // of 2147483647.
  const std::vector<MillimetreCase> cases = {
      {R"({"$": 210})", 2100},
      {R"({"$-mmby10": 2159, "$": 210})", 2159},
      {R"({"$": 210, "$-mmby10": 2159})", 2159},
      {R"({"$-mmby10": 0, "$": 210})", 2100},
      {R"({"$-mmby10": -5, "$": 210})", -5},
      {R"({"$-mmby10": "2159", "$": 210})", 2100},
      {R"({"$-mmby10": 21.59, "$": 210})", 2100},
      {R"({"$": -21})", -210},
      {R"({"$": 0})", 0},
      {R"({"$": 214748364})", 2147483640},
      {R"({"$": -214748364})", -2147483640},
      // The tenfold would leave 32 bits: ignored.
      {R"({"$": 214748365})", 0},
      {R"({"$": -214748365})", 0},
      {R"({"$": 2147483647})", 0},
      {R"({"$": 21.5})", 0},
      {R"({"$": "210"})", 0},
      {R"({"$": true})", 0},
  };
  for (const auto& [key, field] : keys) {
    for (const MillimetreCase& c : cases) {
      const std::string json = WithKey(c.json, key);
      const ModuleSettings result = Applied(json);
      EXPECT_EQ(result.*field, c.stored) << json;
      // No other field moves.
      ModuleSettings expected = DefaultModuleSettings();
      // Rows that expect 0 rely on the default of these four fields being 0. The same default is
      // what lets the millimetre key fill them in the other rows.
      expected.*field = c.stored;
      EXPECT_TRUE(SameRecord(expected, result)) << json;
    }
    // A field that already holds a value before the load is not overwritten.
    ModuleSettings base = DefaultModuleSettings();
    // 300 stands for a value from an earlier configuration. The emptiness test looks at the field
    // itself and not at whether the text had a tenths key, so 2100 must not replace it.
    base.*field = 300;
    EXPECT_EQ(Applied(WithKey(R"({"$": 210})", key), base).*field, 300) << key;
  }
}

// `value` is a std::string because several rows are built at run time, one of them a megabyte
// long.
struct StringCase {
  const char* what;
  std::string value;  // JSON text of the value
  std::u16string stored;
};

// The rows put the capacity at 259 UTF-16 units of text, with room left for a terminating zero.
// Longer text is cut rather than refused, and a value that is not a string leaves the field alone.
TEST(ConfigConversionTest, StringKeysConvertAndCutToTheField) {
  const std::vector<std::pair<const char*, StringField>> keys = {
      {"printer-name", &ModuleSettings::printerName},
      {"output-file", &ModuleSettings::outputFile},
      {"input-file", &ModuleSettings::inputFile},
  };
  const std::u16string kept = u"kept";
  // U+1F600 takes two UTF-16 units, so after 257 letters it ends exactly at unit 259. After 258 it
  // would need unit 260, and storing its first half alone would leave an unpaired surrogate.
  const std::u16string face = u"\U0001F600";
  // The invalid UTF-8 row is split into two literals because a hex escape takes in every hex digit
  // that follows: the "b" after \xFF would otherwise become part of the escape. In the row of
  // three-byte characters, 300 of them make 900 bytes but 300 units, and 259 are kept.
  const std::vector<StringCase> cases = {
      {"plain", "\"PDF Out\"", u"PDF Out"},
      {"empty empties the field", "\"\"", u""},
      {"escapes", R"("C:\\dir\/x\t\"q\"")", u"C:\\dir/x\t\"q\""},
      {"escaped non-ASCII", R"("\u00e9\u20ac\ud83d\ude00")", u"\u00E9\u20AC" + face},
      {"raw UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", u"\u00E9\u20AC" + face},
      {"invalid UTF-8 becomes U+FFFD",
       "\"a\xFF"
       "b\xC3\"",
       u"a\uFFFDb\uFFFD"},
      {"an escaped 0 cuts the string", R"("ab\u0000cd")", u"ab"},
      {"an escaped 0 first empties it", R"("\u0000cd")", u""},
      {"259 units fit", JsonString(std::string(259, 'x')), std::u16string(259, u'x')},
      {"260 units are cut", JsonString(std::string(260, 'x')), std::u16string(259, u'x')},
      {"a megabyte is cut", JsonString(std::string(1 << 20, 'x')), std::u16string(259, u'x')},
      {"a pair that fits", JsonString(std::string(257, 'a') + "\xF0\x9F\x98\x80"),
       std::u16string(257, u'a') + face},
      {"a pair across the cut is dropped whole",
       JsonString(std::string(258, 'a') + "\\ud83d\\ude00tail"), std::u16string(258, u'a')},
      {"three-byte characters are counted in units", JsonString(Repeat("\xE2\x82\xAC", 300)),
       std::u16string(259, u'\u20AC')},
      // Not a string: the field keeps its value.
      {"number", "123", kept},
      {"true", "true", kept},
      {"null", "null", kept},
      {"array", "[\"a\"]", kept},
      {"object", "{\"a\": \"b\"}", kept},
  };
  for (const auto& [key, field] : keys) {
    for (const StringCase& c : cases) {
      ModuleSettings base = DefaultModuleSettings();
      // The preset serves both halves of the table: it must survive a value of the wrong type, and
      // it must vanish completely when a shorter string is stored over it.
      SetFieldText(base.*field, kept);
      const std::string json = WithKey("{\"$\": ", key) + c.value + "}";
      const ModuleSettings result = Applied(json, base);
      EXPECT_EQ(FieldText(result.*field), c.stored) << key << ": " << c.what;
      // Units behind the text must be zero up to the end of the field. Storing "ab" over "kept"
      // has to clear the old "p" and "t" as well, not just write one terminator. The loop stops at
      // the first bad unit to avoid hundreds of similar failures.
      for (std::size_t i = c.stored.size(); i < SETTINGS_STRING_UNITS; ++i) {
        ASSERT_EQ((result.*field)[i], u'\0') << key << ": " << c.what << ": unit " << i;
      }
    }
  }
}

// A lone low surrogate escape passes the parser as an encoded surrogate; the field must never
// receive an unpaired surrogate from it.
TEST(ConfigConversionTest, LoneLowSurrogateEscapeLeavesNoSurrogateInTheField) {
  const ModuleSettings result = Applied(R"({"printer-name": "a\udc00b"})");
  const std::u16string_view name = FieldText(result.printerName);
  // At least one unit must stand between "a" and "b" in place of the surrogate; how many is left
  // open. The assertion also has to stop the test early, because front() and back() are undefined
  // on an empty view.
  ASSERT_GE(name.size(), 3u);
  EXPECT_EQ(name.front(), u'a');
  EXPECT_EQ(name.back(), u'b');
  for (char16_t unit : name)
    EXPECT_FALSE(unit >= 0xD800 && unit <= 0xDFFF) << int(unit);
}

// `text` is a std::string and not a C string, since some rows contain a 0 byte that has to reach
// ApplyConfigJson.
struct DocumentCase {
  const char* what;
  std::string text;
  bool applied;  // whether "printing-method": 3 (and only that) took effect
};

// A text is applied as a whole or not at all. Several rows place the valid key before the error,
// so a parser that stored values while still reading would change the record and fail.
TEST(ConfigDocumentTest, OnlyAValidObjectRootIsApplied) {
  const std::string key = R"("printing-method": 3)";
  const std::string object = "{" + key + "}";
  // Nesting of 100000 levels would exhaust the stack of a parser that recurses per level. Below
  // the root object it must be accepted; as an array root it must be refused without a crash.
  const std::string deepArray = Repeat("[", 100000) + Repeat("]", 100000);
  const std::string deepObject = Repeat("{\"a\":", 100000) + "1" + Repeat("}", 100000);
  // The two rows with a 0 byte follow from one rule, that the text ends there. After the complete
  // object the garbage is never seen, but inside the object the closing brace is lost and the text
  // is unterminated. Keys must match exactly, in letter case and in length, and only at the top
  // level.
  const std::vector<DocumentCase> cases = {
      {"plain object", object, true},
      {"whitespace around and inside", " \t\r\n{ \r\n\t" + key + "\r\n}\r\n \t", true},
      {"unknown keys beside it", R"({"x": [1, {"y": null}], "printing-method": 3, "z": "w"})",
       true},
      {"deep nesting beside it", "{" + key + ", \"deep\": " + deepArray + "}", true},
      {"deep nesting of objects beside it", "{" + key + ", \"deep\": " + deepObject + "}", true},
      {"the text ends at its first 0 byte", object + std::string(1, '\0') + "garbage", true},
      {"a 0 byte inside the object", "{" + key + std::string(1, '\0') + "}", false},
      {"empty text", "", false},
      {"whitespace only", " \t\r\n ", false},
      {"byte-order mark", "\xEF\xBB\xBF" + object, false},
      {"form feed is not whitespace", "\f" + object, false},
      {"trailing comma", "{" + key + ",}", false},
      {"line comment", "// settings\n" + object, false},
      {"block comment", "{" + key + " /* three */}", false},
      {"single quotes", "{'printing-method': 3}", false},
      {"unquoted name", "{printing-method: 3}", false},
      {"two values", object + "{}", false},
      {"garbage after the value", object + " x", false},
      {"unterminated object", "{" + key, false},
      {"NaN elsewhere", "{" + key + ", \"x\": NaN}", false},
      {"a number too big for a double elsewhere", "{" + key + ", \"x\": 1e400}", false},
      {"a lone high surrogate escape elsewhere", "{" + key + R"(, "x": "\ud800"})", false},
      {"a high surrogate escape followed by no low one", "{" + key + R"(, "x": "\ud800\u0041"})",
       false},
      {"an unbalanced deep nesting elsewhere",
       "{" + key + ", \"deep\": " + Repeat("[", 100000) + "}", false},
      {"an array root", "[" + object + "]", false},
      {"a string root", R"("printing-method")", false},
      {"a number root", "3", false},
      {"a true root", "true", false},
      {"a null root", "null", false},
      {"a deep array root", deepArray, false},
      {"the key in a nested object", R"({"x": {"printing-method": 3}})", false},
      {"the key in other letter case", R"({"Printing-Method": 3})", false},
      {"the key with a trailing blank", R"({"printing-method ": 3})", false},
      {"the key with an escaped 0", R"({"printing-method\u0000": 3})", false},
      {"the key cut short", R"({"printing-metho": 3})", false},
  };
  for (const DocumentCase& c : cases) {
    // For a refused text the whole default record is expected back, so a partial change to any
    // other field fails as well.
    ModuleSettings expected = DefaultModuleSettings();
    if (c.applied)
      expected.printingMethod = 3;
    EXPECT_TRUE(SameRecord(expected, Applied(c.text))) << c.what;
  }
}

// The names are those of record fields that cannot be configured, or near misses of real keys,
// such as the member name "printingMethod" in place of "printing-method".
TEST(ConfigDocumentTest, FieldsWithoutAKeyKeepTheirValues) {
  const char* json = R"({"magic": "XXXX", "status": 4, "job-id": 9, "pages-printed": 2,
                         "reserved": [1, 2], "padding": 1, "printingMethod": 1,
                         "page-width-mm": 5})";
  // The base differs from the defaults in three fields, so a load that first reset the record
  // would be noticed.
  ModuleSettings base = DefaultModuleSettings();
  SetFieldText(base.printerName, u"from before");
  base.scaleRows = 9;
  base.reserved[0] = 0xEE;
  EXPECT_TRUE(SameRecord(base, Applied(json, base)));
}

TEST(ConfigDocumentTest, TheFirstOfDuplicateKeysWins) {
  const ModuleSettings result = Applied(R"({"printing-method": 3, "printer-name": "First",
      "printing-method": 1, "printer-name": "Second", "page-width": 100, "page-width": 200,
      "convert-hyperlinks": true, "convert-hyperlinks": false})");
  // Every second value differs from the first, so a last-wins lookup would fail on each of these
  // checks. 421 below the default of 2 is expected: the string "3" is not stored, and the later 1
  // is not consulted.
  EXPECT_EQ(result.printingMethod, 3);
  EXPECT_EQ(FieldText(result.printerName), u"First");
  EXPECT_EQ(result.pageWidthMmby10, 1000);
  EXPECT_EQ(result.convertHyperlinks, 1);

  // The first occurrence counts even when its value is of the wrong type.
  EXPECT_EQ(Applied(R"({"printing-method": "3", "printing-method": 1})").printingMethod, 2);
}

}  // namespace
}  // namespace quillet_test
