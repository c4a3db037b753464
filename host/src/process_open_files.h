// ProcessHasOpen: whether another process of this user holds descriptors on the same files as
// some of ours, read from its descriptor table in /proc.
#pragma once

#include <sys/types.h>

#include <span>

namespace quillet_host::detail {

// True when process `pid` has a descriptor open on the file of each of `ours` (same device and
// inode, however it was opened or named); false when one is missing or the table cannot be read
// (no /proc, another user's process, a process that ended).
bool ProcessHasOpen(pid_t pid, std::span<const int> ours);

}  // namespace quillet_host::detail
