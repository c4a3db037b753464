// The two printing methods the module starts itself, and their shared association lookup.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell.h"

namespace quillet_core {

class QuilletApp;

// The command registered for `verb` on the path's file type, by its extension or, where the shell
// can tell, its content ("" when there is none). When `extension` is given, the path's extension
// ("" for none) is stored there.
std::u16string FindPrintCommand(platform::Shell& shell, std::u16string_view path,
                                std::u16string_view verb, std::u16string* extension);

// Whether the output file may take the PDF: not the input itself, not a folder, FIFO or device
// (a PDF over those would destroy the document or feed a device). Otherwise its line has been
// written. True when the PDF goes through the driver instead of a file.
bool OutputFileUsable(QuilletApp& app);

// Asks the driver to print the input file itself; the job's events arrive during the call.
// False when the driver's method failed (its line has been written).
bool BatchConvert(QuilletApp& app);

// Prints the input file with the application registered for its type, or with the plain-text
// printing for text files that have none. False when nothing could be started. Where the shell
// follows the command it started, its end reaches OnPrintCommandEnded.
bool LaunchProcessToPrint(QuilletApp& app);

// The print command has ended. One that ended well leaves the run to its job's events and to the
// inactivity limit. One that failed before any job of the run started ends the run at once with
// its own message and exit code -1, unless the print system still holds a job that it sent,
// which the run follows; once a job is followed, a failure is only a warning.
void OnPrintCommandEnded(QuilletApp& app, const platform::LaunchEnd& end);

}  // namespace quillet_core
