// The two printing methods the module starts itself, and their shared association lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace quillet_core {

class QuilletApp;

// The command registered for `verb` on the path's file type ("" when there is none). When the
// path has an extension and `extension` is given, the extension is stored there.
std::u16string FindPrintCommand(platform::Shell& shell, std::u16string_view path,
                                std::u16string_view verb, std::u16string* extension);

// Asks the driver to print the input file itself; the job's events arrive during the call.
// False when the driver's method failed (its line has been written).
bool BatchConvert(QuilletApp& app);

// Prints the input file with the application registered for its type, or with the plain-text
// printing for text files that have none. False when nothing could be started. Where the shell
// follows the command it started, its end reaches OnPrintCommandEnded.
bool LaunchProcessToPrint(QuilletApp& app);

// The timer that gives a print command which ended well the time for its job to reach the
// printer, and that time: a command such as lp submits the job and exits at once, the job's
// first event following within a second or two; a launcher that hands the document to a
// running application has it printed within seconds too.
inline constexpr std::uintptr_t PRINT_COMMAND_GRACE_TIMER_ID = 10003;
inline constexpr std::uint32_t PRINT_COMMAND_GRACE_MS = 30000;

// The print command has ended. Before any job has started, a command that failed ends the run
// at once with its own message and exit code -1, and one that ended well starts the grace
// timer; once a job is followed, its events decide and a failure is only a warning.
void OnPrintCommandEnded(QuilletApp& app, const platform::LaunchEnd& end);

// The grace timer's tick: with still no job started, the run ends as for a failed command.
void OnPrintCommandGraceOver(QuilletApp& app);

}  // namespace quillet_core
