/*
 * Finds when a process started by parsing its /proc stat text. ProcessStartTime fetches the text
 * and StartTimeFromStat walks its fields; a failure at either step gives nullopt, never a zero
 * time.
 */
#include "common/posix/process_start_time.h"

#include <charconv>
#include <string>

#include "common/posix/file_io.h"

namespace quillet_common::posix {
namespace {

// A stat line is one short line; a longer text is not one.
constexpr std::size_t MAX_STAT_BYTES = 4096;

}  // namespace

std::optional<std::uint64_t> StartTimeFromStat(std::string_view stat) {
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos)
    return std::nullopt;
  // Fields 3 to 22 follow the name, each after one blank.
  std::size_t at = nameEnd + 1;
  // `at` stands on the blank before the field: in "5 (x) S 1" the name ends at 4, `at` is 5, and
  // field 3 is the "S" at 6.
  for (int field = 3; field <= 22; ++field) {
    if (at >= stat.size() || stat[at] != ' ')
      return std::nullopt;
    const std::size_t start = at + 1;
    std::size_t end = start;
    while (end < stat.size() && stat[end] != ' ' && stat[end] != '\n')
      ++end;
    if (field == 22) {
      std::uint64_t value = 0;
      const auto [stop, error] = std::from_chars(stat.data() + start, stat.data() + end, value);
      // The number must fill the field: "12x" stops early, and one beyond 64 bits sets error.
      if (error != std::errc() || stop != stat.data() + end || start == end)
        return std::nullopt;
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0)
    return std::nullopt;
  std::string stat;
  if (!ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", stat, nullptr, MAX_STAT_BYTES))
    return std::nullopt;
  return StartTimeFromStat(stat);
}

}  // namespace quillet_common::posix
