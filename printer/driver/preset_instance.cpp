/*
 * Builds and parses destination instance names made of a prefix, a process id, that process's
 * start time and a random part, joined by dashes. The parser accepts just this exact form, so the
 * clean-up of an lpoptions text passes over a user's own destinations. Start time is compared
 * along with the id because the system reuses process ids.
 */
#include "preset_instance.h"

#include <charconv>

#include "common/posix/lpoptions_file.h"

namespace quillet_printer {
namespace {

constexpr std::string_view PREFIX = "quillet-";
constexpr std::size_t RANDOM_DIGITS = 16;

// Reads a decimal number up to the next '-' of `text` from `at`, moving `at` past that '-'.
template <typename Number>
bool ReadNumber(std::string_view text, std::size_t& at, Number& value) {
  const std::size_t dash = text.find('-', at);
  if (dash == std::string_view::npos || dash == at)
    return false;
  const auto [stop, error] = std::from_chars(text.data() + at, text.data() + dash, value);
  // Refuses a number that overflows or has trailing characters: "12x-" stops at the x, short of
  // the dash.
  if (error != std::errc() || stop != text.data() + dash)
    return false;
  at = dash + 1;
  return true;
}

bool IsLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace

// `random` is not checked here; unless it is 16 lowercase hex digits, PresetRunOf will not
// recognise the name and its entry stays.
std::string PresetInstance(pid_t pid, std::uint64_t startTime, std::string_view random) {
  return std::string(PREFIX) + std::to_string(pid) + "-" + std::to_string(startTime) + "-" +
         std::string(random);
}

std::optional<PresetRun> PresetRunOf(std::string_view destination) {
  const std::size_t slash = destination.find('/');
  if (slash == std::string_view::npos || slash == 0)
    return std::nullopt;
  const std::string_view instance = destination.substr(slash + 1);
  if (!instance.starts_with(PREFIX))
    return std::nullopt;
  PresetRun run;
  std::size_t at = PREFIX.size();
  if (!ReadNumber(instance, at, run.pid) || run.pid <= 0 ||
      !ReadNumber(instance, at, run.startTime)) {
    return std::nullopt;
  }
  const std::string_view random = instance.substr(at);
  if (random.size() != RANDOM_DIGITS || !IsLowerHex(random))
    return std::nullopt;
  return run;
}

std::string WithoutPresetsOfGoneRuns(std::string_view lpoptions, const StartTimeLookup& startTime,
                                     bool& changed) {
  return quillet_common::posix::WithoutDestinations(
      lpoptions,
      [&](std::string_view name) {
        const std::optional<PresetRun> run = PresetRunOf(name);
        // With 412 and 9000 in the name, a lookup giving 9500 marks the entry as stale.
        return run && startTime(run->pid) != run->startTime;
      },
      changed);
}

}  // namespace quillet_printer
