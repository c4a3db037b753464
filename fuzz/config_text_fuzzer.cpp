// Feeds arbitrary bytes to the configuration file's JSON reader and checks that the record it
// fills still keeps the record's invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "protocol/config_json.h"
#include "protocol/module_settings.h"

namespace {

using quillet_protocol::ModuleSettings;
using quillet_protocol::SETTINGS_STRING_UNITS;

// Aborts, so that libFuzzer records the input, when `holds` is false.
void Check(bool holds) {
  if (!holds)
    std::abort();
}

// A string field is terminated within its units, zero after the terminator, and holds no
// unpaired surrogate.
void CheckStringField(const char16_t (&field)[SETTINGS_STRING_UNITS]) {
  std::size_t length = 0;
  while (length < SETTINGS_STRING_UNITS && field[length] != u'\0')
    ++length;
  Check(length < SETTINGS_STRING_UNITS);
  for (std::size_t i = length; i < SETTINGS_STRING_UNITS; ++i)
    Check(field[i] == u'\0');
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t unit = field[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      Check(i + 1 < length && field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF);
      ++i;
    } else {
      Check(unit < 0xDC00 || unit > 0xDFFF);
    }
  }
}

// Whether a boolean field holds 0 or 1.
bool IsBoolean(std::uint8_t value) {
  return value == 0 || value == 1;
}

}  // namespace

// One input: applied to a default record, then applied again, which must change nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
  quillet_protocol::ApplyConfigJson(settings, text);

  Check(std::memcmp(settings.magic, quillet_protocol::SETTINGS_MAGIC, sizeof settings.magic) == 0);
  CheckStringField(settings.printerName);
  CheckStringField(settings.inputFile);
  CheckStringField(settings.outputFile);
  Check(IsBoolean(settings.getOutputPdfInmemory) && IsBoolean(settings.embedStandardFonts) &&
        IsBoolean(settings.convertHyperlinks) && IsBoolean(settings.colorsToGrayscale));
  Check(settings.status == 0 && settings.jobId == 0 && settings.pagesPrinted == 0);
  for (std::uint8_t byte : settings.reserved)
    Check(byte == 0);
  Check(settings.padding1 == 0 && settings.padding2[0] == 0 && settings.padding2[1] == 0 &&
        settings.padding3 == 0);

  // The keys depend only on the text, so a second application is a no-op.
  ModuleSettings again = settings;
  quillet_protocol::ApplyConfigJson(again, text);
  Check(std::memcmp(&again, &settings, sizeof settings) == 0);
  return 0;
}
