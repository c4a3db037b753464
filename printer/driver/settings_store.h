// The driver's per-user settings store: the values of the key "Software\<printer name>" in the
// user's settings file (protocol/user_settings_file.h describes the file).
#pragma once

#include <string>
#include <string_view>

#include "driver_properties.h"

namespace quillet_printer {

// Reads the values stored for the printer into `values` (the ones not stored keep theirs);
// false when the user has no settings file for it.
bool LoadStoredSettings(std::u16string_view printerName, PropertyValues& values);

// Makes `values` the key's values: the key's old values go, its comments and subkeys stay. The
// file is replaced whole, so that a reader never sees it half written, and only when its text
// changes; it is a preference file, not flushed to disk. False with the reason in `error`.
bool StoreSettings(std::u16string_view printerName, const PropertyValues& values,
                   std::string& error);

}  // namespace quillet_printer
