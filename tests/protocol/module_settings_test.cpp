/*
 * Pins the byte layout of the ModuleSettings record and the rules for its text fields. The layout
 * tests build the expected bytes by hand at fixed offsets and compare them with the record's
 * memory, so a moved field, a changed width or another byte order shows up. The remaining tests
 * cover how text is cut, terminated and read in the fixed fields, and how NormaliseSettings fills
 * in the printer name and converts the slashes of the two paths.
 */
#include "protocol/module_settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillet_test {
namespace {

using quillet_protocol::DefaultModuleSettings;
using quillet_protocol::FieldText;
using quillet_protocol::MODULE_SETTINGS_SIZE;
using quillet_protocol::ModuleSettings;
using quillet_protocol::NormaliseSettings;
using quillet_protocol::SetFieldText;
using quillet_protocol::SETTINGS_STRING_UNITS;
using quillet_protocol::TerminateStringFields;

using Image = std::array<std::uint8_t, MODULE_SETTINGS_SIZE>;

// The record's bytes as another process would see them.
Image BytesOf(const ModuleSettings& settings) {
  Image image;
  // Copies the padding along with the fields, so a record under test must have its padding set
  // too, or the comparison depends on stray bytes.
  std::memcpy(image.data(), &settings, sizeof settings);
  return image;
}

// A record image written byte by byte at the documented offsets, little-endian.
class ImageBuilder {
 public:
  // Starting from zeros means that a test writes just the bytes it expects to differ from zero;
  // padding and text terminators need no call.
  ImageBuilder() { image_.fill(0); }
  ImageBuilder& Byte(std::size_t offset, std::uint8_t value) {
    // The at() call throws for an offset outside the record, so a wrong expectation fails instead
    // of writing past the image.
    image_.at(offset) = value;
    return *this;
  }
  // Lowest byte first: 0x01020304 at 1568 puts 04, 03, 02, 01 at 1568 to 1571. The shift binds as
  // value >> (8 * i).
  ImageBuilder& Int32(std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
      Byte(offset + i, static_cast<std::uint8_t>(value >> 8 * i));
    return *this;
  }
  ImageBuilder& Text(std::size_t offset, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      Byte(offset + 2 * i, static_cast<std::uint8_t>(text[i] & 0xFF));
      Byte(offset + 2 * i + 1, static_cast<std::uint8_t>(text[i] >> 8));
    }
    return *this;
  }
  const Image& image() const { return image_; }

 private:
  Image image_;
};

// Names the first differing offset, so that a layout fault points at its field.
testing::AssertionResult SameBytes(const Image& expected, const Image& actual) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      return testing::AssertionFailure() << "first difference at offset " << i << ": expected "
                                         << int(expected[i]) << ", got " << int(actual[i]);
    }
  }
  return testing::AssertionSuccess();
}

TEST(ModuleSettingsLayoutTest, DefaultIsMagicAndMethodTwoAndZeros) {
  // The whole image is compared, so this also demands that the defaults leave the padding at zero.
  const Image expected =
      ImageBuilder().Byte(0, 'C').Byte(1, 'O').Byte(2, 'R').Byte(3, 'V').Int32(1568, 2).image();
  EXPECT_TRUE(SameBytes(expected, BytesOf(DefaultModuleSettings())));
}

TEST(ModuleSettingsLayoutTest, EveryFieldLandsAtItsOffset) {
  ModuleSettings settings;
  // Clears the padding as well, which no assignment below reaches; the expected image holds zeros
  // there.
  std::memset(&settings, 0, sizeof settings);
  std::memcpy(settings.magic, "WXYZ", 4);
  settings.getOutputPdfInmemory = 1;
  SetFieldText(settings.printerName, u"Pr\u00E9");
  // The emoji lies outside the basic plane and takes two units, so this text fills 5 units, the
  // bytes 526 to 535.
  SetFieldText(settings.inputFile, u"/in\U0001F600");
  SetFieldText(settings.outputFile, u"/out");
  // The four bytes of each such value differ from one another and from those of the other fields,
  // so a swapped field or a wrong byte order can't pass unnoticed.
  settings.printingMethod = 0x01020304;
  settings.embedStandardFonts = 0x11;
  settings.convertHyperlinks = 0x12;
  settings.colorsToGrayscale = 0x13;
  settings.pageWidthMmby10 = 0x21222324;
  settings.pageHeightMmby10 = 0x31323334;
  settings.pageMarginHorizontalMmby10 = 0x41424344;
  settings.pageMarginVerticalMmby10 = 0x51525354;
  settings.pageOrientation = 0x61626364;
  settings.scaleOption = 0x71727374;
  // A negative value, to show that the field is a signed 32-bit one: -2 is expected as 0xFFFFFFFE.
  settings.scalePercentage = -2;
  settings.scaleRows = 0x0A0B0C0D;
  settings.scaleColumns = 0x1A1B1C1D;
  settings.status = 0x2A2B2C2D;
  settings.jobId = 0x3A3B3C3D;
  settings.pagesPrinted = 0x4A4B4C4D;
  for (std::size_t i = 0; i < sizeof settings.reserved; ++i) {
    // Steps of 7 make neighbouring bytes differ, so an array shifted by one byte is caught; the
    // cast lets the pattern wrap at 256.
    settings.reserved[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }

  ImageBuilder expected;
  expected.Byte(0, 'W').Byte(1, 'X').Byte(2, 'Y').Byte(3, 'Z').Byte(4, 1);
  // Each text field takes 260 units of 2 bytes, so they start at 6, 526 and 1046 and end at 1566,
  // with two bytes of padding before the number at 1568.
  expected.Text(6, u"Pr\u00E9").Text(526, u"/in\U0001F600").Text(1046, u"/out");
  expected.Int32(1568, 0x01020304).Byte(1572, 0x11).Byte(1573, 0x12).Byte(1574, 0x13);
  expected.Int32(1576, 0x21222324).Int32(1580, 0x31323334).Int32(1584, 0x41424344);
  expected.Int32(1588, 0x51525354).Int32(1592, 0x61626364).Int32(1596, 0x71727374);
  expected.Int32(1600, 0xFFFFFFFE).Int32(1604, 0x0A0B0C0D).Int32(1608, 0x1A1B1C1D);
  expected.Int32(1612, 0x2A2B2C2D).Int32(1616, 0x3A3B3C3D).Int32(1620, 0x4A4B4C4D);
  // The reserved block starts at 1624 and ends the record: 1624 + 1040 = 2664 bytes.
  for (std::size_t i = 0; i < 1040; ++i)
    expected.Byte(1624 + i, static_cast<std::uint8_t>(i * 7 + 1));
  EXPECT_TRUE(SameBytes(expected.image(), BytesOf(settings)));
}

// Holds a bare text field of the record's size, to test the two field helpers without a record
// around it.
class StringFieldTest : public testing::Test {
 protected:
  // Fills the field with a non-zero pattern, so that stale units would show.
  void SetUp() override { std::fill(std::begin(field_), std::end(field_), u'#'); }
  char16_t field_[SETTINGS_STRING_UNITS];
};

TEST_F(StringFieldTest, FieldTextWithoutTerminatorIsAllUnits) {
  // With no terminator the field's own end has to stop the read.
  EXPECT_EQ(FieldText(field_).size(), SETTINGS_STRING_UNITS);
  field_[3] = u'\0';
  EXPECT_EQ(FieldText(field_), u"###");
}

// One text to store and what must be read back; the message names the case when it fails.
struct SetFieldCase {
  const char* what;
  std::u16string text;
  std::u16string stored;
};

TEST_F(StringFieldTest, SetFieldTextCutsAndClearsTheRest) {
  const std::u16string pair = u"\U0001F600";
  // A field of 260 units holds 259 of text and a terminator. A surrogate pair is not split: 257
  // units and a pair make 259 and fit, but after 258 units just the first half would have room, so
  // both halves go and 258 units stay. In the last row the explicit length 5 keeps the 0 inside
  // the string, so that SetFieldText has to find it.
  const std::vector<SetFieldCase> cases = {
      {"empty", u"", u""},
      {"short", u"abc", u"abc"},
      {"259 units fit", std::u16string(259, u'x'), std::u16string(259, u'x')},
      {"260 units are cut to 259", std::u16string(260, u'x'), std::u16string(259, u'x')},
      {"far too long", std::u16string(100000, u'x'), std::u16string(259, u'x')},
      {"a pair ending at unit 259 fits", std::u16string(257, u'a') + pair,
       std::u16string(257, u'a') + pair},
      {"a pair across the cut goes whole", std::u16string(258, u'a') + pair,
       std::u16string(258, u'a')},
      {"a 0 ends the text", std::u16string(u"ab\0cd", 5), u"ab"},
  };
  for (const SetFieldCase& c : cases) {
    // The case before has left the field cleared, so the pattern is put back; without it units
    // left over would look like zeros.
    SetUp();
    SetFieldText(field_, c.text);
    EXPECT_EQ(FieldText(field_), c.stored) << c.what;
    // Starts at the terminator itself and runs to the field's end: a shorter text must leave
    // nothing of an earlier, longer one behind.
    for (std::size_t i = c.stored.size(); i < SETTINGS_STRING_UNITS; ++i) {
      ASSERT_EQ(field_[i], u'\0') << c.what << ": unit " << i << " was left over";
    }
  }
}

TEST(TerminateStringFieldsTest, PutsATerminatorIntoEveryStringField) {
  ModuleSettings settings = DefaultModuleSettings();
  std::fill(std::begin(settings.printerName), std::end(settings.printerName), u'p');
  std::fill(std::begin(settings.inputFile), std::end(settings.inputFile), u'i');
  std::fill(std::begin(settings.outputFile), std::end(settings.outputFile), u'o');
  TerminateStringFields(settings);
  // The last of the 260 units gives way to the terminator, so 259 of the original ones remain.
  EXPECT_EQ(FieldText(settings.printerName), std::u16string(259, u'p'));
  EXPECT_EQ(FieldText(settings.inputFile), std::u16string(259, u'i'));
  EXPECT_EQ(FieldText(settings.outputFile), std::u16string(259, u'o'));
}

TEST(NormaliseSettingsTest, EmptyPrinterNameBecomesTheDefaultAndAGivenOneStays) {
  ModuleSettings settings = DefaultModuleSettings();
  NormaliseSettings(settings, u'\\');
  EXPECT_EQ(FieldText(settings.printerName), u"Corvane PDF Printer");

  // The slash in the name shows that the separator is applied to the paths and not to the printer
  // name.
  SetFieldText(settings.printerName, u"My/Printer");
  NormaliseSettings(settings, u'\\');
  EXPECT_EQ(FieldText(settings.printerName), u"My/Printer");
}

struct SeparatorCase {
  const char* what;
  char16_t separator;
  std::u16string path;
  std::u16string normalised;
};

TEST(NormaliseSettingsTest, ReplacesSlashesInBothPathsUpToTheTerminator) {
  // The longest path a field can hold, 2 + 257 = 259 units, so the scan runs right up to the
  // terminator.
  const std::u16string long259 = u"C:" + std::u16string(257, u'd');
  const std::vector<SeparatorCase> cases = {
      {"every slash, the first included", u'\\', u"/tmp/a/b.doc", u"\\tmp\\a\\b.doc"},
      {"nothing else is touched", u'\\', u"C:\\Mixed/Case ./..//", u"C:\\Mixed\\Case .\\..\\\\"},
      {"a 259-unit path without slash", u'\\', long259, long259},
      {"POSIX keeps the path as it is", u'/', u"/tmp/a/b.doc", u"/tmp/a/b.doc"},
      {"empty", u'\\', u"", u""},
  };
  for (const SeparatorCase& c : cases) {
    ModuleSettings settings = DefaultModuleSettings();
    SetFieldText(settings.inputFile, c.path);
    SetFieldText(settings.outputFile, c.path);
    NormaliseSettings(settings, c.separator);
    EXPECT_EQ(FieldText(settings.inputFile), c.normalised) << c.what;
    EXPECT_EQ(FieldText(settings.outputFile), c.normalised) << c.what;
  }
}

TEST(NormaliseSettingsTest, NeverTouchesAnythingAfterTheTerminatorOrBeyondTheField) {
  ModuleSettings settings = DefaultModuleSettings();
  // The explicit length keeps the embedded 0 and the text after it, which has slashes that must
  // survive.
  const std::u16string input(u"a/b\0/c/", 7);
  std::copy(input.begin(), input.end(), settings.inputFile);
  // An output-file with no terminator at all, followed by padding that looks like slashes.
  std::fill(std::begin(settings.outputFile), std::end(settings.outputFile), u'/');
  // Right behind the output path these two bytes read as one more u'/' in little-endian order, so
  // a scan that runs one unit too far would change them.
  settings.padding2[0] = '/';
  settings.padding2[1] = 0;
  NormaliseSettings(settings, u'\\');

  // Compared by explicit length, as FieldText would stop at the 0 and hide a change behind it.
  EXPECT_EQ(std::u16string(settings.inputFile, 7), std::u16string(u"a\\b\0/c/", 7));
  EXPECT_EQ(std::u16string(settings.outputFile, SETTINGS_STRING_UNITS),
            std::u16string(SETTINGS_STRING_UNITS, u'\\'));
  EXPECT_EQ(settings.padding2[0], '/');
  EXPECT_EQ(settings.printingMethod, 2);
}

}  // namespace
}  // namespace quillet_test
