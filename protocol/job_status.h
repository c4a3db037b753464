// The statuses the module publishes in the record's status field, and their names as the
// console lines and the host show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace quillet_protocol {

enum JobStatus : std::int32_t {
  StatusNone = 0,
  Info = 1,
  ReadyToPrint = 2,
  Done = 3,
  Error = 4,
  Cancelled = 5,
  InactivityTimeout = 6,
};

// The last status there is; the host's own enumeration is checked against the list.
inline constexpr JobStatus LAST_JOB_STATUS = InactivityTimeout;

namespace detail {

struct StatusNames {
  std::string_view narrow;
  std::u16string_view wide;
};

// Indexed by the JobStatus value.
inline constexpr StatusNames STATUS_NAMES[] = {
    {"StatusNone", u"StatusNone"},
    {"Info", u"Info"},
    {"ReadyToPrint", u"ReadyToPrint"},
    {"Done", u"Done"},
    {"Error", u"Error"},
    {"Cancelled", u"Cancelled"},
    {"InactivityTimeout", u"InactivityTimeout"},
};
static_assert(std::size(STATUS_NAMES) == LAST_JOB_STATUS + 1);

inline constexpr StatusNames UNKNOWN_STATUS_NAMES{"Unknown", u"Unknown"};

// The table's entry for `status` (any number), or the "Unknown" entry outside it.
constexpr const StatusNames& NamesOf(std::int32_t status) {
  if (status < 0 || static_cast<std::size_t>(status) >= std::size(STATUS_NAMES))
    return UNKNOWN_STATUS_NAMES;
  return STATUS_NAMES[status];
}

}  // namespace detail

// The status's name ("Done", ...), or "Unknown" for a value outside the list.
constexpr std::string_view StatusName(std::int32_t status) {
  return detail::NamesOf(status).narrow;
}
constexpr std::u16string_view StatusWideName(std::int32_t status) {
  return detail::NamesOf(status).wide;
}

}  // namespace quillet_protocol
