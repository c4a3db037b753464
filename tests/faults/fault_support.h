// What the fault tests share: programs run in the background, waits with a limit, and what a
// run leaves behind that the tests look for (processes, shared-memory objects).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.h"

namespace quillet_test {

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent);

// A process's arguments, each followed by one space; empty when it is gone.
std::string CommandLineOf(pid_t pid);

// The GUID of the region a module was started with ("--config-id=atMemMap_<guid>"), or "".
std::string RegionGuidOf(pid_t module);

// The shared-memory objects whose names carry `guid` ("atMemMap_<guid>", ...), space-separated.
std::string ShmObjectsOf(const std::string& guid);

// Makes this process the reaper of its orphaned descendants while it lives, so that a module
// whose host was killed can still be waited for.
class SubreaperScope {
 public:
  SubreaperScope();
  ~SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// Waits up to `seconds` for `pid` (a child of ours) to end; its exit status as Background
// gives it, or nothing, when it still ran and was then killed and reaped.
std::optional<int> ReapWithin(pid_t pid, double seconds);

// Whether process `pid` is gone within `seconds`: reaped by its parent, or ended as an orphan
// of ours (then reaped here). One still running afterwards is killed.
bool GoneWithin(pid_t pid, double seconds);

}  // namespace quillet_test
