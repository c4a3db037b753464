// When a process started, as the kernel counts it: with the process id it names one process for
// as long as the machine runs, where the id alone may be handed to a later process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillet_common::posix {

// The start time of process `pid` (clock ticks after boot, field 22 of /proc/PID/stat); none
// when there is no such process (or no /proc).
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// Field 22 of the text of a /proc/PID/stat file; none when the text does not hold it. The
// command name in field 2 may hold blanks and parentheses: the fields are counted after its last
// ')'.
std::optional<std::uint64_t> StartTimeFromStat(std::string_view stat);

}  // namespace quillet_common::posix
