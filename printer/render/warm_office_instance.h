// WarmOfficeInstance: one office suite kept running headless, listening on a named pipe for its
// component bridge, with a private profile of its own, and everything it starts in one process
// group that ends with it.
//
// The group is led by a ProcessGroupKeeper, so that the suite's processes (its launcher, the
// splash helper and the suite itself) end when the instance is killed, and also when the program
// that owns the instance dies without a word. The profile folder (mode 0700) is made afresh for
// each start and removed when the instance goes, since a suite killed while writing its profile
// can leave it broken.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/posix/child_process.h"
#include "common/posix/process_group_keeper.h"

namespace quillet_printer {

struct WarmOfficeStart {
  // The suite's program and any words before its own options ({"soffice"}).
  std::vector<std::string> command;
  std::string profileFolder;  // made with mode 0700; must not exist yet
  std::string pipeName;
};

// The suite's options for a warm, listening, invisible instance with the profile and pipe.
std::vector<std::string> WarmOfficeCommand(const WarmOfficeStart& start);

class WarmOfficeInstance {
 public:
  WarmOfficeInstance() = default;
  // Kills the instance (Kill).
  ~WarmOfficeInstance();
  WarmOfficeInstance(const WarmOfficeInstance&) = delete;
  WarmOfficeInstance& operator=(const WarmOfficeInstance&) = delete;

  // Makes the profile and starts the suite in a group of its own; false with `error`.
  bool Start(const WarmOfficeStart& start, std::string& error);

  const std::string& pipeName() const { return pipeName_; }
  // Whether the suite's launcher still runs (it ends when the suite does).
  bool Running();
  // How the launcher ended, for a reason ("exited with 3", "killed by signal 11").
  std::string HowItEnded() const;
  // The resident memory of every process in the instance's group, in bytes.
  std::size_t MemoryBytes() const;
  // Kills the whole group at once, reaps the launcher and removes the profile.
  void Kill();

 private:
  quillet_common::posix::ProcessGroupKeeper keeper_;
  quillet_common::posix::ChildProcess suite_;
  std::string profileFolder_;
  std::string pipeName_;
};

}  // namespace quillet_printer
