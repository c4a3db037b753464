// The printer state restore at the end of a run.
#pragma once

#include <string_view>

namespace quillet_core {

class QuilletApp;

// Resets the current user's defaults of the printer to the printer's own, then empties the
// user's settings key "Software\<printer>". True when both were done.
bool RestorePrinterDefaults(QuilletApp& app, std::u16string_view printerName);

}  // namespace quillet_core
