/*
 * Builds the default settings record and edits its fixed-size text fields in place; writers end a
 * field inside its 260 units and readers stop at the array's end, so a field without a terminator
 * can still be read.
 */
#include "protocol/module_settings.h"

#include <algorithm>
#include <cstring>

namespace quillet_protocol {

ModuleSettings DefaultModuleSettings() {
  ModuleSettings settings;
  // Clears the padding and reserved bytes too, so that two default records are equal byte for
  // byte; it must come before the magic and the printing method are written.
  std::memset(&settings, 0, sizeof settings);
  std::memcpy(settings.magic, SETTINGS_MAGIC, sizeof settings.magic);
  settings.printingMethod = static_cast<std::int32_t>(PrintingMethod::LaunchProcessToPrint);
  return settings;
}

std::u16string_view FieldText(const char16_t (&field)[SETTINGS_STRING_UNITS]) {
  // The returned view points into the field itself, so it must not outlive the record.
  const auto* end = std::find(field, field + SETTINGS_STRING_UNITS, u'\0');
  return {field, static_cast<std::size_t>(end - field)};
}

void SetFieldText(char16_t (&field)[SETTINGS_STRING_UNITS], std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  // For 300 units of text the length is 259; when unit 258 is a high surrogate, it drops to 258.
  std::size_t length = std::min(text.size(), SETTINGS_STRING_UNITS - 1);
  // A high surrogate whose partner would fall beyond the cut goes with it.
  if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 &&
      text[length - 1] <= 0xDBFF) {
    --length;
  }
  std::copy_n(text.data(), length, field);
  // Clears the whole tail, so nothing of a longer earlier text stays behind; as the length is at
  // most 259, at least one 0 is written.
  std::fill(field + length, field + SETTINGS_STRING_UNITS, u'\0');
}

void TerminateStringFields(ModuleSettings& settings) {
  settings.printerName[SETTINGS_STRING_UNITS - 1] = u'\0';
  settings.inputFile[SETTINGS_STRING_UNITS - 1] = u'\0';
  settings.outputFile[SETTINGS_STRING_UNITS - 1] = u'\0';
}

namespace {
void ReplaceSeparators(char16_t (&field)[SETTINGS_STRING_UNITS], char16_t separator) {
  // Units after the first 0 are left alone, and the bound stops the loop in a field that has no 0.
  for (std::size_t i = 0; i < SETTINGS_STRING_UNITS && field[i] != u'\0'; ++i) {
    if (field[i] == u'/')
      field[i] = separator;
  }
}
}  // namespace

void NormaliseSettings(ModuleSettings& settings, char16_t separator) {
  if (settings.printerName[0] == u'\0')
    SetFieldText(settings.printerName, DEFAULT_PRINTER_NAME);
  ReplaceSeparators(settings.outputFile, separator);
  ReplaceSeparators(settings.inputFile, separator);
}

}  // namespace quillet_protocol
