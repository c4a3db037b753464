// ModuleSettings: the fixed-layout settings-and-status record shared with the SDK, its defaults,
// and the normalisation every settings load ends with. The module, the host and the tools that
// fill a record all build on this one layout.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace quillet_protocol {

inline constexpr std::size_t MODULE_SETTINGS_SIZE = 2664;
inline constexpr std::size_t SETTINGS_STRING_UNITS = 260;  // 259 characters and a 0
inline constexpr char SETTINGS_MAGIC[4] = {'C', 'O', 'R', 'V'};
inline constexpr std::u16string_view DEFAULT_PRINTER_NAME = u"Corvane PDF Printer";

// The values of printing-method (a scoped enumeration: the printing methods themselves are
// operations of the same names). Values outside the list count as None.
enum class PrintingMethod : std::int32_t {
  None = 0,
  BatchConvert = 1,
  LaunchProcessToPrint = 2,
  ExternalProcessToPrint = 3,
};

static_assert(std::endian::native == std::endian::little,
              "the record is little-endian and is copied as plain bytes");

// The record, complete to its last byte. Fields carry the configuration keys' names. Strings are
// arrays of UTF-16 code units, at most 259 characters followed by a 0 code unit.
struct ModuleSettings {
  char magic[4];
  std::uint8_t getOutputPdfInmemory;
  std::uint8_t padding1;
  char16_t printerName[SETTINGS_STRING_UNITS];
  char16_t inputFile[SETTINGS_STRING_UNITS];
  char16_t outputFile[SETTINGS_STRING_UNITS];
  std::uint8_t padding2[2];
  std::int32_t printingMethod;  // a PrintingMethod value, or any other number
  std::uint8_t embedStandardFonts;
  std::uint8_t convertHyperlinks;
  std::uint8_t colorsToGrayscale;
  std::uint8_t padding3;
  std::int32_t pageWidthMmby10;
  std::int32_t pageHeightMmby10;
  std::int32_t pageMarginHorizontalMmby10;
  std::int32_t pageMarginVerticalMmby10;
  std::int32_t pageOrientation;
  std::int32_t scaleOption;
  std::int32_t scalePercentage;
  std::int32_t scaleRows;
  std::int32_t scaleColumns;
  std::int32_t status;
  std::int32_t jobId;
  std::int32_t pagesPrinted;
  std::uint8_t reserved[1040];
};

static_assert(offsetof(ModuleSettings, magic) == 0);
static_assert(offsetof(ModuleSettings, getOutputPdfInmemory) == 4);
static_assert(offsetof(ModuleSettings, padding1) == 5);
static_assert(offsetof(ModuleSettings, printerName) == 6);
static_assert(offsetof(ModuleSettings, inputFile) == 526);
static_assert(offsetof(ModuleSettings, outputFile) == 1046);
static_assert(offsetof(ModuleSettings, padding2) == 1566);
static_assert(offsetof(ModuleSettings, printingMethod) == 1568);
static_assert(offsetof(ModuleSettings, embedStandardFonts) == 1572);
static_assert(offsetof(ModuleSettings, convertHyperlinks) == 1573);
static_assert(offsetof(ModuleSettings, colorsToGrayscale) == 1574);
static_assert(offsetof(ModuleSettings, padding3) == 1575);
static_assert(offsetof(ModuleSettings, pageWidthMmby10) == 1576);
static_assert(offsetof(ModuleSettings, pageHeightMmby10) == 1580);
static_assert(offsetof(ModuleSettings, pageMarginHorizontalMmby10) == 1584);
static_assert(offsetof(ModuleSettings, pageMarginVerticalMmby10) == 1588);
static_assert(offsetof(ModuleSettings, pageOrientation) == 1592);
static_assert(offsetof(ModuleSettings, scaleOption) == 1596);
static_assert(offsetof(ModuleSettings, scalePercentage) == 1600);
static_assert(offsetof(ModuleSettings, scaleRows) == 1604);
static_assert(offsetof(ModuleSettings, scaleColumns) == 1608);
static_assert(offsetof(ModuleSettings, status) == 1612);
static_assert(offsetof(ModuleSettings, jobId) == 1616);
static_assert(offsetof(ModuleSettings, pagesPrinted) == 1620);
static_assert(offsetof(ModuleSettings, reserved) == 1624);
static_assert(sizeof(ModuleSettings) == MODULE_SETTINGS_SIZE);
static_assert(std::is_trivially_copyable_v<ModuleSettings> &&
              std::is_standard_layout_v<ModuleSettings>);

// The default state: magic "CORV", printing-method 2, everything else 0.
ModuleSettings DefaultModuleSettings();

// The text of a string field, up to its first 0 code unit (or all 260 units when it has none).
std::u16string_view FieldText(const char16_t (&field)[SETTINGS_STRING_UNITS]);

// Copies `text` into a string field, cut to 259 code units (never splitting a surrogate pair)
// and ended by a 0 code unit.
void SetFieldText(char16_t (&field)[SETTINGS_STRING_UNITS], std::u16string_view text);

// Puts a 0 code unit into the last unit of every string field, so that each holds a terminator
// (a block from outside may hold none).
void TerminateStringFields(ModuleSettings& settings);

// Fills an empty printer name with the default; turns '/' into `separator` in output-file and
// input-file (on POSIX the separator is '/', so nothing changes there).
void NormaliseSettings(ModuleSettings& settings, char16_t separator);

}  // namespace quillet_protocol
