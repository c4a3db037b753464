// The run's process group: every program that the module and its driver plugin start joins it,
// so that the end of the run, however it comes, ends them all. The module makes the group as it
// starts and names it in its own environment, where the plugin (and every program started since,
// as a mark of the run) finds it.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace quillet_protocol {

inline constexpr std::string_view RUN_GROUP_VARIABLE = "QUILLET_RUN_GROUP";

// The group that the variable's value names: a positive decimal number and nothing else; 0 for
// anything else (no value, or one that names no group), and then a program gets a group of its
// own as before.
inline std::int32_t RunGroupFromText(const char* value) {
  if (value == nullptr)
    return 0;
  const std::string_view text(value);
  std::int32_t group = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), group);
  if (error != std::errc() || end != text.data() + text.size() || group <= 0)
    return 0;
  return group;
}

}  // namespace quillet_protocol
