// The two printing methods the module starts itself, and their shared association lookup.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell.h"

namespace quillet_impl {

class QuilletApp;

// The command registered for `verb` on the path's file type ("" when there is none). When the
// path has an extension and `extension` is given, the extension is stored there.
std::u16string FindPrintCommand(platform::Shell& shell, std::u16string_view path,
                                std::u16string_view verb, std::u16string* extension);

// Asks the driver to print the input file itself; the job's events arrive during the call.
// False when the driver's method failed (its line has been written).
bool BatchConvert(QuilletApp& app);

// Prints the input file with the application registered for its type, or with the plain-text
// printing for text files that have none. False when nothing could be started.
bool LaunchProcessToPrint(QuilletApp& app);

}  // namespace quillet_impl
