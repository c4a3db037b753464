// The CUPS queue that stands for a printer name: CUPS refuses blanks and a few other characters
// in queue names, so those become '_'. The installer program uses the same rule, so that the
// module and the installer agree on the queue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet_protocol {

// CUPS accepts queue names of at most this many bytes.
inline constexpr std::size_t CUPS_QUEUE_NAME_MAX_BYTES = 127;

// The queue name for a printer name: its UTF-8 with every character CUPS refuses replaced by '_',
// cut to CUPS_QUEUE_NAME_MAX_BYTES bytes without splitting a character.
std::string CupsQueueName(std::u16string_view printerName);

// The same for a printer name given as UTF-8 (a command-line argument); invalid sequences count
// as U+FFFD.
std::string QueueNameFromUtf8(std::string_view printerName);

// Whether a queue name can name a folder of the spool directory, and so a path at all: not
// empty, not "." or "..", no '/' and no 0 byte. Everything that turns a queue name into a path
// (installer, backend, driver plugin, module) asks this first.
bool IsQueueFolderName(std::string_view queue);

}  // namespace quillet_protocol
