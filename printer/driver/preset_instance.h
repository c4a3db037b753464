// The instance name of a conversion's preset in the user's lpoptions file:
// "quillet-<pid>-<start>-<random>", the process id and start time of the run that made it
// (common/posix/process_start_time.h) and 16 random hex digits. CUPS takes an instance name as
// an opaque word, so `lp -d QUEUE/INSTANCE` prints as before; the name lets a later run tell the
// preset of a run that was killed, and so never removed it, from a live run's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet_printer {

// The process a preset was made by, read from its name.
struct PresetRun {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
};

// "quillet-<pid>-<startTime>-<random>".
std::string PresetInstance(pid_t pid, std::uint64_t startTime, std::string_view random);

// The run that made the preset `destination` ("QUEUE/INSTANCE"); none when its instance is not
// of the form above (a line of another program, or of a version that named no run).
std::optional<PresetRun> PresetRunOf(std::string_view destination);

// How a process's start time is found: none when no such process runs.
using StartTimeLookup = std::function<std::optional<std::uint64_t>(pid_t)>;

// The lpoptions text without the presets whose run is gone: its process has ended, or its id
// now belongs to a process that started at another time. Every other line is kept byte for
// byte. `changed` tells whether any went.
std::string WithoutPresetsOfGoneRuns(std::string_view lpoptions, const StartTimeLookup& startTime,
                                     bool& changed);

}  // namespace quillet_printer
