// What the fault tests share: programs run in the background, waits with a limit, and what a
// run leaves behind that the tests look for (processes, shared-memory objects).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet_test {

// Polls `ready` every 20 ms for at most `seconds`; whether it became true.
template <typename Condition>
bool WaitUntil(Condition ready, double seconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

std::string ReadWholeFile(const std::string& path);

// A program started in the background with `environment` ("NAME=value") added to ours, its
// standard output and error going to `outPath` and `outPath`.err; killed (and reaped) if still
// running when the object goes.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, const std::string& outPath);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return ReadWholeFile(outPath_); }
  std::string err() const { return ReadWholeFile(outPath_ + ".err"); }

  // Its exit status (0..255; 128 + N when signal N ended it) once it has ended within
  // `seconds`; nothing when it was still running then.
  std::optional<int> WaitFor(double seconds);

 private:
  bool Reap();

  std::string outPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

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
